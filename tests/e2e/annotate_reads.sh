# Site annotations against the reads they come from: Genotyper's SNP records
# over odd reads (mapping qualities 0 and 255, duplicates, secondary,
# supplementary and QC-failed records, clips, indels, short fragments whose
# mates overlap, mates elsewhere) recomputed with pysam, and GVCFtyper's
# records recomputed from three samples' Haplotyper gVCFs.
source "$E2E_LIB"
need_tools bcftools tabix
set -e
HERE=$(dirname "$0")
PY=/usr/bin/python3

for i in 1 2 3; do
  mkdir "$T/s$i"
  "$PY" "$HERE/annotate_reads.py" make "$T/s$i" $((i + 10)) S$i $((i == 3))
done
REF=$T/s1/ref.fa

run_driver "$DRIVER" -r "$REF" -i "$T/s1/t.bam" -t 2 --progress 0 --algo Genotyper \
  --call_conf 0 --emit_conf 0 "$T/g.vcf"
expect_rc 0
expect_eq "$(grep -v '^#' "$T/g.vcf" | awk '$2 == 1501 || $2 == 1504 || $2 == 1701' | wc -l)" 3 "Genotyper records at the SNPs"
"$PY" "$HERE/annotate_reads.py" pileup "$T/s1/t.bam" "$T/g.vcf" > "$T/diff.txt" ||
  { head -20 "$T/diff.txt"; fail "Genotyper annotations differ from the reads"; }
tail -1 "$T/diff.txt"

inputs=()
for i in 1 2 3; do
  run_driver "$DRIVER" -r "$REF" -i "$T/s$i/t.bam" -t 2 --progress 0 --algo Haplotyper \
    --emit_mode gvcf "$T/s$i.g.vcf.gz"
  expect_rc 0
  inputs+=("$T/s$i.g.vcf.gz")
done
run_driver "$DRIVER" -r "$REF" -t 2 --progress 0 --algo GVCFtyper \
  -v "${inputs[0]}" -v "${inputs[1]}" -v "${inputs[2]}" "$T/j.vcf"
expect_rc 0
expect_eq "$(grep -v '^#' "$T/j.vcf" | awk '$2 == 1501 || $2 == 1504 || $2 == 1701' | wc -l)" 3 "GVCFtyper records at the SNPs"
grep -q 'RankSum=' "$T/j.vcf" && grep -q 'SOR=' "$T/j.vcf" || fail "joint records lack rank sums or SOR"
"$PY" "$HERE/annotate_reads.py" joint "$T/j.vcf" "${inputs[@]}" > "$T/diff.txt" ||
  { head -20 "$T/diff.txt"; fail "GVCFtyper annotations differ from its inputs"; }
tail -1 "$T/diff.txt"
