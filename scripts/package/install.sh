#!/bin/sh
# install.sh [folder]: installs this unpacked launcher for the user who runs it: the launcher
# folder (default $XDG_DATA_HOME/tarnell-launcher), its desktop entry and icons (XDG data home).
# The list of what it put outside the folder, uninstall.list, marks the copy as installed: only
# such a copy updates itself. uninstall.sh in the folder removes it all again.
# install.sh --refresh, in an installed copy that a launcher update has just replaced: writes the
# desktop entry and icons of this folder where the list says the earlier ones went, and the list
# anew.
set -eu
fail() { echo "install.sh: $*" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd -P)
[ -x "$here/Tarnell.Launcher" ] || fail "no Tarnell.Launcher beside install.sh"
nl='
'
created=""
# Folders that did not exist are noted (shallowest first) so that the uninstaller removes them
# again, deepest first.
make_folder() {
  missing=""
  f=$1
  while [ ! -d "$f" ]; do missing="folder $f$nl$missing"; f=$(dirname "$f"); done
  mkdir -p "$1"
  created="$created$missing"
}
# The desktop entry of the program in $target and the icons of $here, under $data_home; $files
# lists them. Exec holds the program's path as one quoted argument of the Desktop Entry rules:
# inside the quotes '"', '`', '$' and '\' are escaped with a backslash and '%' is doubled; the
# file's own string rules then escape each backslash once more.
write_entries() {
  exec_path=$(printf '%s' "$target/Tarnell.Launcher" | sed -e 's/[\\"`$]/\\&/g' -e 's/%/%%/g' -e 's/\\/\\\\/g')
  make_folder "$data_home/applications"
  entry="$data_home/applications/tarnell-launcher.desktop"
  sed "s|@TARNELL_DESKTOP_EXEC@|\"$(printf '%s' "$exec_path" | sed 's/[|&\\]/\\&/g')\"|" \
    "$here/tarnell-launcher.desktop.in" > "$entry.part"
  mv -f "$entry.part" "$entry"
  files="file $entry$nl"
  for icon in "$here"/icons/tarnell-launcher-*.png; do
    size=${icon##*-}; size=${size%.png}
    folder="$data_home/icons/hicolor/${size}x${size}/apps"
    make_folder "$folder"
    cp "$icon" "$folder/tarnell-launcher.png"
    files="${files}file $folder/tarnell-launcher.png$nl"
  done
}

if [ "${1:-}" = --refresh ]; then
  [ -f "$here/uninstall.list" ] || fail "$here is no installed copy (no uninstall.list)"
  records=$(cat "$here/uninstall.list")
  entry_line=$(printf '%s\n' "$records" | grep -m1 '^file /.*/applications/tarnell-launcher\.desktop$') ||
    fail "uninstall.list names no desktop entry"
  data_home=${entry_line#file }
  data_home=${data_home%/applications/tarnell-launcher.desktop}
  target=$here
  created=$(printf '%s\n' "$records" | grep '^folder /' || true)
  [ -z "$created" ] || created="$created$nl"
  write_entries
  # An icon size that the earlier copy had and this one lacks goes.
  printf '%s\n' "$records" | while IFS= read -r line; do
    case $line in "file /"*/tarnell-launcher.png) ;; *) continue ;; esac
    case $nl$files in *"$nl$line$nl"*) ;; *) rm -f -- "${line#file }" ;; esac
  done
  printf '%s%s' "$created" "$files" > "$here/uninstall.list.part"
  mv -f "$here/uninstall.list.part" "$here/uninstall.list"
  exit 0
fi

[ ! -e "$here/uninstall.list" ] || fail "this folder is an installed copy already; unpack the archive afresh"
data_home=${XDG_DATA_HOME:-}
case $data_home in /*) ;; *) [ -n "${HOME:-}" ] || fail "HOME is not set"; data_home=$HOME/.local/share ;; esac
target=${1:-$data_home/tarnell-launcher}
case $target in /*) ;; *) fail "the folder must be an absolute path: $target" ;; esac
case $target$data_home in *"$nl"*) fail "a folder name holds a line break" ;; esac
target=${target%/}
[ "$target" != "$here" ] || fail "the archive is unpacked in the target folder itself; unpack it elsewhere"

# An earlier installed copy is replaced (its entries first); any other existing folder is left.
if [ -e "$target" ] || [ -L "$target" ]; then
  if [ -f "$target/uninstall.list" ] && [ -x "$target/uninstall.sh" ]; then
    "$target/uninstall.sh" >/dev/null || fail "could not remove the earlier copy in $target"
  else
    fail "$target exists and is no installed launcher; choose another folder"
  fi
fi

make_folder "$(dirname "$target")"
staging="$target.install-$$"
rm -rf "$staging"
trap 'rm -rf "$staging"' EXIT
mkdir -m 0755 "$staging"
(cd "$here" && find . -mindepth 1 -maxdepth 1 ! -name uninstall.list -exec cp -R -p {} "$staging/" \;)
record="$staging/uninstall.list.part"

write_entries
printf '%s%s' "$created" "$files" > "$record"

# The record goes in last, with the folder itself: an interrupted install leaves no installed copy.
mv "$record" "$staging/uninstall.list"
mv "$staging" "$target"
trap - EXIT
echo "installed into $target"
