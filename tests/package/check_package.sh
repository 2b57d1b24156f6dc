#!/usr/bin/env bash
# Builds the Debian package, unpacks it into a temporary root and checks it as a desktop sees
# it: the entry, the AppStream data, the icons, and a start of the packaged program from an
# unrelated working directory.
# usage: check_package.sh <build folder> <icon size>...
set -euo pipefail
build=$1
shift
work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" ||
  { cat "$work/cpack.log"; fail "cpack"; }
debs=("$work"/out/talvoro_*_*.deb)
[ -f "${debs[0]}" ] || fail "no package in $work/out"
deb=${debs[0]}
depends=$(dpkg-deb -f "$deb" Depends)
for library in libtorrent-rasterbar libqt6widgets6 qt6-qpa-plugins; do
  [[ $depends == *"$library"* ]] || fail "Depends lacks $library: $depends"
done

root=$work/root
dpkg -x "$deb" "$root"
share=$root/usr/share
entry=$share/applications/talvoro.desktop
desktop-file-validate "$entry" || fail "desktop-file-validate"
appstreamcli validate --no-net "$share/metainfo/talvoro.metainfo.xml" || fail "appstreamcli"
for line in Icon=talvoro TryExec=talvoro StartupWMClass=Talvoro 'Exec=talvoro %U' \
  'MimeType=application/x-bittorrent;x-scheme-handler/magnet;' \
  'Categories=Network;FileTransfer;P2P;Qt;'; do
  grep -qxF "$line" "$entry" || fail "$entry lacks $line"
done
for size in "$@"; do
  png=$share/icons/hicolor/${size}x${size}/apps/talvoro.png
  [ -s "$png" ] || fail "no $png"
  file "$png" | grep -q "PNG image data, $size x $size" || fail "$png is not $size px"
done
[ -s "$share/icons/hicolor/scalable/apps/talvoro.svg" ] || fail "no scalable icon"

home=$work/home
elsewhere=$work/elsewhere
mkdir -p "$home/.talvoro" "$elsewhere"
cd "$elsewhere"
program=$root/usr/bin/talvoro
HOME=$home "$program" --help | grep -q '^usage: talvoro' || fail "--help"

# A short start of the window, offscreen, with nothing that would reach the network.
cat >"$home/.talvoro/config.json" <<'JSON'
{"updates": {"enabled": false}, "telemetry": {"enabled": false}, "file_assoc": {"choice": "yes"}}
JSON
HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share TALVORO_LOG=1 \
  QT_QPA_PLATFORM=offscreen USER=talvoro-package-test "$program" --no-core &
pid=$!
log=$home/.talvoro/app.log
for _ in $(seq 300); do
  grep -q "Window shown" "$log" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || fail "the packaged program ended early: $(cat "$log" 2>/dev/null)"
  sleep 0.1
done
grep -q "Window shown" "$log" || fail "no window within 30 s: $(cat "$log")"
grep -q "App icon: [0-9]* sizes, 16 to 512 px" "$log" || fail "no icon: $(cat "$log")"
kill "$pid"
wait "$pid" 2>/dev/null || true
pid=
[ -z "$(ls -A "$elsewhere")" ] || fail "the working directory was written: $(ls -A "$elsewhere")"
echo "package $(basename "$deb") checked"
