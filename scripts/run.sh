#!/usr/bin/env bash
# Installs what is needed, builds, and starts the launcher with the given arguments. Without
# arguments it starts the desktop launcher in demonstration mode (no service is configured here).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" release
if [ $# -eq 0 ]; then
  set -- --demo
fi
exec "$root/build/release/Tarnell.Launcher" "$@"
