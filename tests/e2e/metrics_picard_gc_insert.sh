# GCBias and InsertSizeMetricAlgo agree with picard's CollectGcBiasMetrics
# and CollectInsertSizeMetrics on the example, on the example with reads of
# every kind mixed in, with pairs in all three orientations, with reads at
# the ends of the contigs, and on htslib's test alignments.
source "$E2E_LIB"
source "$(dirname "$0")/metrics_lib.bash"
set -e

H=/usr/share/htslib-test/test
REF=$EXAMPLES_DIR/ref.fa
mixed_sample "$T/mixed.bam"
bam_of "$H/ce#1000.sam" "$T/ce1000.bam" "$H/ce.fa.fai"
# One second read in nine on the same strand as its mate, one in nine
# facing away from it.
samtools view -h "$EXAMPLES_DIR/sample.bam" | awk '
  function has(f, b) { return int(f / b) % 2 }
  BEGIN { OFS = "\t" }
  /^@/ { print; next }
  has($2, 128) && NR % 9 == 0 { $2 += has($2, 16) == has($2, 32) ? 0 : (has($2, 32) ? -32 : 32) }
  has($2, 128) && NR % 9 == 1 { if (has($2, 16)) $8 = $4 + 300; else $9 = -$9 }
  { print }' | samtools sort -o "$T/orient.bam" - 2>/dev/null
samtools index "$T/orient.bam"
# Reads that start within the last 100 bases of chrB, where no window is
# scored: two forward, one reverse ending at the contig's end.
{
  samtools view -h "$EXAMPLES_DIR/sample.bam"
  for p in 79931 79941 79951; do
    seq=$(samtools faidx "$REF" "chrB:$p-$((p + 49))" | sed 1d | tr -d '\n')
    flag=$([ "$p" = 79951 ] && echo 16 || echo 0)
    printf 'end%s\t%s\tchrB\t%s\t60\t50M\t*\t0\t0\t%s\t%s\tRG:Z:rg1\n' "$p" "$flag" "$p" "$seq" \
      "$(printf 'I%.0s' $(seq 50))"
  done
} | samtools sort -o "$T/ends.bam" - 2>/dev/null
samtools index "$T/ends.bam"

IS_COLUMNS="MEDIAN_INSERT_SIZE MIN_INSERT_SIZE MAX_INSERT_SIZE MEAN_INSERT_SIZE STANDARD_DEVIATION READ_PAIRS
  WIDTH_OF_10_PERCENT WIDTH_OF_20_PERCENT WIDTH_OF_30_PERCENT WIDTH_OF_40_PERCENT WIDTH_OF_50_PERCENT
  WIDTH_OF_60_PERCENT WIDTH_OF_70_PERCENT WIDTH_OF_80_PERCENT WIDTH_OF_90_PERCENT WIDTH_OF_99_PERCENT"

# check NAME REF BAM: our tables against picard's.
check() {
  local name=$1 ref=$2 bam=$3 o="$T/$1"
  run_driver "$DRIVER" -r "$ref" -i "$bam" -t 4 --algo GCBias --summary "$o.gcs" "$o.gc" \
    --algo InsertSizeMetricAlgo "$o.is"
  expect_rc 0
  picard_many "$ref" "$bam" "$o.p" CollectGcBiasMetrics CollectInsertSizeMetrics
  mv "$o.p.gc_bias.detail_metrics" "$o.p_gc"
  mv "$o.p.gc_bias.summary_metrics" "$o.p_gcs"
  [ ! -e "$o.p.insert_size_metrics" ] || mv "$o.p.insert_size_metrics" "$o.p_is"

  # Picard lists every bin, ours the bins that have windows.
  picard_table "$o.p_gc" | cut -f3- | awk -F'\t' 'NR == 1 || $2 > 0' >"$o.p_gc.tsv"
  picard_table "$o.p_gcs" | cut -f3- >"$o.p_gcs.tsv"
  local detail="WINDOWS READ_STARTS MEAN_BASE_QUALITY NORMALIZED_COVERAGE ERROR_BAR_WIDTH"
  compare_tables <(our_table "$o.gc") "$o.p_gc.tsv" GC $detail || fail "$name: GCBias table differs from picard"
  compare_tables <(our_table "$o.gcs") "$o.p_gcs.tsv" WINDOW_SIZE TOTAL_CLUSTERS ALIGNED_READS ||
    fail "$name: GCBias summary differs from picard"
  compare_tables <(our_table "$o.gcs") "$o.p_gcs.tsv" WINDOW_SIZE AT_DROPOUT || fail "$name: AT dropout"
  # Bin 50 adds to the GC dropout as well as to the AT dropout (read starts
  # summed over every bin, those without windows too).
  local bin50 ours
  bin50=$(picard_table "$o.p_gc" | cut -f3- | awk -F'\t' 'NR > 1 {w[$1] = $2; r[$1] = $3; W += $2; R += $3}
                      END {d = (w[50] / W - r[50] / R) * 100; print (d > 0 ? d : 0)}')
  ours=$(columns <(our_table "$o.gcs") GC_DROPOUT)
  columns "$o.p_gcs.tsv" GC_DROPOUT | awk -v b="$bin50" -v o="$ours" '{d = $1 + b - o; exit d * d > 4e-12}' ||
    fail "$name: GC dropout $ours is not picard's plus bin 50's $bin50"

  if [ ! -s "$o.p_is" ]; then
    # Picard writes nothing without pairs; ours has titles and no rows.
    expect_eq "$(our_table "$o.is" | wc -l)" 1 "$name: insert-size summary rows"
    expect_eq "$(our_table "$o.is" 2)" insert_size "$name: histogram title"
    return
  fi
  local columns=$IS_COLUMNS
  # The middle of two deviations of n.5 counts as n, picard keeps n.5.
  [ "$name" = mixed ] || columns="$columns MEDIAN_ABSOLUTE_DEVIATION"
  compare_tables <(our_table "$o.is") <(picard_table "$o.p_is") PAIR_ORIENTATION $columns ||
    fail "$name: insert-size summary differs from picard"
  compare_tables <(our_table "$o.is" 2) <(picard_table "$o.p_is" "## HISTOGRAM") insert_size \
    $(our_table "$o.is" 2 | head -1 | cut -f2- | tr '\t' ' ') || fail "$name: insert-size histogram differs"
  # The same columns; ours in the order FR, TANDEM, RF, picard's FR, RF, TANDEM.
  expect_eq "$(our_table "$o.is" 2 | head -1 | tr '\t' '\n' | sort)" \
    "$(picard_table "$o.p_is" "## HISTOGRAM" | head -1 | tr '\t' '\n' | sort)" "$name: columns"
}

check example "$REF" "$EXAMPLES_DIR/sample.bam"
check mixed "$REF" "$T/mixed.bam"
check orient "$REF" "$T/orient.bam"
check ends "$REF" "$T/ends.bam"
check ce1000 "$H/ce.fa" "$T/ce1000.bam"

expect_eq "$(columns <(our_table "$T/orient.is") PAIR_ORIENTATION | tr '\n' ' ')" "FR TANDEM RF " "orientations"
# The MAD of the mixed sample is picard's rounded down to a whole number.
expect_eq "$(columns <(our_table "$T/mixed.is") MEDIAN_ABSOLUTE_DEVIATION)" 41.000000
expect_eq "$(columns <(picard_table "$T/mixed.p_is") MEDIAN_ABSOLUTE_DEVIATION)" 41.5
# The end reads: all three in bin 0, which has no windows (so no row of
# ours; picard lists it), and the coverage normalised over all read starts
# (compared above) counts them.
expect_eq "$(awk -F'\t' '$3 == 0 {print $5}' <(picard_table "$T/ends.p_gc"))" 3 "picard's bin 0"
expect_eq "$(( $(columns <(our_table "$T/example.gc") READ_STARTS | paste -sd+ | bc) ))" \
  "$(( $(columns <(our_table "$T/ends.gc") READ_STARTS | paste -sd+ | bc) ))" "read starts of bins with windows"
