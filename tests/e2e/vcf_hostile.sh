# Damaged VCF inputs of the algos that read variant files: each row runs the
# driver on one bad file and expects its exit status and message, and no
# output left behind after a failure. The files are indexed by tabix, which
# accepts them (it only warns about a position below 1).
source "$E2E_LIB"
set -e
REF=$EXAMPLES_DIR/ref.fa
BAM=$EXAMPLES_DIR/sample.bam
I=$T/in
O=$T/outputs
mkdir -p "$I"

# row STATUS 'MESSAGE' ARGS...: one run of the driver on fresh outputs.
row() { driver_row "$@"; }

# vcf NAME INFO_HEADER FORMAT_HEADER: a bgzipped, tabix-indexed VCF from the
# records on stdin (tab-separated), with the example's contigs.
vcf() {
  {
    printf '##fileformat=VCFv4.2\n'
    awk '{ printf "##contig=<ID=%s,length=%s>\n", $1, $2 }' "$REF.fai"
    printf '%s\n' "$2"
    printf '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO%s\n' "$3"
    cat
  } | bgzip >"$I/$1.vcf.gz"
  tabix -f -p vcf "$I/$1.vcf.gz" 2>/dev/null
}

# Sites: a few SNPs of chrA, the first with a position that is not one
# (a wrapped start sorted the record past the contig's end and ended the
# reading there: the records after it were dropped without a word), or with
# an END before its POS.
sites() {  # sites FIRST_POS [FIRST_INFO]
  printf 'chrA\t%s\t.\tA\tC\t50\tPASS\t%s\n' "$1" "${2:-.}"
  for p in 1000 2000 3000 4000 5000; do printf 'chrA\t%s\t.\tA\tG\t50\tPASS\t.\n' "$p"; done
}
INFO_END='##INFO=<ID=END,Number=1,Type=Integer,Description="End">'
sites -5 | vcf negpos "$INFO_END" ''
sites 0 'END=2500' | vcf zeropos "$INFO_END" ''
sites 600 'END=500' | vcf endbefore "$INFO_END" ''
sites 600 'END=x' | vcf endtext "$INFO_END" ''
sites 600 | vcf good "$INFO_END" ''

row 255 "Corrupted vcf file $I/negpos.vcf.gz, invalid POS or END in the record at chrA:-5" \
  -r "$REF" --algo VariantEvaluator --eval "$I/negpos.vcf.gz" "$O/e.txt"
row 255 "Corrupted vcf file $I/zeropos.vcf.gz, invalid POS or END in the record at chrA:0" \
  -r "$REF" -i "$BAM" --algo QualCal -k "$I/zeropos.vcf.gz" "$O/r.table"
row 255 "Corrupted vcf file $I/endbefore.vcf.gz, invalid POS or END in the record at chrA:600" \
  -r "$REF" -i "$BAM" --interval chrA:1-8000 --algo Haplotyper -d "$I/endbefore.vcf.gz" "$O/h.vcf.gz"
row 255 "Corrupted vcf file $I/endtext.vcf.gz, invalid POS or END in the record at chrA:600" \
  -r "$REF" --algo VariantEvaluator --eval "$I/good.vcf.gz" --comp "$I/endtext.vcf.gz" "$O/e.txt"
# A failure on the last contig's shard, while the other shards run on: its
# message is the run's only one (the others' failures on the parts the
# clean-up removed told the user of a missing temporary file).
printf 'chrB\t79000\t.\tA\tC\t50\tPASS\tEND=5\n' | vcf lastbad "$INFO_END" ''
for i in 1 2 3 4 5; do
  row 255 "Corrupted vcf file $I/lastbad.vcf.gz, invalid POS or END in the record at chrB:79000" \
    -r "$REF" -i "$BAM" -t 8 --algo Genotyper --var_type both --given "$I/lastbad.vcf.gz" "$O/g.vcf.gz"
  [ "$(grep -c -e 'Corrupted' -e 'failed' "$T/err")" -eq 1 ] || { cat "$T/err" >&2; fail "a failed run printed more than its cause"; }
done
# The same records with sound positions are all counted (bcftools agrees).
row 0 "" -r "$REF" --algo VariantEvaluator --eval "$I/good.vcf.gz" "$O/e.txt"
n=$(awk -F'\t' '$1 == "CountVariants" && $4 == "none" && $5 == "all" { print $7 }' "$O/e.txt")
expect_eq "$n" "$(bcftools view -H "$I/good.vcf.gz" | wc -l)" "records counted"

# An index whose first 16 kb window entry points past the data: queries of
# that window passed over its records, which were dropped without a word.
cp "$I/good.vcf.gz" "$I/farwindow.vcf.gz"
bgzip -dc "$I/good.vcf.gz.tbi" | /usr/bin/python3 -c '
import struct, sys
d = bytearray(sys.stdin.buffer.read())
n_ref, l_nm = struct.unpack_from("<i", d, 4)[0], struct.unpack_from("<i", d, 32)[0]
p = 36 + l_nm
n_bin = struct.unpack_from("<i", d, p)[0]; p += 4
for _ in range(n_bin):
    n_chunk = struct.unpack_from("<i", d, p + 4)[0]; p += 8 + 16 * n_chunk
n_intv = struct.unpack_from("<i", d, p)[0]
assert n_ref >= 1 and n_intv >= 1
struct.pack_into("<Q", d, p + 4, 1 << 40)
sys.stdout.buffer.write(d)' | bgzip >"$I/farwindow.vcf.gz.tbi"
row 1 "Failed to load indices from tabix file $I/farwindow.vcf.gz.tbi: file corrupted" \
  -r "$REF" --algo VariantEvaluator --eval "$I/farwindow.vcf.gz" "$O/e.txt"

# Population frequencies outside [0, 1] (or not numbers) made every such site
# count as fully contaminated: the estimate went to 100% with status 0.
POP_INFO='##INFO=<ID=CEU,Number=1,Type=String,Description="population frequencies">'
GT_FORMAT='##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">'
{
  printf '##fileformat=VCFv4.2\n%s\n%s\n' "$GT_FORMAT" "$POP_INFO"
  printf '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n'
  printf 'chrA\t%s\t.\tA\tC\t.\t.\t.\tGT\t1/1\n' 1000 2000 3000
} | bgzip >"$I/geno.vcf.gz"
tabix -f -p vcf "$I/geno.vcf.gz"
for f in nan 2 -0.5 inf; do
  printf 'chrA\t%s\t.\tA\tC\t.\t.\tCEU={C=0.99,A=0.01}\n' 1000 3000 >"$T/pop"
  printf 'chrA\t2000\t.\tA\tC\t.\t.\tCEU={C=%s,A=0.5}\n' "$f" >>"$T/pop"
  sort -k2,2n "$T/pop" | vcf "pop_$f" "$POP_INFO" ''
  row 255 "ContaminationAssessment: invalid CEU frequency in $I/pop_$f.vcf.gz at chrA:2000" \
    -r "$REF" -i "$BAM" --algo ContaminationAssessment --pop_vcf "$I/pop_$f.vcf.gz" \
    --genotype_vcf "$I/geno.vcf.gz" "$O/c.txt"
done
