#!/usr/bin/env bash
# AddressSanitizer sees the reads, writes and ioctls of a program under the tests' preloads as it
# sees them without: io_overflow's overflow through read, write, ioctl, fread, fwrite, recv and
# send is reported on a pipe or socket with the simulator library alone (as the MIDI tests run) and
# with it and umockdev's preload (as the simulated USB tests and the tool processes they start
# run), and through read, write and ioctl of a simulated node with both. Fails when any is missed.
#   check-io-overflows.sh <io_overflow> <the simulator library>
set -euo pipefail
program=$1
simulator=$2
missed=0
check() {   # <what> <read|write|ioctl> <LD_PRELOAD> [node]
    local what=$1 call=$2 preload=$3 output access
    shift 3
    # read fills the buffer (ASan: WRITE of size 64); write takes from it (READ of size 64); ioctl
    # fills it, with FIONREAD's 4 bytes on a pipe (which AddressSanitizer checks only when asked
    # to, with handle_ioctl), with a bulk transfer's 64 on a node.
    case "$call:${1:-}" in
        read:* | fread:* | recv:*) access="WRITE of size 64" ;;
        write:* | fwrite:* | send:*) access="READ of size 64" ;;
        ioctl:node) access="WRITE of size 64" ;;
        ioctl:) access="WRITE of size 4" ;;
    esac
    output=$(env -u UMOCKDEV_DIR LD_PRELOAD="$preload" \
                 ASAN_OPTIONS=abort_on_error=0:detect_leaks=0:verify_asan_link_order=0:handle_ioctl=1 \
                 "$program" "$call" "$@" 2>&1 || true)
    if grep -q "ERROR: AddressSanitizer: heap-buffer-overflow" <<< "$output" \
       && grep -q "$access" <<< "$output"; then
        echo "reported: $call, $what"
    else
        echo "MISSED:   $call, $what"
        sed 's/^/    /' <<< "$output" | head -5
        missed=$((missed + 1))
    fi
}

checked=0
for call in read write ioctl fread fwrite recv send; do
    check "no preload (the program itself)" "$call" ""
    check "simulator library alone" "$call" "$simulator"
    check "simulator library and umockdev's preload" "$call" "$simulator:libumockdev-preload.so.0"
    checked=$((checked + 3))
done
for call in read write ioctl; do
    check "a simulated node, simulator library and umockdev's preload" "$call" \
          "$simulator:libumockdev-preload.so.0" node
    checked=$((checked + 1))
done
# A program built without sanitizers (the runtime comes in after the C library, as a dependency of
# the simulator library's) reads and writes as before: its calls are not sent to the runtime.
for preload in "$simulator" "$simulator:libumockdev-preload.so.0"; do
    copied=$(echo "read and written" | env LD_PRELOAD="$preload" ASAN_OPTIONS=verify_asan_link_order=0 cat 2>&1 || true)
    [ "$copied" = "read and written" ] || { echo "cat under $preload: $copied" | head -5; exit 1; }
done
[ "$missed" = 0 ] || { echo "$missed of $checked overflows missed"; exit 1; }
echo "all $checked overflows reported"
