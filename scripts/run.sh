#!/usr/bin/env bash
# Installs what is missing, builds the tool and starts it. Extra arguments go to the tool.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build/release"

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build" -j"$(nproc)" --target brevalt-firmware-update
exec "$build/app/brevalt-firmware-update" "$@"
