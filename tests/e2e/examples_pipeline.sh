# The README's first command (examples/run.sh: the germline pipeline on the
# example) and the same pipeline cut into shards under Snakemake
# (examples/workflow), whose joined outputs must be the single run's.
source "$E2E_LIB"
set -e
ex=$EXAMPLES_DIR
# A backslash and a blank in the output folder: paths reach awk as they are
# (awk -v read "\t" as a tab, and the duplicate rate came out as "0.00% of 0").
S="$T/single\\tout dir"
export XDG_CACHE_HOME=$T/.cache  # Snakemake's cache stays in the scratch folder

# covers_once VCF: its records (blocks and variants) cover every base of the
# example's contigs exactly once, in order.
covers_once() {
  bcftools query -f '%CHROM\t%POS0\t%END\n' "$1" | awk -F'\t' -v fai="$ex/ref.fa.fai" '
    BEGIN { while ((getline line < fai) > 0) { split(line, f, "\t"); len[f[1]] = f[2]; order[++n] = f[1] } }
    $1 != contig { if (contig != "" && at != len[contig]) { print contig " ends at " at; bad = 1 }
                   seen[$1]++; contig = $1; at = 0 }
    $2 != at { print $1 ":" $2 " after " at; bad = 1 }
    { at = $3 }
    END { if (at != len[contig]) { print contig " ends at " at; bad = 1 }
          for (i = 1; i <= n; i++) if (seen[order[i]] != 1) { print order[i] " not once"; bad = 1 }
          exit bad }' || fail "$1 does not cover the reference once"
}

# --- examples/run.sh ----------------------------------------------------------
OUT_DIR=$S bash "$ex/run.sh" "$DRIVER" >"$T/out" 2>"$T/err" || { cat "$T/err" >&2; fail "examples/run.sh failed"; }
for f in dedup.bam dedup.bam.bai dedup_metrics.txt recal.table calls.vcf.gz calls.vcf.gz.tbi calls.g.vcf.gz \
  calls.g.vcf.gz.tbi alignment_stat.txt insert_size.txt; do
  [ -s "$S/$f" ] || fail "examples/run.sh wrote no $f"
done
# The summary against bcftools and samtools.
records=$(bcftools view -H "$S/calls.vcf.gz" | wc -l)
snps=$(bcftools view -H -v snps "$S/calls.vcf.gz" | wc -l)
indels=$(bcftools view -H -v indels "$S/calls.vcf.gz" | wc -l)
expect_out "calls: $records records, $snps SNPs, $indels indels, Ti/Tv "
dups=$(samtools view -c -f 1024 "$S/dedup.bam")
reads=$(samtools view -c -F 0x900 "$S/dedup.bam")
expect_out "duplicates: $(awk -v d="$dups" -v n="$reads" 'BEGIN { printf "%.2f", 100 * d / n }')% of $reads reads"
expect_out "$S"
# The calls are the sample's planted variants: nearly all of them, nearly
# nothing else (the known sites are that truth set).
found=$(bcftools isec -n=2 -c none "$S/calls.vcf.gz" "$ex/known_sites.vcf.gz" | wc -l)
planted=$(bcftools view -H "$ex/known_sites.vcf.gz" | wc -l)
[ $((100 * found)) -ge $((95 * planted)) ] && [ $((100 * found)) -ge $((95 * records)) ] ||
  fail "calls: $found of $records records among $planted planted variants"
covers_once "$S/calls.g.vcf.gz"

# A failing step ends the script with its name: here the known sites are cut short.
B=$T/broken
mkdir "$B"
cp "$ex/run.sh" "$B/"
for f in ref.fa ref.fa.fai sample.bam sample.bam.bai known_sites.vcf.gz.tbi; do ln -s "$ex/$f" "$B/$f"; done
head -c 700 "$ex/known_sites.vcf.gz" >"$B/known_sites.vcf.gz"
set +e
bash "$B/run.sh" "$DRIVER" >"$T/out" 2>"$T/err"
RC=$?
set -e
[ $RC -ne 0 ] || fail "run.sh with damaged known sites succeeded"
expect_err "examples/run.sh: step QualCal failed (log: $B/out/logs/QualCal.log)"
[ ! -e "$B/out/recal.table" ] && [ ! -e "$B/out/calls.vcf.gz" ] || fail "the failed pipeline left later outputs"

# A report without rows (or without a library's row) ends the script naming
# it: a driver that cuts one report after writing it, by an awk program.
cat >"$T/cutting-driver" <<EOF
#!/bin/bash
"$DRIVER" "\$@" || exit
for word in "\$@"; do
  [ "\${word##*/}" != "\$CUT_REPORT" ] || { awk -F'\t' "\$CUT_KEEP" "\$word" >"\$word.cut" && mv "\$word.cut" "\$word"; }
done
EOF
chmod +x "$T/cutting-driver"
while IFS='|' read -r step report keep why; do
  C=$T/cut-$report
  set +e
  CUT_REPORT=$report CUT_KEEP=$keep OUT_DIR=$C bash "$ex/run.sh" "$T/cutting-driver" >"$T/out" 2>"$T/err"
  RC=$?
  set -e
  [ $RC -ne 0 ] || fail "run.sh with $report cut ($keep) succeeded"
  expect_err "examples/run.sh: step $step wrote an empty report $C/$report: $why"
  [ ! -e "$C/calls.vcf.gz" ] || fail "run.sh went on after $report was cut"
done <<ROWS
Dedup|qual_distribution.txt|NR == 1|no row under its column line
Dedup|insert_size.txt|NR > 1|no column line MEDIAN_INSERT_SIZE
Dedup|dedup_metrics.txt|\$1 != "lib2"|no row for lib2
QualCal|recal.table|!/^[a-z]/|no row under its column line
ROWS

# --- the workflow: 4 shards, 2 cores --------------------------------------------
W=$T/wf
mkdir "$W"
config() {  # config FILE OUT [shard_loci]
  cat >"$1" <<EOF
driver: $DRIVER
reference: $ex/ref.fa
samples: {SAMPLE1: [$ex/sample.bam]}
known_sites: [$ex/known_sites.vcf.gz]
shards: 4
threads: 1
out: $2
${3:+shard_loci: $3}
EOF
}
snake() {  # snake CONFIG [options]: Snakemake's output in $T/snake
  local c=$1
  shift
  set +e
  snakemake --cores 2 -s "$ex/workflow/Snakefile" --configfile "$c" --directory "$W" "$@" >"$T/snake" 2>&1
  RC=$?
  set -e
}
config "$W/config.yaml" out
snake "$W/config.yaml" -q
[ $RC -eq 0 ] || { cat "$T/snake" >&2; fail "the workflow failed"; }
O=$W/out/SAMPLE1
expect_eq "$(ls "$O/parts" | grep -c '^calls_[0-9]\.vcf\.gz$')" 4 "VCF parts"
cmp <(bcftools view -H "$O/calls.vcf.gz") <(bcftools view -H "$S/calls.vcf.gz") || fail "joined VCF records"
cmp <(bcftools view -H -r chrB "$O/calls.vcf.gz") <(bcftools view -H -r chrB "$S/calls.vcf.gz") ||
  fail "joined VCF through its index"
covers_once "$O/calls.g.vcf.gz"
cmp <(bcftools view -H "$O/calls.g.vcf.gz") <(bcftools view -H "$S/calls.g.vcf.gz") || fail "joined gVCF records"
cmp "$O/dedup_metrics.txt" "$S/dedup_metrics.txt" || fail "joined Dedup metrics"
cmp "$O/recal.table" "$S/recal.table" || fail "joined recalibration table"
cmp <(for k in 0 1 2 3; do samtools view "$O/parts/dedup_$k.bam"; done) <(samtools view "$S/dedup.bam") ||
  fail "the Dedup parts are not the single run's reads"

# Once done, nothing to do; a lost VCF part remakes that shard and the joins.
snake "$W/config.yaml"
grep -q "Nothing to be done" "$T/snake" || { cat "$T/snake" >&2; fail "a finished workflow ran again"; }
stamps() { (cd "$O" && find . -type f ! -path './logs/*' ! -name 'calls_2.*' ! -name 'calls.*' -printf '%p %T@\n' | sort); }
before=$(stamps)
rm "$O/parts/calls_2.vcf.gz"
snake "$W/config.yaml" -n
jobs=$(awk '/^Job stats:/ { on = 1; next } on && NF == 0 { exit } on && $2 ~ /^[0-9]+$/ && $1 != "total" { print $1 "=" $2 }' \
  "$T/snake" | sort | tr '\n' ' ')
expect_eq "$jobs" "all=1 haplotyper_merge=2 haplotyper_shard=1 " "jobs after losing one part"
snake "$W/config.yaml" -q
[ $RC -eq 0 ] || { cat "$T/snake" >&2; fail "the workflow failed remaking a part"; }
expect_eq "$(stamps)" "$before" "files remade besides shard 2's and the joined ones"
cmp <(bcftools view -H "$O/calls.vcf.gz") <(bcftools view -H "$S/calls.vcf.gz") || fail "VCF joined again"

# The workflow refuses a shard of a locus that is no stretch of its contig,
# or on a contig the reference lacks; nothing joined is left.
rows=(
  "[[chrA:1-60000], [chrA:60001-120000, chrB:1-20000], [chrB:20001-80000, chrA:9-5]]|shard_loci: chrA:9-5 is not a stretch of chrA (1-120000)"
  "[[chrA:1-120000], [chrB:1-80000, chrZ:1-100]]|shard_loci: chrZ:1-100: contig not in $ex/ref.fa.fai"
)
for row in "${rows[@]}"; do
  config "$W/bad.yaml" bad "${row%%|*}"
  rm -rf "$W/bad"
  snake "$W/bad.yaml" -q
  [ $RC -ne 0 ] || fail "${row%%|*}: the workflow succeeded"
  grep -qF -- "${row#*|}" "$T/snake" || { cat "$T/snake" >&2; fail "${row%%|*}: no word of the cause"; }
  for f in calls.vcf.gz calls.g.vcf.gz dedup_metrics.txt recal.table; do
    [ ! -e "$W/bad/SAMPLE1/$f" ] || fail "${row%%|*}: $f left"
  done
done
