#!/usr/bin/env bash
# Runs the Windows frame_stats.exe in DIR under Wine as a user would, with no
# camera attached, and checks what it prints (CR LF line breaks) and its exit
# statuses:
#
#   packaging/windows_exe_check.sh DIR VERSION
#
# --version and --help exit 0; a run finds no camera, says "no device" and
# exits 1 without creating a report; an unknown option exits 64 and says why
# on standard error. Every line ends in CR LF. Names outside the ANSI code
# page (Greek, Cyrillic) reach the file system and the messages whole.
set -euo pipefail
dir=$(cd "$1" && pwd)
version=$2
wine_run=$(cd "$(dirname "$0")/../scripts" && pwd)/wine-run
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# check NAME EXPECTED_STATUS EXPECTED_STDOUT ARGS...: EXPECTED_STDOUT is a
# printf format, or - to ignore standard output.
check() {
    local name=$1 want_status=$2 want_out=$3 status=0
    shift 3
    (cd "$work" && "$wine_run" "$dir/frame_stats.exe" "$@" >"$work/out" 2>"$work/err") || status=$?
    if [ "$status" -ne "$want_status" ]; then
        echo "FAIL $name: exit status $status, expected $want_status" >&2
        sed 's/^/  stderr: /' "$work/err" >&2
        failed=1
        return
    fi
    if [ "$want_out" != - ] && ! cmp -s "$work/out" <(printf "$want_out"); then
        echo "FAIL $name: standard output differs:" >&2
        od -c "$work/out" | head -5 >&2
        failed=1
        return
    fi
    echo "ok   $name"
}

check "--version" 0 "frame_stats $version\r\n" --version
check "--help" 0 - --help
if ! head -c 7 "$work/out" | grep -q '^usage: ' || grep -q $'[^\r]$' "$work/out"; then
    echo "FAIL --help: not the usage text with CR LF line breaks" >&2
    failed=1
fi
check "no camera" 1 "no device\r\n" 5 report.txt
if [ -e "$work/report.txt" ]; then
    echo "FAIL no camera: a report was created" >&2
    failed=1
fi
check "unknown option" 64 "" --no-such-option
if ! grep -q "^frame_stats: unknown option '--no-such-option'; 'frame_stats --help' shows the usage"$'\r'"\$" "$work/err" ||
    grep -q $'[^\r]$' "$work/err"; then
    echo "FAIL unknown option: no reason on standard error, or not with CR LF" >&2
    od -c "$work/err" | head -5 >&2
    failed=1
fi

# The trace is created before the camera is looked for.
name='Ωmega-é-Жж'
check "trace named outside the code page" 1 "no device\r\n" --trace "$name.trace" 5 report.txt
if [ ! -e "$work/$name.trace" ]; then
    echo "FAIL trace named outside the code page: not created under its name:" >&2
    ls "$work" >&2
    failed=1
fi
check "option named outside the code page" 64 "" "--$name"
if ! grep -q "^frame_stats: unknown option '--$name'; 'frame_stats --help' shows the usage"$'\r'"\$" "$work/err"; then
    echo "FAIL option named outside the code page: not named whole on standard error" >&2
    od -c "$work/err" | head -5 >&2
    failed=1
fi

if [ "$failed" -ne 0 ]; then
    echo "windows_exe_check: $dir/frame_stats.exe failed" >&2
    exit 1
fi
echo "windows_exe_check: $dir/frame_stats.exe ok"
