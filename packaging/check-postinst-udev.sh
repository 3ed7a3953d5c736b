#!/usr/bin/env bash
# Checks how the package's postinst treats udev: it reloads a running udev
# and applies the rule to attached cameras, and leaves a system without udev
# alone. Both cases run in a private mount namespace with an empty /run, one
# with udev's control socket in it; a stand-in udevadm records what it was
# asked. Needs root.
#
# Where no private mount namespace can be had (a container without the
# privilege, a chroot whose root is no mount point), this check is skipped
# with a line that says why, and exits 0: the other checks still count.
#
#   packaging/check-postinst-udev.sh POSTINST
set -euo pipefail
postinst=$1

fail() {
    echo "check-deb: FAILED: $*" >&2
    exit 1
}

# The same namespace and mount the check needs, tried on their own first.
if ! why=$(unshare --mount sh -ec 'mount -t tmpfs tmpfs /run' 2>&1 >/dev/null); then
    why=$(printf '%s\n' "$why" | sed -n '/./{p;q}')
    echo "check-deb: skipped: postinst and udev: no private mount namespace here" \
        "(${why:-unshare --mount failed})"
    exit 0
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/bin"
cat >"$tmp/bin/udevadm" <<'STUB'
#!/bin/sh
echo "$*" >>"$UDEVADM_LOG"
STUB
chmod +x "$tmp/bin/udevadm"

run_postinst() { # LOG WITH_SOCKET
    : >"$1"
    UDEVADM_LOG=$1 WITH_SOCKET=$2 POSTINST=$postinst PATH="$tmp/bin:$PATH" unshare --mount sh -ec '
        mount -t tmpfs tmpfs /run
        if [ "$WITH_SOCKET" = yes ]; then
            mkdir /run/udev
            python3 -c "import socket; socket.socket(socket.AF_UNIX).bind(\"/run/udev/control\")"
        fi
        "$POSTINST" configure' >/dev/null ||
        fail "postinst configure failed (udev socket: $2)"
}
run_postinst "$tmp/udevadm-without" no
[ ! -s "$tmp/udevadm-without" ] || fail "postinst called udevadm without udev: $(cat "$tmp/udevadm-without")"
run_postinst "$tmp/udevadm-with" yes
grep -qx 'control --reload-rules' "$tmp/udevadm-with" || fail "postinst did not reload udev's rules"
grep -qx 'trigger --subsystem-match=usb --attr-match=idVendor=833c --action=change' "$tmp/udevadm-with" ||
    fail "postinst did not apply the rule to attached cameras"
