#!/usr/bin/env bash
# Runs a command as on a desktop with USB devices and sound hardware: its /dev/bus/usb/001 holds
# nodes 001 to 127 (every number the simulated bus hands out, and /dev/char/189:<number - 1>, as
# udev links them) and /dev/snd a sequencer and a card, each a regular file whose first line is
# "host node <path>", so that a test that opens one of them instead of the simulation's is caught
# without touching a real device. Everything else under /dev is the host's own.
#
# It needs root: the command runs in a private mount namespace, with an overlay on /dev that only
# it sees (the host's /dev is not changed). Where that cannot be set up it says why and exits 77,
# which CTest takes as "skipped". Run as root:
#   scripts/with-host-usb-nodes.sh scripts/with-display.sh ctest --test-dir build/test
set -euo pipefail

cannot() {
    echo "with-host-usb-nodes.sh: cannot stand in for the host's nodes: $*" >&2
    exit 77
}

[ $# -ge 1 ] || { echo "usage: $0 COMMAND [ARGUMENT...]" >&2; exit 2; }

# The command's preloads are for the command: the simulator library keeps everything under
# /dev/bus/usb from the set-up below.
if [ -n "${LD_PRELOAD:-}" ]; then
    export BREVALT_COMMAND_PRELOAD="$LD_PRELOAD"
    LD_PRELOAD= exec "$0" "$@"
fi

if [ "${1:-}" != --inside ]; then
    [ "$(id -u)" = 0 ] || cannot "it needs root (private mount namespace, overlay on /dev)"
    command -v unshare > /dev/null || cannot "no unshare (util-linux)"
    unshare --mount true 2> /dev/null || cannot "a private mount namespace is not allowed here"
    scratch=$(mktemp -d)
    trap 'rmdir "$scratch" 2> /dev/null || true' EXIT
    status=0
    unshare --mount --propagation private "$0" --inside "$scratch" "$@" || status=$?
    exit "$status"
fi

scratch=$2
shift 2
mount -t tmpfs brevalt-host-nodes "$scratch" || cannot "no tmpfs for the overlay"
mkdir "$scratch/upper" "$scratch/work" "$scratch/host"
# The host's /dev with its own mounts (pts, shm ...), which an overlay on /dev would hide.
mount --rbind /dev "$scratch/host" || cannot "no bind mount of /dev"
mount -t overlay brevalt-host-nodes -o "lowerdir=/dev,upperdir=$scratch/upper,workdir=$scratch/work" /dev \
    || cannot "an overlay on /dev is not allowed here"
for mounted in $(findmnt -R -l -n -o TARGET "$scratch/host" | tail -n +2 | sort -u); do
    inside=/dev${mounted#"$scratch/host"}
    if [ -d "$inside" ]; then
        mount --bind "$mounted" "$inside" || cannot "$inside not mounted again over the overlay"
    fi
done

# The host's own entries there go first (from the overlay only): nothing is written to a real node.
rm -rf /dev/bus/usb /dev/snd /dev/char/189:* /dev/char/116:*
mkdir -p /dev/bus/usb/001 /dev/snd /dev/char
standIn() {
    printf 'host node %s\n' "$1" > "$1"
}
for number in $(seq 1 127); do
    printf -v node /dev/bus/usb/001/%03d "$number"
    standIn "$node"
    # udev's link to it by device number (USB devices: major 189, minor = number - 1 on bus 1)
    standIn "/dev/char/189:$((number - 1))"
done
standIn /dev/snd/seq
standIn /dev/snd/controlC0

if [ -n "${BREVALT_COMMAND_PRELOAD:-}" ]; then
    export LD_PRELOAD="$BREVALT_COMMAND_PRELOAD"
else
    unset LD_PRELOAD
fi
unset BREVALT_COMMAND_PRELOAD
exec "$@"
