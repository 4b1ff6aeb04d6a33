# Bad read-input headers and read groups: every problem is reported with its
# own message; header problems end the run with status 1, reads without a
# known read group end it with 255.
source "$E2E_LIB"
set -e
REF=$EXAMPLES_DIR/ref.fa
HD='@HD\tVN:1.6\tSO:coordinate\n'
SQ='@SQ\tSN:chrA\tLN:120000\n@SQ\tSN:chrB\tLN:80000\n'
RG='@RG\tID:g\tSM:s\tLB:l\n'

# mk NAME HEADER [TAG]: a one-read BAM (the read on chrA, tagged TAG,
# RG:Z:g by default; "-" for none) with its index.
mk() {
  local tag=${3:-RG:Z:g}
  [ "$tag" = - ] && tag= || tag="\t$tag"
  printf "$2r1\t0\tchrA\t100\t30\t10M\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII$tag\n" |
    samtools view -b -o "$T/$1.bam" -
  samtools index "$T/$1.bam"
}
mk good "$HD$SQ$RG"
mk good2 "$HD$SQ$RG"
mk nohd "$SQ$RG"
mk norg "$HD$SQ"
mk unsorted "@HD\tVN:1.6\tSO:unsorted\n$SQ$RG"
mk noso "@HD\tVN:1.6\n$SQ$RG"
mk longer "$HD@SQ\tSN:chrA\tLN:120001\n$RG"
mk nosm "$HD$SQ@RG\tID:g\tLB:l\n"
mk duprg "$HD$SQ$RG$RG"
mk otherlib "$HD$SQ@RG\tID:g\tSM:s\tLB:other\n"
mk m5a "$HD@SQ\tSN:chrA\tLN:120000\tM5:0123abcd\n$RG"
mk m5b "$HD@SQ\tSN:chrA\tLN:120000\tM5:0123ABCD\n$RG"
mk extra "$HD$SQ@SQ\tSN:chrZ\tLN:100\n$RG"
mk shorter "$HD@SQ\tSN:chrA\tLN:1000\n$RG"
mk reversed "$HD@SQ\tSN:chrB\tLN:80000\n@SQ\tSN:chrA\tLN:120000\n$RG"
mk untagged "$HD$SQ$RG" -
mk unknown "$HD$SQ$RG" RG:Z:zz

INVALID="Invalid input BAM files"
ORDER="are not in the same order as the reference contigs. The input bam file need be sorted in the reference order."
# label | status | inputs | expected messages (one per line of the case)
while IFS='|' read -r label status inputs messages; do
  [ -z "$label" ] && continue
  args=()
  for i in $inputs; do args+=(-i "$T/$i.bam"); done
  run_driver "$DRIVER_TEST" -r "$REF" "${args[@]}" -t 2 --algo ReadCounter "$T/out.txt"
  [ "$RC" -eq "$status" ] || { cat "$T/err" >&2; fail "$label: exit status $RC, expected $status"; }
  IFS=';' read -ra wanted <<<"$messages"
  for m in "${wanted[@]}"; do
    m=${m//@T/$T}
    grep -qxF -- "$m" "$T/err" || { cat "$T/err" >&2; fail "$label: stderr lacks the line: $m"; }
  done
  [ ! -s "$T/out.txt" ] || fail "$label: output left behind"
  rm -f "$T/out.txt"
done <<EOF_CASES
no @HD|1|nohd|The header line (@HD) is missing in BAM file @T/nohd.bam;$INVALID
no @RG|1|good norg|There is no readgroup (@RG) in BAM file @T/norg.bam;$INVALID
unsorted|1|unsorted noso|BAM file @T/unsorted.bam is not sorted by coordinate;BAM file @T/noso.bam is not sorted by coordinate;$INVALID
contig length clash|1|good longer|Incompatible contig length (chrA) among input BAM files;$INVALID
@RG without SM|1|nosm|Readgroup g from BAM file @T/nosm.bam has no SM tag;$INVALID
duplicate @RG|1|duprg|Readgroup g occurred more than once in BAM file @T/duprg.bam;$INVALID
@RG attributes differ|1|good otherlib good2|Readgroup g with different attributes is present in multiple bam files:  @T/good.bam, @T/otherlib.bam, @T/good2.bam.;$INVALID
M5 mismatch|1|m5a m5b|BAM file @T/m5b.bam @SQ SN:chrA M5:0123ABCD does not match M5:0123abcd from previous input files;$INVALID
contig not in reference|1|extra|Contig chrZ from the bam files is not present in the reference
contig size unlike reference|1|shorter|Contig chrA has different size in the bam files than in the reference
contigs ordered unlike reference|1|good reversed|Contigs in bam file @T/reversed.bam $ORDER
read without read group|255|good untagged|Read (r1 from @T/untagged.bam) has no readgroup
unknown read group|255|unknown|Read (r1 from @T/unknown.bam) has a readgroup (zz) not present in the BAM header
EOF_CASES

# The same inputs together with a good one still run when all is well.
run_driver "$DRIVER_TEST" -r "$REF" -i "$T/good.bam" -i "$T/m5a.bam" --algo ReadCounter "$T/out.txt"
expect_rc 0
expect_eq "$(head -n1 "$T/out.txt")" "$(printf 'chrA\t2')" "two good inputs"

# Without a reference the inputs' first-seen order stands for the run, and
# each worker finds the second input out of that order.
rm -f "$T/out.txt"
run_driver "$DRIVER_TEST" -i "$T/good.bam" -i "$T/reversed.bam" -t 2 --algo ReadCounter "$T/out.txt"
expect_rc 255
expect_err "Contigs in bam file $T/reversed.bam $ORDER"
expect_err "Failed to get ordered contigs"
[ ! -e "$T/out.txt" ] || fail "output completed after a worker failed"

# Recalibration tables are loaded only when there are reads to recalibrate.
run_driver "$DRIVER_TEST" -r "$REF" -i "$T/good.bam" -q "$T/missing.table" --algo ReadCounter "$T/out.txt"
expect_rc 1
grep -qxF "Error: QualCal failed to load table file $T/missing.table" "$T/err" || fail "table error"
run_driver "$DRIVER_TEST" -r "$REF" -q "$T/missing.table" --algo ReadCounter "$T/out.txt"
expect_rc 0
echo ok
