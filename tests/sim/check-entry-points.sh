#!/usr/bin/env bash
# Every alsa-lib sequencer function that the tool's own code calls must be answered by the
# simulated sequencer; one it missed would reach the real alsa-lib with a simulated handle.
#   check-entry-points.sh <the engine's static library> <the simulator's shared library>
set -euo pipefail
called=$(nm -u "$1" | awk '/ snd_seq_/ { print $2 }' | sort -u)
provided=$(nm -D --defined-only "$2" | awk '/ snd_seq_/ { print $3 }' | sort -u)
missing=$(comm -23 <(echo "$called") <(echo "$provided"))
unused=$(comm -13 <(echo "$called") <(echo "$provided"))
[ -z "$missing" ] || { echo "not simulated: $missing"; exit 1; }
[ -z "$unused" ] || { echo "simulated but never called: $unused"; exit 1; }
echo "$(echo "$called" | wc -l) sequencer functions called and simulated"
