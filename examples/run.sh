#!/usr/bin/env bash
# The README's first command: the germline pipeline on the example data,
# in the order it is run on a real sample.
#   1. LocusCollector: the score file of every read pair, for Dedup;
#   2. Dedup: duplicates flagged in a new BAM, with the duplicate metrics, and
#      in the same pass over the reads the read-metrics reports;
#   3. QualCal: the base-quality recalibration table, known sites masked;
#   4. Haplotyper, reads recalibrated by that table as they are read: the
#      call set and the gVCF, indexed;
#   5. a summary of the calls and the duplicate rate.
# Every step's output is checked: reads and calls with samtools or bcftools,
# each report for its column line and rows (and the metrics for a row per
# library); a failing step ends the script with its name and the end of its
# log, an empty report with the report's name.
# usage: examples/run.sh [DRIVER_BINARY]   (OUT_DIR=... writes elsewhere)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
driver=${1:-$here/../build/driver}
out=${OUT_DIR:-$here/out}
ref=$here/ref.fa
mkdir -p "$out/logs"
"$driver" --version
threads=$(nproc)

# step NAME COMMAND...: runs one step, its messages in logs/NAME.log.
step() {
  local name=$1
  shift
  echo "== $name"
  if ! "$@" 2>"$out/logs/$name.log"; then
    tail -n 5 "$out/logs/$name.log" >&2
    echo "examples/run.sh: step $name failed (log: $out/logs/$name.log)" >&2
    exit 1
  fi
}
# check NAME COMMAND...: the step's output read back by an independent tool.
check() {
  local name=$1
  shift
  "$@" >/dev/null 2>"$out/logs/$name.check.log" ||
    { cat "$out/logs/$name.check.log" >&2; echo "examples/run.sh: step $name wrote a bad output" >&2; exit 1; }
}
# report NAME FILE COLUMN [KEY...]: the step's report FILE has its column line
# (first column COLUMN) with at least one row under it, and a row for each
# KEY (first column); else the script ends naming the report. Paths and
# words reach awk through the environment, which keeps backslashes as they are.
report() {
  local name=$1 file=$2 column=$3 missing
  shift 3
  missing=$(column=$column keys=$(printf '%s\n' "$@") awk -F'\t' '
    BEGIN { n = split(ENVIRON["keys"], k, "\n"); for (i = 1; i <= n; i++) if (k[i] != "") need[k[i]] = 1 }
    !seen && $1 == ENVIRON["column"] { seen = under = 1; next }
    under && (NF == 0 || /^#/) { under = 0 }
    under { rows++; delete need[$1] }
    END {
      if (!seen) print "no column line " ENVIRON["column"]
      else if (!rows) print "no row under its column line"
      for (key in need) print "no row for " key
    }' <"$file" 2>&1) || missing="cannot be read"
  [ -z "$missing" ] ||
    { echo "examples/run.sh: step $name wrote an empty report $file: $(echo "$missing" | head -n 1)" >&2; exit 1; }
}

step LocusCollector "$driver" -r "$ref" -i "$here/sample.bam" -t "$threads" \
  --algo LocusCollector "$out/score.vcf.gz"
check LocusCollector bcftools view -h "$out/score.vcf.gz"

step Dedup "$driver" -r "$ref" -i "$here/sample.bam" -t "$threads" \
  --algo Dedup --score_info "$out/score.vcf.gz" --metrics "$out/dedup_metrics.txt" "$out/dedup.bam" \
  --algo AlignmentStat "$out/alignment_stat.txt" \
  --algo MeanQualityByCycle "$out/mean_quality_by_cycle.txt" \
  --algo QualDistribution "$out/qual_distribution.txt" \
  --algo GCBias --summary "$out/gc_summary.txt" "$out/gc_bias.txt" \
  --algo InsertSizeMetricAlgo "$out/insert_size.txt"
check Dedup samtools quickcheck "$out/dedup.bam"
check Dedup samtools idxstats "$out/dedup.bam"
# A metrics row for every library of the reads.
mapfile -t libraries < <(samtools view -H "$here/sample.bam" |
  awk -F'\t' '$1 == "@RG" { for (i = 2; i <= NF; i++) if ($i ~ /^LB:/) print substr($i, 4) }' | sort -u)
report Dedup "$out/dedup_metrics.txt" LIBRARY "${libraries[@]}"
report Dedup "$out/alignment_stat.txt" CATEGORY PAIR
report Dedup "$out/mean_quality_by_cycle.txt" CYCLE
report Dedup "$out/qual_distribution.txt" QUALITY
report Dedup "$out/gc_bias.txt" GC
report Dedup "$out/gc_summary.txt" WINDOW_SIZE
report Dedup "$out/insert_size.txt" MEDIAN_INSERT_SIZE

step QualCal "$driver" -r "$ref" -i "$out/dedup.bam" -t "$threads" \
  --algo QualCal -k "$here/known_sites.vcf.gz" "$out/recal.table"
report QualCal "$out/recal.table" ReadGroup

step Haplotyper "$driver" -r "$ref" -i "$out/dedup.bam" -t "$threads" -q "$out/recal.table" \
  --algo Haplotyper "$out/calls.vcf.gz" \
  --algo Haplotyper --emit_mode gvcf "$out/calls.g.vcf.gz"
for vcf in calls.vcf.gz calls.g.vcf.gz; do
  check Haplotyper bcftools view -H "$out/$vcf"
  check Haplotyper bcftools view -H -r chrB "$out/$vcf"  # through the index
done

# Summary: counts from bcftools stats, the duplicate rate as picard's
# PERCENT_DUPLICATION over all libraries together.
bcftools stats "$out/calls.vcf.gz" >"$out/calls.stats.txt"
metrics="$out/dedup_metrics.txt" awk -F'\t' '
  BEGIN { metrics = ENVIRON["metrics"] }
  $1 == "SN" && $3 == "number of records:" { records = $4 }
  $1 == "SN" && $3 == "number of SNPs:" { snps = $4 }
  $1 == "SN" && $3 == "number of indels:" { indels = $4 }
  $1 == "TSTV" { tstv = $5 }
  END {
    while ((getline line < metrics) > 0) {
      n = split(line, f, "\t")
      if (f[1] == "LIBRARY") { for (i = 1; i <= n; i++) col[f[i]] = i; continue }
      if (!("READ_PAIRS_EXAMINED" in col) || n < 2) continue
      examined += f[col["UNPAIRED_READS_EXAMINED"]] + 2 * f[col["READ_PAIRS_EXAMINED"]]
      dups += f[col["UNPAIRED_READ_DUPLICATES"]] + 2 * f[col["READ_PAIR_DUPLICATES"]]
    }
    printf "calls: %d records, %d SNPs, %d indels, Ti/Tv %s\n", records, snps, indels, tstv
    printf "duplicates: %.2f%% of %d reads\n", examined ? 100 * dups / examined : 0, examined
  }' <"$out/calls.stats.txt"
cat <<EOF
outputs in $out:
  calls.vcf.gz (+ .tbi)       variant calls          calls.g.vcf.gz (+ .tbi)  gVCF
  dedup.bam (+ .bai)          duplicates flagged     dedup_metrics.txt        duplicate metrics
  recal.table                 recalibration table    score.vcf.gz             Dedup's score file
  alignment_stat.txt, mean_quality_by_cycle.txt, qual_distribution.txt, gc_bias.txt,
  gc_summary.txt, insert_size.txt: read metrics;   calls.stats.txt: bcftools stats;  logs/
EOF
