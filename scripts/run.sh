#!/usr/bin/env bash
# Installs what is needed, builds, and starts the launcher with the given arguments.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" app
exec "$root/build/app/Tarnell.Launcher" "$@"
