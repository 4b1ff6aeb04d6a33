#!/usr/bin/env bash
# ContaminationAssessment against samtools mpileup on the same sites:
# 100,000 sites (every 100th base of the sample's contigs that is A, C, G or
# T), population VCF CEU={X=0.990,R=0.010} with R the reference base, the
# genotype VCF R/R; -t 8 and -t 1 vs `samtools mpileup -A -B -x -q 20 -Q 20
# -l sites.bed -f ref.fa`, the pileup of the same bases.
# Usage: bench/contamination.sh [BUILD_DIR] [DATA_DIR] (ref.fa, sample.bam;
# default the 10 Mb sample). Best of 3 runs each; ratio = ours/peer. The
# machine is shared: figures are noisy.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

# Sites: every 100th base (1-based positions 100, 200, ...) that is ACGT.
samtools faidx "$ref" $(awk '{print $1}' "$ref.fai") 2>/dev/null | awk '
  /^>/ { chrom = substr($1, 2); pos = 0; next }
  { for (i = 1; i <= length($0); i++) { pos++; if (pos % 100 == 0) { b = toupper(substr($0, i, 1))
      if (b ~ /[ACGT]/) print chrom "\t" pos "\t" b "\t" substr("CGTA", index("ACGT", b), 1) } } }' |
  head -100000 >"$tmp/sites.txt"
awk 'BEGIN { OFS = "\t" } { print $1, $2 - 1, $2 }' "$tmp/sites.txt" >"$tmp/sites.bed"
hdr() { printf '##fileformat=VCFv4.2\n'; awk '{ printf "##contig=<ID=%s,length=%s>\n", $1, $2 }' "$ref.fai"; }
{ hdr; printf '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n'
  awk 'BEGIN { OFS = "\t" } { print $1, $2, ".", $4, $3, ".", ".", "CEU={" $4 "=0.990," $3 "=0.010}" }' "$tmp/sites.txt"
} | bgzip >"$tmp/pop.vcf.gz"
{ hdr; printf '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n'
  awk 'BEGIN { OFS = "\t" } { print $1, $2, ".", $4, $3, ".", ".", ".", "GT", "1/1" }' "$tmp/sites.txt"
} | bgzip >"$tmp/geno.vcf.gz"
tabix -p vcf "$tmp/pop.vcf.gz"
tabix -p vcf "$tmp/geno.vcf.gz"

echo "sample: $bam ($(du -h "$bam" | cut -f1)), $(wc -l <"$tmp/sites.txt") sites"
printf "%-44s %9s %9s %8s\n" "test" "ours(s)" "peer(s)" "ratio"
peer=$(best samtools mpileup -A -B -x -q 20 -Q 20 -l "$tmp/sites.bed" -f "$ref" -o "$tmp/pileup.txt" "$bam")
for t in 8 1; do
  ours=$(best "$driver" -r "$ref" -i "$bam" -t "$t" --algo ContaminationAssessment --pop_vcf "$tmp/pop.vcf.gz" \
         --genotype_vcf "$tmp/geno.vcf.gz" --base_report "$tmp/base.txt" "$tmp/cont.txt")
  report "ContaminationAssessment -t $t vs mpileup" "$ours" "$peer"
done
