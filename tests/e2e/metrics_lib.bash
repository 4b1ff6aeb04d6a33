# Helpers of the read-metrics end-to-end tests: picard runs, table
# extraction and a column-by-column comparison of our tables with picard's.
# Sourced after $E2E_LIB.

# bam_of SAM OUT [FAI]: a coordinate-sorted, indexed BAM made by samtools,
# with a read group on every read (the driver needs one); with FAI, its
# contig list becomes the header's (the SAM's must be a prefix of it).
bam_of() {
  local sam=$1 out=$2 fai=${3:-}
  {
    grep '^@' "$sam" | grep -v '^@RG' | { if [ -n "$fai" ]; then grep -v '^@SQ'; else cat; fi; }
    [ -z "$fai" ] || awk '{printf "@SQ\tSN:%s\tLN:%s\n", $1, $2}' "$fai"
    grep -v '^@' "$sam"
  } | samtools addreplacerg -r 'ID:rg' -r 'SM:sample' -m overwrite_all -o - - 2>/dev/null |
    samtools sort -o "$out" - 2>/dev/null || fail "samtools sort $sam"
  samtools index "$out" || fail "samtools index $out"
}

# picard TOOL ARGS...: one picard tool, quietly; lenient with odd fixtures.
picard() {
  local tool=$1; shift
  PicardCommandLine "$tool" VALIDATION_STRINGENCY=SILENT "$@" >"$T/picard.log" 2>&1 ||
    { cat "$T/picard.log" >&2; fail "picard $tool failed"; }
}

# picard_many REF BAM PREFIX PROGRAM... [TOOL::ARG=VALUE...]: several
# metrics tools of picard in one pass of CollectMultipleMetrics (one JVM
# start, not one per tool), each with its defaults plus the TOOL::ARG
# arguments; their tables are PREFIX.alignment_summary_metrics,
# PREFIX.quality_by_cycle_metrics, PREFIX.quality_distribution_metrics,
# PREFIX.gc_bias.detail_metrics, PREFIX.gc_bias.summary_metrics and
# PREFIX.insert_size_metrics.
picard_many() {
  local ref=$1 bam=$2 prefix=$3 arg args=()
  shift 3
  for arg in "$@"; do
    case $arg in
    *::*) args+=("EXTRA_ARGUMENT=$arg") ;;
    *) args+=("PROGRAM=$arg") ;;
    esac
  done
  picard CollectMultipleMetrics R="$ref" I="$bam" O="$prefix" PROGRAM=null "${args[@]}"
}

# picard_table FILE [HEADER_PREFIX]: the metrics table of a picard file (the
# lines after "## METRICS CLASS", or after "## HISTOGRAM" when the prefix is
# "## HISTOGRAM", up to the first empty line).
picard_table() {
  awk -v mark="${2:-## METRICS CLASS}" 'index($0, mark) == 1 {f = 1; next} f && !NF {exit} f' "$1"
}

# our_table FILE [N]: the N-th table (from 1) of one of our files, rows
# without their trailing tab.
our_table() {
  awk -v want="${2:-1}" 'BEGIN {n = 1} !NF {n++; next} n == want {sub(/\t$/, ""); print}' "$1"
}

# compare_tables OURS PICARD KEY COLUMN...: joins two tables with title rows
# on the KEY column and compares the named columns: numbers within 1.5e-6
# (both sides print six decimals at most), a not-a-number matches picard's
# "?" or an empty cell, text must be equal. Prints one line per difference
# and per row that only one side has; returns 1 when there is any.
compare_tables() {
  local ours=$1 theirs=$2 key=$3; shift 3
  awk -F'\t' -v key="$key" -v cols="$*" -v ours="$ours" '
    function isnan(v) { return v == "?" || v == "" || v ~ /^-?nan$/ }
    function same(a, b) {
      if (isnan(a) || isnan(b)) return isnan(a) && isnan(b)
      if (a ~ /^-?[0-9.]+(e[-+]?[0-9]+)?$/ && b ~ /^-?[0-9.]+(e[-+]?[0-9]+)?$/) {
        d = a - b; if (d < 0) d = -d
        return d <= 1.5e-6
      }
      return a == b
    }
    FNR == 1 { for (i = 1; i <= NF; i++) col[FILENAME, $i] = i; next }
    {
      k = $(col[FILENAME, key])
      side = FILENAME == ours ? "ours" : "picard"
      seen[side, k] = 1; keys[k] = 1
      for (c in want) val[side, k, c] = $(col[FILENAME, c])
    }
    BEGIN { n = split(cols, list, " "); for (i = 1; i <= n; i++) want[list[i]] = 1 }
    END {
      bad = 0
      for (k in keys) {
        if (!seen["ours", k] || !seen["picard", k]) {
          printf "%s %s: only in %s\n", key, k, seen["ours", k] ? "ours" : "picard"; bad = 1; continue
        }
        for (i = 1; i <= n; i++) {
          c = list[i]
          if (!same(val["ours", k, c], val["picard", k, c])) {
            printf "%s %s, %s: ours %s, picard %s\n", key, k, c, val["ours", k, c], val["picard", k, c]; bad = 1
          }
        }
      }
      exit bad
    }' "$ours" "$theirs"
}

# columns TABLE COLUMN...: the named columns of a table with a title row,
# tab-separated, without the title.
columns() {
  local table=$1; shift
  awk -F'\t' -v cols="$*" '
    NR == 1 { for (i = 1; i <= NF; i++) at[$i] = i; n = split(cols, list, " "); next }
    { line = ""; for (i = 1; i <= n; i++) line = line (i > 1 ? "\t" : "") $(at[list[i]]); print line }' "$table"
}

# The columns of AlignmentStat that picard's CollectAlignmentSummaryMetrics
# also reports.
ALN_COLUMNS="TOTAL_READS PF_READS PCT_PF_READS PF_NOISE_READS PF_READS_ALIGNED PCT_PF_READS_ALIGNED
  PF_ALIGNED_BASES PF_HQ_ALIGNED_READS PF_HQ_ALIGNED_BASES PF_HQ_ALIGNED_Q20_BASES PF_HQ_MEDIAN_MISMATCHES
  PF_MISMATCH_RATE PF_HQ_ERROR_RATE PF_INDEL_RATE MEAN_READ_LENGTH READS_ALIGNED_IN_PAIRS
  PCT_READS_ALIGNED_IN_PAIRS BAD_CYCLES STRAND_BALANCE PCT_CHIMERAS PCT_ADAPTER"

# mixed_sample OUT: the example sample with one read in 40 of each kind
# changed: QC-failed, secondary, supplementary, unmapped with adapter bases,
# a huge insert size, the mate on the other contig, an MQ tag of 10, leading
# no-calls, MAPQ 10, duplicate, XN:i:1, unpaired, mate unmapped, mate on
# the same strand.
mixed_sample() {
  samtools view -h "$EXAMPLES_DIR/sample.bam" | awk '
    function has(f, b) { return int(f / b) % 2 }
    function set(f, b) { return has(f, b) ? f : f + b }
    function clr(f, b) { return has(f, b) ? f - b : f }
    BEGIN { OFS = "\t"; adapter = "AGATCGGAAGAGCACACGTCTGAACTCCAGTCACGGCTTAATCTCGTATGCCGTCTTCTGCTTGAAAAAAA" }
    /^@/ { print; next }
    {
      k = NR % 40
      if (k == 0) $2 = set($2, 512)
      else if (k == 1) $2 = set($2, 256)
      else if (k == 2) $2 = set($2, 2048)
      else if (k == 3) { $2 = set(clr(clr($2, 2), 16), 4); $5 = 0; $6 = "*"; $10 = substr(adapter $10, 1, length($10)) }
      else if (k == 4) $9 = $9 < 0 ? -150000 : 150000
      else if (k == 5) { $7 = $3 == "chrA" ? "chrB" : "chrA"; $9 = 0 }
      else if (k == 6) $0 = $0 "\tMQ:i:10"
      else if (k == 7) $10 = "NNNN" substr($10, 5)
      else if (k == 8) $5 = 10
      else if (k == 9) $2 = set($2, 1024)
      else if (k == 10) $0 = $0 "\tXN:i:1"
      else if (k == 11) { $2 = clr(clr(clr(clr(clr(clr($2, 1), 2), 8), 32), 64), 128); $7 = "*"; $8 = 0; $9 = 0 }
      else if (k == 12) $2 = set($2, 8)
      else if (k == 13) $2 = has($2, 16) ? clr($2, 32) : set($2, 32)
      print
    }' | samtools sort -o "$1" - 2>/dev/null || fail "mixed sample"
  samtools index "$1" || fail "samtools index $1"
}

# tiled_reads REF FIRST STEP LAST: SAM records (no header) of 50-base reads
# copied from chrA of REF at the 1-based starts FIRST, FIRST + STEP, ... up
# to LAST, on alternating strands, every base quality 20.
tiled_reads() {
  local ref=$1 p seq i=0
  for p in $(seq "$2" "$3" "$4"); do
    seq=$(samtools faidx "$ref" "chrA:$p-$((p + 49))" | sed 1d | tr -d '\n')
    printf 'r%s\t%s\tchrA\t%s\t60\t50M\t*\t0\t0\t%s\t%s\n' "$p" $(( i++ % 2 ? 16 : 0 )) "$p" "$seq" "${seq//?/5}"
  done
}
