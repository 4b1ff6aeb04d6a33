#!/usr/bin/env bash
# Smith-Waterman fill throughput (vector against scalar, same results) and
# haplotype-CIGAR throughput (batch against separate) on one core.
# Usage: bash bench/sw.sh [BUILD_DIR] [SAMPLE_DIR]
#   SAMPLE_DIR holds ref.fa and truth.vcf.gz (default /work/data/easy1);
#   the build dir must hold the release libraries (scripts/build.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
sample=${2:-/work/data/easy1}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
g++ -std=c++20 -O2 -g -Wall -Wextra -I "$root/src" "$root/bench/sw_bench.cpp" -o "$out/sw_bench" \
  "$build/libalgo_assembler.a" "$build/libreaddata.a" "$build/libdriver_core.a" \
  $(pkg-config --libs htslib libdeflate libisal) -lz -lpthread
bcftools query -f '%CHROM %POS %REF %ALT\n' "$sample/truth.vcf.gz" >"$out/events.txt"
echo "machine shared with other jobs: figures are noisy"
taskset -c 0 "$out/sw_bench" "$sample/ref.fa" "$out/events.txt" 2>/dev/null ||
  "$out/sw_bench" "$sample/ref.fa" "$out/events.txt"
