#!/usr/bin/env bash
# fuzz/run.sh [seconds]: builds the JSON reader's fuzz target with clang and libFuzzer (with
# AddressSanitizer and UndefinedBehaviorSanitizer) into build/fuzz and runs it for the given time
# (default 30 s) on a scratch copy of fuzz/seeds. A crash leaves its input in build/fuzz/.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-30}
out="$root/build/fuzz"
mkdir -p "$out"
# GCC's standard library hides std::expected from clang unless clang's concepts level is raised
# to what the library asks; clang 16 compiles it correctly.
clang++-16 -std=c++2b -O1 -g -D__cpp_concepts=202002L -Wno-macro-redefined \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I "$root/src" \
  "$root/fuzz/json_fuzz.cpp" "$root/src/support/json.cpp" "$root/src/support/error.cpp" \
  "$root/src/support/unicode.cpp" "$root/src/core/model_config.cpp" \
  $(pkg-config --cflags --libs icu-uc) \
  -o "$out/json_fuzz"
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp "$root"/fuzz/seeds/* "$corpus"/
cd "$out"
# The whole output goes to build/fuzz/fuzz.log; a failure prints what went wrong and the name of
# the input that shows it.
if ! ./json_fuzz -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "$corpus" >"$out/fuzz.log" 2>&1; then
  grep -E "fuzz check failed|ERROR|SUMMARY|Test unit written" "$out/fuzz.log" >&2 || tail -n 30 "$out/fuzz.log" >&2
  echo "fuzz/run.sh: the JSON fuzz target failed (log: $out/fuzz.log)" >&2
  exit 1
fi
grep -E "^Done|number_of_executed_units|peak_rss" "$out/fuzz.log"
