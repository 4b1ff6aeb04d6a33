# HsMetricAlgo with targets that span whole contigs (far longer than a
# shard): the same table at any thread count and shard size, and target
# coverage as samtools depth counts it.
source "$E2E_LIB"
source "$(dirname "$0")/metrics_lib.bash"
set -e
REF=$EXAMPLES_DIR/ref.fa
BAM=$EXAMPLES_DIR/sample.bam

# Each contig is one target (and bait).
{
  printf '@HD\tVN:1.6\n'
  awk '{printf "@SQ\tSN:%s\tLN:%s\n", $1, $2}' "$REF.fai"
  awk '{printf "%s\t1\t%s\t+\t%s\n", $1, $2, $1}' "$REF.fai"
} >"$T/contigs.interval_list"

for param in "" 100000/1000 5000/500 1000/100; do
  o="$T/hs${param//\//_}"
  run_driver "$DRIVER" -r "$REF" -i "$BAM" -t 4 ${param:+--shard_param "$param"} \
    --algo HsMetricAlgo --targets_list "$T/contigs.interval_list" "$o"
  expect_rc 0
  [ "$param" = "" ] || cmp -s "$T/hs" "$o" || fail "shard_param '$param': table differs from one shard"
done

# Depth of every base from the unique, mapped (MAPQ above 0), primary reads
# that passed quality checks; deletions and clipped bases add nothing.
samtools depth -a -Q 1 -G 0x800 "$BAM" | awk -v territory="$(awk '{n += $2} END {print n}' "$REF.fai")" '
  { sum += $3; for (i = 1; i <= 7; i++) if ($3 >= t[i]) above[i]++ }
  BEGIN { split("2 10 20 30 40 50 100", t, " ") }
  END {
    printf "%g", sum / territory
    for (i = 1; i <= 7; i++) printf "\t%g", above[i] / territory
    printf "\n"
  }' >"$T/oracle"
expect_eq "$(columns "$T/hs" MEAN_TARGET_COVERAGE PCT_TARGET_BASES_2X PCT_TARGET_BASES_10X PCT_TARGET_BASES_20X \
  PCT_TARGET_BASES_30X PCT_TARGET_BASES_40X PCT_TARGET_BASES_50X PCT_TARGET_BASES_100X | sed -n 1p)" \
  "$(cat "$T/oracle")" "target coverage against samtools depth"
expect_eq "$(columns "$T/hs" ON_TARGET_BASES | sed -n 1p)" "$(samtools depth -a -Q 1 -G 0x800 "$BAM" |
  awk '{n += $3} END {print n}')" "on-target bases"
