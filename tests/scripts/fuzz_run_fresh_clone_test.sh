#!/usr/bin/env bash
# fuzz_run_fresh_clone_test.sh <source tree> <scratch folder>: fuzz/run.sh as a newcomer first runs
# it, in a copy of the tree without build/ and without the page's npm folder (what a fresh clone
# holds), with one small target built and run for real for two seconds. Exit 77 (a skip) without
# clang 16.
set -euo pipefail
source_tree=$1
scratch=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v clang++-16 >/dev/null || { echo "no clang 16: the fuzz build needs it" >&2; exit 77; }
rm -rf "$scratch"
mkdir -p "$scratch/tree"
tar -C "$source_tree" --exclude=./build --exclude=./node_modules --exclude=./.git -cf - . | tar -C "$scratch/tree" -xf -
[ ! -e "$scratch/tree/build" ] || fail "the copy holds a build folder"
out=$(cd "$scratch/tree" && TARNELL_JOBS=${TARNELL_JOBS:-4} TARNELL_FUZZ_JOBS=1 bash fuzz/run.sh 2 http_date 2>"$scratch/err") ||
  { cat "$scratch/err" >&2; fail "fuzz/run.sh ended with $?"; }
echo "$out"
grep -Eq '^http_date +ok +[0-9]+ runs in [0-9]+ s$' <<<"$out" || fail "no figures line for the target: $out"
[ -s "$scratch/tree/build/fuzz-build.log" ] || fail "no build log"
[ -x "$scratch/tree/build/fuzz/fuzz/fuzz_http_date" ] || fail "no fuzz program where the run looks for it"
# One target named builds that one only.
[ ! -e "$scratch/tree/build/fuzz/fuzz/fuzz_json" ] || fail "another target was built too"
rm -rf "$scratch"
