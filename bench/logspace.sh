#!/usr/bin/env bash
# approxLog10Sum throughput on one core against the exact pow/log10 sum.
# Usage: bash bench/logspace.sh   (builds into a temporary directory)
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
g++ -std=c++20 -O2 -g -Wall -Wextra -Isrc bench/logspace.cpp src/driver/logspacemath.cpp -o "$out/logspace"
taskset -c 0 "$out/logspace" 2>/dev/null || "$out/logspace"
