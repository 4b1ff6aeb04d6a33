# GVCFtyper on three realistic samples (1 Mb, 15x, hard profile, three seeds
# over one reference): one Haplotyper gVCF per sample, one joint run. Each
# sample's genotypes in the joint file against its own truth set, beside the
# sample's own variant-mode calls; AC/AN/AF as bcftools recomputes them;
# files bcftools reads and normalises cleanly; the same records for any
# thread count and shard size.
# dataset: hard1
# dataset: hard1s2
# dataset: hard1s3
source "$E2E_LIB"
source "$(dirname "$0")/gvcftyper_lib.bash"
set -e
PY=/usr/bin/python3
LIB=$(dirname "$0")/haplotyper_lib.py
REF=$DATASETS/hard1/ref.fa
DIRS=("$DATASETS/hard1" "$DATASETS/hard1s2" "$DATASETS/hard1s3")
body() { bcftools view -H "$1"; }
f1s() {  # SNP and INDEL F1 of a call set against a truth set
  $PY "$BENCH_DIR/vcfcmp.py" "$REF" "$1" "$2" ${3:+--min-qual "$3"} >"$T/score"
  echo "$($PY "$LIB" f1 "$T/score" SNP) $($PY "$LIB" f1 "$T/score" INDEL)"
}

for i in 1 2 3; do
  D=${DIRS[$((i - 1))]}
  cmp -s "$D/ref.fa" "$REF" || fail "$D has another reference"
  # One read group and sample per BAM (the makers' two groups dropped).
  samtools view -H "$D/sample.bam" | grep -v '^@RG' >"$T/h$i.sam"
  samtools reheader "$T/h$i.sam" "$D/sample.bam" >"$T/r$i.bam"
  samtools addreplacerg -m overwrite_all -r "@RG\tID:S$i\tSM:S$i\tPL:ILLUMINA" -o "$T/s$i.bam" "$T/r$i.bam"
  samtools index "$T/s$i.bam"
  run_driver "$DRIVER" -r "$REF" -i "$T/s$i.bam" --progress 0 -t 8 --algo Haplotyper --emit_mode gvcf "$T/s$i.g.vcf.gz"
  expect_rc 0
  run_driver "$DRIVER" -r "$REF" -i "$T/s$i.bam" --progress 0 -t 8 --algo Haplotyper "$T/v$i.vcf.gz"
  expect_rc 0
done
G=("$T/s1.g.vcf.gz" "$T/s2.g.vcf.gz" "$T/s3.g.vcf.gz")
run_driver "$DRIVER" -r "$REF" --progress 0 -t 8 --algo GVCFtyper "$T/j.vcf.gz" "${G[@]}"
expect_rc 0
expect_eq "$(bcftools query -l "$T/j.vcf.gz" | tr '\n' ' ')" "S1 S2 S3 " "samples"

# Each sample's genotypes against its truth: F1 not below the sample's own
# variant-mode calls by more than 0.01 (joint calling loses no accuracy)
# and above floors that leave room for the single-sample caller's figures.
for i in 1 2 3; do
  D=${DIRS[$((i - 1))]}
  bcftools view -s "S$i" "$T/j.vcf.gz" -Oz -o "$T/j$i.vcf.gz"
  read -r js ji <<<"$(f1s "$D/truth.vcf.gz" "$T/j$i.vcf.gz")"
  read -r vs vi <<<"$(f1s "$D/truth.vcf.gz" "$T/v$i.vcf.gz")"
  echo "S$i joint SNP F1 $js INDEL F1 $ji; variant mode alone SNP F1 $vs INDEL F1 $vi"
  awk -v a="$js" -v b="$vs" -v c="$ji" -v d="$vi" 'BEGIN { exit !(a >= b - 0.01 && c >= d - 0.01 && a >= 0.98 && c >= 0.96) }' ||
    fail "S$i: joint F1 $js/$ji against variant mode $vs/$vi"
done

# Clean for bcftools; AC, AN and AF as bcftools recomputes them.
check_bcftools_clean "$T/j.vcf.gz" "$REF"

# The same records with one thread and with small shards.
run_driver "$DRIVER" -r "$REF" --progress 0 -t 1 --algo GVCFtyper "$T/j1.vcf.gz" "${G[@]}"
expect_rc 0
expect_eq "$(body "$T/j1.vcf.gz" | md5sum)" "$(body "$T/j.vcf.gz" | md5sum)" "records with -t 1"
run_driver "$DRIVER" -r "$REF" --progress 0 -t 8 --shard_param 20000/100 --algo GVCFtyper "$T/js.vcf.gz" "${G[@]}"
expect_rc 0
expect_eq "$(body "$T/js.vcf.gz" | md5sum)" "$(body "$T/j.vcf.gz" | md5sum)" "records with 20 kb shards"
echo OK
