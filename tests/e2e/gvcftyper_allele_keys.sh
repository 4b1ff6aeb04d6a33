# GVCFtyper on gVCFs whose records carry FORMAT keys of other tools, one of
# each Number (gvcftyper_allele_keys.py): R (ADF), A (XA) and G (GLK) values
# must follow the merged alleles as AD and PL do, with "." for an allele a
# sample has nothing for; keys of a fixed Number (FX) or "." (DT) are copied.
# Single INFO values of a Number A or R key (IA, IR) cannot be joined over
# records of other alleles and are left out; a Number 1 key (I1) is kept.
# The expected values are worked out by hand from the fixture; the counts of
# every record are checked against its ALT alleles and each sample's ploidy.
source "$E2E_LIB"
set -e
/usr/bin/python3 "$(dirname "$0")/gvcftyper_allele_keys.py" "$T"
samtools faidx "$T/ref.fa"
for s in s1 s2 s3; do
  bgzip "$T/$s.g.vcf"
  tabix -p vcf "$T/$s.g.vcf.gz"
done
G=("$T/s1.g.vcf.gz" "$T/s2.g.vcf.gz" "$T/s3.g.vcf.gz")
FIELDS='%POS\t%ALT[\t%SAMPLE=%GT:%ADF:%XA:%GLK:%FX:%DT]\n'

for mode in variant all; do
  run_driver "$DRIVER" -r "$T/ref.fa" -t 2 --algo GVCFtyper --emit_mode "$mode" "$T/$mode.vcf.gz" "${G[@]}"
  expect_rc 0
  bcftools view "$T/$mode.vcf.gz" -o /dev/null 2>"$T/view.err"
  [ ! -s "$T/view.err" ] || { cat "$T/view.err"; fail "$mode: bcftools view complains"; }
  bcftools norm -m- -c e -f "$T/ref.fa" "$T/$mode.vcf.gz" -o /dev/null 2>"$T/norm.err" ||
    { cat "$T/norm.err"; fail "$mode: bcftools norm -m-"; }
  grep -v '^Lines' "$T/norm.err" | grep . && fail "$mode: bcftools norm complains"
  # Counts: R = ALT alleles + 1, A = ALT alleles, G = genotypes of the
  # sample's ploidy over REF and the ALT alleles; fixed and "." keys as given.
  bcftools query -f "$FIELDS" "$T/$mode.vcf.gz" | awk -F'\t' '
    function choose(n, k,   r, i) { r = 1; for (i = 1; i <= k; i++) r = r * (n - k + i) / i; return r }
    function count(s,   x) { return s == "." ? 0 : split(s, x, ",") }
    { nalt = $2 == "." ? 0 : split($2, a, ",")
      for (i = 3; i <= NF; i++) {
        split($i, v, "[=:]"); p = split(v[2], g, "[/|]")
        if (count(v[3]) != nalt + 1 || count(v[4]) != nalt || count(v[5]) != choose(nalt + p, p) || v[6] != "7,8" || v[7] != "a,b") {
          print "FAIL: counts at " $1 ": " $i; bad = 1 } } }
    END { exit bad || NR == 0 }' || fail "$mode: value counts do not follow the alleles"
done

# pos sample ADF XA GLK: c:50 S3 (haploid) lacks X and has no <NON_REF>;
# S2 takes X from <NON_REF>; c:101 S1's deletion stands for "*"; at c:150
# S1's X does not pass and leaves the record.
bcftools query -f "$FIELDS" "$T/variant.vcf.gz" >"$T/values"
while read -r pos sample adf xa glk; do
  got=$(awk -F'\t' -v p="$pos" -v s="$sample" '$1 == p { for (i = 3; i <= NF; i++) if (index($i, s "=") == 1) print $i }' "$T/values")
  expect_eq "$(cut -d: -f2-4 <<<"$got")" "$adf:$xa:$glk" "c:$pos $sample ADF:XA:GLK"
done <<'EOF'
50  S1 51,41,1 42,2 400,0,500,520,600,900
50  S2 1,1,91  2,92 300,300,300,30,30,0
50  S3 11,.,71 .,72 200,.,0
100 S1 61,51,1 52,2 300,0,400,330,420,900
100 S2 1,1,81  2,82 250,250,250,25,25,0
100 S3 201,1,1 2,2  0,300,300
101 S1 61,1,51 2,52 300,330,900,0,420,400
101 S2 41,41,1 42,2 200,0,200,230,230,600
101 S3 201,1,1 2,2  0,300,300
150 S1 91,1    2    0,60,90
150 S2 1,71    72   280,28,0
150 S3 201,1   2    0,300
EOF
expect_eq "$(cut -f1 "$T/values" | tr '\n' ' ')" "50 100 101 150 " "variant sites"
expect_eq "$(bcftools query -f '%I1:%IA:%IR ' "$T/variant.vcf.gz")" "5:.:. 5:.:. 5:.:. 5:.:. " "INFO I1:IA:IR"
echo OK
