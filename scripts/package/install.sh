#!/bin/sh
# install.sh [folder]: installs this unpacked launcher for the user who runs it: the files that
# package.list names go to the launcher folder (default $XDG_DATA_HOME/tarnell-launcher), then its
# desktop entry and icons go to the XDG data home. The list of what it made outside the folder,
# uninstall.list, marks the copy as installed: only such a copy updates itself. uninstall.sh in the
# folder removes it all again.
# install.sh --refresh, in an installed copy that a launcher update has just replaced: writes the
# desktop entry and icons of this folder where the list says the earlier ones went, and the list
# anew.
#
# Stopped at any point, a run leaves either nothing installed or a whole installed copy, and the
# next run (or uninstall.sh) finishes the job: the copy is assembled in a staging folder whose
# uninstall.list.part names every folder before it is made and every file before it is written;
# the copy moves into place in one rename, and only then are the entry and the icons written. A
# staging folder left by a stopped run is removed by the next one, which takes over the folders it
# had made.
set -eu
fail() { echo "install.sh: $*" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd -P)
[ -x "$here/Tarnell.Launcher" ] || fail "no Tarnell.Launcher beside install.sh"
nl='
'
journal_head='# tarnell-launcher install journal'

# What the launcher refuses for its own folders, and what a desktop entry cannot hold.
check_path() {
  case $2 in /*) ;; *) fail "$1 must be an absolute path: $2" ;; esac
  case $2 in /) fail "$1 cannot be the root folder /" ;; esac
  case /$2/ in */./* | */../*) fail "$1 must not hold . or .. as a folder name: $2" ;; esac
  case $2 in *"$nl"*) fail "$1 holds a line break; choose another folder" ;; esac
  if printf '%s' "$2" | LC_ALL=C grep -q '[[:cntrl:]]'; then fail "$1 holds a control character (a tab?); choose another folder"; fi
  case $2 in *%*) fail "$1 holds a %, which a desktop entry cannot start; choose another folder" ;; esac
}

# The real path of $1 (links resolved as far as it exists; the rest appended unchanged).
physical() {
  p=$1 rest=""
  while [ ! -d "$p" ]; do rest="/${p##*/}$rest"; p=$(dirname "$p"); done
  p=$(cd "$p" && pwd -P)
  [ "$p" = / ] && p=""
  printf '%s%s' "$p" "$rest"
}

# Staging folders of stopped runs for $1 (the target): "<name>.install-<pid>" in the target's
# parent or any folder above it (a run stages in the deepest folder that existed), holding its
# journal, whose process has ended. Each is removed; with `adopt`, the folders its journal says it
# made that still exist are taken into this run's list.
adopted=""
clear_stale() {
  name=${1##*/}
  at=$(dirname "$1")
  while :; do
    for stale in "$at/$name".install-*; do
      [ -d "$stale" ] && [ ! -L "$stale" ] || continue
      pid=${stale##*.install-}
      case $pid in '' | *[!0-9]*) continue ;; esac
      [ "$pid" != $$ ] || continue
      ! kill -0 "$pid" 2>/dev/null || continue
      journal=$stale/uninstall.list.part
      [ -f "$journal" ] || journal=$stale/uninstall.list
      [ -f "$journal" ] && [ "$(head -n 1 "$journal")" = "$journal_head" ] || continue
      if [ "${2:-}" = adopt ]; then
        while IFS= read -r line; do
          case $line in "folder /"*) [ -d "${line#folder }" ] && adopted="$adopted$line$nl" ;; esac
        done < "$journal"
      fi
      rm -rf -- "$stale"
    done
    [ "$at" != / ] || break
    at=$(dirname "$at")
  done
}

# Notes the folders of $1 that do not exist yet (shallowest first) in the journal, before they
# are made.
plan_folder() {
  missing=""
  f=$1
  while [ ! -d "$f" ]; do missing="folder $f$nl$missing"; f=$(dirname "$f"); done
  printf '%s' "$missing" >> "$journal"
}

# The desktop entry of the program in $target, with Exec holding the program's path as one quoted
# argument of the Desktop Entry rules: inside the quotes '"', '`', '$' and '\' are escaped with a
# backslash; the file's own string rules then escape each backslash once more.
write_entry() {
  exec_path=$(printf '%s' "$target/Tarnell.Launcher" | sed -e 's/[\\"`$]/\\&/g' -e 's/\\/\\\\/g')
  sed "s|@TARNELL_DESKTOP_EXEC@|\"$(printf '%s' "$exec_path" | sed 's/[|&\\]/\\&/g')\"|" \
    "$here/tarnell-launcher.desktop.in" > "$1.part"
  mv -f "$1.part" "$1"
}

# The entry and the icons under $data_home, their folders made first. An icon cut short by a stop
# is written whole by the next run, and removed by uninstall.sh as it is.
write_entries() {
  set -- "$data_home/applications"
  for icon in "$here"/icons/tarnell-launcher-*.png; do
    size=${icon##*-}; size=${size%.png}
    set -- "$@" "$data_home/icons/hicolor/${size}x${size}/apps"
  done
  mkdir -p "$@"
  write_entry "$data_home/applications/tarnell-launcher.desktop"
  for icon in "$here"/icons/tarnell-launcher-*.png; do
    size=${icon##*-}; size=${size%.png}
    cp "$icon" "$data_home/icons/hicolor/${size}x${size}/apps/tarnell-launcher.png"
  done
}

# The list lines of the entry and the icons.
entry_lines() {
  printf 'file %s\n' "$data_home/applications/tarnell-launcher.desktop"
  for icon in "$here"/icons/tarnell-launcher-*.png; do
    size=${icon##*-}; size=${size%.png}
    printf 'file %s\n' "$data_home/icons/hicolor/${size}x${size}/apps/tarnell-launcher.png"
  done
}

if [ "${1:-}" = --refresh ]; then
  [ -f "$here/uninstall.list" ] || fail "$here is no installed copy (no uninstall.list)"
  records=$(cat "$here/uninstall.list")
  entry_line=$(printf '%s\n' "$records" | grep -m1 -x 'file /.*/applications/tarnell-launcher\.desktop') ||
    fail "uninstall.list names no desktop entry"
  data_home=${entry_line#file }
  data_home=${data_home%/applications/tarnell-launcher.desktop}
  check_path "the data folder of uninstall.list" "$data_home"
  target=$here
  journal=$here/uninstall.list.part
  {
    echo "$journal_head"
    echo "installed $here"
    printf '%s\n' "$records" | grep '^folder /' || true
  } > "$journal"
  plan_folder "$data_home/applications"
  for icon in "$here"/icons/tarnell-launcher-*.png; do
    size=${icon##*-}; size=${size%.png}
    plan_folder "$data_home/icons/hicolor/${size}x${size}/apps"
  done
  files=$(entry_lines)
  printf '%s\n' "$files" >> "$journal"
  mv -f "$journal" "$here/uninstall.list"
  write_entries
  # An icon size that the earlier copy had and this one lacks goes.
  printf '%s\n' "$records" | while IFS= read -r line; do
    case $line in "file $data_home/icons/hicolor/"*/apps/tarnell-launcher.png) ;; *) continue ;; esac
    case $nl$files$nl in *"$nl$line$nl"*) ;; *) rm -f -- "${line#file }" ;; esac
  done
  exit 0
fi

[ $# -le 1 ] || fail "one folder at most (install.sh [folder])"
[ -f "$here/package.list" ] || fail "no package.list beside install.sh; unpack the archive afresh"
[ ! -e "$here/uninstall.list" ] || fail "this folder is an installed copy already; unpack the archive afresh"
data_home=${XDG_DATA_HOME:-}
case $data_home in /*) ;; *) [ -n "${HOME:-}" ] || fail "HOME is not set"; data_home=$HOME/.local/share ;; esac
check_path "the data folder (XDG_DATA_HOME)" "$data_home"
target=${1:-$data_home/tarnell-launcher}
while [ "${target%/}" != "$target" ] && [ "$target" != / ]; do target=${target%/}; done
check_path "the folder" "$target"
data_home=$(physical "$data_home")
target=$(physical "$target")
case $target/ in "$here"/*) fail "the folder lies in the unpacked archive; choose one outside it" ;; esac
case $here/ in "$target"/*) fail "the archive is unpacked in the target folder itself; unpack it elsewhere" ;; esac
# Every name of the package list is a plain relative path to a file of the package.
while IFS= read -r name; do
  case /$name/ in */./* | */../* | *//* | /) fail "package.list names an unsafe path: $name" ;; esac
  case $name in /* | *[!A-Za-z0-9._/-]*) fail "package.list names an unsafe path: $name" ;; esac
  [ -f "$here/$name" ] && [ ! -L "$here/$name" ] || fail "package.list names $name, which is not a file of the package"
done < "$here/package.list"

clear_stale "$target" adopt
# An earlier installed copy is replaced (its entries first); any other existing folder is left.
if [ -e "$target" ] || [ -L "$target" ]; then
  if [ -f "$target/uninstall.list" ] && [ -x "$target/uninstall.sh" ]; then
    "$target/uninstall.sh" >/dev/null || fail "could not remove the earlier copy in $target"
  else
    fail "$target exists and is no installed launcher; choose another folder"
  fi
fi

# The staging folder lies in the deepest folder that exists on the way to the target, so that the
# journal is there before any folder is made.
parent=$(dirname "$target")
at=$parent
while [ ! -d "$at" ]; do at=$(dirname "$at"); done
[ "$at" != / ] || at=""
staging="$at/${target##*/}.install-$$"
rm -rf -- "$staging"
mkdir -m 0755 "$staging"
journal=$staging/uninstall.list.part
{
  echo "$journal_head"
  echo "installed $target"
  printf '%s' "$adopted"
} > "$journal"
plan_folder "$parent"
mkdir -p "$parent"
plan_folder "$data_home/applications"
for icon in "$here"/icons/tarnell-launcher-*.png; do
  size=${icon##*-}; size=${size%.png}
  plan_folder "$data_home/icons/hicolor/${size}x${size}/apps"
done
entry_lines >> "$journal"

# The package's files, and nothing else of the folder it was unpacked in (their names were checked
# above: no spaces, no patterns).
(set -f; cd "$here" && cp -p --parents $(cat package.list) package.list "$staging/")

# The list goes in with the folder itself, in one rename; the entry and the icons follow.
mv "$journal" "$staging/uninstall.list"
mv "$staging" "$target"
write_entries
echo "installed into $target"
