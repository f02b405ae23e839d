#!/usr/bin/env bash
# Starts the tool itself against a simulated device and a local firmware service with a few
# releases, so that every flow can be walked through without hardware: the device is on a
# simulated USB bus (umockdev) and, with its USB-MIDI port, on a simulated ALSA sequencer, both
# preloaded into the tool. Builds what it needs in build/tryout first. Options go to the try-out
# (tests/tryout/TryOutMain.cpp), for example:
#   scripts/try.sh                                  an Ostrel II on 4.5; releases 4.4 and 4.6
#   scripts/try.sh --model tactorel --version 4.7   a Tactorel newer than the newest release
#   scripts/try.sh --version none --mode bootloader a device without valid firmware
#   scripts/try.sh --midi-only                      a device found over USB-MIDI (no vendor interface)
#   scripts/try.sh --legacy                         firmware with an old bootloader
#   scripts/try.sh --silent                         a device that does not answer
#   scripts/try.sh --devices 2                      two devices (0: nothing connected)
#   scripts/try.sh --no-udev-rule                   no permission to open the device over USB
#   scripts/try.sh --list-fails                     no list: the offline route
#   scripts/try.sh --tool-version 2.0               a newer version of the tool is offered
# The release files for "Load offline firmware" are written to a folder it prints (--files DIR).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build/tryout"

"$root/scripts/install-deps.sh" test
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBREVALT_BUILD_TESTS=ON -DBREVALT_SANITIZE=OFF > /dev/null
cmake --build "$build" -j"$(nproc)" --target brevalt-tryout
exec "$build/tests/tryout/brevalt-tryout" "$@"
