#!/usr/bin/env bash
# Checks that every C and C++ file of the repository is laid out as .clang-format says.
#   check-format.sh          name the files that differ (exit 1 if any)
#   check-format.sh --fix    rewrite them in place
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
export format=clang-format-14
mapfile -t files < <(git ls-files '*.c' '*.h' '*.cpp' '*.hpp')
if [ "${1:-}" = --fix ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -P"$(nproc)" -n32 "$format" -i --style=file
  exit 0
fi
# One short line per file that differs, so that parallel checks never mix their output.
differing=$(printf '%s\0' "${files[@]}" | xargs -0 -P"$(nproc)" -n32 sh -c \
  'for f; do "$format" --style=file "$f" | cmp -s - "$f" || echo "$f"; done' check | sort)
if [ -n "$differing" ]; then
  printf 'not formatted: %s\n' $differing >&2
  echo "check-format: run scripts/check-format.sh --fix" >&2
  exit 1
fi
