#!/usr/bin/env bash
# Builds and runs every test: the release build (unit and end-to-end tests),
# then the unit tests once more under AddressSanitizer and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
bash scripts/build.sh
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 900
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Release -DDRIVER_SANITIZE=ON >/dev/null
cmake --build build-asan
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -L unit --timeout 900
