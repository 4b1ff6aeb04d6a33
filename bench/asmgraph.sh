#!/usr/bin/env bash
# Assembly-graph stages per region on one core: k-mer graph building, pruning
# with dangling-branch recovery, sequence-graph simplification and best
# paths, at k = 10 and 25, over the reads of the same 500 regions of a 30x
# and a 500x sample (the regions around the 500x sample's truth events);
# the figure is the 500x time as a ratio of the 30x time (reads grow 16.7x),
# and the peak resident size.
# Usage: bash bench/asmgraph.sh [BUILD_DIR] [SAMPLE_30X_DIR] [SAMPLE_500X_DIR]
#   The two samples come from bench/makers/make-dataset.sh with one seed:
#   make-dataset.sh DIR 1 30 7 easy, make-dataset.sh DIR 1 500 7 easy.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
low=${2:-/work/data/asm-s7x30}
high=${3:-/work/data/asm-deep1}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
g++ -std=c++20 -O2 -g -Wall -Wextra -I "$root/src" "$root/bench/asmgraph_bench.cpp" -o "$out/asmgraph_bench" \
  -Wl,--whole-archive "$build/libalgo_assembler.a" "$build/libreaddata.a" "$build/libreaddata_cram.a" \
  "$build/libdriver_core.a" -Wl,--no-whole-archive \
  $(pkg-config --libs htslib libdeflate libisal) -lhtscodecs -lz -lbz2 -llzma -lcrypto -lpthread
bcftools query -f '%CHROM\t%POS0\t%END\n' "$high/truth.vcf.gz" |
  awk 'BEGIN { OFS = "\t" } { b = $2 - 50; if (b < 0) b = 0; print $1, b, $3 + 50 }' | head -500 >"$out/regions.bed"
echo "machine shared with other jobs: figures are noisy"
for s in "$low" "$high"; do
  echo "== $s"
  taskset -c 0 "$out/asmgraph_bench" "$s/ref.fa" "$s/sample.bam" "$out/regions.bed" 500 | tee "$out/$(basename "$s").txt"
done
a=$(awk '/^  total/ {print $2}' "$out/$(basename "$low").txt")
b=$(awk '/^  total/ {print $2}' "$out/$(basename "$high").txt")
awk -v a="$a" -v b="$b" 'BEGIN { printf "500x / 30x time per region: %.1fx (goal <= 25x)\n", b / a }'
