# Haplotyper gVCF output on a realistic hard sample: every base reported
# once, blocks inside their GQ bands, files bcftools converts and checks
# cleanly, variant records that agree with variant mode, confidence that
# does not hide truth variants, physical phasing against the truth's phased
# genotypes, the same records for any thread count, partial outputs merged,
# another ploidy and other bands.
# dataset: hard1
source "$E2E_LIB"
set -e
D=$DATASETS/hard1
HERE=$(dirname "$0")
PY=/usr/bin/python3
LIB=$HERE/haplotyper_lib.py
REF=$D/ref.fa
RUN=(-r "$REF" -i "$D/sample.bam" --progress 0)
body() { bcftools view -H "$1"; }

run_driver "$DRIVER" "${RUN[@]}" -t 8 --algo Haplotyper --emit_mode gvcf "$T/g.vcf.gz"
expect_rc 0
$PY "$LIB" cover "$REF.fai" "$T/g.vcf.gz" || fail "gVCF coverage"
$PY "$LIB" bands "$T/g.vcf.gz" || fail "GQ bands"
bcftools convert --gvcf2vcf -f "$REF" "$T/g.vcf.gz" -o /dev/null 2>"$T/conv.err" || { cat "$T/conv.err"; fail "gvcf2vcf"; }
[ ! -s "$T/conv.err" ] || { cat "$T/conv.err"; fail "bcftools convert complains"; }
bcftools norm -c e -f "$REF" "$T/g.vcf.gz" -o /dev/null 2>"$T/norm.err" || { cat "$T/norm.err"; fail "bcftools norm"; }
grep -v '^Lines' "$T/norm.err" | grep . && fail "bcftools norm complains"
grep -q '^##FORMAT=<ID=PGT,Number=1,Type=String,Description="Physical phasing haplotype information' <(zcat "$T/g.vcf.gz") ||
  fail "no PGT line"

# Variant records match variant mode: F1 within 0.002 at QUAL >= 30, and
# the same ALT and GT site by site (differences listed).
run_driver "$DRIVER" "${RUN[@]}" -t 8 --algo Haplotyper "$T/v.vcf.gz"
expect_rc 0
for f in g v; do
  $PY "$BENCH_DIR/vcfcmp.py" "$REF" "$D/truth.vcf.gz" "$T/$f.vcf.gz" --min-qual 30 >"$T/$f.score"
  for k in SNP INDEL; do eval "${f}_$k=\$($PY "$LIB" f1 "$T/$f.score" $k)"; done
done
cat "$T/g.score"
awk -v a="$g_SNP" -v b="$v_SNP" -v c="$g_INDEL" -v d="$v_INDEL" \
  'BEGIN { exit !(a - b <= 0.002 && b - a <= 0.002 && c - d <= 0.002 && d - c <= 0.002) }' ||
  fail "gVCF F1 $g_SNP/$g_INDEL against variant mode $v_SNP/$v_INDEL"
$PY "$LIB" agree "$T/v.vcf.gz" "$T/g.vcf.gz" 30 | tee "$T/agree"
[ "$(grep -c '^differs' "$T/agree")" -le 5 ] || fail "more than 5 sites differ from variant mode"

# Honest confidence: at most 0.5% of truth variants inside blocks of GQ >= 20.
$PY "$LIB" honest "$D/truth.vcf.gz" "$T/g.vcf.gz" | tee "$T/honest"
read -r bad _ n _ <"$T/honest"
[ $((bad * 200)) -le "$n" ] || fail "$bad of $n truth variants in confident blocks"

# Phasing: switch errors at most 2% over pairs sharing a PID.
$PY "$LIB" phase "$D/truth.vcf.gz" "$T/g.vcf.gz" || fail "phasing"

# The same records for any thread count.
run_driver "$DRIVER" "${RUN[@]}" -t 1 --algo Haplotyper --emit_mode gvcf "$T/g1.vcf.gz"
expect_rc 0
expect_eq "$(body "$T/g1.vcf.gz" | md5sum)" "$(body "$T/g.vcf.gz" | md5sum)" "gVCF records with -t 1"

# Partial gVCFs of shard runs joined by --merge still cover every base.
run_driver "$DRIVER" "${RUN[@]}" -t 4 --shard_param 50000 --shard chrA:1-250000 --algo Haplotyper --emit_mode gvcf "$T/p1.g.vcf.gz"
expect_rc 0
run_driver "$DRIVER" "${RUN[@]}" -t 4 --shard_param 50000 --shard chrA:250001-600000,chrB:1-400000 --algo Haplotyper \
  --emit_mode gvcf "$T/p2.g.vcf.gz"
expect_rc 0
run_driver "$DRIVER" --progress 0 --algo Haplotyper --merge "$T/m.g.vcf.gz" "$T/p1.g.vcf.gz" "$T/p2.g.vcf.gz"
expect_rc 0
$PY "$LIB" cover "$REF.fai" "$T/m.g.vcf.gz" || fail "coverage of the merged gVCF"

# Ploidy 3: no phasing, four PLs per block; bands 10,20,30.
run_driver "$DRIVER" "${RUN[@]}" -t 8 --interval chrA:1-100000 --algo Haplotyper --emit_mode gvcf --ploidy 3 \
  --gq_bands 10,20,30 "$T/p3.g.vcf.gz"
expect_rc 0
zcat "$T/p3.g.vcf.gz" | grep -q PGT && fail "phasing at ploidy 3"
bcftools query -f '%ALT\t[%PL]\n' "$T/p3.g.vcf.gz" | awk '$1 == "<NON_REF>" && split($2, pl, ",") != 4 { exit 1 }' ||
  fail "blocks without 4 PLs"
expect_eq "$(zcat "$T/p3.g.vcf.gz" | grep '^##GVCFBlock' | cut -d= -f1 | tr '\n' ' ')" \
  "##GVCFBlock0-10 ##GVCFBlock10-20 ##GVCFBlock20-30 ##GVCFBlock30-2147483647 " "band lines"
$PY "$LIB" bands "$T/p3.g.vcf.gz" || fail "GQ bands 10,20,30"
# An interval wholly past its contig's end holds nothing: the records are
# those of the other intervals alone.
len=$(awk '$1 == "chrA" { print $2 }' "$REF.fai")
printf 'chrA\t1000\t30000\nchrA\t%d\t%d\n' $((len + 100000)) $((len + 100300)) >"$T/past.bed"
printf 'chrA\t1000\t30000\n' >"$T/inside.bed"
for mode in variant gvcf; do
  for bed in past inside; do
    run_driver "$DRIVER" "${RUN[@]}" -t 2 --interval "$T/$bed.bed" --algo Haplotyper --emit_mode $mode "$T/$bed.vcf.gz"
    expect_rc 0
  done
  expect_eq "$(body "$T/past.vcf.gz" | md5sum)" "$(body "$T/inside.vcf.gz" | md5sum)" "$mode records with an interval past the end"
done
echo "haplotyper gvcf: SNP F1 $g_SNP (variant mode $v_SNP), INDEL F1 $g_INDEL ($v_INDEL)"
