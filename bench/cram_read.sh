#!/usr/bin/env bash
# CRAM decoding speed against samtools, one thread: our decode time is the
# driver's QualDistribution run on the 3.0 CRAM minus the same run on the BAM;
# samtools' is `samtools view -c` on the CRAM minus on the BAM. Ratio =
# samtools' decode time / ours (aim >= 0.7). Also the -t 8 wall time.
# Usage: bench/cram_read.sh [BUILD_DIR] [SAMPLE_DIR] (default /work/data/easy10).
# Times are the best of 3 runs on a shared, noisy machine.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
samtools view -C -T "$ref" --output-fmt-option version=3.0 -o "$tmp/s.cram" "$bam"
samtools index "$tmp/s.cram"
cram=$(best "$driver" -r "$ref" -i "$tmp/s.cram" -t 1 --algo QualDistribution "$tmp/q1.txt")
onbam=$(best "$driver" -r "$ref" -i "$bam" -t 1 --algo QualDistribution "$tmp/q2.txt")
scram=$(best samtools view -c -T "$ref" "$tmp/s.cram")
sbam=$(best samtools view -c "$bam")
ours=$(echo "$cram - $onbam" | bc -l); theirs=$(echo "$scram - $sbam" | bc -l)
printf 'decode, one thread: ours %.2fs samtools %.2fs speed ratio %.2f (aim >= 0.7)\n' "$ours" "$theirs" "$(echo "$theirs / $ours" | bc -l)"
t8=$(best "$driver" -r "$ref" -i "$tmp/s.cram" -t 8 --algo QualDistribution "$tmp/q3.txt")
printf 'QualDistribution on the CRAM, -t 8: %.2fs wall (BAM -t 1: %.2fs)\n' "$t8" "$onbam"
