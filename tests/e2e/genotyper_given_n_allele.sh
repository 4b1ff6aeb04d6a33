# Genotyper with given SNPs whose ALT list holds N beside real bases: N has
# no genotype over the four bases and is passed over, and the site is called
# on the other given bases exactly as if N were not listed. A single N among
# the ALTs dropped the whole site, the true allele with it.
# dataset: easy1
source "$E2E_LIB"
source "$(dirname "$0")/vcall_lib.bash"
set -e
on_easy1
# Three true SNPs of the sample, one given line each: its ALT spelled by the
# pattern, where X stands for the true ALT base.
given() {
  {
    printf '##fileformat=VCFv4.2\n'
    awk -F'\t' '{ printf "##contig=<ID=%s,length=%s>\n", $1, $2 }' "$REF.fai"
    printf '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n'
    bcftools view -H -v snps -r chrA:1-20000 "$E/truth.vcf.gz" | head -3 |
      awk -F'\t' -v OFS='\t' -v pat="$1" '{ a = pat; gsub(/X/, $5, a); print $1, $2, ".", $4, a, ".", ".", "." }'
  } | bgzip >"$T/$2.vcf.gz"
  tabix -f -p vcf "$T/$2.vcf.gz"
}
call() {
  run_driver "$DRIVER" -r "$REF" -i "$E/sample.bam" -t 2 --interval chrA:1-20000 --algo Genotyper \
    --given "$T/$1.vcf.gz" --emit_mode "$2" "$T/$1.$2.vcf.gz"
  expect_rc 0
}
given X plain
for mode in variant all; do
  call plain $mode
  expect_eq "$(bcftools view -H "$T/plain.$mode.vcf.gz" | wc -l)" 3 "$mode: records of the plain given SNPs"
  for pat in X,N N,X X,n N,X,N; do
    name=p$(echo "$pat" | tr ',' _)
    given "$pat" "$name"
    call "$name" $mode
    cmp <(bcftools view -H "$T/plain.$mode.vcf.gz") <(bcftools view -H "$T/$name.$mode.vcf.gz") ||
      fail "$mode, given ALT $pat: records differ from those of the given ALT alone"
  done
done
echo OK
