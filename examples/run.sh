#!/usr/bin/env bash
# The README's first command: runs the main job on the example data, one
# pass over sample.bam that rewrites every read into one coordinate-sorted
# BAM with its ".bai" (written by every worker in shard parts joined in
# genome order) and, beside it, the read-metrics reports.
# usage: examples/run.sh [DRIVER_BINARY]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
driver=${1:-$here/../build/driver}
out=${OUT_DIR:-$here/out}
mkdir -p "$out"
"$driver" --version
"$driver" -r "$here/ref.fa" -i "$here/sample.bam" -t "$(nproc)" \
  --algo ReadWriter "$out/sample.rewritten.bam" \
  --algo AlignmentStat "$out/alignment_stat.txt" \
  --algo MeanQualityByCycle "$out/mean_quality_by_cycle.txt" \
  --algo QualDistribution "$out/qual_distribution.txt" \
  --algo GCBias --summary "$out/gc_summary.txt" "$out/gc_bias.txt" \
  --algo InsertSizeMetricAlgo "$out/insert_size.txt"
echo "wrote $out/sample.rewritten.bam (+ .bai) and the metrics reports:"
ls "$out"
if command -v samtools >/dev/null; then
  samtools quickcheck "$out/sample.rewritten.bam"
  samtools idxstats "$out/sample.rewritten.bam"
fi
head -n 4 "$out/alignment_stat.txt" | cut -f 1-8
