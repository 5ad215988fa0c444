#!/usr/bin/env bash
# build.sh [release|asan]: configures (once) and builds into build/<kind>.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
kind=${1:-release}
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan) flags=(-DCMAKE_BUILD_TYPE=Debug -DTARNELL_SANITIZE=ON -DTARNELL_BENCH=OFF) ;;
  *) echo "build.sh: unknown build kind '$kind' (release or asan)" >&2; exit 2 ;;
esac
# The project's own builds embed the test release key, whose private half lies in tests/ so that
# end-to-end tests can sign documents. A plain cmake build embeds no such key.
key="$root/tests/release/keys/test-release-public.pem"
flags+=("-DTARNELL_RELEASE_KEY_FILE=$key")
dir="$root/build/$kind"
if [ ! -f "$dir/build.ninja" ] || ! grep -qxF "TARNELL_RELEASE_KEY_FILE:FILEPATH=$key" "$dir/CMakeCache.txt"; then
  cmake -S "$root" -B "$dir" -G Ninja "${flags[@]}"
fi
cmake --build "$dir" --parallel "$(nproc)"
