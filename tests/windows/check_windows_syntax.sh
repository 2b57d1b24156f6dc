#!/usr/bin/env bash
# Compiles every source of src/ for 64-bit Windows with -fsyntax-only, so that the _WIN32
# branches are read by a compiler at all; fails on any error. Qt's headers are the ones of
# this machine, the other libraries' headers are their Debian folders, seen one by one
# through a folder of links so that the host's C library headers never stand in for MinGW's.
# usage: check_windows_syntax.sh <source root> <Qt header folder> <jobs> <compiler flag>...
# Exits 77 (a skip) when the cross-compiler is not installed.
set -euo pipefail
root=$1
qt_headers=$2
jobs=$3
shift 3
project_flags=("$@")
compiler=x86_64-w64-mingw32-g++-posix

# The POSIX halves of src/platform; a Windows build compiles their counterparts instead.
declare -A linux_only=(
  [platform/platform_xdg.cpp]="XDG desktop entries, MIME defaults and autostart"
  [platform/instance_lock_posix.cpp]="flock; Windows locks in instance_lock_windows.cpp"
  [platform/desktop_notifications_dbus.cpp]="D-Bus notification service; Windows uses the tray"
  [platform/charset_conversion_posix.cpp]="iconv; Windows converts in charset_conversion_windows.cpp"
)
# Third-party header folders and files under /usr/include, as Debian installs them.
third_party_headers=(
  boost libtorrent openssl nlohmann sqlite3.h uchardet
  modest mycore mycss myencoding myfont myhtml myunicode myurl
)
qt_modules=(QtCore QtGui QtWidgets QtNetwork)

if ! command -v "$compiler" >/dev/null; then
  echo "SKIPPED: $compiler is not installed (Debian package g++-mingw-w64-x86-64-posix)"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

mkdir "$work/include" "$work/include-arch"
for entry in "${third_party_headers[@]}"; do
  [ -e "/usr/include/$entry" ] || fail "/usr/include/$entry is missing"
  ln -s "/usr/include/$entry" "$work/include/$entry"
done
# OpenSSL keeps its build configuration in the multiarch folder.
ln -s "/usr/include/$(gcc -print-multiarch)/openssl" "$work/include-arch/openssl"

flags=(-fsyntax-only "${project_flags[@]}" $(pkg-config --cflags-only-other libtorrent-rasterbar)
  # What Qt's CMake gives a Windows target built with MinGW.
  -DUNICODE -D_UNICODE -DWIN32 -DWIN64 -D_WIN64 -D_ENABLE_EXTENDED_ALIGNED_STORAGE
  -DMINGW_HAS_SECURE_API=1
  -I "$root/src" -isystem "$work/include" -isystem "$work/include-arch"
  -isystem "$work/include/uchardet" -isystem "$qt_headers")
for module in "${qt_modules[@]}"; do
  flags+=(-isystem "$qt_headers/$module")
done

for source in "${!linux_only[@]}"; do
  [ -f "$root/src/$source" ] || fail "src/$source is listed as Linux-only but does not exist"
done
mapfile -t sources < <(cd "$root/src" && find . -name '*.cpp' -printf '%P\n' | sort |
  grep -vxF -f <(printf '%s\n' "${!linux_only[@]}"))

export compiler root work
printf '%s\0' "${flags[@]}" >"$work/flags"
check_one() {
  mapfile -d '' -t flags <"$work/flags"
  log=$work/log/${1//\//_}.log
  "$compiler" "${flags[@]}" "$root/src/$1" >"$log" 2>&1 || echo "$1" >>"$work/failed"
}
export -f check_one
mkdir "$work/log"
printf '%s\n' "${sources[@]}" | xargs -P "$jobs" -I{} bash -c 'check_one "$1"' _ {}

for source in "${sources[@]}"; do
  log=$work/log/${source//\//_}.log
  if [ -s "$log" ]; then
    echo "== src/$source"
    cat "$log"
  fi
done
echo "Left out as Linux-only:"
for source in "${!linux_only[@]}"; do
  echo "  src/$source: ${linux_only[$source]}"
done
failed=0
[ -f "$work/failed" ] && failed=$(wc -l <"$work/failed")
echo "$((${#sources[@]} - failed)) of ${#sources[@]} sources compile for Windows"
[ "$failed" -eq 0 ] || fail "$(sort "$work/failed" | tr '\n' ' ')"
