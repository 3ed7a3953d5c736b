#!/usr/bin/env bash
# Checks the Debian package as a user meets it: builds it (scripts/package
# deb), runs lintian on it, installs it with apt-get, checks what it
# installed and runs it against the emulated camera, then purges it and
# checks that none of its files is left. Needs root: it installs and purges
# frame-stats on this machine.
#
#   packaging/check-deb.sh [DEB]      DEB: check this file instead of building one
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
    echo "check-deb: FAILED: $*" >&2
    exit 1
}
step() { echo "check-deb: [${SECONDS}s] $*"; }

[ "$(id -u)" -eq 0 ] || fail "run as root: the check installs and purges the package"

scripts/install-deps run package
version=$(scripts/version)
if [ $# -ge 1 ]; then
    deb=$1
else
    scripts/package deb
    deb="out/frame-stats_${version}-1_$(dpkg --print-architecture).deb"
fi
[ -f "$deb" ] || fail "no package at $deb"
case "$deb" in /*) ;; *) deb="./$deb" ;; esac

# Warnings count too: every warning kept has an override with its reason.
step "lintian $deb"
lintian --fail-on error,warning --display-info "$deb" || fail "lintian"

# The installed frame_stats runs against the emulated camera of the
# development build.
emulator=build/default/emulator/frame_stats_emulator
if [ ! -x "$emulator" ]; then
    step "building the emulated camera"
    cmake --preset default >/dev/null
    cmake --build --preset default --target frame_stats_emulator >/dev/null
fi

tmp=$(mktemp -d)
apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y -q "$@"; }
cleanup() {
    if dpkg-query -W -f='${Status}' frame-stats 2>/dev/null | grep -q installed; then
        apt_get purge frame-stats >/dev/null 2>&1 || true
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT

if dpkg-query -W -f='${Status}' frame-stats 2>/dev/null | grep -q 'ok installed'; then
    step "note: the installed frame-stats is replaced by $deb and purged at the end"
fi

step "apt-get install $deb"
apt_get install --reinstall "$deb" >"$tmp/install.log" 2>&1 || {
    cat "$tmp/install.log" >&2
    fail "apt-get install"
}
installed=$(dpkg-query -W -f='${Version}' frame-stats)
[ "$installed" = "$version-1" ] || fail "installed version $installed, project version $version"
dpkg -L frame-stats >"$tmp/files"

step "frame_stats --version"
[ "$(command -v frame_stats)" = /usr/bin/frame_stats ] || fail "frame_stats is not /usr/bin/frame_stats"
[ "$(command -v frame_stats_plot)" = /usr/bin/frame_stats_plot ] || fail "frame_stats_plot is not /usr/bin/frame_stats_plot"
said=$(frame_stats --version) || fail "frame_stats --version failed"
[ "$said" = "frame_stats $version" ] || fail "frame_stats --version says '$said', project version $version"

step "man pages"
for page in frame_stats frame_stats_plot; do
    path=$(man -w "$page") || fail "man -w $page finds no page"
    th=$(zcat -f "$path" | grep -m1 '^\.TH')
    case "$th" in
        *"\"frame_stats $version\""*) ;;
        *) fail "$path: .TH line '$th' does not carry version $version" ;;
    esac
done

step "udev rule"
rule=$(grep '/udev/rules\.d/70-frame-stats\.rules$' "$tmp/files") || fail "the package has no udev rule"
[ -f "$rule" ] || fail "$rule is not in place"
grep -q 'ATTR{idVendor}=="833c", TAG+="uaccess"' "$rule" || fail "$rule does not tag the camera"

# Skipped, with its reason, where no private mount namespace can be had.
step "postinst: reloads a running udev, leaves a system without udev alone"
packaging/check-postinst-udev.sh /var/lib/dpkg/info/frame-stats.postinst || exit 1

step "installed frame_stats against the emulated camera, then frame_stats_plot"
# As a user runs it: Python may write byte code next to the module, which
# the purge must still remove.
unset PYTHONDONTWRITEBYTECODE
summary=$("$emulator" -- /usr/bin/frame_stats 30 "$tmp/report.txt") || fail "frame_stats run (status $?)"
case "$summary" in
    "captured 30 frames "*" -> $tmp/report.txt") ;;
    *) fail "frame_stats summary line: $summary" ;;
esac
figures=$(/usr/bin/frame_stats_plot --summary "$tmp/report.txt") || fail "frame_stats_plot --summary"
frames=$(grep -c '^FRAME ' "$tmp/report.txt")
echo "$figures" | grep -qx "frames $frames" || fail "frame_stats_plot --summary: $figures"
for name in global_mean row_fpn col_fpn pixel_fpn mean_meandelta temporal_noise_estimate; do
    echo "$figures" | grep -q "^$name [0-9]" || fail "frame_stats_plot --summary has no $name: $figures"
done
MPLBACKEND=Agg /usr/bin/frame_stats_plot "$tmp/report.txt" "$tmp/report.png" || fail "frame_stats_plot drawing"
[ -s "$tmp/report.png" ] || fail "frame_stats_plot drew nothing"

step "the Python package frame_stats_plot, as a script imports it"
imported=$(cd "$tmp" && env -u PYTHONPATH /usr/bin/python3 -c \
    'import frame_stats_plot as f; print(f.__file__); print(f.__version__); print(f.noise_figures("report.txt").frames)') ||
    fail "import frame_stats_plot"
[ "$imported" = "$(printf '%s\n' /usr/lib/python3/dist-packages/frame_stats_plot/__init__.py "$version" "$frames")" ] ||
    fail "import frame_stats_plot gave: $imported"

step "apt-get purge frame-stats"
apt_get purge frame-stats >"$tmp/purge.log" 2>&1 || {
    cat "$tmp/purge.log" >&2
    fail "apt-get purge"
}
if dpkg-query -W -f='${Status}' frame-stats 2>/dev/null | grep -q installed; then
    fail "frame-stats is still installed after purge"
fi
# A directory that remains must belong to another package too.
left=()
while IFS= read -r path; do
    [ "$path" = /. ] && continue
    [ -e "$path" ] || [ -L "$path" ] || continue
    if [ -d "$path" ] && dpkg -S "$path" >/dev/null 2>&1; then
        continue
    fi
    left+=("$path")
done <"$tmp/files"
[ ${#left[@]} -eq 0 ] || fail "left after purge: ${left[*]}"

step "ok: frame-stats $version-1 builds, passes lintian, installs, works and purges cleanly"
