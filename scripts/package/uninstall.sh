#!/bin/sh
# uninstall.sh: removes a launcher that install.sh installed: its desktop entry, its icons and the
# folders that install.sh made for them (uninstall.list), the folder left beside it by a launcher
# update and staging folders of stopped installs, and last the launcher folder with this script
# and its list, so that a run stopped part way can be run again and finishes. The player's profile
# (data folder) stays.
set -eu
fail() { echo "uninstall.sh: $*" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd -P)
[ -f "$here/uninstall.list" ] || fail "$here was not installed by install.sh (no uninstall.list); delete the folder yourself"
records=$(cat "$here/uninstall.list")
journal_head='# tarnell-launcher install journal'
nl='
'

# A copy of the installed folder (a backup made with cp -a) carries the list too; it must not
# remove the installed launcher's entries.
installed=$(printf '%s\n' "$records" | sed -n 's/^installed //p' | head -n 1)
[ -z "$installed" ] || [ "$installed" = "$here" ] ||
  fail "$here is a copy of the launcher installed in $installed; its uninstall.sh removes that one. Delete this copy yourself"

# The data home that the list's entry line names; only the entry and the icons below it go.
entry_line=$(printf '%s\n' "$records" | grep -m1 -x 'file /.*/applications/tarnell-launcher\.desktop' || true)
data_home=${entry_line#file }
data_home=${data_home%/applications/tarnell-launcher.desktop}
case /$data_home/ in */./* | */../*) data_home="" ;; esac

# The file $2 (a name relative to the folder $1, "/" separated) with the temporary copy a stopped
# install may have left, unless a folder on the way is a link or missing; a link in the file's own
# place is removed itself. Each is added to the arguments of the one removal below.
removals=""
remove_below() {
  at=$1 rest=$2
  while :; do
    case $rest in */*) ;; *) break ;; esac
    at=$at/${rest%%/*}
    rest=${rest#*/}
    [ -d "$at" ] && [ ! -L "$at" ] || return 0
  done
  removals="$removals$at/$rest$nl$at/$rest.part$nl"
}

if [ -n "$data_home" ] && [ -d "$data_home" ] && [ ! -L "$data_home" ]; then
  remove_below "$data_home" applications/tarnell-launcher.desktop
  while IFS= read -r line; do
    case $line in "file $data_home/icons/hicolor/"*) ;; *) continue ;; esac
    size=${line#"file $data_home/icons/hicolor/"}
    size=${size%/apps/tarnell-launcher.png}
    # "<n>x<n>" and nothing else: no "/" or ".." reaches another folder.
    case $size in *x*) ;; *) continue ;; esac
    case ${size%%x*}:${size#*x} in *[!0-9:]* | :* | *:) continue ;; esac
    remove_below "$data_home" "icons/hicolor/$size/apps/tarnell-launcher.png"
  done <<LIST
$records
LIST
fi
if [ -n "$removals" ]; then
  (IFS=$nl; set -f; rm -f -- ${removals%"$nl"})
fi

# The folders install.sh made, deepest first, in one go; one that holds anything else, or is a
# link, stays.
remove_folders() {
  folders=$(printf '%s\n' "$records" | tac | while IFS= read -r line; do
    case $line in "folder /"*) ;; *) continue ;; esac
    folder=${line#folder }
    case /$folder/ in */./* | */../*) continue ;; esac
    if [ -d "$folder" ] && [ ! -L "$folder" ]; then printf '%s\n' "$folder"; fi
  done)
  [ -z "$folders" ] || (IFS=$nl; set -f; rmdir --ignore-fail-on-non-empty -- $folders 2>/dev/null) || true
}
remove_folders

# Beside the launcher folder: the previous folder of a launcher update, and the staging folders
# of installs that were stopped (those holding install.sh's journal, whose process has ended).
rm -rf -- "$here.launcher-update"
at=$(dirname "$here")
while :; do
  for stale in "$at/${here##*/}".install-*; do
    [ -d "$stale" ] && [ ! -L "$stale" ] || continue
    pid=${stale##*.install-}
    case $pid in '' | *[!0-9]*) continue ;; esac
    ! kill -0 "$pid" 2>/dev/null || continue
    journal=$stale/uninstall.list.part
    [ -f "$journal" ] || journal=$stale/uninstall.list
    [ -f "$journal" ] && [ "$(head -n 1 "$journal")" = "$journal_head" ] || continue
    rm -rf -- "$stale"
  done
  [ "$at" != / ] || break
  at=$(dirname "$at")
done

# The launcher folder: everything but this script and its list, then the folder in one go.
cd /
find "$here" -mindepth 1 -maxdepth 1 ! -name uninstall.sh ! -name uninstall.list -exec rm -rf -- {} +
rm -rf -- "$here"
# Folders above the launcher folder that install.sh made for it.
remove_folders
echo "removed $here"
