#!/usr/bin/env bash
# Runs a command with an X display: the current one, or a private Xvfb started for it (kept from
# resetting between clients, so atoms interned by one test stay for the next, as on a desktop).
set -euo pipefail
if [ -n "${DISPLAY:-}" ] && xdpyinfo > /dev/null 2>&1; then
    exec "$@"
fi
for n in $(seq 90 140); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || break
done
Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp -noreset > /dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2> /dev/null || true' EXIT
for _ in $(seq 50); do
    DISPLAY=":$n" xdpyinfo > /dev/null 2>&1 && break
    sleep 0.1
done
export DISPLAY=":$n"
"$@"
