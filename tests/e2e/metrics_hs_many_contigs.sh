# HsMetricAlgo over a reference of 200,000 contigs of 10 bases, one target
# of 8 bases on each: the work per shard must not grow with the contig
# count (a run takes seconds of processor time; the limit only guards
# against the cliff of a per-shard cost in contigs, which turns this run into
# minutes). The territories and the one read's bases are counted
# independently.
source "$E2E_LIB"
set -e
N=200000
awk -v n=$N 'BEGIN { for (i = 0; i < n; i++) printf ">t%d\nACGTACGTAC\n", i }' >"$T/ref.fa"
samtools faidx "$T/ref.fa"
{
  printf '@HD\tVN:1.6\tSO:coordinate\n'
  awk '{ printf "@SQ\tSN:%s\tLN:%s\n", $1, $2 }' "$T/ref.fa.fai"
} >"$T/dict"
{
  cat "$T/dict"
  printf '@RG\tID:g\tSM:s\n'
  printf 'r1\t0\tt5\t1\t60\t10M\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\tRG:Z:g\n'
} | samtools view -b -o "$T/sample.bam" - || fail "sample"
samtools index "$T/sample.bam"
{
  cat "$T/dict"
  awk '{ printf "%s\t2\t9\t+\tx%s\n", $1, $1 }' "$T/ref.fa.fai"
} >"$T/t.interval_list"

run_capped 40 "HsMetricAlgo over $N contigs" "$DRIVER" -r "$T/ref.fa" -i "$T/sample.bam" -t 2 --algo HsMetricAlgo \
  --targets_list "$T/t.interval_list" --baits_list "$T/t.interval_list" "$T/hs.txt"
expect_rc 0
column() { awk -F'\t' -v c="$1" 'NR == 1 { for (i = 1; i <= NF; i++) if ($i == c) k = i } NR == 2 { print $k }' "$T/hs.txt"; }
expect_eq "$(column GENOME_SIZE)" $((N * 10)) "GENOME_SIZE"
expect_eq "$(column TARGET_TERRITORY)" $((N * 8)) "TARGET_TERRITORY"
expect_eq "$(column TOTAL_READS)" 1 "TOTAL_READS"
expect_eq "$(column ON_TARGET_BASES)" 8 "ON_TARGET_BASES"
