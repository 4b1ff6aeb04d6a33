# Files read beside the reads whose contigs the reference lacks ("A" for
# "chrA", as between "1" and "chr1" references). A file sharing no contig
# with the reference is refused before anything is written, naming the
# option, the file and contigs of both (status 1; GVCFtyper's inputs, which
# it opens in its "init" stage, 255); a dbSNP file keeps its warning and the
# run goes on; a file of which only some contigs are unknown gets one
# warning listing them and the run goes on.
# dataset: somatic1
source "$E2E_LIB"
need_tools bcftools tabix bgzip
set -e
D=$DATASETS/somatic1
REF=$D/ref.fa
TN=(-r "$REF" -i "$D/tumor.bam" -i "$D/normal.bam" --interval chrA:1-20000)
NAMES=(--tumor_sample TUMOR --normal_sample NORMAL)
O=$T/o
mkdir -p "$O"

# rename IN OUT PAIRS: IN with its contigs (header and records) renamed.
rename() {
  printf "$3" >"$T/pairs"
  bcftools annotate --rename-chrs "$T/pairs" -Oz -o "$2" "$1"
  tabix -f -p vcf "$2"
}
R=$T/renamed.vcf.gz
P=$T/partial.vcf.gz
rename "$D/germline.vcf.gz" "$R" 'chrA A\nchrB B\n'
rename "$D/germline.vcf.gz" "$P" 'chrB B\n'
NONE="none of its contigs (A, B) is in the reference (chrA, chrB)"
mkdir "$T/gt"
/usr/bin/python3 "$(dirname "$0")/gvcftyper_fixture.py" "$T/gt" >/dev/null
bgzip -c "$T/gt/a.g.vcf" >"$T/gt/a.g.vcf.gz"
tabix -p vcf "$T/gt/a.g.vcf.gz"
# Its records alone renamed: the contig lines pass GVCFtyper's header check.
{ grep '^#' "$T/gt/a.g.vcf"; grep -v '^#' "$T/gt/a.g.vcf" | awk -F'\t' -v OFS='\t' '{ $1 = toupper($1); print }'; } | bgzip >"$T/gt/x.g.vcf.gz"
tabix -p vcf "$T/gt/x.g.vcf.gz"
# Genes (UCSC refGene rows) on A and B, and on chrA and B.
gene() { printf '0\tNM_%s\t%s\t+\t%s\t%s\t%s\t%s\t1\t%s,\t%s,\t0\tG%s\tcmpl\tcmpl\t0,\n' "$1" "$2" "$3" "$4" "$3" "$4" "$3" "$4" "$1"; }
{ gene 1 A 1000 2000; gene 2 B 500 900; } >"$T/genes_renamed.txt"
{ gene 1 chrA 1000 2000; gene 2 B 500 900; } >"$T/genes_partial.txt"

# Refused: status | message | the run's words (@ for the somatic inputs).
while IFS='|' read -r rc msg words; do
  [ -n "$rc" ] || continue
  eval "args=($words)"
  [ "${args[0]}" != @ ] || args=("${TN[@]}" "${args[@]:1}")
  driver_row "$rc" "$msg" "${args[@]}"
  [ "$(grep -c "none of its contigs" "$T/err")" -eq 1 ] || fail "$words: not one refusal line"
done <<EOF
1|--pon $R: $NONE|@ --algo TNhaplotyper ${NAMES[*]} --pon $R $O/o.vcf.gz
1|--cosmic $R: $NONE|@ --algo TNhaplotyper ${NAMES[*]} --cosmic $T/partial.vcf.gz --cosmic $R $O/o.vcf.gz
1|--pon $R: $NONE|@ --algo TNsnv ${NAMES[*]} --pon $R $O/o.vcf.gz
1|--cosmic $R: $NONE|@ --algo TNscope ${NAMES[*]} --cosmic $R $O/o.vcf.gz
1|--known_sites $R: $NONE|@ --algo QualCal -k $R $O/recal.table
1|--known_sites $R: $NONE|@ --algo Realigner --known_sites $R $O/r.bam
1|--given $R: $NONE|@ --algo Genotyper --given $R $O/g.vcf.gz
1|--resource $R: $NONE|-r $REF --algo VarCal --vcf $D/germline.vcf.gz --var_type SNP --resource $R --resource_param truth,known=false,training=true,truth=true,prior=12.0 --annotation QD --tranches_file $O/t $O/v.vcf.gz
1|--pop_vcf $R: $NONE|@ --algo ContaminationAssessment --pop_vcf $R --genotype_vcf $D/germline.vcf.gz $O/c.txt
1|--genotype_vcf $R: $NONE|@ --algo ContaminationAssessment --pop_vcf $D/germline.vcf.gz --genotype_vcf $R $O/c.txt
1|--gene_list $T/genes_renamed.txt: $NONE|@ --algo CoverageMetrics --gene_list $T/genes_renamed.txt $O/depth
255|GVCFtyper input $T/gt/x.g.vcf.gz: none of its contigs (C, D) is in the reference (c, d)|-r $T/gt/ref.fa --algo GVCFtyper $O/j.vcf.gz $T/gt/x.g.vcf.gz $T/gt/a.g.vcf.gz
EOF

# Run, with one warning: status | warning | the run's words.
while IFS='|' read -r rc msg words; do
  [ -n "$rc" ] || continue
  eval "args=($words)"
  [ "${args[0]}" != @ ] || args=("${TN[@]}" "${args[@]:1}")
  driver_row "$rc" "$msg" "${args[@]}"
  [ "$(grep -c "^Warning: .*contig" "$T/err")" -eq 1 ] || { cat "$T/err" >&2; fail "$words: not one warning"; }
  entries "$O"
  [ ${#LEFT[@]} -gt 0 ] || fail "$words: no output"
done <<EOF
0|Warning: Contigs in the vcf file $R do not match any contigs in the reference|@ --algo TNhaplotyper ${NAMES[*]} --dbsnp $R $O/o.vcf.gz
0|Warning: Contigs in the vcf file $R do not match any contigs in the reference|@ --algo TNsnv ${NAMES[*]} --dbsnp $R $O/o.vcf.gz
0|Warning: Contigs in the vcf file $R do not match any contigs in the reference|@ --algo Haplotyper -d $R $O/h.vcf.gz
0|Warning: --pon $P: 1 of its contigs is not in the reference and is left out: B|@ --algo TNhaplotyper ${NAMES[*]} --pon $P $O/o.vcf.gz
0|Warning: --known_sites $P: 1 of its contigs is not in the reference and is left out: B|@ --algo QualCal -k $P $O/recal.table
0|Warning: --gene_list $T/genes_partial.txt: 1 of its contigs is not in the reference and is left out: B|@ --algo CoverageMetrics --gene_list $T/genes_partial.txt $O/depth
EOF

# A dbSNP whose records alone were renamed (its contig lines match): the
# same warning, from the records.
{ bcftools view -h "$D/germline.vcf.gz"; bcftools view -H "$D/germline.vcf.gz" | sed 's/^chr//'; } | bgzip >"$T/rec.vcf.gz"
tabix -p vcf "$T/rec.vcf.gz"
driver_row 0 "Warning: Contigs in the vcf file $T/rec.vcf.gz do not match any contigs in the reference" \
  "${TN[@]}" --algo Haplotyper -d "$T/rec.vcf.gz" "$O/h.vcf.gz"

# The partial PON still filters on the contig the reference has: tumour-only
# calls on chrA, the germline sites among them flagged as with the whole PON.
ONLY=(-r "$REF" -i "$D/tumor.bam" --interval chrA:1-20000 --algo TNhaplotyper --tumor_sample TUMOR)
run_driver "$DRIVER" "${ONLY[@]}" --pon "$D/germline.vcf.gz" "$T/whole.vcf.gz"
expect_rc 0
run_driver "$DRIVER" "${ONLY[@]}" --pon "$P" "$T/part.vcf.gz"
expect_rc 0
[ "$(bcftools view -H -i 'FILTER~"panel_of_normals"' "$T/whole.vcf.gz" | wc -l)" -gt 10 ] || fail "PON flags nothing"
expect_eq "$(bcftools view -H "$T/part.vcf.gz" | cut -f1-7 | md5sum)" \
  "$(bcftools view -H "$T/whole.vcf.gz" | cut -f1-7 | md5sum)" "calls with the partial PON"
