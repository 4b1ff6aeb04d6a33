# Two samples whose reads carry the same names (here one run copied under
# another sample and read group, as two simulations with the same read
# prefix would give): the callers must treat them as the strangers they
# are. Identical reads give identical genotypes, likelihoods and depths in
# both columns, and each column equals the call of that sample alone.
# dataset: easy1
source "$E2E_LIB"
source "$(dirname "$0")/vcall_lib.bash"
set -e
on_easy1
samtools view -b "$E/sample.bam" chrA:100000-130000 -o "$T/a.bam"
samtools view -h "$T/a.bam" |
  sed -e 's/SM:SAMPLE1/SM:COPY/' -e 's/ID:rg\([12]\)/ID:copy\1/' -e 's/RG:Z:rg\([12]\)/RG:Z:copy\1/' |
  samtools view -b -o "$T/b.bam" -
samtools index "$T/a.bam" && samtools index "$T/b.bam"
RUN=(-r "$REF" --interval chrA:100000-130000 --progress 0 -t 2)

for algo in "Genotyper" "Genotyper --var_type both" "Haplotyper"; do
  run_driver "$DRIVER" "${RUN[@]}" -i "$T/a.bam" -i "$T/b.bam" --algo $algo "$T/two.vcf.gz"
  expect_rc 0
  clean "$T/two.vcf.gz"
  run_driver "$DRIVER" "${RUN[@]}" -i "$T/a.bam" --algo $algo "$T/one.vcf.gz"
  expect_rc 0
  [ "$(bcftools query -l "$T/two.vcf.gz" | tr '\n' ' ')" == "SAMPLE1 COPY " ] || fail "$algo: samples"
  bcftools query -f '%POS %REF %ALT[ %GT:%PL:%GQ:%AD]\n' "$T/two.vcf.gz" >"$T/two.txt"
  bcftools query -f '%POS %REF %ALT[ %GT:%PL:%GQ:%AD]\n' "$T/one.vcf.gz" >"$T/one.txt"
  [ "$(wc -l <"$T/one.txt")" -gt 20 ] || fail "$algo: too few calls"
  awk '$4 != $5 { print; n++ } END { exit n > 0 }' "$T/two.txt" || fail "$algo: the two copies differ"
  # Two samples carry more weight than one, so sites may join; every call of
  # the sample alone stays, with the same genotype data.
  awk 'NR == FNR { one[$1] = $0; next } $1 in one { print $1, $2, $3, $4 }' "$T/one.txt" "$T/two.txt" >"$T/both.txt"
  diff "$T/both.txt" "$T/one.txt" || fail "$algo: a copy differs from the sample alone"
done
