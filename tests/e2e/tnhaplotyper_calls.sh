# TNhaplotyper on a simulated tumour/normal pair: PASS calls against the
# somatic truth (vcfcmp.py) next to TNsnv's on the same pair, tumour AF
# against the truth VAF, no PASS at a germline allele, the VCFs read by
# bcftools without a warning, the same records for -t 1, -t 8 and small
# shards, the locus trace, and a tumour-only run against a panel of normals
# made by the algo's own PON mode.
# dataset: somatic1
source "$E2E_LIB"
set -e
D=$DATASETS/somatic1
SCORE="/usr/bin/python3 $BENCH_DIR/vcfcmp.py"
bcftools view -i 'INFO/VAF>=0.2' -Oz -o "$T/truth20.vcf.gz" "$D/truth.somatic.vcf.gz"
tabix -p vcf "$T/truth20.vcf.gz"
bcftools norm -f "$D/ref.fa" -m -any -Oz -o "$T/germline.vcf.gz" "$D/germline.vcf.gz" 2>/dev/null
tabix -p vcf "$T/germline.vcf.gz"

# call NAME ALGO INPUTS_AND_OPTIONS...: one run with its VCF in $T/NAME.
call() {
  local n=$1 algo=$2
  shift 2
  mkdir -p "$T/$n"
  run_driver "$DRIVER" -r "$D/ref.fa" "$@" "$T/$n/out.vcf.gz"
  expect_rc 0
  bcftools view "$T/$n/out.vcf.gz" 2>"$T/$n/bcftools.err" >"$T/$n/all.vcf" || fail "bcftools cannot read $n"
  [ ! -s "$T/$n/bcftools.err" ] || { cat "$T/$n/bcftools.err" >&2; fail "bcftools warns on $n ($algo)"; }
  bcftools view -f PASS -Oz -o "$T/$n/pass.vcf.gz" "$T/$n/out.vcf.gz"
  tabix -f -p vcf "$T/$n/pass.vcf.gz"
}
# score NAME TRUTH CLASS: "precision recall" of the PASS calls of one class.
score() { $SCORE "$D/ref.fa" "$2" "$T/$1/pass.vcf.gz" | awk -v k="$3" '$1 == k { print $13, $15 }'; }
# germline_pass NAME: PASS records at a germline allele, after normalising.
germline_pass() {
  bcftools norm -f "$D/ref.fa" -m -any -Oz -o "$T/$1/norm.vcf.gz" "$T/$1/pass.vcf.gz" 2>/dev/null
  tabix -f -p vcf "$T/$1/norm.vcf.gz"
  bcftools isec -n=2 -c none -w1 "$T/$1/norm.vcf.gz" "$T/germline.vcf.gz" | grep -vc '^#' || true
}
TN=(-i "$D/tumor.bam" -i "$D/normal.bam")
SAMPLES=(--tumor_sample TUMOR --normal_sample NORMAL --dbsnp "$D/germline.vcf.gz")

call t8 TNhaplotyper "${TN[@]}" -t 8 --algo TNhaplotyper "${SAMPLES[@]}"
call snv TNsnv "${TN[@]}" -t 8 --algo TNsnv "${SAMPLES[@]}"
expect_eq "$(bcftools query -l "$T/t8/out.vcf.gz" | tr '\n' ' ')" "TUMOR NORMAL " "sample columns"
tabix -l "$T/t8/out.vcf.gz" >/dev/null || fail "tabix cannot read the index"

# Accuracy: recall on the clonal-enough truth, precision on the whole truth,
# each next to TNsnv's; a miss costs 1/38 on this pair, so one site of slack.
read -r _ recall <<<"$(score t8 "$T/truth20.vcf.gz" SNP)"
read -r precision _ <<<"$(score t8 "$D/truth.somatic.vcf.gz" SNP)"
read -r _ snvRecall <<<"$(score snv "$T/truth20.vcf.gz" SNP)"
read -r snvPrecision _ <<<"$(score snv "$D/truth.somatic.vcf.gz" SNP)"
read -r indelPrecision indelRecall <<<"$(score t8 "$T/truth20.vcf.gz" INDEL)"
read -r indelPrecision _ <<<"$(score t8 "$D/truth.somatic.vcf.gz" INDEL)"
echo "SNV recall(VAF>=0.2) $recall precision $precision; TNsnv $snvRecall $snvPrecision"
echo "indel recall(VAF>=0.2) $indelRecall precision $indelPrecision"
bcftools isec -C -c none -w1 "$T/truth20.vcf.gz" "$T/t8/pass.vcf.gz" 2>/dev/null | grep -v '^#' |
  while IFS=$'\t' read -r c p _ r a _; do
    echo "missed $c:$p $r>$a: $(awk -F'\t' -v c="$c" -v p="$p" '$1 == c && $2 == p { print $7, $8 }' "$T/t8/all.vcf")"
  done
awk -v r="$recall" -v p="$precision" -v sr="$snvRecall" -v sp="$snvPrecision" \
  'BEGIN { exit !(r >= 0.95 && p >= 0.95 && r >= sr - 0.03 && p >= sp - 0.03) }' ||
  fail "SNV recall $recall precision $precision against TNsnv $snvRecall $snvPrecision"
awk -v r="$indelRecall" 'BEGIN { exit !(r >= 0.7) }' || fail "indel recall $indelRecall"

# Tumour AF of the matched SNVs against the simulated VAF.
bcftools query -i 'strlen(REF) == 1 && strlen(ALT) == 1' -f '%CHROM:%POS:%REF:%ALT\t[%AF\t]\n' \
  "$T/t8/pass.vcf.gz" | cut -f1,2 | sort >"$T/af"
bcftools query -f '%CHROM:%POS:%REF:%ALT\t%INFO/VAF\n' "$D/truth.somatic.vcf.gz" | sort >"$T/vaf"
join -t $'\t' "$T/af" "$T/vaf" | awk -F'\t' '{ d = $2 - $3; print (d < 0 ? -d : d) }' | sort -g >"$T/afdiff"
median=$(awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }' "$T/afdiff")
echo "median |AF - VAF| $median over $(wc -l <"$T/afdiff") SNVs"
awk -v m="$median" -v n="$(wc -l <"$T/afdiff")" 'BEGIN { exit !(n >= 30 && m <= 0.07) }' || fail "median AF error $median"

# Somatic calls only: no PASS at a germline allele.
expect_eq "$(germline_pass t8)" 0 "PASS records at germline alleles"

# The same records whatever the threads and shards.
call t1 TNhaplotyper "${TN[@]}" -t 1 --algo TNhaplotyper "${SAMPLES[@]}"
call small TNhaplotyper "${TN[@]}" -t 8 --shard_param 100000 --algo TNhaplotyper "${SAMPLES[@]}"
for n in t1 small; do
  cmp <(grep -v '^##' "$T/$n/all.vcf") <(grep -v '^##' "$T/t8/all.vcf") || fail "$n records differ from -t 8"
done

# The trace of one called locus.
pos=$(bcftools query -f '%POS\n' "$T/t8/pass.vcf.gz" -r chrA | head -1)
mkdir -p "$T/trace"
dbgloc="chrA:$pos#256" run_driver "$DRIVER" -r "$D/ref.fa" "${TN[@]}" -t 2 --algo TNhaplotyper "${SAMPLES[@]}" \
  "$T/trace/out.vcf.gz"
expect_rc 0
expect_err "Events at loc $pos"
grep -qE '^numPass [1-9][0-9]* call_alt_idx [0-9]+$' "$T/err" || fail "no numPass line for $pos"
expect_err "org read likelihoods per allele"
expect_err "annotation read likelihoods per allele"
expect_err "dbsnp f cosmic f germlineAtRisk f"

# Panel of normals from the normal alone (its one sample names the column),
# then a tumour-only run against it.
call pon TNhaplotyper -i "$D/normal.bam" -t 8 --algo TNhaplotyper --detect_pon
expect_eq "$(bcftools query -l "$T/pon/out.vcf.gz")" NORMAL "PON sample"
[ "$(grep -vc '^#' "$T/pon/all.vcf")" -gt 100 ] || fail "PON holds too few sites"
grep -v '^#' "$T/pon/all.vcf" | cut -f7 | grep -qE 'panel_of_normals|alt_allele_in_normal|clustered|homologous|str_' &&
  fail "a PON record with a filter the PON mode never sets"
call to TNhaplotyper -i "$D/tumor.bam" -t 8 --algo TNhaplotyper --tumor_sample TUMOR \
  --pon "$T/pon/out.vcf.gz" --dbsnp "$D/germline.vcf.gz"
expect_eq "$(bcftools query -l "$T/to/out.vcf.gz")" TUMOR "tumour-only samples"
grep -q panel_of_normals "$T/to/all.vcf" || fail "no record filtered by the panel"
read -r _ recall <<<"$(score to "$T/truth20.vcf.gz" SNP)"
read -r precision _ <<<"$(score to "$D/truth.somatic.vcf.gz" SNP)"
germline=$(germline_pass to)
echo "tumour-only with PON: SNV recall(VAF>=0.2) $recall precision $precision; PASS at germline $germline"
awk -v r="$recall" -v g="$germline" -v n="$(bcftools view -H "$T/germline.vcf.gz" | wc -l)" \
  'BEGIN { exit !(r >= 0.95 && g <= 0.01 * n) }' || fail "tumour-only recall $recall, $germline PASS at germline"
echo PASS
