#!/usr/bin/env bash
# Builds the benchmarks in a Release build dir (build/bench, no sanitizers) and runs them.
# Extra arguments go to each benchmark, for example: scripts/bench.sh --benchmark_repetitions=5
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build/bench"

"$root/scripts/install-deps.sh" test
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBREVALT_BUILD_TESTS=ON -DBREVALT_SANITIZE=OFF > /dev/null
cmake --build "$build" -j"$(nproc)" --target store_benchmark detection_benchmark firmware_pass_benchmark
"$build/bench/store_benchmark" "$@"
# Both run the real libusb against the simulated bus (umockdev) and the tool's ALSA code against
# the simulated sequencer.
preload="$build/tests/sim/libbrevalt_sim.so:libumockdev-preload.so.0"
# Detection runs against an empty simulated bus and sequencer and builds a progress window.
"$root/scripts/with-display.sh" env LD_PRELOAD="$preload" "$build/bench/detection_benchmark" "$@"
# The verification and programming passes against a simulated bootloader, side by side with a
# bare libusb loop sending the same messages.
"$root/scripts/with-display.sh" env LD_PRELOAD="$preload" "$build/bench/firmware_pass_benchmark" "$@"
