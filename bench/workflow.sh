#!/usr/bin/env bash
# The germline pipeline (LocusCollector, Dedup, QualCal, Haplotyper VCF and
# gVCF) cut into shards under Snakemake (examples/workflow/Snakefile: SHARDS
# shard jobs per step, each -t 1, --cores THREADS, parts joined by --merge)
# against the same pipeline as single runs with -t THREADS, in one run on
# one sample: both walls and their ratio (the cost of cutting and joining;
# goal at most 1.3), and whether the joined calls are the single run's.
# The sample's truth set stands in for the known sites. The two are run in
# turn, ROUNDS times (default 2), and the best wall of each is kept: on a
# shared machine the load moves between runs.
# Usage: bench/workflow.sh [BUILD_DIR] [DATA_DIR] [SHARDS=8] [THREADS=8]
# (default the 10 Mb sample /work/data/easy10).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
shards=${3:-8}
threads=${4:-8}
known=$data/truth.vcf.gz
echo "sample: $data ($(du -h "$bam" | cut -f1)), $shards shards, $threads threads, $(nproc) processors"

single() {
  local o=$tmp/single
  rm -rf "$o"
  mkdir -p "$o"
  "$driver" -r "$ref" -i "$bam" -t "$threads" --algo LocusCollector "$o/score.vcf.gz"
  "$driver" -r "$ref" -i "$bam" -t "$threads" --algo Dedup --score_info "$o/score.vcf.gz" \
    --metrics "$o/dedup_metrics.txt" "$o/dedup.bam"
  "$driver" -r "$ref" -i "$o/dedup.bam" -t "$threads" --algo QualCal -k "$known" "$o/recal.table"
  "$driver" -r "$ref" -i "$o/dedup.bam" -t "$threads" -q "$o/recal.table" \
    --algo Haplotyper "$o/calls.vcf.gz" --algo Haplotyper --emit_mode gvcf "$o/calls.g.vcf.gz"
}

cat >"$tmp/config.yaml" <<EOF
driver: $driver
reference: $ref
samples: {S: [$bam]}
known_sites: [$known]
shards: $shards
threads: 1
locus_collector_threads: $threads
out: $tmp/wf
EOF
sharded() {
  rm -rf "$tmp/wf" "$tmp/.snakemake"
  XDG_CACHE_HOME=$tmp/.cache snakemake --cores "$threads" -q -s "$root/examples/workflow/Snakefile" \
    --configfile "$tmp/config.yaml" --directory "$tmp"
}

t_single="" t_sharded=""
lower() { if [ -z "$1" ] || [ "$(echo "$2 < $1" | bc -l)" = 1 ]; then echo "$2"; else echo "$1"; fi; }
for _ in $(seq "${ROUNDS:-2}"); do
  t_single=$(lower "$t_single" "$(seconds single)")
  t_sharded=$(lower "$t_sharded" "$(seconds sharded)")
done
report_width=52
printf "%-52s %9s %9s %8s\n" "" "sharded" "single" "ratio"
report "pipeline: $shards shard jobs -t 1 vs one run -t $threads" "$t_sharded" "$t_single"
for f in calls.vcf.gz calls.g.vcf.gz; do
  if cmp -s <(bcftools view -H "$tmp/wf/S/$f") <(bcftools view -H "$tmp/single/$f"); then
    echo "$f: joined records equal the single run's ($(bcftools view -H "$tmp/single/$f" | wc -l))"
  else
    echo "$f: joined records DIFFER from the single run's"
  fi
done
for f in dedup_metrics.txt recal.table; do
  cmp -s "$tmp/wf/S/$f" "$tmp/single/$f" && echo "$f: equal" || echo "$f: DIFFERS"
done
