#!/usr/bin/env bash
# Installs what is needed, checks the include direction of src/ and the layout of the sources,
# builds, and runs every test: the unit and integration tests in the plain build and again under
# AddressSanitizer + UndefinedBehaviorSanitizer, a short run of every fuzz target, then the page
# tests.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh
jobs=$(nproc)

# Includes point down the layers only (the layer table is in scripts/check-layers.py).
echo "== layer check" >&2
/usr/bin/python3 scripts/check-layers.py || exit 1
# The C and C++ files are laid out as .clang-format says.
echo "== format check" >&2
bash scripts/check-format.sh || exit 1

status=0
run_ctest() {
  local kind=$1
  echo "== tests: $kind build" >&2
  bash scripts/build.sh "$kind"
  (cd "build/$kind" && ctest --output-on-failure --parallel "$jobs" --timeout 600) || status=1
}

run_ctest release
if [ "${TARNELL_SKIP_ASAN:-0}" != 1 ]; then
  # The suppressions go where the tests that run as nobody can read them too (the checkout may
  # lie in a private folder).
  ubsan_supp=$(mktemp /tmp/tarnell-ubsan-XXXXXX.supp)
  trap 'rm -f "$ubsan_supp"' EXIT
  cp tests/sanitizers/ubsan.supp "$ubsan_supp"
  chmod 644 "$ubsan_supp"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$ubsan_supp
  run_ctest asan
  unset ASAN_OPTIONS UBSAN_OPTIONS
fi

# A short bounded run of every fuzz target (15 s each, four at a time: under two minutes), so
# that their build and their checks keep working; `bash fuzz/run.sh [seconds] [target]` runs
# them longer. Their corpora are replayed as ordinary tests in both builds above.
echo "== fuzz: every reader of outside bytes" >&2
bash fuzz/run.sh "${TARNELL_FUZZ_SECONDS:-15}" || status=1

if [ -f package.json ] && ls tests/ui/*.test.mjs >/dev/null 2>&1; then
  echo "== tests: page" >&2
  node --test --test-concurrency=4 tests/ui/ || status=1
fi
exit $status
