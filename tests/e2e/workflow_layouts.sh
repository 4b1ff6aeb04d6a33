# Shard layouts across machines. The Snakemake workflow (examples/workflow)
# in 37 shards gives the single run's outputs; layouts that cannot (loci
# with a gap, an overlap, out of order, a contig left out, shards of a few
# bases, no config) stop before any job with one line that names the cause.
# --merge refuses parts given out of order or twice or of overlapping loci,
# naming both, and writes nothing: Haplotyper's VCF and gVCF, GVCFtyper's
# VCF, QualCal's tables, Dedup's metrics.
source "$E2E_LIB"
set -e
ex=$EXAMPLES_DIR
ref=$ex/ref.fa
export XDG_CACHE_HOME=$T/.cache  # Snakemake's cache stays in the scratch folder

# The single run, step by step as examples/run.sh.
S=$T/single
mkdir "$S"
step() {
  run_driver "$DRIVER" -r "$ref" -t 2 "$@"
  expect_rc 0
}
step -i "$ex/sample.bam" --algo LocusCollector "$S/score.vcf.gz"
step -i "$ex/sample.bam" --algo Dedup --score_info "$S/score.vcf.gz" --metrics "$S/dedup_metrics.txt" "$S/dedup.bam" \
  --algo AlignmentStat "$S/alignment_stat.txt" --algo MeanQualityByCycle "$S/mean_quality_by_cycle.txt" \
  --algo QualDistribution "$S/qual_distribution.txt" --algo GCBias --summary "$S/gc_summary.txt" "$S/gc_bias.txt" \
  --algo InsertSizeMetricAlgo "$S/insert_size.txt"
step -i "$S/dedup.bam" --algo QualCal -k "$ex/known_sites.vcf.gz" "$S/recal.table"
step -i "$S/dedup.bam" -q "$S/recal.table" --algo Haplotyper "$S/calls.vcf.gz" \
  --algo Haplotyper --emit_mode gvcf "$S/calls.g.vcf.gz"

W=$T/wf
mkdir "$W"
config() {  # config FILE LAYOUT-LINE [KNOWN-SITES]: the example's config with that layout
  cat >"$1" <<EOF
driver: $DRIVER
reference: $ref
samples: {SAMPLE1: [$ex/sample.bam]}
known_sites: [${3:-$ex/known_sites.vcf.gz}]
threads: 1
out: out
$2
EOF
}
snake() {  # snake [options]: Snakemake's output in $T/snake
  set +e
  snakemake --cores 2 -s "$ex/workflow/Snakefile" --directory "$W" "$@" >"$T/snake" 2>&1
  RC=$?
  set -e
}

# Layouts refused before any job: one line, the first offending locus.
while IFS='|' read -r layout message; do
  config "$W/bad.yaml" "$layout"
  snake --configfile "$W/bad.yaml" -q
  [ $RC -ne 0 ] || fail "$layout: the workflow ran"
  expect_eq "$(cat "$T/snake")" "Snakefile: $message" "$layout"
  [ ! -e "$W/out" ] || fail "$layout: a job ran"
done <<EOF
shard_loci: [[chrA:1-60000], [chrA:60011-120000, chrB]]|shard_loci: chrA:60011-120000 leaves chrA:60001-60010 out (after chrA:1-60000)
shard_loci: [[chrA:1-60000], [chrA:59001-120000, chrB]]|shard_loci: chrA:59001-120000 overlaps chrA:1-60000
shard_loci: [[chrB], [chrA]]|shard_loci: chrB comes before chrA, against the order of $ref.fai
shard_loci: [[chrA:1-60000, chrB], [chrA:60001-120000]]|shard_loci: chrB comes before chrA:60001-120000, against the order of $ref.fai
shard_loci: [[chrA]]|shard_loci leave chrB out (after chrA)
shard_loci: [[chrA, chrZ]]|shard_loci: chrZ: contig not in $ref.fai
shards: 10000000|shards: 10000000 would cut the 200000 bases of $ref into pieces of 0 bases; at most 100 shards here (pieces of 2000 bases or more)
EOF
snake -q
expect_eq "$(cat "$T/snake")" "Snakefile: no config: give --configfile examples/workflow/config.yaml (or a config of your own)" \
  "no --configfile"

# A shard job that fails stops the workflow with the driver's own message
# (known sites cut short), and nothing joined is left.
head -c 700 "$ex/known_sites.vcf.gz" >"$T/cut.vcf.gz"
cp "$ex/known_sites.vcf.gz.tbi" "$T/cut.vcf.gz.tbi"
config "$W/cut.yaml" "shards: 2" "$T/cut.vcf.gz"
snake --configfile "$W/cut.yaml" -q
[ $RC -ne 0 ] || fail "a workflow with damaged known sites succeeded"
grep -qF "Failed to read vcf file $T/cut.vcf.gz" "$T/snake" || { cat "$T/snake" >&2; fail "no word of the damaged known sites"; }
for f in recal.table calls.vcf.gz calls.g.vcf.gz; do [ ! -e "$W/out/SAMPLE1/$f" ] || fail "$f left"; done
rm -rf "$W/out"

# 37 shards, cut at odd places (some pieces run over the contig edge): the
# joined outputs are the single run's.
config "$W/config.yaml" "shards: 37"
snake --configfile "$W/config.yaml" -q
[ $RC -eq 0 ] || { cat "$T/snake" >&2; fail "the workflow of 37 shards failed"; }
O=$W/out/SAMPLE1
P=$O/parts
expect_eq "$(ls "$P" | grep -c '^calls_[0-9]*\.g\.vcf\.gz$')" 37 "gVCF parts"
cmp "$O/dedup_metrics.txt" "$S/dedup_metrics.txt" || fail "joined Dedup metrics"
cmp "$O/recal.table" "$S/recal.table" || fail "joined recalibration table"
# The read-metrics reports, written in the workflow's whole-genome pass.
for r in alignment_stat mean_quality_by_cycle qual_distribution gc_summary gc_bias insert_size; do
  cmp "$O/$r.txt" "$S/$r.txt" || fail "read-metrics report $r.txt"
done
cmp <(bcftools view -H "$O/calls.vcf.gz") <(bcftools view -H "$S/calls.vcf.gz") || fail "joined VCF records"
cmp <(bcftools view -H "$O/calls.g.vcf.gz") <(bcftools view -H "$S/calls.g.vcf.gz") ||
  fail "joined gVCF records: $(diff <(bcftools view -H "$O/calls.g.vcf.gz") <(bcftools view -H "$S/calls.g.vcf.gz") | grep -c '^[<>]') lines differ"

# --merge: the table-like outputs take parts in any order...
parts=()
for k in $(seq 36 -1 0); do parts+=("$P/dedup_$k.metrics.txt"); done
run_driver "$DRIVER" --algo Dedup --merge "$T/reversed.txt" "${parts[@]}"
expect_rc 0
cmp "$T/reversed.txt" "$S/dedup_metrics.txt" || fail "Dedup metrics joined in reverse"
# ...but no file twice nor two of overlapping loci. Parts of two more shard
# runs: chrA:1-5000, and chrA:3001-8000 (which overlaps it and the
# workflow's first two shards).
run_driver "$DRIVER" -r "$ref" -i "$S/dedup.bam" -t 2 --shard chrA:1-5000 --algo QualCal -k "$ex/known_sites.vcf.gz" "$T/a.part"
expect_rc 0
run_driver "$DRIVER" -r "$ref" -i "$ex/sample.bam" -t 2 --shard chrA:3001-8000 \
  --algo Dedup --score_info "$S/score.vcf.gz" --metrics "$T/o.metrics.txt" "$T/o.bam" \
  --algo QualCal -k "$ex/known_sites.vcf.gz" "$T/o.part" \
  --algo Haplotyper "$T/o.vcf.gz" --algo Haplotyper --emit_mode gvcf "$T/o.g.vcf.gz"
expect_rc 0
# GVCFtyper's partial outputs: two shards of the single run's gVCF, and one
# over both.
for loci in chrA:1-60000 chrA:60001-120000,chrB chrA:50001-70000; do
  run_driver "$DRIVER" -r "$ref" -t 2 --shard "$loci" --algo GVCFtyper "$T/j_$loci.vcf.gz" "$S/calls.g.vcf.gz"
  expect_rc 0
done
# A part made from a part names its own loci only.
run_driver "$DRIVER" -r "$ref" -t 2 --shard chrA:1-3000 --algo GVCFtyper "$T/jp.vcf.gz" "$P/calls_0.g.vcf.gz"
expect_rc 0
expect_eq "$(zcat "$T/jp.vcf.gz" | grep '^##shard=')" "##shard=chrA:1-3000" "loci of a GVCFtyper part of a part"
j1=$T/j_chrA:1-60000.vcf.gz j2=$T/j_chrA:60001-120000,chrB.vcf.gz jo=$T/j_chrA:50001-70000.vcf.gz
run_driver "$DRIVER" --algo GVCFtyper --merge "$T/j.vcf.gz" "$j1" "$j2"
expect_rc 0
while IFS='|' read -r algo output message files; do
  rm -f "$T/$output"*
  # shellcheck disable=SC2086
  run_driver "$DRIVER" --algo $algo --merge "$T/$output" $files
  [ "$RC" -ne 0 ] || fail "--algo $algo --merge $files succeeded"
  expect_err "$algo: $message"
  [ ! -e "$T/$output" ] || fail "--algo $algo --merge $files left $output"
done <<EOF
Haplotyper|m.vcf.gz|partial output $P/calls_0.vcf.gz (--shard chrA:1-5406) begins before the end of partial output $P/calls_1.vcf.gz (--shard chrA:5407-10811)|$P/calls_1.vcf.gz $P/calls_0.vcf.gz $P/calls_2.vcf.gz
Haplotyper|m.vcf.gz|partial output $P/calls_0.vcf.gz (--shard chrA:1-5406) begins before the end of partial output $P/calls_36.vcf.gz (--shard chrB:74596-80000)|$P/calls_36.vcf.gz $P/calls_0.vcf.gz
Haplotyper|m.vcf.gz|partial output $T/o.vcf.gz (--shard chrA:3001-8000) begins before the end of partial output $P/calls_0.vcf.gz (--shard chrA:1-5406)|$P/calls_0.vcf.gz $T/o.vcf.gz $P/calls_1.vcf.gz
Haplotyper|m.vcf.gz|partial output $P/calls_1.vcf.gz is given twice|$P/calls_0.vcf.gz $P/calls_1.vcf.gz $P/calls_1.vcf.gz
Haplotyper|m.g.vcf.gz|partial output $P/calls_0.g.vcf.gz (--shard chrA:1-5406) begins before the end of partial output $P/calls_1.g.vcf.gz (--shard chrA:5407-10811)|$P/calls_1.g.vcf.gz $P/calls_0.g.vcf.gz
Haplotyper|m.g.vcf.gz|partial output $T/o.g.vcf.gz (--shard chrA:3001-8000) begins before the end of partial output $P/calls_0.g.vcf.gz (--shard chrA:1-5406)|$P/calls_0.g.vcf.gz $T/o.g.vcf.gz
GVCFtyper|m.vcf.gz|partial output $j1 (--shard chrA:1-60000) begins before the end of partial output $j2 (--shard chrA:60001-120000,chrB:1-80000)|$j2 $j1
GVCFtyper|m.vcf.gz|partial output $jo (--shard chrA:50001-70000) begins before the end of partial output $j1 (--shard chrA:1-60000)|$j1 $jo $j2
QualCal|m.table|part file $T/o.part covers chrA:3001-8000, which part file $T/a.part covers too (chrA:1-5000)|$T/a.part $T/o.part
QualCal|m.table|part file $T/a.part is given twice|$T/a.part $T/a.part
Dedup|m.txt|partial file $T/o.metrics.txt covers chrA:3001-8000, which partial file $P/dedup_1.metrics.txt covers too (chrA:5407-10811)|$P/dedup_1.metrics.txt $T/o.metrics.txt
Dedup|m.txt|partial file $P/dedup_2.metrics.txt is given twice|$P/dedup_2.metrics.txt $P/dedup_3.metrics.txt $P/dedup_2.metrics.txt
EOF
