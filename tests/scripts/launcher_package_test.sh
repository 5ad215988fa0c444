#!/usr/bin/env bash
# launcher_package_test.sh <packages folder>: the packages that build_test_packages.sh made. The
# archive's entries; the .deb's paths, desktop entry and computed dependencies, read without
# installing it; the archive's installer and uninstaller run as an unprivileged user (setpriv when
# the test runs as root), which leave that user's home as they found it, also after the installer
# has refreshed the entries of an updated copy.
set -euo pipefail
folder=$1/old
fail() { echo "FAIL: $*" >&2; exit 1; }
archive=$(ls "$folder"/tarnell-launcher-*-linux-x64.tar.gz)
deb=$(ls "$folder"/tarnell-launcher_*_amd64.deb)
version=${archive##*/tarnell-launcher-}; version=${version%-linux-x64.tar.gz}
[ "$deb" = "$folder/tarnell-launcher_${version}_amd64.deb" ] || fail "the two packages name other versions: $archive $deb"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The archive: the launcher folder at its root, no installer record in it.
tar -tzf "$archive" | sed 's|^\./||; /^$/d; s|/$||' | sort > "$work/entries"
expected="Stream
Stream/zep-input-relay.exe
Stream/zep-stream-host.exe
Tarnell.Launcher
icons
libtarnell-desktop.so
$(for s in 128 16 24 256 32 48 64; do echo "icons/tarnell-launcher-$s.png"; done)
install.sh
launcher.json
tarnell-launcher.desktop.in
uninstall.sh"
[ "$(cat "$work/entries")" = "$(printf '%s\n' "$expected" | sort)" ] || { diff <(printf '%s\n' "$expected" | sort) "$work/entries"; fail "archive entries"; }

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
         usr/share/applications/tarnell-launcher.desktop usr/share/doc/tarnell-launcher/copyright \
         $(for s in 16 24 32 48 64 128 256; do echo "usr/share/icons/hicolor/${s}x$s/apps/tarnell-launcher.png"; done); do
  grep -qxF "$p" "$work/deb-paths" || fail "the .deb lacks $p"
done
! grep -q "uninstall" "$work/deb-paths" || fail "the .deb carries an installer record: the system copy must stay portable"
dpkg-deb -x "$deb" "$work/deb"
grep -qxF 'Exec="/opt/tarnell/launcher/Tarnell.Launcher"' "$work/deb/usr/share/applications/tarnell-launcher.desktop" ||
  fail "desktop entry Exec: $(cat "$work/deb/usr/share/applications/tarnell-launcher.desktop")"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$work/deb/usr/share/applications/tarnell-launcher.desktop"
fi
dpkg-deb -c "$deb" | awk '{print $2}' | sort -u | grep -qvx "root/root" && fail "the .deb holds files not owned by root"
info=$("$work/deb/opt/tarnell/launcher/Tarnell.Launcher" installation-info)
[[ $info == *"\"version\":\"$version\""* ]] || fail "the .deb's program reports $info"

# Install and uninstall as a user. Running as root, the user is nobody with a home of the test's own.
home="$work/home"
mkdir -p "$home/unpacked"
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
run sh -c "tar -xzf '$work/package.tar.gz' -C '$home/unpacked'"
before=$(cd "$home" && find . -path ./unpacked -prune -o -print | sort)
# An unpacked archive is a portable copy: its uninstaller refuses, and nothing marks it installed.
[ ! -e "$home/unpacked/uninstall.list" ] || fail "the unpacked archive holds uninstall.list"
if run "$home/unpacked/uninstall.sh" 2>"$work/err"; then fail "uninstall.sh ran in a copy that was never installed"; fi
grep -q "not installed by install.sh" "$work/err" || fail "uninstaller refusal: $(cat "$work/err")"

run "$home/unpacked/install.sh" > "$work/out" || fail "install.sh: $(cat "$work/out")"
installed="$home/.local/share/tarnell-launcher"
[ -f "$installed/uninstall.list" ] || fail "no uninstall.list in $installed"
[ "$(stat -c %u "$installed/Tarnell.Launcher")" = "$(run id -u)" ] || fail "the installed program is not the user's"
entry="$home/.local/share/applications/tarnell-launcher.desktop"
grep -qxF "Exec=\"$installed/Tarnell.Launcher\"" "$entry" || fail "installed desktop entry: $(cat "$entry")"
for s in 16 24 32 48 64 128 256; do
  cmp -s "$home/.local/share/icons/hicolor/${s}x$s/apps/tarnell-launcher.png" "$home/unpacked/icons/tarnell-launcher-$s.png" ||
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
  run bash -c 'echo $$ > "$0"; exec -a /games/system/L2.exe sleep 60' "$home/unpacked/game.pid" &
  for _ in $(seq 100); do [ -s "$home/unpacked/game.pid" ] && [ "$(cat /proc/"$(cat "$home/unpacked/game.pid")"/comm 2>/dev/null)" = sleep ] && break; sleep 0.1; done
  pid=$(cat "$home/unpacked/game.pid")
  exe=$(readlink "/proc/$pid/exe")
  said=$(printf '{"pairedDeviceKeys":{"%s":"%s"},"hostId":"%s","token":"%s","streamToken":"%s","pid":%s,"executable":"%s","wineProgram":"/games/system/L2.exe","service":"https://127.0.0.1:9/"}\n' \
      0123456789abcdef0123456789abcdef "$(printf '7%.0s' $(seq 64))" fedcba9876543210fedcba9876543210 \
      "$(printf 'c%.0s' $(seq 64))" "$(printf 'e%.0s' $(seq 64))" "$pid" "$exe" |
    run "$host" 2>&1 >/dev/null) && fail "the host ran without its game's bridge"
  { kill "$pid" && wait; } 2>/dev/null || true
  rm -f "$home/unpacked/game.pid"
  echo "$said"
}
[ -f "$installed/Stream/zep-input-relay.exe" ] || fail "the installed copy lacks the input relay"
said=$(host_error "$installed/Stream/zep-stream-host.exe")
[[ $said == *"invalid time interval '$installed/Stream/zep-input-relay.exe'"* &&
   $said == *$'\nZep Stream: Zep game bridge unavailable' ]] || fail "the installed host with its relay: $said"
run mkdir "$home/unpacked/lone"
run cp "$installed/Stream/zep-stream-host.exe" "$home/unpacked/lone/"
said=$(host_error "$home/unpacked/lone/zep-stream-host.exe")
[ "$said" = "Zep Stream: Zep game input relay missing" ] || fail "a host without the relay: $said"
run rm -r "$home/unpacked/lone"
# Installing again replaces the installed copy; a folder that is no installed copy is refused.
run "$home/unpacked/install.sh" > /dev/null || fail "second install.sh"
run mkdir "$home/other" && run sh -c "echo x > '$home/other/file'"
if run "$home/unpacked/install.sh" "$home/other" 2>/dev/null; then fail "install.sh replaced a folder of other files"; fi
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
if run "$home/unpacked/install.sh" --refresh 2>/dev/null; then fail "install.sh --refresh in a copy never installed"; fi
# A launcher update leaves its previous folder beside the installed one; the uninstaller takes it too.
run mkdir "$installed.launcher-update"

run "$installed/uninstall.sh" > /dev/null || fail "uninstall.sh"
after=$(cd "$home" && find . -path ./unpacked -prune -o -print | sort)
[ "$before" = "$after" ] || { diff <(echo "$before") <(echo "$after"); fail "the uninstaller left the home changed"; }

# A folder name with quotes, a dollar, a percent and a space stays one argument of Exec.
odd="$home/odd \"\$x\" 100%"
run "$home/unpacked/install.sh" "$odd" > /dev/null || fail "install.sh into an odd folder"
grep -qxF 'Exec="'"$home"'/odd \\"\\$x\\" 100%%/Tarnell.Launcher"' "$entry" || fail "odd Exec: $(grep ^Exec "$entry")"
run "$odd/uninstall.sh" > /dev/null
after=$(cd "$home" && find . -path ./unpacked -prune -o -print | sort)
[ "$before" = "$after" ] || fail "the odd folder's uninstall left the home changed"
echo "packages checked: $archive $deb"
