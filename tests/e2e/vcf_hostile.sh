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

# An index kept from another compression of the same records, or from before
# the records were sorted again, points where no block begins: said as such
# ("corrupted or invalid header" alone sent the user looking at the file).
# Whether it shows as the file is opened (status 1) or where a region is read.
{
  printf '##fileformat=VCFv4.2\n'
  awk '{ printf "##contig=<ID=%s,length=%s>\n", $1, $2 }' "$REF.fai"
  printf '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n'
  awk 'BEGIN { for (c = 0; c < 2; c++) for (p = 5; p < 60000; p += 7)
    printf "%s\t%d\t.\tA\tG\t50\tPASS\t.\n", c ? "chrB" : "chrA", p }'
} >"$T/sites.vcf"
for level in 1 9; do bgzip -l $level -c "$T/sites.vcf" >"$I/l$level.vcf.gz" && tabix -p vcf "$I/l$level.vcf.gz"; done
{ grep '^#' "$T/sites.vcf"; grep -v '^#' "$T/sites.vcf" | sort -k1,1r -k2,2n; } | bgzip >"$I/unsorted.vcf.gz"
tabix -p vcf "$I/unsorted.vcf.gz"
while IFS='|' read -r status name data index; do
  cp "$I/$data.vcf.gz" "$I/$name.vcf.gz"
  cp "$I/$index.vcf.gz.tbi" "$I/$name.vcf.gz.tbi"
  row "$status" "Error reading vcf file $I/$name.vcf.gz, corrupted or invalid header: $I/$name.vcf.gz.tbi: index does not match the file (re-index it)" \
    -r "$REF" --algo VariantEvaluator --eval "$I/$name.vcf.gz" "$O/e.txt"
done <<ROWS
1|recompressed1|l1|l9
255|recompressed9|l9|l1
1|resorted|l1|unsorted
ROWS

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

# A NUL byte in a header line: no VCF reader takes such a header, and the
# line copied through made an output bcftools refuses, with status 0.
GQ_FORMAT='##FORMAT=<ID=GQ,Number=1,Type=Integer,Description="Genotype quality">'
{
  printf '##fileformat=VCFv4.2\n##source=a\000b\n%s\n%s\n%s\n' "$GT_FORMAT" "$GQ_FORMAT" "$INFO_END"
  printf '##ALT=<ID=NON_REF,Description="Any other allele">\n##GVCFBlock0-100=minGQ=0(inclusive),maxGQ=100(exclusive)\n'
  awk '{ printf "##contig=<ID=%s,length=%s>\n", $1, $2 }' "$REF.fai"
  printf '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n'
  printf 'chrA\t1\t.\tA\t<NON_REF>\t.\t.\tEND=999\tGT:GQ\t0/0:30\n'
} | bgzip >"$I/nul.g.vcf.gz"
tabix -f -p vcf "$I/nul.g.vcf.gz"
row 255 "Invalid VCF header: a header line holds a NUL byte" \
  -r "$REF" --algo GVCFtyper "$O/j.vcf.gz" "$I/nul.g.vcf.gz"
# ApplyVarCal copies the header lines of its call set and its recalibration
# file: a NUL byte in either fails the run.
RECAL_INFO='##INFO=<ID=VQSLOD,Number=1,Type=Float,Description="log odds">
##INFO=<ID=culprit,Number=1,Type=String,Description="worst annotation">'
printf 'chrA\t1000\t.\tA\tG\t50\tPASS\t.\n' | vcf calls '##source=x' ''
printf 'chrA\t1000\t.\tN\t<VQSR>\t.\t.\tEND=1000;VQSLOD=2.5;culprit=DP\n' | vcf recal "$INFO_END
$RECAL_INFO" ''
cat >"$I/t.tranches" <<'TRANCHES'
# Variant quality score tranches file
# Version number 5
targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,accessibleTruthSites,callsAtTruthSites,truthSensitivity
90.00,0,1,0.0000,0.0000,2.0000,VQSRTrancheSNP0.00to90.00,SNP,1,1,1.0000
100.00,0,1,0.0000,0.0000,-1.0000,VQSRTrancheSNP90.00to100.00,SNP,1,1,1.0000
TRANCHES
avc() { row "$1" "$2" -r "$REF" --algo ApplyVarCal --vcf "$3" --recal "$4" --tranches_file "$I/t.tranches" \
  --sensitivity 99 "$O/a.vcf.gz"; }
avc 0 "" "$I/calls.vcf.gz" "$I/recal.vcf.gz"
bcftools view -h "$O/a.vcf.gz" >/dev/null || fail "bcftools refuses the sound ApplyVarCal output"
for f in calls recal; do
  bgzip -dc "$I/$f.vcf.gz" | sed '2s/^##/##nul=a\x00b\n##/' | bgzip >"$I/${f}0.vcf.gz"
  tabix -f -p vcf "$I/${f}0.vcf.gz"
done
avc 1 "Invalid VCF header: a header line holds a NUL byte" \
  "$I/calls0.vcf.gz" "$I/recal.vcf.gz"
avc 255 "ApplyVarCal: Invalid VCF header in file $I/recal0.vcf.gz: a header line holds a NUL byte" \
  "$I/calls.vcf.gz" "$I/recal0.vcf.gz"
# FILTER names of the call set and INFO keys of both inputs go to the
# output: one holding ',' or an angle bracket, which no header line can
# define, made records bcftools refuses, with status 0. Names bcftools reads,
# with a warning, are kept.
while IFS='|' read -r filter info rinfo bad file; do
  printf 'chrA\t1000\t.\tA\tG\t50\t%s\t%s\n' "$filter" "$info" | vcf callsf '##source=x' ''
  printf 'chrA\t1000\t.\tN\t<VQSR>\t.\t.\tEND=1000;VQSLOD=2.5;culprit=DP%s\n' "$rinfo" | vcf recalf "$INFO_END
$RECAL_INFO" ''
  if [ -z "$bad" ]; then
    avc 0 "" "$I/callsf.vcf.gz" "$I/recalf.vcf.gz"
    bcftools view "$O/a.vcf.gz" >/dev/null 2>&1 || fail "bcftools refuses the output for $filter $info $rinfo"
    [ "$(bcftools query -f '%FILTER' "$O/a.vcf.gz" 2>/dev/null)" == "$filter;PASS" ] || fail "FILTER '$filter' not kept"
  else
    bcftools view "$I/$file.vcf.gz" >/dev/null 2>&1 && fail "fixture: bcftools reads $I/$file.vcf.gz"
    avc 255 "ApplyVarCal: invalid $bad in input file $I/$file.vcf.gz at chrA:1000" \
      "$I/callsf.vcf.gz" "$I/recalf.vcf.gz"
  fi
done <<'CASES'
q,r|.||FILTER value 'q,r'|callsf
LowQual;a<b|.||FILTER value 'a<b'|callsf
a>|.||FILTER value 'a>'|callsf
LowQual|DP=3;a,b=1||INFO key 'a,b'|callsf
LowQual|.|;x<y=2|INFO key 'x<y'|recalf
LowQual|.|;F>|INFO key 'F>'|recalf
q=r|1X=2;a b=3|;x y=1||
q:r|.|;_z=1||
CASES
