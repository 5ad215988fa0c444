#!/usr/bin/env bash
# fuzz/run.sh [seconds] [target]: builds the fuzz targets, or the one named (scripts/build.sh fuzz:
# clang 16, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer), and runs it, or all of them,
# for the given time each (default 30 s), TARNELL_FUZZ_JOBS (default 4) at a time. Each runs on a
# scratch copy of fuzz/corpus/<target>; a failing input is left as
# build/fuzz/findings/<target>/crash-* (or leak-*, timeout-*), to be fixed and then added to the
# corpus. Prints, per target, the runs made and the time taken.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-30}
only=${2:-}
jobs=${TARNELL_FUZZ_JOBS:-4}
targets=()
for dir in "$root"/fuzz/corpus/*/; do
  name=$(basename "$dir")
  [ -z "$only" ] || [ "$name" = "$only" ] || continue
  targets+=("$name")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz/run.sh: no target '$only' (targets are the folders of fuzz/corpus)" >&2
  exit 2
fi
# The build goes to build/fuzz whatever TARNELL_BUILD_DIR says, since the targets are run from
# there; one target named builds that one only. On a fresh clone nothing has made build/ yet.
out="$root/build/fuzz"
log="$root/build/fuzz-build.log"
mkdir -p "$root/build"
build_targets=
[ -z "$only" ] || build_targets="fuzz_$only"
TARNELL_BUILD_DIR="$out" TARNELL_BUILD_TARGETS="$build_targets" bash "$root/scripts/build.sh" fuzz >"$log" 2>&1 || {
  tail -n 30 "$log" >&2
  echo "fuzz/run.sh: the fuzz build failed (log: build/fuzz-build.log)" >&2
  exit 1
}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# One target: its log in build/fuzz/findings/<target>/fuzz.log, a line of figures on success.
run_one() {
  local name=$1 findings="$out/findings/$1"
  mkdir -p "$findings" "$scratch/$name"
  cp "$root/fuzz/corpus/$name"/* "$scratch/$name"/
  # -timeout: a single input running 10 s is a hang; -rss_limit_mb: a reader must stay bounded.
  if (cd "$findings" && "$out/fuzz/fuzz_$name" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/" "$scratch/$name" \
        >"$findings/fuzz.log" 2>&1); then
    local runs time
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$findings/fuzz.log")
    time=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$findings/fuzz.log")
    printf '%-20s ok  %10s runs in %s s\n' "$name" "${runs:-?}" "${time:-?}"
  else
    printf '%-20s FAILED (log: %s)\n' "$name" "$findings/fuzz.log"
    grep -E "fuzz check failed|ERROR:|SUMMARY|Test unit written" "$findings/fuzz.log" | head -n 5 | sed 's/^/    /'
    return 1
  fi
}
export -f run_one
export root out scratch seconds
status=0
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} || status=1
[ $status -eq 0 ] || echo "fuzz/run.sh: a fuzz target failed; its input is in build/fuzz/findings/<target>/" >&2
exit $status
