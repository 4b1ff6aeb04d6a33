# Reads stored without bases (SEQ and QUAL "*", the usual form of secondary
# copies) keep their CIGAR: a caller or a pileup that walks that CIGAR must
# not take bases or qualities from past the end of the record. The example's
# reads over chrA:2000-12000 are given a copy without bases each; the per-site
# counts that come from bases (Genotyper's FORMAT AD and DP, the base report
# of ContaminationAssessment) must be those of the reads alone, at -t 1 and
# at -t 4 over small shards.
source "$E2E_LIB"
set -e
need_tools samtools bcftools bgzip tabix
REF=$EXAMPLES_DIR/ref.fa

/usr/bin/python3 "$(dirname "$0")/odd_reads.py" nobases "$EXAMPLES_DIR" "$T"
for v in pop geno; do
  bgzip "$T/$v.vcf"
  tabix -p vcf "$T/$v.vcf.gz"
done
[ "$(samtools view -c "$T/nobases.bam")" -eq $((2 * $(samtools view -c "$T/plain.bam"))) ] || fail "fixture"

# runs NAME INPUT: the driver at -t 1 and at -t 4 with 300-base shards.
runs() {
  local name=$1 bam=$2
  shift 2
  run_driver timeout 120 "$DRIVER" -r "$REF" -i "$bam" -t 1 --algo Genotyper --var_type both --emit_mode all "$T/$name.t1.vcf.gz" \
    --algo ContaminationAssessment --pop_vcf "$T/pop.vcf.gz" --genotype_vcf "$T/geno.vcf.gz" --min_basecount 1 \
    --base_report "$T/$name.t1.base" "$T/$name.t1.ca"
  expect_rc 0
  run_driver timeout 120 "$DRIVER" -r "$REF" -i "$bam" -t 4 --shard_param 300 --algo Genotyper --var_type both --emit_mode all \
    "$T/$name.t4.vcf.gz" --algo ContaminationAssessment --pop_vcf "$T/pop.vcf.gz" \
    --genotype_vcf "$T/geno.vcf.gz" --min_basecount 1 --base_report "$T/$name.t4.base" "$T/$name.t4.ca"
  expect_rc 0
}
runs plain "$T/plain.bam"
runs nobases "$T/nobases.bam"

# Position, alleles and the per-sample AD and DP of every site but the
# indels (their DP counts every read given a likelihood, bases or not).
counts() { bcftools query -e 'TYPE="indel"' -f '%POS %REF %ALT [%AD %DP]\n' "$1"; }
counts "$T/plain.t1.vcf.gz" >"$T/plain.counts"
[ "$(wc -l <"$T/plain.counts")" -gt 1000 ] || fail "Genotyper emitted too few sites"
[ "$(grep -vc '^lane' "$T/plain.t1.base")" -gt 300 ] || fail "too few sites in the base report"
for t in t1 t4; do
  counts "$T/nobases.$t.vcf.gz" >"$T/nobases.$t.counts"
  cmp -s "$T/plain.counts" "$T/nobases.$t.counts" ||
    fail "Genotyper $t: AD/DP changed by reads without bases: $(diff "$T/plain.counts" "$T/nobases.$t.counts" | head -4)"
  cmp -s "$T/plain.t1.base" "$T/nobases.$t.base" ||
    fail "ContaminationAssessment $t: base counts changed by reads without bases: $(diff "$T/plain.t1.base" "$T/nobases.$t.base" | head -4)"
done
