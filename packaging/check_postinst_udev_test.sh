#!/usr/bin/env bash
# Tests packaging/check-postinst-udev.sh where it can run and where it cannot:
# the package's postinst passes, a postinst that calls udevadm without udev
# fails, and in a container without the privilege to mount and in a chroot
# whose root is no mount point the check is skipped with its reason and
# exits 0. Needs root (status 77, skipped, otherwise).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
check="$src/packaging/check-postinst-udev.sh"
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0
expect() { # NAME STATUS FRAGMENT -- COMMAND...
    local name=$1 status=$2 fragment=$3 got=0
    shift 4
    "$@" >"$tmp/out" 2>&1 || got=$?
    if [ "$got" -ne "$status" ] || { [ -n "$fragment" ] && ! grep -qF -- "$fragment" "$tmp/out"; }; then
        echo "FAIL $name: status $got (expected $status), output:" >&2
        sed 's/^/    /' "$tmp/out" >&2
        failed=1
    else
        echo "ok   $name"
    fi
}

# A postinst that reloads udev whether it runs or not.
cat >"$tmp/eager.postinst" <<'EOF'
#!/bin/sh
udevadm control --reload-rules
EOF
chmod +x "$tmp/eager.postinst"

# As dpkg installs it: executable.
cp "$src/debian/frame-stats.postinst" "$tmp/package.postinst"
chmod +x "$tmp/package.postinst"
expect "the package's postinst" 0 "" -- "$check" "$tmp/package.postinst"
if grep -q skipped "$tmp/out"; then
    echo "FAIL the package's postinst: skipped here, where the namespace is allowed" >&2
    failed=1
fi
expect "a postinst that calls udevadm without udev" 1 "postinst called udevadm without udev" \
    -- "$check" "$tmp/eager.postinst"

# A container without the privilege: no CAP_SYS_ADMIN, so no unshare.
expect "without CAP_SYS_ADMIN" 0 \
    "check-deb: skipped: postinst and udev: no private mount namespace here (unshare" \
    -- setpriv --bounding-set -sys_admin --inh-caps -sys_admin "$check" "$tmp/eager.postinst"

# A chroot whose root is a plain directory: unshare cannot make its mounts
# private. The chroot sees /usr, /etc, /tmp, /proc, /dev and this tree.
in_chroot() {
    unshare --mount sh -ec '
        root=$(mktemp -d)
        for d in usr etc tmp proc dev; do mkdir "$root/$d"; mount --rbind "/$d" "$root/$d"; done
        for l in bin lib lib64 sbin; do ln -s "usr/$l" "$root/$l"; done
        mkdir -p "$root$1"
        mount --bind "$1" "$root$1"
        shift
        chroot "$root" "$@"' sh "$src" "$@"
}
expect "in a chroot" 0 "skipped: postinst and udev: no private mount namespace here (unshare" \
    -- in_chroot "$check" "$tmp/eager.postinst"

exit "$failed"
