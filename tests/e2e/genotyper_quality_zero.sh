# Genotyper with --min_base_qual 0 over bases of quality 0 (and reads of
# mapping quality 0, whose bases count at quality 0): such a base has an
# error probability of 1 and tells nothing about the true base, so it must
# add nothing. Its row of likelihoods ruled out the very base it shows, and
# a sample whose reads all show the reference was called ALT at every
# position (QUAL inf, PL 2147483647 at ploidy 1 and 3, 0/1 at ploidy 2).
# Per ploidy: the REF-only sample is never called, the other sample's true
# heterozygous SNP is (a genotype of REF and ALT), no value overflows, and the records are those of
# --min_base_qual 1, where quality-0 bases were always left out.
source "$E2E_LIB"
set -e
read -r pos refb altb < <(/usr/bin/python3 "$(dirname "$0")/genotyper_quality_zero.py" "$T")
samtools faidx "$T/ref.fa"
for s in r v; do
  samtools sort -o "$T/$s.bam" "$T/$s.sam" 2>/dev/null
  samtools index "$T/$s.bam"
done
body() { bcftools view -H "$1"; }
for row in "1 0 1" "2 0 0/1" "3 0 0/[01]/1" "2 1 0/1" "1 1 1"; do
  read -r ploidy minq want <<<"$row"
  name="ploidy $ploidy, min_base_qual $minq"
  for m in $minq 1; do
    run_driver "$DRIVER" -r "$T/ref.fa" -i "$T/r.bam" -i "$T/v.bam" --algo Genotyper --ploidy "$ploidy" \
      --min_base_qual $m --emit_mode confident "$T/p$ploidy.q$m.vcf.gz"
    expect_rc 0
  done
  out=$T/p$ploidy.q$minq.vcf.gz
  bcftools query -s R -f '%POS[ %GT]\n' "$out" | awk '$2 ~ /[1-9]/' >"$T/alt"
  [ ! -s "$T/alt" ] || { head -3 "$T/alt" >&2; fail "$name: the REF-only sample called ALT at $(wc -l <"$T/alt") sites"; }
  got=$(bcftools query -s V -f '%POS %REF %ALT [%GT]\n' -r c1:$pos "$out")
  [[ $got =~ ^$pos\ $refb\ $altb\ $want$ ]] || fail "$name: the true SNP of V: '$got'"
  body "$out" | grep -E -q $'\tinf\t|2147483647|nan' && fail "$name: QUAL or PL out of range"
  cmp <(body "$out") <(body "$T/p$ploidy.q1.vcf.gz") || fail "$name: records differ from those of min_base_qual 1"
done
echo OK
