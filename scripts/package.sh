#!/usr/bin/env bash
# package.sh [--out folder] [--config launcher.json]: builds the program as shipped (the `app`
# kind, with the release public key named by TARNELL_RELEASE_KEY_FILE) and makes the packages a
# Linux user installs, named with the version the program reports:
#   Tarnell-Launcher-<version>-linux-x64.tar.gz  the launcher folder tarnell-launcher-<version>/
#                                                with install.sh/uninstall.sh (the launcher-update
#                                                channel's package names begin "Tarnell-Launcher-")
#   tarnell-launcher_<version>_amd64.deb         the system package under /opt/tarnell/launcher
# Both are dated by the last commit (SOURCE_DATE_EPOCH when set), so that the same tree makes the
# same bytes.
# --out       where the packages go (build/packages unless given)
# --config    a launcher configuration shipped beside the program as launcher.json
# TARNELL_BUILD_DIR (default build/app) and TARNELL_VERSION (a version other than the project's,
# for the packages of the update test) are handed to scripts/build.sh.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
fail() { echo "package.sh: $*" >&2; exit 1; }
out="$root/build/packages"
config=""
while [ $# -gt 0 ]; do
  case "$1" in
    --out) [ $# -ge 2 ] || fail "--out needs a folder"; out=$2; shift 2 ;;
    --config) [ $# -ge 2 ] || fail "--config needs a file"; config=$2; shift 2 ;;
    *) fail "unknown argument '$1' (--out folder, --config launcher.json)" ;;
  esac
done
[ -n "${TARNELL_RELEASE_KEY_FILE:-}" ] ||
  fail "set TARNELL_RELEASE_KEY_FILE to the release public key (PEM); a launcher without it opens no update"
[ -z "$config" ] || [ -f "$config" ] || fail "no configuration file $config"
command -v x86_64-w64-mingw32-gcc >/dev/null ||
  fail "the stream host's input relay needs the mingw cross compiler (Debian package gcc-mingw-w64-x86-64)"
mkdir -p "$out"
out=$(cd "$out" && pwd)

build=${TARNELL_BUILD_DIR:-$root/build/app}
TARNELL_BUILD_DIR=$build TARNELL_BUILD_TARGETS="Tarnell.Launcher tarnell_desktop zep-stream-host zep-input-relay" \
  bash "$root/scripts/build.sh" app
program="$build/Tarnell.Launcher"
# The toolkit half of the program, loaded from beside it when it opens its window.
desktop="$build/libtarnell-desktop.so"
host="$build/modules/streaming/Host/zep-stream-host"
# The host's way to the input pipe of a game under the Windows runtime: a Windows program that
# the host runs in the game's Wine, looked for beside the host.
relay="$build/Stream/zep-input-relay.exe"
[ -f "$relay" ] || fail "the build made no input relay $relay"
version=$("$program" installation-info | python3 -c 'import json,sys; print(json.load(sys.stdin)["version"])')
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "the program reports no version"

# The stream host goes where the configuration names it (streamHostExecutable, relative to the
# launcher folder); without the key, the configuration's default.
default_host=$(sed -n 's/^ *std::string streamHostExecutable = "\(.*\)";$/\1/p' "$root/src/core/model_config.hpp")
host_name=$(python3 - "$config" "$default_host" <<'PY'
import json, sys
name = sys.argv[2]
if sys.argv[1]:
    with open(sys.argv[1], encoding="utf-8") as f:
        name = json.load(f).get("streamHostExecutable", name)
parts = name.split("/")
if not name or name.startswith("/") or any(p in ("", ".", "..") for p in parts):
    sys.exit("package.sh: streamHostExecutable is no plain relative path: %r" % name)
print(name)
PY
)

epoch=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 0)}
[[ $epoch =~ ^[0-9]+$ ]] || fail "SOURCE_DATE_EPOCH is no number of seconds: $epoch"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sizes=(16 24 32 48 64 128 256)

# The launcher folder, as both packages carry it.
fill_folder() {
  local folder=$1
  install -d -m 0755 "$folder" "$folder/$(dirname "$host_name")"
  install -m 0755 -s "$program" "$folder/Tarnell.Launcher"
  install -m 0644 -s "$desktop" "$folder/libtarnell-desktop.so"
  install -m 0755 -s "$host" "$folder/$host_name"
  install -m 0644 "$relay" "$folder/$(dirname "$host_name")/zep-input-relay.exe"
  # The compiler's version notes are of no use at run time.
  objcopy --remove-section=.comment "$folder/Tarnell.Launcher"
  objcopy --remove-section=.comment "$folder/libtarnell-desktop.so"
  objcopy --remove-section=.comment "$folder/$host_name"
  [ -z "$config" ] || install -m 0644 "$config" "$folder/launcher.json"
}

# The archive: plain files and folders (ustar, no extended headers), owned by nobody in particular,
# under one folder of its own; package.list names every file of it, and install.sh copies those
# and nothing else (the folder it is unpacked in may hold anything).
top="tarnell-launcher-$version"
a="$work/archive/$top"
fill_folder "$a"
install -d -m 0755 "$a/icons"
for size in "${sizes[@]}"; do
  install -m 0644 "$root/src/webhost/icons/tarnell-launcher-$size.png" "$a/icons/"
done
install -m 0644 "$root/src/startup/tarnell-launcher.desktop.in" "$a/"
install -m 0755 "$root/scripts/package/install.sh" "$root/scripts/package/uninstall.sh" "$a/"
(cd "$a" && find . -type f ! -name package.list | sed 's|^\./||' | LC_ALL=C sort) > "$work/package.list"
install -m 0644 "$work/package.list" "$a/package.list"
archive="$out/Tarnell-Launcher-$version-linux-x64.tar.gz"
tar --format=ustar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@"$epoch" -C "$work/archive" -cf - "$top" |
  gzip -n9 > "$archive.part"
mv -f "$archive.part" "$archive"

# The Debian package: the folder under /opt/tarnell/launcher, the desktop entry and the icons
# where the system's desktop finds them, dependencies computed from the programs' libraries.
d="$work/deb"
opt="$d/opt/tarnell/launcher"
fill_folder "$opt"
install -d -m 0755 "$d/usr/share/applications" "$d/usr/share/doc/tarnell-launcher" "$d/DEBIAN"
# A desktop id of its own: an archive installed for the user (tarnell-launcher.desktop in the
# user's data home) would otherwise hide this entry.
entry="$d/usr/share/applications/net.tarnell.launcher.desktop"
sed 's|@TARNELL_DESKTOP_EXEC@|"/opt/tarnell/launcher/Tarnell.Launcher"|' "$root/src/startup/tarnell-launcher.desktop.in" > "$entry"
chmod 0644 "$entry"
for size in "${sizes[@]}"; do
  install -D -m 0644 "$root/src/webhost/icons/tarnell-launcher-$size.png" \
    "$d/usr/share/icons/hicolor/${size}x${size}/apps/tarnell-launcher.png"
done
cat > "$d/usr/share/doc/tarnell-launcher/copyright" <<TEXT
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: tarnell-launcher

Files: *
Copyright: $(date -u -d @"$epoch" +%Y) Tarnell
License: proprietary
 The Tarnell launcher and its stream host, distributed by the Tarnell game service.
TEXT
printf 'tarnell-launcher (%s) stable; urgency=medium\n\n  * Release %s.\n\n -- Tarnell <launcher@tarnell.games>  %s\n' \
  "$version" "$version" "$(date -R -u -d @"$epoch")" | gzip -n9 > "$d/usr/share/doc/tarnell-launcher/changelog.gz"
chmod 0644 "$d/usr/share/doc/tarnell-launcher/"*
mkdir -p "$work/shlibs/debian"
printf 'Source: tarnell-launcher\n\nPackage: tarnell-launcher\nArchitecture: amd64\n' > "$work/shlibs/debian/control"
depends=$(cd "$work/shlibs" && dpkg-shlibdeps -O -e"$opt/Tarnell.Launcher" -e"$opt/libtarnell-desktop.so" -e"$opt/$host_name" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || fail "dpkg-shlibdeps found no dependencies"
# Beside the libraries the programs link: xdg-open opens the site and links, and the stream host's
# WebRTC peer is GStreamer's webrtcbin with the ICE elements, plugins loaded at run time.
depends="$depends, xdg-utils, gstreamer1.0-plugins-bad, gstreamer1.0-nice"
cat > "$d/DEBIAN/control" <<TEXT
Package: tarnell-launcher
Version: $version
Architecture: amd64
Maintainer: Tarnell <launcher@tarnell.games>
Installed-Size: $(du -sk --exclude=DEBIAN "$d" | cut -f1)
Depends: $depends
Section: games
Priority: optional
Homepage: https://tarnell.games/
Description: launcher of the Tarnell game service
 Signs the player in, installs, verifies, updates and starts the game client,
 and streams the running game to a paired phone. This system package is updated
 by the package manager; the launcher opens the site when a newer one exists.
TEXT
# The configuration beside the program is the admin's to change: a conffile, which an upgrade
# keeps (dpkg asks when the package's own changed too). The program reads it beside itself, so it
# stays under /opt rather than /etc.
[ -z "$config" ] || echo /opt/tarnell/launcher/launcher.json > "$d/DEBIAN/conffiles"
(cd "$d" && find . -path ./DEBIAN -prune -o -type f -print | sed 's|^\./||' | LC_ALL=C sort | xargs -r -d '\n' md5sum) \
  > "$d/DEBIAN/md5sums"
chmod 0644 "$d/DEBIAN/"*
find "$d" -exec touch -h -d @"$epoch" {} +
deb="$out/tarnell-launcher_${version}_amd64.deb"
SOURCE_DATE_EPOCH=$epoch dpkg-deb --root-owner-group -Zxz --build "$d" "$deb.part" >/dev/null
mv -f "$deb.part" "$deb"
if command -v lintian >/dev/null; then
  # Every tag is shown; two errors are this package's design: its folder under /opt is what
  # installation-info names as the Linux root, and the configuration there (beside the program,
  # where the program reads it) is a conffile so that an admin's edit survives an upgrade.
  lintian --tag-display-limit 0 "$deb" > "$work/lintian" 2>&1 || true
  unexpected=$(grep '^E: ' "$work/lintian" | grep -vE '^E: [^ ]+: (dir-or-file-in-opt|non-etc-file-marked-as-conffile) ' || true)
  [ -z "$unexpected" ] || { cat "$work/lintian" >&2; fail "lintian found errors in $deb"; }
  sed 's/^/lintian: /' "$work/lintian" >&2
fi
echo "$archive"
echo "$deb"
