#!/usr/bin/env bash
# Builds the Windows release artefact, out/frame_stats-VERSION-windows-x86_64.zip:
# frame_stats.exe, the libusb-1.0.dll it needs, frame_stats_plot.py with its
# modules, and README-windows.txt.
# Then unpacks the zip into an empty directory and runs the executable there
# under Wine (packaging/windows_exe_check.sh), so that what ships is what was
# checked.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps run windows
version=$(scripts/version)
name=frame_stats-$version-windows-x86_64

cmake --preset windows >/dev/null
cmake --build --preset windows --target frame_stats

stage=build/windows/package
rm -rf "$stage"
cmake --install build/windows --prefix "$stage/$name" >/dev/null
# Without debug information, which only the build tree needs.
x86_64-w64-mingw32-strip "$stage/$name/frame_stats.exe" "$stage/$name/libusb-1.0.dll"
# A text file for Windows editors: CR LF line breaks.
sed -i 's/$/\r/' "$stage/$name/README-windows.txt"
mkdir -p out
rm -f "out/$name.zip"
# Flat, without extra file attributes: unpacking gives the three files.
(cd "$stage/$name" && zip -q -X -r "../../../../out/$name.zip" .)

# What the zip holds, and the executable run from a directory that holds
# only that.
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
unzip -q "out/$name.zip" -d "$unpacked"
contents=$(cd "$unpacked" && find . -type f | sed 's|^\./||' | sort | tr '\n' ' ')
modules=$(cd plot && ls frame_stats_*.py)
expected=$(printf '%s\n' README-windows.txt frame_stats.exe frame_stats_plot.py $modules \
    libusb-1.0.dll | sort | tr '\n' ' ')
if [ "$contents" != "$expected" ]; then
    echo "package-windows: unexpected contents: $contents" >&2
    exit 1
fi
WINEPREFIX=${WINEPREFIX:-$PWD/build/windows/wineprefix} \
    packaging/windows_exe_check.sh "$unpacked" "$version"
# The plot script finds its module beside it (Debian's Python, which has
# numpy and matplotlib, runs the same code).
/usr/bin/python3 "$unpacked/frame_stats_plot.py" --help >/dev/null
echo "ok   frame_stats_plot.py --help"
echo "out/$name.zip"
