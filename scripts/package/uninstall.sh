#!/bin/sh
# uninstall.sh: removes a launcher that install.sh installed: the launcher folder, the folder left
# beside it by a launcher update, the desktop entry, the icons and the folders that install.sh made
# for them (uninstall.list). The player's profile (data folder) stays.
set -eu
fail() { echo "uninstall.sh: $*" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd -P)
[ -f "$here/uninstall.list" ] || fail "$here was not installed by install.sh (no uninstall.list); delete the folder yourself"
records=$(cat "$here/uninstall.list")
cd /
rm -rf -- "$here.launcher-update" "$here"
# Only the entries that install.sh writes are removed, whatever else the list may say.
printf '%s\n' "$records" | while IFS= read -r line; do
  path=${line#* }
  case $path in /*) ;; *) continue ;; esac
  case ${line%% *}:$(basename "$path") in
    file:tarnell-launcher.desktop | file:tarnell-launcher.png) rm -f -- "$path" ;;
  esac
done
# Folders, deepest first; one that holds anything else stays.
printf '%s\n' "$records" | tac | while IFS= read -r line; do
  case $line in "folder /"*) rmdir -- "${line#folder }" 2>/dev/null || true ;; esac
done
echo "removed $here"
