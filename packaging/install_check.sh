#!/usr/bin/env bash
# Installs the build tree into a staging prefix and checks that every file
# lands where the conventions put it and that the installed program runs.
# (frame_stats_plot is a Python package that pip installs: its own test is
# python/tests/install_check.py; CMake installs its manual page.)
set -euo pipefail
build=$1
stage=$2
rm -rf "$stage"
cmake --install "$build" --prefix "$stage" >/dev/null
for f in bin/frame_stats share/man/man1/frame_stats.1 \
         share/man/man1/frame_stats_plot.1 lib/udev/rules.d/70-frame-stats.rules; do
    [ -e "$stage/$f" ] || { echo "missing after install: $f" >&2; exit 1; }
done
"$stage/bin/frame_stats" --version | grep -q '^frame_stats [0-9]'
# The man pages carry the version --version prints, and a date.
version=$("$stage/bin/frame_stats" --version)
for page in frame_stats frame_stats_plot; do
    th=$(grep -m1 '^\.TH' "$stage/share/man/man1/$page.1")
    if ! [[ "$th" =~ \"[0-9]{4}-[0-9]{2}-[0-9]{2}\" && "$th" == *"\"$version\""* ]]; then
        echo "$page.1: .TH line '$th' lacks the date or '$version'" >&2
        exit 1
    fi
done
grep -q 'TAG+="uaccess"' "$stage/lib/udev/rules.d/70-frame-stats.rules"
echo "install layout ok"
