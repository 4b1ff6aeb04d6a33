# Inputs that do not match each other, each of which once gave a plausible
# output with status 0 and no word: a recalibration table without some read
# groups of the reads, given alleles whose REF is not the reference's, a
# recalibration file of another call set, another individual's genotypes, a
# population VCF without CEU frequencies, a gene list on other contig names,
# two --interval options, read outputs named for a format not written. Each
# row: the status, the message, and the output checked against samtools,
# bcftools or a count (a failed run leaves nothing).
source "$E2E_LIB"
source "$(dirname "$0")/vqsr_lib.bash"
set -e
REF=$EXAMPLES_DIR/ref.fa
BAM=$EXAMPLES_DIR/sample.bam
O=$T/o
mkdir -p "$O"

# Recalibration: the example's table; the BAM with rg2's reads moved to rgZ;
# a table made while rg2 had no PL (QualCal leaves such a group out).
run_driver "$DRIVER" -r "$REF" -i "$BAM" -t 2 --algo QualCal "$T/recal.table"
expect_rc 0
samtools view -b -r rg1 -o "$T/rg1.bam" "$BAM"
samtools view -b -r rg2 "$BAM" |
  samtools addreplacerg -r '@RG\tID:rgZ\tSM:SAMPLE1\tLB:lib2\tPL:ILLUMINA\tPU:unit2' -m overwrite_all -o "$T/rgZ.bam" -
samtools merge -f "$T/renamed.bam" "$T/rg1.bam" "$T/rgZ.bam"
samtools index "$T/renamed.bam"
samtools view -H "$BAM" | sed '/ID:rg2/s/\tPL:ILLUMINA//' >"$T/nopl.sam"
samtools reheader "$T/nopl.sam" "$BAM" >"$T/nopl.bam"
samtools index "$T/nopl.bam"
run_driver "$DRIVER" -r "$REF" -i "$T/nopl.bam" -t 2 --algo QualCal "$T/nopl.table"
expect_rc 0
grep -qP '^rg1\t' "$T/nopl.table" && ! grep -qP '^rg2\t' "$T/nopl.table" || fail "nopl.table: rg1 only expected"
# quals BAM GROUP: name, flag and qualities of the group's reads.
quals() { samtools view -r "$2" "$1" | cut -f1,2,11; }
# kept_and_changed OUT INPUT KEPT CHANGED: KEPT's qualities as read, no BI
# added; CHANGED's rewritten.
kept_and_changed() {
  cmp -s <(quals "$1" "$3") <(quals "$2" "$3") || fail "$3 qualities changed without a table"
  expect_eq "$(samtools view -r "$3" "$1" | grep -c 'BI:Z:')" 0 "$3 reads with BI"
  [ "$(quals "$1" "$3" | wc -l)" -gt 1000 ] || fail "$3 lost its reads"
  cmp -s <(quals "$1" "$4") <(quals "$2" "$4") && fail "$4 qualities unchanged"
  grep -q "read group $4 " "$T/err" && fail "$4 warned of" || true
}
check_recal_renamed() { kept_and_changed "$O/o.bam" "$T/renamed.bam" rgZ rg1; }
check_recal_nopl() { kept_and_changed "$O/o.bam" "$BAM" rg2 rg1; }

# Given alleles: 20 SNPs of the example's known sites, 4 with REF and ALT
# swapped and one with a REF that is neither, one listing REF among its ALTs.
bcftools view -h "$EXAMPLES_DIR/known_sites.vcf.gz" >"$T/given.vcf"
bcftools view -H -v snps "$EXAMPLES_DIR/known_sites.vcf.gz" | head -20 | awk -F'\t' -v OFS='\t' '
  NR % 4 == 1 && NR < 16 { t = $4; $4 = $5; $5 = t }
  NR == 18 { for (i = 1; i <= 4; i++) { b = substr("ACGT", i, 1); if (b != $4 && b != $5) { $4 = b; break } } }
  NR == 19 { $5 = $4 "," $5 } { print }' >>"$T/given.vcf"
bgzip "$T/given.vcf"
tabix -p vcf "$T/given.vcf.gz"
# The records whose REF the reference spells, by bcftools' own check.
bcftools norm -c x -f "$REF" "$T/given.vcf.gz" 2>/dev/null | bcftools query -f '%CHROM\t%POS\n' >"$T/given.good"
expect_eq "$(wc -l <"$T/given.good")" 15 "given records with the reference's REF"
given_first=$(bcftools query -f '%CHROM:%POS %REF\n' "$T/given.vcf.gz" | head -1)
check_given() {
  local out=$O/g.vcf.gz
  bcftools norm -c e -f "$REF" "$out" >/dev/null 2>"$T/norm.err" || { cat "$T/norm.err" >&2; fail "given: REF not the reference's"; }
  bcftools query -f '%CHROM:%POS\t%REF\t%ALT\n' "$out" |
    awk -F'\t' '{ n = split($3, a, ","); for (i = 1; i <= n; i++) if (a[i] == $2) { print; bad = 1 } } END { exit bad }' ||
    fail "given: a record whose ALT is its REF"
  diff <(bcftools query -f '%CHROM\t%POS\n' "$out") "$T/given.good" >&2 || fail "given: records other than the good ones"
}

# ApplyVarCal: a recalibration made without six of the SNP calls, applied to
# all of them.
synth_calls 1500 5 '{ print }'
bcftools view -H -v snps "$T/calls.vcf.gz" | awk 'NR % 150 == 0 { print $1 "\t" $2 }' | head -6 >"$T/unscored"
expect_eq "$(wc -l <"$T/unscored")" 6 "records left out of the recalibration"
bcftools view -T "^$T/unscored" -Oz -o "$T/sub.vcf.gz" "$T/calls.vcf.gz"
tabix -p vcf "$T/sub.vcf.gz"
run_driver "$DRIVER" -r "$REF" -t 2 --algo VarCal --vcf "$T/sub.vcf.gz" --resource "$T/truth.vcf.gz" \
  --resource_param truth,known=false,training=true,truth=true,prior=15.0 --annotation QD --annotation FS \
  --annotation MQ --max_neg_gaussians 1 --srand 1 --tranches_file "$T/sub.tranches" "$T/sub.recal.vcf.gz"
expect_rc 0
unscored_first=$(head -1 "$T/unscored" | tr '\t' :)
check_unscored() {
  local out=$O/a.vcf.gz
  bcftools query -i 'TYPE="snp" && VQSLOD="."' -f '%CHROM\t%POS\n' "$out" | diff - "$T/unscored" >&2 ||
    fail "unscored: not the records the recalibration lacks"
  # Written as they were read (INFO keys may come in another order).
  local f='%CHROM %POS %REF %ALT %QUAL %FILTER %DP %QD %FS %MQ %SOR\n'
  diff <(bcftools query -T "$T/unscored" -f "$f" "$T/calls.vcf.gz") <(bcftools query -T "$T/unscored" -f "$f" "$out") >&2 ||
    fail "unscored: records changed"
}

# Contamination: population sites at the known SNPs with the ALT as the
# minor allele; genotypes of OTHER (homozygous ALT everywhere) in the first
# column, SAMPLE1's (homozygous REF, no informative site) in the second.
vcf_header() {
  printf '##fileformat=VCFv4.2\n'
  awk '{ printf "##contig=<ID=%s,length=%s>\n", $1, $2 }' "$REF.fai"
  printf '##INFO=<ID=CEU,Number=1,Type=String,Description="f">\n##INFO=<ID=AF,Number=A,Type=Float,Description="f">\n'
  printf '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO%b\n' "$1"
}
bcftools query -i 'TYPE="snp"' -f '%CHROM\t%POS\t%REF\t%ALT\n' "$EXAMPLES_DIR/known_sites.vcf.gz" >"$T/sites"
# tsv_vcf OUT HEADER_COLUMNS AWK_PRINT: a VCF of the sites, bgzipped and indexed.
tsv_vcf() {
  { vcf_header "$2"; awk -F'\t' -v OFS='\t' "{ print \$1, \$2, \".\", \$3, \$4, \".\", \".\", $3 }" "$T/sites"; } |
    bgzip >"$1"
  tabix -p vcf "$1"
}
tsv_vcf "$T/pop.vcf.gz" '' '"CEU={" $3 "=0.6," $4 "=0.4}"'
tsv_vcf "$T/popaf.vcf.gz" '' '"AF=0.4"'
tsv_vcf "$T/geno.vcf.gz" '\tFORMAT\tOTHER\tSAMPLE1' '".", "GT", "1/1", "0/0"'
bcftools view -s OTHER -Oz -o "$T/other.vcf.gz" "$T/geno.vcf.gz"
tabix -p vcf "$T/other.vcf.gz"
contamination() {
  run_driver "$DRIVER" -r "$REF" -i "$BAM" --algo ContaminationAssessment --pop_vcf "$T/pop.vcf.gz" \
    --genotype_vcf "$1" "$2"
  expect_rc 0
}
contamination "$T/other.vcf.gz" "$T/other.txt"
check_geno_column() {
  cmp "$O/c.txt" "$T/other.txt" || fail "genotype column: not OTHER's genotypes"
  awk -F'\t' '$1 == "META" && $8 > 100 { ok = 1 } END { exit !ok }' "$O/c.txt" || fail "genotype column: no estimate"
}

# Genes on contigs A and B, for a reference of chrA and chrB.
printf '0\tNM_1\tA\t+\t1000\t19000\t1200\t18800\t1\t1000,\t19000,\t0\tGENE_A\tcmpl\tcmpl\t0,\n0\tNM_2\tB\t+\t1000\t9000\t1100\t8900\t1\t1000,\t9000,\t0\tGENE_B\tcmpl\tcmpl\t0,\n' >"$T/genes_ab.txt"

check_interval() {
  samtools idxstats "$O/o.bam" >"$T/idx"
  expect_eq "$(awk '$1 == "chrA" { print $3 }' "$T/idx")" 0 "interval: chrA reads"
  expect_eq "$(awk '$1 == "chrB" { print $3 }' "$T/idx")" "$(samtools view -c "$BAM" chrB:1-10000)" "interval: chrB reads"
}
check_cram_upper() {
  htsfile "$O/o.CRAM" | grep -q 'CRAM version' || fail "o.CRAM is not CRAM"
  [ -s "$O/o.CRAM.crai" ] || fail "o.CRAM has no .crai"
  expect_eq "$(samtools view -c -T "$REF" "$O/o.CRAM")" "$(samtools view -c "$BAM")" "o.CRAM reads"
}
check_none() { :; }

# name | status | message | driver arguments ("@" stands for -r and -i of the example)
cases=(
  "recal_renamed|0|Warning: read group rgZ is not in $T/recal.table: its qualities are left as they are|-r $REF -i $T/renamed.bam -t 2 -q $T/recal.table --algo ReadWriter $O/o.bam"
  "recal_nopl|0|Warning: read group rg2 is not in $T/nopl.table: its qualities are left as they are|@ -t 2 -q $T/nopl.table --algo ReadWriter $O/o.bam"
  "given|0|Genotyper: 5 given records skipped: REF differs from the reference, first $given_first|@ -t 2 --algo Genotyper --given $T/given.vcf.gz --emit_mode all $O/g.vcf.gz"
  "unscored|0|ApplyVarCal: 6 records have no recalibration line and are left unfiltered, first $unscored_first|-r $REF -t 2 --algo ApplyVarCal --vcf $T/calls.vcf.gz --recal $T/sub.recal.vcf.gz --tranches_file $T/sub.tranches --sensitivity 99 $O/a.vcf.gz"
  "geno_column|0|ContaminationAssessment: genotype VCF column OTHER is not a sample of the reads (SAMPLE1); its genotypes are used|@ --algo ContaminationAssessment --pop_vcf $T/pop.vcf.gz --genotype_vcf $T/geno.vcf.gz $O/c.txt"
  "none|255|ContaminationAssessment: population VCF $T/popaf.vcf.gz has no CEU= frequencies|@ --algo ContaminationAssessment --pop_vcf $T/popaf.vcf.gz --genotype_vcf $T/geno.vcf.gz $O/c.txt"
  "interval|0|Warning: --interval given twice: the later one, chrB:1-10000, replaces chrA:1-10000|@ -t 2 --interval chrA:1-10000 --interval chrB:1-10000 --algo ReadWriter $O/o.bam"
  "none|1|ReadWriter: SAM output is not written; name the output .bam or .cram|@ --algo ReadWriter $O/o.sam"
  "none|1|Realigner: SAM output is not written; name the output .bam or .cram|@ --algo Realigner $O/o.sam"
  "cram_upper|0||@ -t 2 --algo ReadWriter $O/o.CRAM"
  # The gene list gets the contig check of the resource files.
  "none|1|--gene_list $T/genes_ab.txt: none of its contigs (A, B) is in the reference (chrA, chrB)|@ --algo CoverageMetrics --gene_list $T/genes_ab.txt $O/depth"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name status message args <<<"$c"
  read -ra argv <<<"${args/@/-r $REF -i $BAM}"
  driver_row "$status" "$message" "${argv[@]}"
  "check_$name"
done
