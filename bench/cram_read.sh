#!/usr/bin/env bash
# CRAM decoding speed against samtools, one thread: our decode time is the
# driver's QualDistribution run on the 3.0 CRAM minus the same run on the BAM;
# samtools' is `samtools view -c` on the CRAM minus on the BAM. Ratio =
# samtools' decode time / ours (aim >= 0.7). Also the -t 8 wall time.
# Usage: bench/cram_read.sh [BUILD_DIR] [SAMPLE_DIR] (default /work/data/easy10).
# Times are the best of 3 runs on a shared, noisy machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
data=${2:-/work/data/easy10}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
best() {
  local b=""
  for i in 1 2 3; do
    local s e t
    s=$(date +%s.%N); "$@" >/dev/null 2>&1; e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc -l)
    if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then b=$t; fi
  done
  echo "$b"
}
samtools view -C -T "$data/ref.fa" --output-fmt-option version=3.0 -o "$tmp/s.cram" "$data/sample.bam"
samtools index "$tmp/s.cram"
d=$build/driver
cram=$(best "$d" -r "$data/ref.fa" -i "$tmp/s.cram" -t 1 --algo QualDistribution "$tmp/q1.txt")
bam=$(best "$d" -r "$data/ref.fa" -i "$data/sample.bam" -t 1 --algo QualDistribution "$tmp/q2.txt")
scram=$(best samtools view -c -T "$data/ref.fa" "$tmp/s.cram")
sbam=$(best samtools view -c "$data/sample.bam")
ours=$(echo "$cram - $bam" | bc -l); theirs=$(echo "$scram - $sbam" | bc -l)
printf 'decode, one thread: ours %.2fs samtools %.2fs speed ratio %.2f (aim >= 0.7)\n' "$ours" "$theirs" "$(echo "$theirs / $ours" | bc -l)"
t8=$(best "$d" -r "$data/ref.fa" -i "$tmp/s.cram" -t 8 --algo QualDistribution "$tmp/q3.txt")
printf 'QualDistribution on the CRAM, -t 8: %.2fs wall (BAM -t 1: %.2fs)\n' "$t8" "$bam"
