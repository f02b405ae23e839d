#!/usr/bin/env bash
# Runs a command on a private X display: an Xvfb started for it and ended with it, whatever DISPLAY
# says. The UI tests move the pointer, press keys and read the clipboard; they must never do that on
# the user's own desktop. Xvfb picks a free display number itself (-displayfd), so runs side by side
# never share one, and is kept from resetting between clients, so atoms interned by one test stay
# for the next, as on a desktop.
set -euo pipefail
state=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3> "$state/display" > /dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2> /dev/null || true; rm -rf "$state"' EXIT
# Xvfb writes its display number once it accepts connections.
for _ in $(seq 300); do
    [ -s "$state/display" ] && break
    kill -0 $xvfb 2> /dev/null || { echo "Xvfb did not start" >&2; exit 1; }
    sleep 0.1
done
[ -s "$state/display" ] || { echo "Xvfb did not come up" >&2; exit 1; }
export DISPLAY=":$(cat "$state/display")"
unset WAYLAND_DISPLAY XAUTHORITY
"$@"
