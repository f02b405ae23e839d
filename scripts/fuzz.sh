#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer on) in
# build/fuzz and runs each for SECONDS (default 20) through CTest (label "fuzz"). Findings are kept
# in build/fuzz/fuzz/artifacts, the grown corpus in build/fuzz/fuzz/corpus for the next run.
#   scripts/fuzz.sh            20 seconds each
#   scripts/fuzz.sh 3600       an hour each
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build/fuzz"
seconds="${1:-20}"

"$root/scripts/install-deps.sh" test
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBREVALT_FUZZ=ON -DBREVALT_SANITIZE=ON -DBREVALT_FUZZ_SECONDS="$seconds" > /dev/null
cmake --build "$build" -j"$(nproc)" --target fuzz_write_seeds fuzz_firmware_list fuzz_firmware_validation fuzz_firmware_file_name

ctest --test-dir "$build" -L fuzz --output-on-failure -j"$(nproc)"
