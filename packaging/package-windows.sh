#!/usr/bin/env bash
# Builds the Windows release artefact, out/frame_stats-VERSION-windows-x86_64.zip:
# frame_stats.exe, the libusb-1.0.dll it needs, the wheel of the analysis
# (frame_stats_plot, pure Python: one wheel for every system) and
# README-windows.txt.
# Then unpacks the zip into an empty directory and runs the executable there
# under Wine (packaging/windows_exe_check.sh), and installs the wheel from
# there with pip into a fresh virtual environment, so that what ships is what
# was checked.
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
# The wheel, built offline from a copy of python/ (pip builds in the tree it
# is given; the copy turns the VERSION link into a file).
wheel=frame_stats_plot-$version-py3-none-any.whl
mkdir -p "$stage/wheel-source"
cp -rL python "$stage/wheel-source/"
rm -rf "$stage/wheel-source/python/build" "$stage/wheel-source/python/"*.egg-info
PIP_DISABLE_PIP_VERSION_CHECK=1 /usr/bin/python3 -m pip wheel --quiet --no-build-isolation \
    --no-index --no-deps --no-cache-dir --wheel-dir "$stage/$name" "$stage/wheel-source/python"
# Without debug information, which only the build tree needs.
x86_64-w64-mingw32-strip "$stage/$name/frame_stats.exe" "$stage/$name/libusb-1.0.dll"
# A text file for Windows editors: CR LF line breaks.
sed -i 's/$/\r/' "$stage/$name/README-windows.txt"
mkdir -p out
rm -f "out/$name.zip"
# Flat, without extra file attributes: unpacking gives the four files.
(cd "$stage/$name" && zip -q -X -r "../../../../out/$name.zip" .)

# What the zip holds, and the executable run from a directory that holds
# only that.
unpacked=$(mktemp -d)
env=$(mktemp -d)
trap 'rm -rf "$unpacked" "$env"' EXIT
unzip -q "out/$name.zip" -d "$unpacked"
contents=$(cd "$unpacked" && find . -type f | sed 's|^\./||' | sort | tr '\n' ' ')
expected=$(printf '%s\n' README-windows.txt frame_stats.exe "$wheel" libusb-1.0.dll |
    sort | tr '\n' ' ')
if [ "$contents" != "$expected" ]; then
    echo "package-windows: unexpected contents: $contents" >&2
    exit 1
fi
WINEPREFIX=${WINEPREFIX:-$PWD/build/windows/wineprefix} \
    packaging/windows_exe_check.sh "$unpacked" "$version"
# The wheel installs with pip beside numpy and matplotlib, as the README
# says (here Debian's, seen from the environment), and its command runs.
grep -q "$wheel" "$unpacked/README-windows.txt" || {
    echo "package-windows: README-windows.txt does not name $wheel" >&2
    exit 1
}
/usr/bin/python3 -m venv --system-site-packages "$env"
PIP_DISABLE_PIP_VERSION_CHECK=1 "$env/bin/python" -m pip install --quiet --no-index \
    --no-cache-dir "$unpacked/$wheel"
"$env/bin/python" -m frame_stats_plot --help >/dev/null
echo "ok   $wheel installs with pip and runs"
echo "out/$name.zip"
