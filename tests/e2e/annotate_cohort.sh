# Genotyper over a 12-sample cohort: allele counts against bcftools'
# fill-tags, InbreedingCoeff, ExcessHet and QD recomputed from the written
# genotypes, likelihoods and depths, records without a call, and the same
# output whatever the threads and shards.
# dataset: cohort12
source "$E2E_LIB"
source "$(dirname "$0")/vcall_lib.bash"
set -e
C=$DATASETS/cohort12
REF=$C/ref.fa
HERE=$(dirname "$0")

run_driver "$DRIVER" -r "$REF" -i "$C/cohort.bam" -t 8 --progress 0 --algo Genotyper "$T/c.vcf.gz"
expect_rc 0
bcftools view "$T/c.vcf.gz" 2>"$T/bcf.err" >/dev/null && [ ! -s "$T/bcf.err" ] || { cat "$T/bcf.err"; fail "bcftools view"; }
expect_eq "$(zcat "$T/c.vcf.gz" | grep '^#CHROM' | cut -f10- | tr '\t' ' ')" "S1 S2 S3 S4 S5 S6 S7 S8 S9 S10 S11 S12" "samples"
n=$(zcat "$T/c.vcf.gz" | grep -vc '^#')
[ "$n" -gt 1000 ] || fail "only $n records"
grep -q 'InbreedingCoeff=' <(zcat "$T/c.vcf.gz") || fail "no InbreedingCoeff"

# AC and AN as bcftools counts them from the genotypes.
bcftools query -f '%POS\t%AC\t%AN\n' "$T/c.vcf.gz" > "$T/ours.txt"
bcftools +fill-tags "$T/c.vcf.gz" -- -t AC,AN 2>/dev/null | bcftools query -f '%POS\t%AC\t%AN\n' > "$T/theirs.txt"
diff "$T/ours.txt" "$T/theirs.txt" > "$T/ac.diff" || { head "$T/ac.diff"; fail "AC/AN differ from bcftools +fill-tags"; }

# InbreedingCoeff, ExcessHet and QD from the record's own fields.
zcat "$T/c.vcf.gz" > "$T/c.vcf"
/usr/bin/python3 "$HERE/annotate_lib.py" cohort "$T/c.vcf" > "$T/diff.txt" || { head -20 "$T/diff.txt"; fail "cohort annotations"; }
tail -1 "$T/diff.txt"

# One thread and many small shards give the same file.
run_driver "$DRIVER" -r "$REF" -i "$C/cohort.bam" -t 1 --progress 0 --algo Genotyper "$T/one.vcf.gz"
expect_rc 0
expect_eq "$(body "$T/one.vcf.gz" | md5sum)" "$(body "$T/c.vcf.gz" | md5sum)" "-t 1 against -t 8"
run_driver "$DRIVER" -r "$REF" -i "$C/cohort.bam" -t 8 --shard_param 5000 --progress 0 --algo Genotyper "$T/many.vcf.gz"
expect_rc 0
expect_eq "$(body "$T/many.vcf.gz" | md5sum)" "$(body "$T/c.vcf.gz" | md5sum)" "--shard_param 5000"

# Emit mode all where no read lies (the reads of a later stretch only):
# records without a call carry no AC or AN, and NCC counts every sample.
samtools view -b -o "$T/later.bam" "$C/cohort.bam" chrA:5000-6000 && samtools index "$T/later.bam"
run_driver "$DRIVER" -r "$REF" -i "$T/later.bam" -t 2 --interval chrA:1-400,chrA:5001-5100 --progress 0 \
  --algo Genotyper --emit_mode all --annotation NCC "$T/all.vcf"
expect_rc 0
expect_eq "$(grep -vc '^#' "$T/all.vcf")" 500 "records in emit mode all"
nocall=$(grep -v '^#' "$T/all.vcf" | awk -F'\t' '{ c = 0; for (i = 10; i <= NF; i++) c += $i ~ /^\.\/\./; if (c == 12) print }')
[ -n "$nocall" ] || fail "no record without a call"
echo "$nocall" | awk -F'\t' '$8 !~ /(^|;)NCC=12(;|$)/ || $8 ~ /(^|;)(AC|AN)=/ { print; bad = 1 } END { exit bad }' ||
  fail "records without a call"
