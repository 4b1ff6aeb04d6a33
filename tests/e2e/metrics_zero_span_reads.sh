# Mapped reads that cover no reference base (CIGAR 20I, 5S10I5S) reach the
# read metrics once, wherever the windows and shards are cut, also when a
# window holds nothing but such reads at its first position.
source "$E2E_LIB"
source "$(dirname "$0")/metrics_lib.bash"
set -e
REF=$EXAMPLES_DIR/ref.fa

# Ordinary 50-base reads every 40 bases over chrA:2001-4000 and the
# zero-span reads at window starts of 250 and 1 (0-based 1000, 2250, 3000)
# and elsewhere (1501, 2777, 4321, 6000).
{
  printf '@HD\tVN:1.6\tSO:unsorted\n'
  tiled_reads "$REF" 2001 40 3961
  for p in 1001 1502 2251 2778 3001 4322 6001; do
    printf 'i%s\t0\tchrA\t%s\t60\t20I\t*\t0\t0\t%s\t%s\n' "$p" "$p" ACGTACGTACGTACGTACGT IIIIIIIIIIIIIIIIIIII
    printf 'c%s\t16\tchrA\t%s\t60\t5S10I5S\t*\t0\t0\t%s\t%s\n' "$p" "$p" TTTTTGGGGGCCCCCAAAAA ++++++++++++++++++++
  done
} >"$T/reads.sam"
bam_of "$T/reads.sam" "$T/reads.bam" "$REF.fai"
{
  printf '@HD\tVN:1.6\n'
  awk '{printf "@SQ\tSN:%s\tLN:%s\n", $1, $2}' "$REF.fai"
  printf 'chrA\t1\t10000\t+\tt\n'
} >"$T/targets.interval_list"
reads=$(samtools view -c "$T/reads.bam")
bases=$(samtools view "$T/reads.bam" | awk '{n += length($10)} END {print n}')

for param in "" 1000/250 1000/1 3000/1; do
  o="$T/m${param//\//_}"
  mkdir -p "$o"
  run_driver "$DRIVER" -r "$REF" -i "$T/reads.bam" -t 3 ${param:+--shard_param "$param"} \
    --algo AlignmentStat "$o/aln" --algo QualDistribution "$o/qd" --algo MeanQualityByCycle "$o/mq" \
    --algo HsMetricAlgo --targets_list "$T/targets.interval_list" "$o/hs"
  expect_rc 0
  expect_eq "$(columns <(our_table "$o/aln") TOTAL_READS)" "$reads" "shard_param '$param': AlignmentStat reads"
  expect_eq "$(columns <(our_table "$o/qd") COUNT_OF_Q | paste -sd+ | bc)" "$bases" \
    "shard_param '$param': QualDistribution bases"
  expect_eq "$(columns "$o/hs" TOTAL_READS | sed -n 1p)" "$reads" "shard_param '$param': HsMetricAlgo reads"
  if [ -n "$param" ]; then
    for f in aln qd mq hs; do cmp -s "$T/m/$f" "$o/$f" || fail "shard_param '$param': $f differs from one shard"; done
  fi
done
