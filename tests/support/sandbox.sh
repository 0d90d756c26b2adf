#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a command in an isolated sandbox: private mount, network and PID namespaces
# (and a user namespace when not root), a private /tmp, an empty /mnt/HD for the
# tests' tmpfs volumes, an interface egiga0 with a known MAC, and save_mtd on PATH.
# Nothing of the host's /mnt/HD or /tmp is touched.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)

if [ "${ISOPROFILE_SANDBOX:-}" != inside ]; then
    export ISOPROFILE_SANDBOX=inside
    export ISOPROFILE_SANDBOX_CWD="$PWD"
    if [ "$(id -u)" -eq 0 ]; then
        exec unshare --mount --net --pid --fork --mount-proc --propagation private "$0" "$@"
    fi
    exec unshare --user --map-root-user --mount --net --pid --fork --mount-proc \
        --propagation private "$0" "$@"
fi

# The command's folder, resolved while the host's /tmp is still in place (a
# relative command under /tmp could not be found once /tmp is replaced).
command_dir=$(cd "$(dirname "$1")" && pwd)

# /mnt becomes a private tmpfs; the host's /tmp stays reachable below it only long
# enough to carry over the directories the run needs.
mount -t tmpfs -o mode=755,size=16m sandbox-mnt /mnt
mkdir -p /mnt/HD /mnt/.host-tmp
mount --bind /tmp /mnt/.host-tmp
mount -t tmpfs -o mode=1777 sandbox-tmp /tmp
for dir in "$repo" "$ISOPROFILE_SANDBOX_CWD" "$command_dir"; do
    case "$dir" in
    /tmp/*)
        rel=${dir#/tmp/}
        top=${rel%%/*}
        if [ ! -d "/tmp/$top" ]; then
            mkdir -p "/tmp/$top"
            mount --bind "/mnt/.host-tmp/$top" "/tmp/$top"
        fi
        ;;
    esac
done
umount -l /mnt/.host-tmp
rmdir /mnt/.host-tmp

# Folders of installed data are hidden behind empty ones: a test brings its own data,
# and passes on a fresh machine exactly as on one with more installed.
for dir in /usr/include /usr/share/doc; do
    [ -d "$dir" ] && mount -t tmpfs -o ro,mode=755,size=4k sandbox-hidden "$dir"
done

ip link set lo up
ip link add egiga0 type veth peer name egiga0-peer
ip link set egiga0 address 02:00:5e:10:00:01
ip link set egiga0 up 2>/dev/null || true

# ISOPROFILE_PATH_PREFIX puts other command implementations (BusyBox) first.
export PATH="${ISOPROFILE_PATH_PREFIX:+$ISOPROFILE_PATH_PREFIX:}$repo/tools:$PATH"
export ISOPROFILE_TEST_MAC=02005E100001
cd "$ISOPROFILE_SANDBOX_CWD"
exec "$@"
