#!/usr/bin/env bash
# build_test_packages.sh <folder>: the packages of the package and update tests, made by
# scripts/package.sh with the test release key: <folder>/old at the project's version and
# <folder>/new at the next patch version, from one build folder (the second build compiles the
# version's one file again and links). Both carry tests/scripts/test-launcher.json, whose services
# all lie on a closed loopback port and which names no channel.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
folder=$1
export TARNELL_RELEASE_KEY_FILE="$root/tests/release/keys/test-release-public.pem"
export TARNELL_BUILD_DIR="$folder/app"
old=$(sed -n 's/^project(Tarnell VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")
new="${old%.*}.$((${old##*.} + 1))"
rm -rf "$folder/old" "$folder/new"
config="$root/tests/scripts/test-launcher.json"
TARNELL_VERSION=$old bash "$root/scripts/package.sh" --out "$folder/old" --config "$config"
TARNELL_VERSION=$new bash "$root/scripts/package.sh" --out "$folder/new" --config "$config"
