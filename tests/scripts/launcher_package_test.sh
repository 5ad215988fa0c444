#!/usr/bin/env bash
# launcher_package_test.sh <packages folder>: the packages that build_test_packages.sh made. The
# archive's entries (one top folder, dated by the last commit); the .deb's paths, desktop entry,
# conffile, checksums and computed dependencies, read without installing it; the archive's installer
# and uninstaller run as an unprivileged user (setpriv when the test runs as root), which leave that
# user's home as they found it, also after the installer has refreshed the entries of an updated
# copy, after either script was killed before any one of its commands and run again, and whatever
# else lies where the archive was unpacked; and the folders and lists both refuse.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
folder=$1/old
fail() { echo "FAIL: $*" >&2; exit 1; }
archive=$(ls "$folder"/Tarnell-Launcher-*-linux-x64.tar.gz)
deb=$(ls "$folder"/tarnell-launcher_*_amd64.deb)
version=${archive##*/Tarnell-Launcher-}; version=${version%-linux-x64.tar.gz}
[ "$deb" = "$folder/tarnell-launcher_${version}_amd64.deb" ] || fail "the two packages name other versions: $archive $deb"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
top="tarnell-launcher-$version"

# The archive: the launcher folder under one folder of its own, no installer record in it, and
# the list of its files.
tar -tzf "$archive" | sed 's|/$||' | sort > "$work/entries"
files="Stream/zep-input-relay.exe
Stream/zep-stream-host.exe
Tarnell.Launcher
libtarnell-desktop.so
$(for s in 128 16 24 256 32 48 64; do echo "icons/tarnell-launcher-$s.png"; done)
install.sh
launcher.json
tarnell-launcher.desktop.in
uninstall.sh"
expected="$top
$top/Stream
$top/icons
$top/package.list
$(printf '%s\n' "$files" | sed "s|^|$top/|")"
[ "$(cat "$work/entries")" = "$(printf '%s\n' "$expected" | sort)" ] || { diff <(printf '%s\n' "$expected" | sort) "$work/entries"; fail "archive entries"; }
tar -xzf "$archive" -C "$work" "$top/package.list"
[ "$(cat "$work/$top/package.list")" = "$(printf '%s\n' "$files" | LC_ALL=C sort)" ] || fail "package.list: $(cat "$work/$top/package.list")"
if commit=$(git -C "$root" log -1 --format=%ct 2>/dev/null); then
  dates=$(tar --full-time -tvzf "$archive" | awk '{print $4 " " $5}' | sort -u)
  [ "$dates" = "$(date -u -d @"$commit" '+%Y-%m-%d %H:%M:%S')" ] || fail "archive entries are dated $dates, not by the last commit"
fi

# The .deb, read without installing it.
[ "$(dpkg-deb -f "$deb" Package)" = tarnell-launcher ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
[ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] || fail "architecture"
depends=$(dpkg-deb -f "$deb" Depends)
for d in libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libcurl4 libssl3 libgstreamer1.0-0 xdg-utils; do
  [[ ", $depends," == *", $d "* || ", $depends," == *", $d,"* ]] || fail "Depends lacks $d: $depends"
done
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./||; s|/$||' > "$work/deb-paths"
for p in opt/tarnell/launcher/Tarnell.Launcher opt/tarnell/launcher/libtarnell-desktop.so \
         opt/tarnell/launcher/Stream/zep-stream-host.exe opt/tarnell/launcher/Stream/zep-input-relay.exe \
         opt/tarnell/launcher/launcher.json \
         usr/share/applications/net.tarnell.launcher.desktop usr/share/doc/tarnell-launcher/copyright \
         $(for s in 16 24 32 48 64 128 256; do echo "usr/share/icons/hicolor/${s}x$s/apps/tarnell-launcher.png"; done); do
  grep -qxF "$p" "$work/deb-paths" || fail "the .deb lacks $p"
done
! grep -q "uninstall" "$work/deb-paths" || fail "the .deb carries an installer record: the system copy must stay portable"
! grep -q "applications/tarnell-launcher.desktop" "$work/deb-paths" || fail "the .deb shares the archive copy's desktop id"
dpkg-deb -e "$deb" "$work/control"
[ "$(cat "$work/control/conffiles")" = /opt/tarnell/launcher/launcher.json ] || fail "conffiles: $(cat "$work/control/conffiles" 2>&1)"
dpkg-deb -x "$deb" "$work/deb"
(cd "$work/deb" && md5sum --quiet -c "$work/control/md5sums") || fail "md5sums"
[ "$(wc -l < "$work/control/md5sums")" = "$(find "$work/deb" -type f | wc -l)" ] || fail "md5sums misses files"
grep -qxF 'Exec="/opt/tarnell/launcher/Tarnell.Launcher"' "$work/deb/usr/share/applications/net.tarnell.launcher.desktop" ||
  fail "desktop entry Exec: $(cat "$work/deb/usr/share/applications/net.tarnell.launcher.desktop")"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$work/deb/usr/share/applications/net.tarnell.launcher.desktop"
fi
dpkg-deb -c "$deb" | awk '{print $2}' | sort -u | grep -qvx "root/root" && fail "the .deb holds files not owned by root"
info=$("$work/deb/opt/tarnell/launcher/Tarnell.Launcher" installation-info)
[[ $info == *"\"version\":\"$version\""* ]] || fail "the .deb's program reports $info"
# An admin's edit of the configuration survives an upgrade, installed into a root of the test's own
# (dpkg needs root for it; the libraries the package depends on are not in that root).
if [ "$(id -u)" = 0 ]; then
  dpkg_root="$work/dpkg-root"
  mkdir -p "$dpkg_root/var/lib/dpkg/info" "$dpkg_root/var/lib/dpkg/updates"
  touch "$dpkg_root/var/lib/dpkg/status" "$dpkg_root/var/lib/dpkg/available"
  in_root() { dpkg --root="$dpkg_root" --log=/dev/null --force-depends "$@" > "$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out" >&2; fail "dpkg $*"; }; }
  in_root -i "$deb"
  echo '{"releaseUrl": "https://admin.example/latest.json"}' > "$dpkg_root/opt/tarnell/launcher/launcher.json"
  in_root -i "$1/new/tarnell-launcher_"*_amd64.deb
  [ "$(cat "$dpkg_root/opt/tarnell/launcher/launcher.json")" = '{"releaseUrl": "https://admin.example/latest.json"}' ] ||
    fail "the upgrade replaced the admin's launcher.json"
  [[ $("$dpkg_root/opt/tarnell/launcher/Tarnell.Launcher" installation-info) != *"\"version\":\"$version\""* ]] ||
    fail "the upgrade did not install the newer program"
  in_root --purge tarnell-launcher
  [ -z "$(find "$dpkg_root" -mindepth 1 -not -path "$dpkg_root/var" -not -path "$dpkg_root/var/*")" ] || fail "the purge left files"
fi
# Built with the distribution's hardening: immediate binding, fortified functions.
program_info=$(readelf -d --dyn-syms -W "$work/deb/opt/tarnell/launcher/Tarnell.Launcher")
grep -q 'BIND_NOW' <<< "$program_info" || fail "the program binds lazily"
grep -q '__[a-z]*printf_chk@' <<< "$program_info" || fail "the program calls no fortified functions"

# Install and uninstall as a user. Running as root, the user is nobody with a home of the test's own.
home="$work/home"
mkdir -p "$home/Downloads"
as_user=()
if [ "$(id -u)" = 0 ]; then
  chown -R 65534:65534 "$home"
  chmod 0755 "$work"
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
fi
run() { "${as_user[@]}" env -i HOME="$home" PATH=/usr/bin:/bin "$@"; }
# The user reads a copy: the build folder may lie in a private checkout.
cp "$archive" "$work/package.tar.gz"
chmod 0644 "$work/package.tar.gz"
# Unpacked among the player's own files, as `tar xzf` in ~/Downloads does.
run sh -c "echo video > '$home/Downloads/holiday.mp4' && mkdir '$home/Downloads/letters' && echo x > '$home/Downloads/letters/a.txt'"
run sh -c "cd '$home/Downloads' && tar -xzf '$work/package.tar.gz'"
unpacked="$home/Downloads/$top"
[ -x "$unpacked/install.sh" ] || fail "the archive did not unpack into $top"
snapshot() { (cd "$home" && find . -path ./Downloads -prune -o -print | LC_ALL=C sort); }
before=$(snapshot)
# An unpacked archive is a portable copy: its uninstaller refuses, and nothing marks it installed.
[ ! -e "$unpacked/uninstall.list" ] || fail "the unpacked archive holds uninstall.list"
if run "$unpacked/uninstall.sh" 2>"$work/err"; then fail "uninstall.sh ran in a copy that was never installed"; fi
grep -q "not installed by install.sh" "$work/err" || fail "uninstaller refusal: $(cat "$work/err")"

run "$unpacked/install.sh" > "$work/out" || fail "install.sh: $(cat "$work/out")"
installed="$home/.local/share/tarnell-launcher"
[ -f "$installed/uninstall.list" ] || fail "no uninstall.list in $installed"
# Only the package's files: nothing else of the folder it was unpacked in.
[ "$(cd "$installed" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)" = \
  "$(printf '%s\n' $files package.list uninstall.list | LC_ALL=C sort)" ] ||
  fail "the installed folder holds other files: $(cd "$installed" && find . -type f)"
[ "$(stat -c %u "$installed/Tarnell.Launcher")" = "$(run id -u)" ] || fail "the installed program is not the user's"
entry="$home/.local/share/applications/tarnell-launcher.desktop"
grep -qxF "Exec=\"$installed/Tarnell.Launcher\"" "$entry" || fail "installed desktop entry: $(cat "$entry")"
for s in 16 24 32 48 64 128 256; do
  cmp -s "$home/.local/share/icons/hicolor/${s}x$s/apps/tarnell-launcher.png" "$unpacked/icons/tarnell-launcher-$s.png" ||
    fail "icon $s"
done
info=$(run "$installed/Tarnell.Launcher" installation-info)
[[ $info == *"\"version\":\"$version\""* ]] || fail "installed program reports $info"
# The installed stream host finds the relay beside it: told that a process runs the Windows
# program L2.exe in the Windows runtime's loader, it starts the relay through that loader. The
# "loader" here is sleep, which names the relay it was given as it refuses it, and the host ends
# with the bridge unavailable; a copy of the host without the relay beside it names the missing
# relay instead.
host_error() {
  local host=$1 pid exe said
  run bash -c 'echo $$ > "$0"; exec -a /games/system/L2.exe sleep 60' "$home/game.pid" &
  for _ in $(seq 100); do [ -s "$home/game.pid" ] && [ "$(cat /proc/"$(cat "$home/game.pid")"/comm 2>/dev/null)" = sleep ] && break; sleep 0.1; done
  pid=$(cat "$home/game.pid")
  exe=$(readlink "/proc/$pid/exe")
  said=$(printf '{"pairedDeviceKeys":{"%s":"%s"},"hostId":"%s","token":"%s","streamToken":"%s","pid":%s,"executable":"%s","wineProgram":"/games/system/L2.exe","service":"https://127.0.0.1:9/"}\n' \
      0123456789abcdef0123456789abcdef "$(printf '7%.0s' $(seq 64))" fedcba9876543210fedcba9876543210 \
      "$(printf 'c%.0s' $(seq 64))" "$(printf 'e%.0s' $(seq 64))" "$pid" "$exe" |
    run "$host" 2>&1 >/dev/null) && fail "the host ran without its game's bridge"
  { kill "$pid" && wait; } 2>/dev/null || true
  rm -f "$home/game.pid"
  echo "$said"
}
[ -f "$installed/Stream/zep-input-relay.exe" ] || fail "the installed copy lacks the input relay"
said=$(host_error "$installed/Stream/zep-stream-host.exe")
[[ $said == *"invalid time interval '$installed/Stream/zep-input-relay.exe'"* &&
   $said == *$'\nZep Stream: Zep game bridge unavailable' ]] || fail "the installed host with its relay: $said"
run mkdir "$home/lone"
run cp "$installed/Stream/zep-stream-host.exe" "$home/lone/"
said=$(host_error "$home/lone/zep-stream-host.exe")
[ "$said" = "Zep Stream: Zep game input relay missing" ] || fail "a host without the relay: $said"
run rm -r "$home/lone"
# Installing again replaces the installed copy; a folder that is no installed copy is refused.
run "$unpacked/install.sh" > /dev/null || fail "second install.sh"
run mkdir "$home/other" && run sh -c "echo x > '$home/other/file'"
if run "$unpacked/install.sh" "$home/other" 2>/dev/null; then fail "install.sh replaced a folder of other files"; fi
[ -f "$home/other/file" ] || fail "install.sh touched another folder"
run rm -r "$home/other"
# After an update the installer writes the new copy's entry and icons where the list says, not
# where the environment points now; an icon size the new copy lacks goes. A copy that was never
# installed has nothing to refresh.
run sh -c "cp '$installed/icons/tarnell-launcher-32.png' '$installed/icons/tarnell-launcher-16.png' &&
  rm '$installed/icons/tarnell-launcher-256.png' && echo 'Keywords=Tarnell;' >> '$installed/tarnell-launcher.desktop.in'"
run env XDG_DATA_HOME="$home/elsewhere" "$installed/install.sh" --refresh || fail "install.sh --refresh"
grep -qxF 'Keywords=Tarnell;' "$entry" || fail "refreshed desktop entry: $(cat "$entry")"
grep -qxF "Exec=\"$installed/Tarnell.Launcher\"" "$entry" || fail "refreshed Exec: $(grep ^Exec "$entry")"
cmp -s "$home/.local/share/icons/hicolor/16x16/apps/tarnell-launcher.png" "$installed/icons/tarnell-launcher-32.png" ||
  fail "the refreshed icon 16"
[ ! -e "$home/.local/share/icons/hicolor/256x256/apps/tarnell-launcher.png" ] || fail "the dropped icon size stayed"
[ ! -e "$home/elsewhere" ] || fail "the refresh wrote where the environment points"
if run "$unpacked/install.sh" --refresh 2>/dev/null; then fail "install.sh --refresh in a copy never installed"; fi
# A launcher update leaves its previous folder beside the installed one; the uninstaller takes it too.
run mkdir "$installed.launcher-update"

# A copy of the installed folder (a backup) refuses to uninstall, and the installed copy's entry
# and icons stay; a list line with ".." or an icon folder replaced by a link reaches nothing else.
run cp -a "$installed" "$home/backup"
if run "$home/backup/uninstall.sh" 2>"$work/err"; then fail "a copy of the installed folder uninstalled"; fi
grep -q "is a copy of the launcher installed in" "$work/err" || fail "copy refusal: $(cat "$work/err")"
[ -f "$entry" ] && [ -x "$installed/Tarnell.Launcher" ] || fail "the copy's uninstall.sh removed the installed launcher"
run rm -rf "$home/backup"
run mkdir -p "$home/keep/apps" "$home/keep/x"
run sh -c "echo mine > '$home/keep/apps/tarnell-launcher.png' && echo mine > '$home/keep/x/tarnell-launcher.desktop'"
run rm -r "$home/.local/share/icons/hicolor/24x24"
run ln -s "$home/keep" "$home/.local/share/icons/hicolor/24x24"
run sh -c "printf 'file %s\n' '$home/.local/share/icons/hicolor/../../../../keep/x/tarnell-launcher.desktop' \
  '$home/.local/share/icons/hicolor/x/../../../../../keep/apps/tarnell-launcher.png' >> '$installed/uninstall.list'"
run "$installed/uninstall.sh" > /dev/null || fail "uninstall.sh"
[ "$(cat "$home/keep/apps/tarnell-launcher.png" "$home/keep/x/tarnell-launcher.desktop")" = "mine
mine" ] || fail "the uninstaller removed a file outside its entries"
run rm -rf "$home/keep" "$home/.local/share/icons/hicolor/24x24"
run sh -c "rmdir -p '$home/.local/share/icons/hicolor' 2>/dev/null || true"
after=$(snapshot)
[ "$before" = "$after" ] || { diff <(echo "$before") <(echo "$after") || true; fail "the uninstaller left the home changed"; }
[ -f "$home/Downloads/holiday.mp4" ] && [ -f "$home/Downloads/letters/a.txt" ] || fail "the player's files went"

# A folder name with quotes, a dollar and a space stays one argument of Exec.
odd="$home/odd \"\$x\" 100"
run "$unpacked/install.sh" "$odd" > /dev/null || fail "install.sh into an odd folder"
grep -qxF 'Exec="'"$home"'/odd \\"\\$x\\" 100/Tarnell.Launcher"' "$entry" || fail "odd Exec: $(grep ^Exec "$entry")"
if command -v desktop-file-validate >/dev/null; then desktop-file-validate "$entry"; fi
run "$odd/uninstall.sh" > /dev/null
[ "$before" = "$(snapshot)" ] || fail "the odd folder's uninstall left the home changed"

# Folders the launcher refuses for itself, and names a desktop entry cannot start, are refused
# with a sentence before anything is made.
tab=$(printf '\t')
for bad in / "$home/dir/." "$home/dir/.." "$home/a/../b" "$home/tab${tab}name" "$home/100%" "$home/line
break" relative/folder; do
  if run "$unpacked/install.sh" "$bad" 2>"$work/err"; then fail "install.sh took the folder '$bad'"; fi
  grep -q '^install.sh: .* ' "$work/err" || fail "refusal of '$bad': $(cat "$work/err")"
  [ "$before" = "$(snapshot)" ] || fail "the refused folder '$bad' changed the home"
done

# Killed before any one of its commands (the terminal closed, a logout) and run again, each
# script leaves an installed copy or none, and the home as it was once the copy is uninstalled.
# The scripts' commands that change the disk run through wrappers that count them and end the
# script's whole process group at the chosen one.
wrap="$work/wrap"
mkdir -p "$wrap"
for c in mkdir rm cp mv find rmdir; do
  printf '#!/bin/sh\nn=$(( $(/bin/cat "$KILL_COUNT") + 1 )); echo $n > "$KILL_COUNT"\n[ "$n" != "$KILL_AT" ] || kill -KILL 0\nexec /usr/bin/%s "$@"\n' "$c" > "$wrap/$c"
done
chmod 0755 "$wrap"/*
run sh -c "echo 0 > '$home/.count'"
chmod 0666 "$home/.count"
killed_run() {  # killed_run <n> <command...>: the command, killed before its n-th command; true when it ran to its end
  echo 0 > "$home/.count"
  "${as_user[@]}" env -i HOME="$home" PATH="$wrap:/usr/bin:/bin" KILL_COUNT="$home/.count" KILL_AT="$1" \
    setsid -w "${@:2}" > /dev/null 2>&1 && [ "$(cat "$home/.count")" -lt "$1" ]
}
before=$(snapshot | grep -vx './.count')
kills=0
for n in $(seq 1 400); do
  if killed_run "$n" "$unpacked/install.sh"; then break; fi
  kills=$((kills + 1))
  [ ! -e "$installed" ] || [ -f "$installed/uninstall.list" ] || fail "install killed at $n left a folder that is no installed copy"
  [ ! -f "$entry" ] || [ -x "$installed/Tarnell.Launcher" ] || fail "install killed at $n left an entry without its program"
  run "$unpacked/install.sh" > /dev/null || fail "install.sh after a kill at $n"
  run "$installed/uninstall.sh" > /dev/null || fail "uninstall.sh after an install killed at $n"
  [ "$before" = "$(snapshot | grep -vx './.count')" ] || { diff <(echo "$before") <(snapshot) || true; fail "install killed at $n, run again and uninstalled, left the home changed"; }
done
[ "$kills" -gt 12 ] || fail "install.sh was killed only $kills times"
run "$installed/uninstall.sh" > /dev/null
# The uninstaller in a home whose data folder existed before (the launcher's parent is no folder
# of its own to remove: once the launcher folder is gone no uninstaller is left to run again).
run mkdir -p "$home/.local/share"
before=$(snapshot | grep -vx './.count')
ukills=0
for n in $(seq 1 400); do
  run "$unpacked/install.sh" > /dev/null || fail "install.sh before an uninstall killed at $n"
  if killed_run "$n" "$installed/uninstall.sh"; then break; fi
  ukills=$((ukills + 1))
  if [ -e "$installed/uninstall.sh" ]; then run "$installed/uninstall.sh" > /dev/null || fail "uninstall.sh after a kill at $n"; fi
  [ "$before" = "$(snapshot | grep -vx './.count')" ] || { diff <(echo "$before") <(snapshot) || true; fail "uninstall killed at $n and run again left the home changed"; }
done
[ "$ukills" -gt 4 ] || fail "uninstall.sh was killed only $ukills times"
[ "$before" = "$(snapshot | grep -vx './.count')" ] || fail "the last uninstall left the home changed"
echo "packages checked ($kills install kills, $ukills uninstall kills): $archive $deb"
