# AlignmentStat, MeanQualityByCycle and QualDistribution agree with picard's
# CollectAlignmentSummaryMetrics, MeanQualityByCycle and
# QualityScoreDistribution, column by column, on the example, on the example
# with reads of every kind mixed in, and on htslib's test alignments.
source "$E2E_LIB"
source "$(dirname "$0")/metrics_lib.bash"
set -e

H=/usr/share/htslib-test/test
mixed_sample "$T/mixed.bam"
bam_of "$H/ce#1000.sam" "$T/ce1000.bam" "$H/ce.fa.fai"
bam_of "$H/ce#unmap2.sam" "$T/ceunmap.bam" "$H/ce.fa.fai"

# check NAME REF BAM: our three tables against picard's.
check() {
  local name=$1 ref=$2 bam=$3 o="$T/$1"
  run_driver "$DRIVER" -r "$ref" -i "$bam" -t 4 --algo AlignmentStat "$o.aln" \
    --algo MeanQualityByCycle "$o.mq" --algo QualDistribution "$o.qd"
  expect_rc 0
  # Picard counts QC-failed reads in the last two unless told not to; ours never do.
  picard_many "$ref" "$bam" "$o.p" CollectAlignmentSummaryMetrics MeanQualityByCycle QualityScoreDistribution \
    MeanQualityByCycle::PF_READS_ONLY=true QualityScoreDistribution::PF_READS_ONLY=true
  mv "$o.p.alignment_summary_metrics" "$o.p_aln"
  mv "$o.p.quality_by_cycle_metrics" "$o.p_mq"
  mv "$o.p.quality_distribution_metrics" "$o.p_qd"

  our_table "$o.aln" >"$o.aln.tsv"
  picard_table "$o.p_aln" >"$o.p_aln.tsv"
  local columns=$ALN_COLUMNS
  if [ "$name" = mixed ]; then
    # Chimeras: picard also takes pairs in other orientations and needs the
    # read's own MAPQ >= 20 with or without an MQ tag.
    # Adapters: picard divides by PF reads, ours by all reads; the numbers
    # of adapter reads must agree.
    columns=$(echo $ALN_COLUMNS | tr ' ' '\n' | grep -vx 'PCT_CHIMERAS\|PCT_ADAPTER' | tr '\n' ' ')
    paste <(columns "$o.p_aln.tsv" CATEGORY PF_READS PCT_ADAPTER | sort) \
          <(columns "$o.aln.tsv" CATEGORY TOTAL_READS PCT_ADAPTER | sort) |
      awk -F'\t' '{d = $2 * $3 - $5 * $6; if ($1 != $4 || d * d > 0.25) exit 1}' ||
      fail "$name: adapter reads differ from picard's"
    grep -q $'^PAIR\t' "$o.aln.tsv" && grep -q $'^UNPAIRED\t' "$o.aln.tsv" || fail "$name: categories"
  fi
  compare_tables "$o.aln.tsv" "$o.p_aln.tsv" CATEGORY $columns || fail "$name: AlignmentStat differs from picard"
  compare_tables <(our_table "$o.mq") <(picard_table "$o.p_mq" "## HISTOGRAM") CYCLE MEAN_QUALITY ||
    fail "$name: MeanQualityByCycle differs from picard"
  compare_tables <(our_table "$o.qd") <(picard_table "$o.p_qd" "## HISTOGRAM") QUALITY COUNT_OF_Q ||
    fail "$name: QualDistribution differs from picard"
}

check example "$EXAMPLES_DIR/ref.fa" "$EXAMPLES_DIR/sample.bam"
check mixed "$EXAMPLES_DIR/ref.fa" "$T/mixed.bam"
check ce1000 "$H/ce.fa" "$T/ce1000.bam"
check ceunmap "$H/ce.fa" "$T/ceunmap.bam"

# The file layout: title rows and data rows end with a tab, every table is
# followed by one empty line; the OQ table is an empty title line.
expect_eq "$(sed -n '2p' "$T/example.aln" | cut -f1)" FIRST_OF_PAIR
expect_eq "$(tail -c 1 "$T/example.aln" | od -An -c | tr -d ' ')" '\n'
expect_eq "$(awk 'END {print NR}' "$T/example.aln")" 5 "AlignmentStat rows"
expect_eq "$(head -1 "$T/example.mq" | od -An -c | tr -d ' \n')" 'CYCLE\tMEAN_QUALITY\t\n'
expect_eq "$(tail -c 5 "$T/example.mq" | od -An -c | tr -d ' \n')" '\t\n\n\n\n'
expect_eq "$(head -1 "$T/example.qd")" $'QUALITY\tCOUNT_OF_Q\t'
