# TNsnv's artefact tests on a made-up pair whose every site shows one
# judgement (tnsnv_fixture.py: strand artefact, clustered read positions,
# germline risk at a dbSNP site with a normal LOD of 3.0, triallelic site,
# panel of normals with its AC sum, nearby gaps, alternate in the normal),
# then the switches that change what is reported: tumour-only, PASS only,
# every allele, reasons in the VCF.
source "$E2E_LIB"
set -e
REF=$EXAMPLES_DIR/ref.fa
/usr/bin/python3 "$(dirname "$0")/tnsnv_fixture.py" "$REF" "$T"
cd "$T"
# snv NAME tn|t ALGO_OPTIONS...: a tumour/normal or tumour-only run with the
# fixture's resources into NAME.vcf.gz and NAME.txt; driver options in $DOPTS.
snv() {
  local n=$1 inputs=(-i tumor.bam) opts=()
  [ "$2" = tn ] && inputs+=(-i normal.bam) && opts+=(--normal_sample NORMAL)
  shift 2
  run_driver "$DRIVER" -r "$REF" "${inputs[@]}" ${DOPTS:-} --algo TNsnv --tumor_sample TUMOR "${opts[@]}" "$@" \
    --dbsnp dbsnp.vcf.gz --cosmic cosmic.vcf.gz --pon pon.vcf.gz --call_stats_out "$n.txt" "$n.vcf.gz"
  expect_rc 0
}
snv tn tn
expect_eq "$(awk -F'\t' 'NR > 2 { r = $50 == "" ? "-" : $50; print $2, r }' tn.txt)" "$(cat sites.txt)" \
  "failure reasons per site"
# The normal LOD of ten reference reads, the PON AC sum past "MLEAC", the
# site kinds and the normal power of each kind.
expect_eq "$(awk -F'\t' '$2 == 40001 { print $35 }' tn.txt)" 3.008851 "normal LOD of 10 reference reads"
expect_eq "$(awk -F'\t' '$2 == 60001 { print $49 }' tn.txt)" 5 "AC sum"
expect_eq "$(awk -F'\t' 'NR > 2 { printf "%s ", $9 }' tn.txt)" \
  "NOVEL NOVEL NOVEL DBSNP NOVEL NOVEL COSMIC DBSNP+COSMIC NOVEL NOVEL " "site kinds"
awk -F'\t' '$2 == 40001 && $13 != $15 || $2 == 80001 && $13 != $14 { exit 1 }' tn.txt || fail "normal power table"
awk -F'\t' 'NR > 2 && $11 - $12 * $13 > 1e-6 { exit 1 }' tn.txt || fail "power is not tumour x normal"
# VCF: FILTER, ID and flags as the call-stats judge them; QUAL missing.
expect_eq "$(bcftools query -f '%POS %ID %FILTER %INFO/DB %INFO/SOMATIC %QUAL [%GT ]\n' tn.vcf.gz | sed -n '1p;4p')" \
  "$(printf '10001 . PASS . 1 . 0/1 0/0 \n40001 rs40001 REJECT 1 . . 0/1 0/0 ')" "VCF records"
bcftools query -f '[%SS]\n' -i 'FILTER="PASS"' tn.vcf.gz | grep -qx 20 || fail "SS of a PASS call"

# Tumour-only: no normal tests, the power is the tumour power.
snv to t
awk -F'\t' 'NR > 2 && ($7 != "none" || $13 != "0.000000" || $11 != $12 || $50 ~ /normal_lod|germline/) { exit 1 }' \
  to.txt || fail "tumour-only call-stats"
expect_eq "$(awk -F'\t' '$2 == 100001 { print $50 }' to.txt)" "" "tumour-only judgement of the normal's alternate"
expect_eq "$(bcftools query -l to.vcf.gz)" TUMOR "tumour-only samples"

# PASS only; every allele (no VCF record, two lines at the triallelic site).
snv pass tn --out_only_pass
expect_eq "$(awk -F'\t' 'NR > 2 { print $2 }' pass.txt | paste -sd' ')" "10001 70001 80001" "PASS-only lines"
snv all tn --out_all_allele
expect_eq "$(bcftools view -H all.vcf.gz | wc -l)" 0 "records with every allele"
expect_eq "$(awk -F'\t' '$2 == 50001' all.txt | wc -l)" 2 "alleles at the triallelic site"
# Reasons as FILTER, NLOD/TLOD and QUAL with more_info_in_vcf.
snv more tn --more_info_in_vcf
expect_eq "$(bcftools query -f '%FILTER' -i 'POS=100001' more.vcf.gz)" "normal_lod;alt_allele_in_normal" "FILTER reasons"
bcftools query -f '%QUAL %INFO/NLOD %INFO/TLOD [%RMAPQ0 ]\n' -i 'POS=10001' more.vcf.gz | grep -qE '^[0-9.]+ 9.03 [0-9.]+ 0 0 $' ||
  fail "QUAL and extra values: $(bcftools query -f '%QUAL %INFO/NLOD %INFO/TLOD [%RMAPQ0]\n' -i 'POS=10001' more.vcf.gz)"
bcftools view -h more.vcf.gz | grep -q '##FILTER=<ID=triallelic_site,Description="Rejected due to triallelic site">' ||
  fail "FILTER definitions"

# Wiggle runs: the same bytes for -t 1 and small shards; a fixedStep line
# exactly where positions stop following each other; depths as samtools
# counts them (unpaired reads here, so exactly); every value after its own
# fixedStep line with verbose_wiggle_file.
DOPTS="-t 1" snv w1 tn --tumor_depth_out w1.wig
DOPTS="-t 4 --shard_param 15000/2500" snv w4 tn --tumor_depth_out w4.wig
cmp w1.wig w4.wig || fail "wiggle differs with small shards"
awk '/^fixedStep/ { n++; next } /^track/ { next } { v++ } END { print n, v }' w1.wig >counts
expand() { awk '/^track/ { next } /^fixedStep/ { split($2, c, "="); split($3, s, "="); ctg = c[2]; pos = s[2]; next }
  { print ctg "\t" pos "\t" $1; pos++ }' "$1"; }
expand w1.wig >w1.txt
expect_eq "$(awk 'NR > 1 && $2 != last + 1 { n++ } { last = $2 } END { print n + 1 }' w1.txt)" "$(cut -d' ' -f1 counts)" \
  "fixedStep lines"
expect_eq "$(samtools depth -q 5 -Q 1 -s tumor.bam | md5sum)" "$(awk '$3 > 0' w1.txt | md5sum)" "depth against samtools"
DOPTS="-t 4 --shard_param 15000/2500" snv wv tn --tumor_depth_out wv.wig --verbose_wiggle_file
expect_eq "$(grep -c '^fixedStep' wv.wig)" "$(cut -d' ' -f2 counts)" "verbose fixedStep lines"
expect_eq "$(expand wv.wig | md5sum)" "$(md5sum <w1.txt)" "verbose values"

# dbgloc traces the pileups and the judgement of the named position.
dbgloc='chrA:10001#1' run_driver "$DRIVER" -r "$REF" -i tumor.bam -i normal.bam --algo TNsnv --tumor_sample TUMOR \
  --normal_sample NORMAL dbg.vcf.gz
expect_rc 0
expect_err "debugLevel=1 at chrA:10000"
expect_err "c final tumor pileup at 10000"
expect_err "candidate score = "
echo PASS
