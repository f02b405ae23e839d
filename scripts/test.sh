#!/usr/bin/env bash
# Installs what is missing, builds the tool and its tests with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test with CTest (on a private Xvfb, never the desktop),
# then the fuzz targets for a short while each.
# Extra arguments go to ctest, for example: scripts/test.sh -L usb
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build/test"

"$root/scripts/install-deps.sh" test
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DBREVALT_BUILD_TESTS=ON -DBREVALT_SANITIZE=ON > /dev/null
cmake --build "$build" -j"$(nproc)"

"$root/scripts/with-display.sh" ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@"

if [ -x "$root/scripts/fuzz.sh" ] && [ $# -eq 0 ]; then
    "$root/scripts/fuzz.sh" 20
fi
