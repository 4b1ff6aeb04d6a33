# GVCFtyper on gVCFs whose bases are written in lower case (VCF bases are
# case-insensitive): the example's gVCF beside a copy of itself under
# another sample name, the copy's REF and ALT bases lowered in turn. Both
# samples hold the same allele, so every record must list it once and give
# both samples the same genotype, exactly as with an upper-case copy;
# symbolic alleles keep their spelling.
source "$E2E_LIB"
source "$(dirname "$0")/gvcftyper_lib.bash"
set -e
REF=$EXAMPLES_DIR/ref.fa

run_driver "$DRIVER" -r "$REF" -i "$EXAMPLES_DIR/sample.bam" -t 4 --algo Haplotyper --emit_mode gvcf "$T/s1.g.vcf.gz"
expect_rc 0
tabix -f -p vcf "$T/s1.g.vcf.gz"

# copy NAME AWK_EXPRESSION: the gVCF as sample S2, the expression applied to
# every record ($4 REF, $5 ALT; lower() lowers the base alleles of a list).
copy() {
  zcat "$T/s1.g.vcf.gz" | awk -F'\t' -v OFS='\t' '
    function lower(list,   n, a, i, s) {
      n = split(list, a, ","); s = ""
      for (i = 1; i <= n; i++) s = s (i > 1 ? "," : "") (a[i] ~ /^</ ? a[i] : tolower(a[i]))
      return s }
    /^#CHROM/ { $10 = "S2" } /^#/ { print; next } { '"$2"'; print }' | bgzip >"$T/$1.g.vcf.gz"
  tabix -p vcf "$T/$1.g.vcf.gz"
}
joint() {  # joint NAME THREADS...: S1 with the copy NAME
  local n=$1
  shift
  run_driver "$DRIVER" -r "$REF" -t "$@" --algo GVCFtyper -v "$T/s1.g.vcf.gz" -v "$T/$n.g.vcf.gz" "$T/$n.vcf.gz"
  expect_rc 0
}

copy upper 'same = 1'
joint upper 4
n=$(bcftools view -H "$T/upper.vcf.gz" | wc -l)
[ "$n" -ge 100 ] || fail "too few joint records to test: $n"
# The copy's genotypes are the original's (the reference run is sound).
expect_eq "$(bcftools query -f '[%GT ]\n' "$T/upper.vcf.gz" | awk '$1 != $2' | wc -l)" 0 "upper: genotypes differ"

# name  change of the copy's records
while read -r name change; do
  copy "$name" "$change"
  [ "$(zcat "$T/$name.g.vcf.gz" | grep -v '^#' | cut -f4,5 | grep -c '[acgt]')" -ge 100 ] || fail "$name: too few lowered alleles"
  for t in "1" "8 --shard_param 20000"; do
    joint "$name" $t
    check_bcftools_clean "$T/$name.vcf.gz" "$REF"
    bcftools query -f '%CHROM\t%POS\t%REF\t%ALT\n' "$T/$name.vcf.gz" | awk -F'\t' '
      { n = split(toupper($4 "," $5), a, ","); delete seen
        for (i = 1; i <= n; i++) if (a[i] in seen) { if (++bad <= 3) print "FAIL: allele twice: " $0; next } else seen[a[i]] }
      END { exit bad }' || fail "$name -t $t: an allele listed twice"
    expect_eq "$(bcftools query -f '[%GT ]\n' "$T/$name.vcf.gz" | awk '$1 != $2' | wc -l)" 0 "$name -t $t: genotypes differ"
    cmp -s <(bcftools view -H "$T/upper.vcf.gz") <(bcftools view -H "$T/$name.vcf.gz") ||
      fail "$name -t $t: records differ from those of an upper-case copy"
  done
done <<'EOF'
lower   $4 = tolower($4); $5 = lower($5)
alt     $5 = lower($5)
ref     $4 = tolower($4)
EOF
