#!/usr/bin/env bash
# The read-metrics algos against picard on the same sample:
#   AlignmentStat + MeanQualityByCycle + QualDistribution in one -t 8 pass
#     vs the sum of CollectAlignmentSummaryMetrics, MeanQualityByCycle and
#     QualityScoreDistribution
#   GCBias + InsertSizeMetricAlgo in one -t 8 pass
#     vs the sum of CollectGcBiasMetrics and CollectInsertSizeMetrics
#   HsMetricAlgo (-t 8) vs CollectHsMetrics, 2000 targets
#   ReadWriter alone vs ReadWriter beside the three read algos (-t 8), when
#     ReadWriter is built
# Usage: bench/metrics.sh [BUILD_DIR] [DATA_DIR]   (DATA_DIR holds ref.fa and
# sample.bam; defaults to the 10 Mb sample). Driver figures are the best of 3
# runs, picard figures one run each; ratio = ours/picard.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
threads=${THREADS:-8}
sum() { echo "$*" | tr ' ' '+' | bc -l; }

echo "sample: $bam ($(du -h "$bam" | cut -f1)), driver -t $threads"
printf "%-44s %9s %9s %8s\n" "test" "ours(s)" "peer(s)" "ratio"

p1=$(seconds PicardCommandLine CollectAlignmentSummaryMetrics R="$ref" I="$bam" O="$tmp/p_aln.txt")
p2=$(seconds PicardCommandLine MeanQualityByCycle I="$bam" O="$tmp/p_mq.txt" CHART="$tmp/p_mq.pdf")
p3=$(seconds PicardCommandLine QualityScoreDistribution I="$bam" O="$tmp/p_qd.txt" CHART="$tmp/p_qd.pdf")
reads_algos=(--algo AlignmentStat "$tmp/aln.txt" --algo MeanQualityByCycle "$tmp/mq.txt"
             --algo QualDistribution "$tmp/qd.txt")
ours=$(best "$driver" -r "$ref" -i "$bam" -t "$threads" "${reads_algos[@]}")
report "Aln+MQ+QD vs picard (3 tools summed)" "$ours" "$(sum "$p1" "$p2" "$p3")"

p4=$(seconds PicardCommandLine CollectGcBiasMetrics R="$ref" I="$bam" O="$tmp/p_gc.txt" S="$tmp/p_gcs.txt" \
     CHART="$tmp/p_gc.pdf")
p5=$(seconds PicardCommandLine CollectInsertSizeMetrics I="$bam" O="$tmp/p_is.txt" H="$tmp/p_is.pdf")
ours=$(best "$driver" -r "$ref" -i "$bam" -t "$threads" --algo GCBias --summary "$tmp/gcs.txt" "$tmp/gc.txt" \
       --algo InsertSizeMetricAlgo "$tmp/is.txt")
report "GCBias+InsertSize vs picard (2 tools summed)" "$ours" "$(sum "$p4" "$p5")"

if "$driver" 2>&1 | grep -qw ReadWriter; then
  alone=$(best "$driver" -r "$ref" -i "$bam" -t "$threads" --algo ReadWriter "$tmp/rw.bam")
  beside=$(best "$driver" -r "$ref" -i "$bam" -t "$threads" --algo ReadWriter "$tmp/rw.bam" "${reads_algos[@]}")
  report "ReadWriter+Aln+MQ+QD vs ReadWriter alone" "$beside" "$alone"
fi

# HsMetricAlgo vs CollectHsMetrics: 2000 targets of 100-300 bases, baits 50
# wider, duplicates marked first (picard's het-SNP sensitivity sampling cut
# to SAMPLE_SIZE=10: a column we do not have).
samtools collate -O -u "$bam" | samtools fixmate -m -u - - | samtools sort -u -@ 4 - |
  samtools markdup -@ 4 - "$tmp/md.bam" 2>/dev/null
samtools index "$tmp/md.bam"
awk 'BEGIN { srand(11) } { len[NR] = $2; name[NR] = $1; n = NR }
     END { for (i = 0; i < 2000; i++) { k = 1 + int(rand() * n); s = int(rand() * (len[k] - 400))
           printf "%s\t%d\t%d\n", name[k], s, s + 100 + int(rand() * 200) } }' "$ref.fai" >"$tmp/t.bed"
for w in 0 50; do
  awk -v w="$w" 'BEGIN { OFS = "\t"; print "@HD\tVN:1.6" } NR == FNR { print "@SQ\tSN:" $1 "\tLN:" $2; next }
                 { b = $2 - w; print $1, (b < 0 ? 0 : b) + 1, $3 + w, "+", "t" FNR }' "$ref.fai" "$tmp/t.bed" >"$tmp/l$w"
done
p6=$(seconds PicardCommandLine CollectHsMetrics R="$ref" I="$tmp/md.bam" O="$tmp/p_hs.txt" TARGET_INTERVALS="$tmp/l0" \
     BAIT_INTERVALS="$tmp/l50" MINIMUM_MAPPING_QUALITY=1 MINIMUM_BASE_QUALITY=0 CLIP_OVERLAPPING_READS=false \
     COVERAGE_CAP=32767 SAMPLE_SIZE=10)
ours=$(best "$driver" -r "$ref" -i "$tmp/md.bam" -t "$threads" --algo HsMetricAlgo --targets_list "$tmp/l0" \
       --baits_list "$tmp/l50" "$tmp/hs.txt")
report "HsMetricAlgo vs CollectHsMetrics" "$ours" "$p6"
