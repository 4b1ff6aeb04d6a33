# GCBias with forward reads that cover a single reference base (1M, 1M40S),
# whose window starts one past their end: every such read gets its bin,
# picard's, wherever the shard and window cuts fall, also when it starts on
# the last base of a read window or of a shard.
source "$E2E_LIB"
source "$(dirname "$0")/metrics_lib.bash"
set -e
REF=$EXAMPLES_DIR/ref.fa

# Fifty-base reads every 20 bases over chrA:1001-4000, and the single-base
# reads on the last base of windows of 250 and shards of 1000 (0-based 749,
# 999, 1999), on a window start (1250) and inside a window (1601, 2333).
{
  printf '@HD\tVN:1.6\tSO:unsorted\n'
  tiled_reads "$REF" 1001 20 3951
  for p in 750 1000 1251 1602 2000 2334; do
    base=$(samtools faidx "$REF" "chrA:$p-$p" | sed 1d)
    printf 'one%s\t0\tchrA\t%s\t60\t1M\t*\t0\t0\t%s\tI\n' "$p" "$p" "$base"
    printf 'clip%s\t0\tchrA\t%s\t60\t1M40S\t*\t0\t0\t%s%s\t*\n' "$p" "$p" "$base" "$(printf 'A%.0s' $(seq 40))"
  done
} >"$T/reads.sam"
bam_of "$T/reads.sam" "$T/reads.bam" "$REF.fai"

picard CollectGcBiasMetrics R="$REF" I="$T/reads.bam" O="$T/p_gc" S="$T/p_gcs" CHART="$T/chart.pdf"
picard_table "$T/p_gc" | cut -f3- | awk -F'\t' 'NR == 1 || $2 > 0' >"$T/p_gc.tsv"
singles=$(samtools view -c -e 'rlen == 1' "$T/reads.bam")
expect_eq "$singles" 12 "single-base reads in the fixture"

# One whole shard and window, then cuts that end windows and shards on the
# single-base reads.
for param in "" 1000/250 1000/1 250/50 2000/1; do
  o="$T/gc${param//\//_}"
  run_driver "$DRIVER" -r "$REF" -i "$T/reads.bam" -t 3 ${param:+--shard_param "$param"} \
    --algo GCBias --summary "$o.gcs" "$o.gc"
  expect_rc 0
  compare_tables <(our_table "$o.gc") "$T/p_gc.tsv" GC WINDOWS READ_STARTS MEAN_BASE_QUALITY ||
    fail "shard_param '$param': GCBias table differs from picard"
  expect_eq "$(columns <(our_table "$o.gc") READ_STARTS | paste -sd+ | bc)" "$(samtools view -c "$T/reads.bam")" \
    "shard_param '$param': read starts"
  [ "$param" = "" ] || cmp -s "$T/gc.gc" "$o.gc" || fail "shard_param '$param': table differs from one shard"
done
