# A PCR jackpot of 100,000 pairs at the start of a long contig, then nothing
# for a billion bases. Every later window of the engine must cost what its
# own reads cost, not what the pile left behind: Dedup ends well inside the
# guard and keeps one pair of the pile (samtools counts the flags). The
# reference's bases are never read by these runs, so its index alone gives
# the contig its length.
source "$E2E_LIB"
set -e

n=100000
len=1000000000
printf '>c1\n%s\n' "$(printf 'ACGT%.0s' $(seq 25))" > "$T/ref.fa"
printf 'c1\t%d\t4\t100\t101\n' "$len" > "$T/ref.fa.fai"
{
  printf '@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:%d\n@RG\tID:r1\tSM:s\tLB:l1\n' "$len"
  awk -v n="$n" 'BEGIN {
    s = ""; q = ""
    for (i = 0; i < 100; i++) { s = s "A"; q = q "I" }
    for (i = 0; i < n; i++)
      printf "p%d\t99\tc1\t101\t60\t100M\t=\t401\t400\t%s\t%s\tRG:Z:r1\n", i, s, q
    for (i = 0; i < n; i++)
      printf "p%d\t147\tc1\t401\t60\t100M\t=\t101\t-400\t%s\t%s\tRG:Z:r1\n", i, s, q
  }'
} | samtools view -b -o "$T/pile.bam" - || fail "samtools view"
samtools index "$T/pile.bam" || fail "samtools index"

run_driver timeout -s KILL 120 "$DRIVER" -r "$T/ref.fa" -i "$T/pile.bam" -t 1 --algo LocusCollector "$T/s.vcf.gz"
expect_rc 0
run_capped 30 Dedup "$DRIVER" -r "$T/ref.fa" -i "$T/pile.bam" -t 1 --algo Dedup --score_info "$T/s.vcf.gz" \
  --metrics "$T/m.txt" "$T/d.bam"
expect_rc 0
expect_eq "$(samtools view -c -F 0x400 "$T/d.bam")" 2 "reads kept"
expect_eq "$(samtools view -c -f 0x400 "$T/d.bam")" $((2 * (n - 1))) "reads flagged"
echo PASS
