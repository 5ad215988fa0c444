#!/usr/bin/env bash
# build.sh [release|asan|fuzz|app]: configures (once) and builds into build/<kind>.
#   release, asan  test builds: embed the test release key (its private half lies in tests/)
#   fuzz           the libFuzzer targets of fuzz/ only (clang 16, ASan + UBSan), with the test key
#   app            the program as shipped: embeds the key named by TARNELL_RELEASE_KEY_FILE, or none
# TARNELL_JOBS sets the number of parallel compile jobs (all processors unless given).
# TARNELL_BUILD_DIR builds into another folder, TARNELL_BUILD_TARGETS only the targets named (space
# separated), TARNELL_VERSION another launcher version than the project's (for the package script
# and its test packages). The app kind, and any kind with TARNELL_HARDENING=1, compiles and links with
# the distribution's hardening flags (dpkg-buildflags with hardening=+all: stack protector, fortified
# functions, format checks, full RELRO with immediate binding), keeping the kind's own optimisation.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
kind=${1:-release}
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan) flags=(-DCMAKE_BUILD_TYPE=Debug -DTARNELL_SANITIZE=ON -DTARNELL_BENCH=OFF) ;;
  # Light optimisation and line tables only: the sanitizers' reports name lines, and the build
  # stays quick.
  fuzz) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNELL_TESTS=OFF -DTARNELL_BENCH=OFF -DTARNELL_FUZZ=ON
              -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
              "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only"
              "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only") ;;
  app) flags=(-DCMAKE_BUILD_TYPE=Release -DTARNELL_TESTS=OFF -DTARNELL_BENCH=OFF) ;;
  *) echo "build.sh: unknown build kind '$kind' (release, asan, fuzz or app)" >&2; exit 2 ;;
esac
# The test builds embed the test release key, whose private half lies in tests/ so that
# end-to-end tests can sign documents. The shipped program never does.
if [ "$kind" = app ]; then
  key=${TARNELL_RELEASE_KEY_FILE:-}
else
  key="$root/tests/release/keys/test-release-public.pem"
fi
flags+=("-DTARNELL_RELEASE_KEY_FILE=$key")
version=${TARNELL_VERSION:-$(sed -n 's/^project(Tarnell VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")}
flags+=("-DTARNELL_VERSION=$version")
hardening=${TARNELL_HARDENING:-0}
[ "$kind" = app ] && hardening=1
if [ "$hardening" = 1 ]; then
  buildflag() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1" | tr ' ' '\n' | grep -vxE -- '-g|-O[0-9s]?|-ffile-prefix-map=.*' | tr '\n' ' '; }
  compile="$(buildflag CPPFLAGS)$(buildflag CXXFLAGS)"
  link=$(buildflag LDFLAGS)
  flags+=("-DCMAKE_C_FLAGS=$(buildflag CPPFLAGS)$(buildflag CFLAGS)" "-DCMAKE_CXX_FLAGS=$compile"
          "-DCMAKE_EXE_LINKER_FLAGS=$link" "-DCMAKE_SHARED_LINKER_FLAGS=$link" "-DCMAKE_MODULE_LINKER_FLAGS=$link")
else
  flags+=(-DCMAKE_C_FLAGS= -DCMAKE_CXX_FLAGS= -DCMAKE_EXE_LINKER_FLAGS= -DCMAKE_SHARED_LINKER_FLAGS=
          -DCMAKE_MODULE_LINKER_FLAGS=)
fi
flags+=("-DTARNELL_HARDENING:STRING=$hardening")
dir=${TARNELL_BUILD_DIR:-$root/build/$kind}
if [ ! -f "$dir/build.ninja" ] || ! grep -qxF "TARNELL_RELEASE_KEY_FILE:FILEPATH=$key" "$dir/CMakeCache.txt" ||
   ! grep -qxF "TARNELL_VERSION:STRING=$version" "$dir/CMakeCache.txt" ||
   ! grep -qxF "TARNELL_HARDENING:STRING=$hardening" "$dir/CMakeCache.txt"; then
  cmake -S "$root" -B "$dir" -G Ninja "${flags[@]}"
fi
# The fuzz build builds its targets only, not the programs.
targets=${TARNELL_BUILD_TARGETS:-}
[ "$kind" = fuzz ] && targets=${targets:-fuzz_targets}
cmake --build "$dir" --parallel "${TARNELL_JOBS:-$(nproc)}" ${targets:+--target $targets}
