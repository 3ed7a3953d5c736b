#!/usr/bin/env bash
# Builds out/frame-stats_VERSION-1_ARCH.deb with Debian's tooling.
#
# The source tree (what git tracks, plus new files it does not ignore) is
# copied to out/deb/frame-stats-VERSION, so the build leaves the tree as it
# was; the copy gets a debian/changelog entry for the project version, whose
# one copy is the file VERSION, and dpkg-buildpackage builds it (debian/rules:
# dh with CMake for the tool, pybuild for the Python package). Its date is
# SOURCE_DATE_EPOCH when set, else that of the checked-out commit:
# dpkg-buildpackage passes it on to the man pages. The build sees only the
# system's programs, so that pybuild takes Debian's Python and not one that a
# user's PATH puts first.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps package

version=$(scripts/version)
arch=$(dpkg --print-architecture)
deb="frame-stats_${version}-1_${arch}.deb"
stage="out/deb"
src="$stage/frame-stats-$version"

if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
    epoch=$SOURCE_DATE_EPOCH
elif epoch=$(git log -1 --format=%ct 2>/dev/null) && [ -n "$epoch" ]; then
    :
else
    epoch=$(stat -c %Y VERSION)
fi

rm -rf "$stage"
mkdir -p "$src"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard |
        while IFS= read -r -d '' f; do
            # Tracked files deleted in the work tree are listed too.
            if [ -e "$f" ] || [ -L "$f" ]; then printf '%s\0' "$f"; fi
        done |
        tar -cf - --null --files-from=- | tar -xf - -C "$src"
else
    tar -cf - --exclude=./build --exclude=./out --exclude=./.git . | tar -xf - -C "$src"
fi

cat >"$src/debian/changelog" <<ENTRY
frame-stats (${version}-1) unstable; urgency=medium

  * frame_stats ${version}.

 -- $(sed -n 's/^Maintainer: //p' debian/control)  $(LC_ALL=C date -u -R -d "@$epoch")
ENTRY

echo "package: building $deb (log: $stage/build.log)"
if ! (cd "$src" && PATH=/usr/sbin:/usr/bin:/sbin:/bin dpkg-buildpackage -b -us -uc -Jauto) \
    >"$stage/build.log" 2>&1; then
    tail -n 40 "$stage/build.log" >&2
    echo "package: dpkg-buildpackage failed; the whole log: $stage/build.log" >&2
    exit 1
fi
cp "$stage/$deb" "out/$deb"
echo "package: out/$deb"
