# TNhaplotyper on a simulated tumour/normal pair: the usage, the somatic VCF
# header read by bcftools (tumour/normal and tumour-only), the active regions
# and haplotypes printed under "dbgloc" against the somatic truth, the
# per-locus activity lines against a pysam computation of the same counts
# and LODs, regions kept out of an interval gap, and the same regions and
# haplotypes whatever the thread count and shard size.
# dataset: somatic1
source "$E2E_LIB"
set -e
D=$DATASETS/somatic1
PY=/usr/bin/python3
LIB=$(dirname "$0")/tnhaplotyper_lib.py
TN=(-r "$D/ref.fa" -i "$D/tumor.bam" -i "$D/normal.bam")
NAMES=(--tumor_sample TUMOR --normal_sample NORMAL)

# Usage: the 14 listed options in their order.
run_driver "$DRIVER" -h --algo TNhaplotyper
expect_rc 0
expect_err "Usage for TNhaplotyper:"
expect_eq "$(sed '1,/^Options for/d' "$T/err" | grep -oE '^ +(-d, )?--[a-z_]+' | sed 's/.*--//' | tr '\n' ' ')" \
  "min_base_qual pcr_indel_model prune_factor dbsnp cosmic pon detect_pon min_init_tumor_lod min_init_normal_lod min_tumor_lod min_normal_lod min_dbsnp_normal_lod tumor_contamination_frac normal_contamination_frac " \
  "listed options"
expect_err "(default: hostile)"

# The somatic header, the sample columns and the index.
run_driver "$DRIVER" "${TN[@]}" -t 8 --interval chrB:1-100000 --algo TNhaplotyper "${NAMES[@]}" \
  --dbsnp "$D/germline.vcf.gz" "$T/tn.vcf.gz"
expect_rc 0
[ -s "$T/tn.vcf.gz.tbi" ] || fail "no index beside the VCF"
bcftools view -h "$T/tn.vcf.gz" >"$T/header" || fail "bcftools cannot read the header"
for id in PASS alt_allele_in_normal clustered_events germline_risk homologous_mapping_event \
  multi_event_alt_allele_in_normal panel_of_normals str_contraction t_lod_fstar triallelic_site low_t_alt_frac; do
  grep -q "^##FILTER=<ID=$id," "$T/header" || fail "no FILTER line $id"
done
expect_eq "$(grep -oE '^##FORMAT=<ID=[A-Z0-9_]+' "$T/header" | cut -d= -f3 | tr '\n' ' ')" \
  "AD AF ALT_F1R2 ALT_F2R1 DP FOXOG GQ GT PGT PID PL QSS REF_F1R2 REF_F2R1 " "FORMAT lines"
expect_eq "$(grep -oE '^##INFO=<ID=[A-Z_]+' "$T/header" | cut -d= -f3 | tr '\n' ' ')" \
  "DB ECNT HCNT MAX_ED MIN_ED NLOD PON RPA RU STR TLOD " "INFO lines"
grep -q '^##INFO=<ID=TLOD,Number=1,Type=Float,Description="Tumor LOD score">' "$T/header" || fail "TLOD line"
grep -q '^##BrevantoCommandLine.TNhaplotyper=' "$T/header" || fail "no command-line line"
expect_eq "$(tail -1 "$T/header" | cut -f10-)" "$(printf 'TUMOR\tNORMAL')" "sample columns"

run_driver "$DRIVER" -r "$D/ref.fa" -i "$D/tumor.bam" -t 8 --interval chrB:1-100000 --algo TNhaplotyper \
  --tumor_sample TUMOR "$T/t.vcf.gz"
expect_rc 0
expect_eq "$(bcftools view -h "$T/t.vcf.gz" | tail -1 | cut -f10-)" "TUMOR" "tumour-only columns"
[ -s "$T/t.vcf.gz.tbi" ] || fail "no index beside the tumour-only VCF"

# Regions and haplotypes against the truth: every region is printed ("@"),
# with its callable span ("#"), haplotypes ("HAP") and per-locus lines.
dbgloc='*#16' run_driver "$DRIVER" "${TN[@]}" -t 8 --algo TNhaplotyper "${NAMES[@]}" "$T/dbg.vcf.gz"
expect_rc 0
mv "$T/err" "$T/dbg8"
# The checks, and on a failure the misses again with their per-locus lines.
truth_checks() {
  $PY "$LIB" pieces "$D/truth.somatic.vcf.gz" "$T/dbg8" "$1" && \
    $PY "$LIB" haplotypes "$D/ref.fa" "$D/truth.somatic.vcf.gz" "$T/dbg8" "$1"
}
if ! truth_checks /dev/null; then
  dbgloc='*#64' run_driver "$DRIVER" "${TN[@]}" -t 8 --algo TNhaplotyper "${NAMES[@]}" "$T/dbg.vcf.gz"
  truth_checks "$T/err" || true
  fail "truth sites outside the regions or missing from the haplotypes"
fi
awk -F'[:-]' '/^@/ { split($3, e, " "); if (e[1] - $2 + 1 > 300) { print; bad = 1 } } END { exit bad }' "$T/dbg8" ||
  fail "a region longer than 300 bases"
grep -q '^#chr' "$T/dbg8" || fail "no callable span printed"

# The per-locus lines of one stretch, computed again from the reads.
dbgloc='chrA:200001-220000#64' run_driver "$DRIVER" "${TN[@]}" -t 8 --interval chrA:190001-230000 \
  --algo TNhaplotyper "${NAMES[@]}" "$T/l.vcf.gz"
expect_rc 0
$PY "$LIB" loci "$D/ref.fa" "$D/tumor.bam" "$D/normal.bam" chrA 200001 220000 >"$T/loci.want"
$PY "$LIB" compare "$T/loci.want" "$T/err" || fail "per-locus lines differ from the pysam computation"
# Bases of quality 30 and below not counted, deletions neither; a
# tumour-only run, which no normal evidence can hold back.
dbgloc='chrA:230001-240000#64' run_driver "$DRIVER" "${TN[@]}" -t 4 --interval chrA:225001-245000 \
  --algo TNhaplotyper "${NAMES[@]}" --min_base_qual 30 "$T/l.vcf.gz"
expect_rc 0
$PY "$LIB" loci "$D/ref.fa" "$D/tumor.bam" "$D/normal.bam" chrA 230001 240000 30 >"$T/loci.want"
$PY "$LIB" compare "$T/loci.want" "$T/err" || fail "per-locus lines with --min_base_qual 30"
dbgloc='chrA:250001-260000#64' run_driver "$DRIVER" -r "$D/ref.fa" -i "$D/tumor.bam" -t 4 \
  --interval chrA:245001-265000 --algo TNhaplotyper --tumor_sample TUMOR "$T/l.vcf.gz"
expect_rc 0
$PY "$LIB" loci "$D/ref.fa" "$D/tumor.bam" - chrA 250001 260000 >"$T/loci.want"
$PY "$LIB" compare "$T/loci.want" "$T/err" || fail "per-locus lines of a tumour-only run"
grep -q 'is active without normal' "$T/err" || fail "no active locus in the tumour-only stretch"

# A 50-base gap between two intervals right after a truth SNV (chrA:36975):
# its region is cut at the gap, and no region reaches into it.
dbgloc='chrA:35000-39000' run_driver "$DRIVER" "${TN[@]}" -t 4 --interval chrA:30001-36990,chrA:37041-45000 \
  --algo TNhaplotyper "${NAMES[@]}" "$T/gap.vcf.gz"
expect_rc 0
awk -F'[:-]' '/^@chrA/ { split($3, e, " "); if (e[1] > 36990 && $2 <= 37040) bad = 1; if (e[1] == 36990) near = 1 }
  END { exit bad || !near }' "$T/err" || { grep '^@' "$T/err" >&2; fail "regions around the interval gap"; }

# The same regions, spans and haplotypes whatever the threads and shards.
lines() { grep -E '^(@|#|HAP|REF)' "$1" | sort | md5sum; }
want=$(lines "$T/dbg8")
for opts in "-t 1" "-t 8 --shard_param 5000"; do
  # shellcheck disable=SC2086
  dbgloc='*#16' run_driver "$DRIVER" "${TN[@]}" $opts --algo TNhaplotyper "${NAMES[@]}" "$T/s.vcf.gz"
  expect_rc 0
  expect_eq "$(lines "$T/err")" "$want" "debug lines with $opts"
done
