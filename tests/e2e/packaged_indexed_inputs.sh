# Every BAM, CRAM and VCF file that comes with an index in the test data of
# the installed packages (samtools-test, htslib-test, freebayes'
# examples, python-pyvcf-examples, picard-tools), listed here rather than
# globbed so the list cannot change under the test: each is read whole and
# by one region with the records samtools or bcftools read from it through
# the same index, or refused with a message the README names under what the
# system does not do. Indexes of several kinds of age are among them:
# samtools 0.1.x ones whose last chunk ends at the file's end, one whose
# last chunk ends inside the end-of-file block, tabix and Tribble (.idx)
# ones. Data files without their indexed file (index.bam.bai of
# htslib-test, say) are left out.
source "$E2E_LIB"
set -e
need_tools samtools bcftools
S=/usr/share/samtools/test
H=/usr/share/htslib-test/test
F=/usr/share/doc/freebayes/examples
V=/usr/share/doc/python3-vcf/test
O=$T/outputs
mkdir -p "$O"

# The README's list of what the system does not do, on one line.
NOT_DONE=$(awk '/^## What it does not do/ { on = 1; next } /^## / { on = 0 } on' "$EXAMPLES_DIR/../README.md" | tr -s ' \n' '  ')

# Reads: FILE|REFERENCE|CONTIG|BEGIN|END|STATUS|MESSAGE|README (1-based,
# inclusive region; STATUS 0: read as samtools reads it; else the refusal's
# status and message, and the words of the README's list that name it).
RG="There is no readgroup (@RG) in BAM file"
HD="The header line (@HD) is missing in BAM file"
CSI="CSI indexes are neither read nor written"
while IFS='|' read -r file ref contig beg end status message readme; do
  [ -e "$file" ] || fail "$file is missing: install the package that holds it"
  r=() t=()
  [ -z "$ref" ] || r=(-r "$ref") t=(-T "$ref")
  if [ "$status" != 0 ]; then
    driver_row "$status" "$message" "${r[@]}" -i "$file" --algo ReadWriter "$O/w.bam"
    [[ "$NOT_DONE" == *"$readme"* ]] || fail "the README does not list: $readme"
    continue
  fi
  printf '%s\t%d\t%d\n' "$contig" $((beg - 1)) "$end" >"$T/region.bed"
  run_driver "$DRIVER" "${r[@]}" -t 3 -i "$file" --algo ReadWriter "$O/w.bam"
  expect_rc 0
  cmp -s <(samtools view "$O/w.bam") <(samtools view "${t[@]}" "$file") || fail "$file: other reads"
  run_driver "$DRIVER" "${r[@]}" -t 3 -i "$file" --interval "$T/region.bed" --algo ReadWriter "$O/r.bam"
  expect_rc 0
  index=$file.bai
  [ -e "$index" ] || index=$file.crai
  samtools view "${t[@]}" -X "$file" "$index" "{$contig}:$beg-$end" >"$T/theirs.sam"
  [ -s "$T/theirs.sam" ] || fail "$file: no read in the region"
  cmp -s <(samtools view "$O/r.bam") "$T/theirs.sam" || fail "$file: other reads in {$contig}:$beg-$end"
done <<ROWS
$S/mpileup/mpileup.1.bam||17|3000|81195210|0|
$S/stat/11_target.bam||ref1|30|56|0|
$H/range.bam||CHROMOSOME_IV|2000|5000|0|
$H/range.cram|$H/ce.fa|CHROMOSOME_IV|2000|5000|0|
$F/tiny/1read.bam||q|1|12356|0|
$F/tiny/NA12878.chr22.tiny.bam||q|12000|12356|0|
$F/tiny/NA12878.chr22.tiny.hla.bam||HLA-DRB1*16:02:01|12000|12356|0|
$S/bedcov/bedcov.bam|||||1|There is no readgroup (@RG) in BAM file $S/bedcov/bedcov.bam|$RG
$S/mpileup/ce#5b.bam|||||1|The header line (@HD) is missing in BAM file $S/mpileup/ce#5b.bam|$HD
$S/mpileup/ce#5b.cram|$S/mpileup/ce.fa||||1|The header line (@HD) is missing in BAM file $S/mpileup/ce#5b.cram|$HD
$H/colons.bam|||||1|The header line (@HD) is missing in BAM file $H/colons.bam|$HD
$F/splice/1:883884-887618.bam|||||1|There is no readgroup (@RG) in BAM file $F/splice/1:883884-887618.bam|$RG
$F/test.bam|||||1|There is no readgroup (@RG) in BAM file $F/test.bam|$RG
$H/no_hdr_sq_1.bam|||||1|Failed to load index file $H/no_hdr_sq_1.bai, No such file or directory|$CSI
ROWS

# The 12 kb of real reads under their samtools 0.1.x index call the
# variants they call under samtools' own.
cp "$F/tiny/NA12878.chr22.tiny.bam" "$T/tiny.bam"
samtools index "$T/tiny.bam"
for bam in "$F/tiny/NA12878.chr22.tiny.bam" "$T/tiny.bam"; do
  run_driver "$DRIVER" -r "$F/tiny/q.fa" -t 3 -i "$bam" --algo Haplotyper "$O/${bam##*/}.vcf.gz"
  expect_rc 0
done
cmp -s <(gzip -dc "$O/NA12878.chr22.tiny.bam.vcf.gz" | grep -v '^##') <(gzip -dc "$O/tiny.bam.vcf.gz" | grep -v '^##') ||
  fail "Haplotyper calls other variants under the older index"

# fake_reference VCF OUT: a reference of the VCF's contigs (their header
# lengths, else past their last record) for VariantEvaluator, which reads
# no base of it: each holds a few bases, its index claims the length.
fake_reference() {
  /usr/bin/python3 - "$1" "$2" <<'PY'
import gzip, re, sys
src, out = sys.argv[1:3]
lengths = {}
for line in (gzip.open if src.endswith(".gz") else open)(src, "rt"):
    if line.startswith("##contig="):
        length = re.search(r"length=(\d+)", line)
        lengths.setdefault(re.search(r"ID=([^,>]+)", line).group(1), int(length.group(1)) if length else 0)
    elif not line.startswith("#"):
        contig, pos = line.split("\t", 2)[:2]
        lengths[contig] = max(lengths.get(contig, 0), int(pos) + 1000)
with open(out, "w") as fa, open(out + ".fai", "w") as fai:
    for contig, length in lengths.items():
        fa.write(">%s\n" % contig)
        fai.write("%s\t%d\t%d\t10\t11\n" % (contig, length, fa.tell()))
        fa.write("N" * 10 + "\n")
PY
}

# Variants: FILE|REFERENCE (empty: made from the file)|CONTIG|BEGIN|END.
# VariantEvaluator counts every record, bcftools reads the region through
# the index (a plain VCF, whose .idx it does not read, from the start).
gzip -dc /usr/share/doc/picard-tools/mini.vcf.gz >"$T/mini.vcf"
cp /usr/share/doc/picard-tools/mini.vcf.idx "$T/mini.vcf.idx"
count() { awk -F'\t' '$1 == "CountVariants" && $4 == "none" && $5 == "all" { print $7 }' "$1"; }
while IFS='|' read -r file ref contig beg end; do
  [ -e "$file" ] || fail "$file is missing: install the package that holds it"
  if [ -z "$ref" ]; then
    ref=$T/fake.fa
    fake_reference "$file" "$ref"
  fi
  printf '%s\t%d\t%d\n' "$contig" $((beg - 1)) "$end" >"$T/region.bed"
  printf '%s\t%d\t%d\n' "$contig" "$beg" "$end" >"$T/region.tsv"
  run_driver "$DRIVER" -r "$ref" -t 3 --algo VariantEvaluator --eval "$file" "$O/w.txt"
  expect_rc 0
  expect_eq "$(count "$O/w.txt")" "$(bcftools view -H "$file" 2>/dev/null | wc -l)" "$file: records"
  run_driver "$DRIVER" -r "$ref" -t 3 --interval "$T/region.bed" --algo VariantEvaluator --eval "$file" "$O/r.txt"
  expect_rc 0
  where=-R
  [ "${file%.gz}" != "$file" ] || where=-T
  theirs=$(bcftools view -H "$where" "$T/region.tsv" "$file" 2>/dev/null | wc -l)
  [ "$theirs" -gt 0 ] || fail "$file: no record in the region"
  expect_eq "$(count "$O/r.txt")" "$theirs" "$file: records in $contig:$beg-$end"
done <<ROWS
$F/tiny/q.vcf.gz|$F/tiny/q.fa|q|5000|12356
$F/tiny/q_spiked.vcf.gz|$F/tiny/q.fa|q|1|12356
$F/tiny/hla.vcf.gz|$F/tiny/hla.fa|HLA-DRB1*16:02:01|1|12356
$V/tb.vcf.gz||20|1000000|1300000
$V/issue-201.vcf.gz||17|19559840|19559900
$T/mini.vcf||1|1|1000000
ROWS
