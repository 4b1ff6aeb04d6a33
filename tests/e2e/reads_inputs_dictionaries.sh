# Several inputs (BAM or CRAM) whose contig dictionaries differ (a subset,
# another first contig): reads without coordinates whose mate is placed on a
# contig must name that contig in the output as samtools merge names it,
# whatever number the contig has in their own input.
source "$E2E_LIB"
set -e
REF=$EXAMPLES_DIR/ref.fa
RG='@RG\tID:g\tSM:s\tLB:l\n'
SEQ=ACGTACGTAC
QUAL=IIIIIIIIII

# mk NAME SQ_LINES BODY: a BAM with its index.
mk() {
  printf "@HD\tVN:1.6\tSO:coordinate\n$2$RG$3" | samtools view -b -o "$T/$1.bam" -
  samtools index "$T/$1.bam"
}
SQA='@SQ\tSN:chrA\tLN:120000\n'
SQB='@SQ\tSN:chrB\tLN:80000\n'
# Both contigs; mapped mates of its unplaced reads on each.
mk both "$SQA$SQB" "$(printf '%s\n' \
  "m1\t137\tchrA\t500\t60\t10M\t*\t0\t0\t$SEQ\t$QUAL\tRG:Z:g" \
  "m2\t137\tchrB\t700\t60\t10M\t*\t0\t0\t$SEQ\t$QUAL\tRG:Z:g" \
  "m1\t69\t*\t0\t0\t*\tchrA\t500\t0\t$SEQ\t$QUAL\tRG:Z:g" \
  "m2\t69\t*\t0\t0\t*\tchrB\t700\t0\t$SEQ\t$QUAL\tRG:Z:g")"
# chrB only: its contig 0 is chrB.
mk onlyb "$SQB" "$(printf '%s\n' \
  "b1\t137\tchrB\t100\t60\t10M\t*\t0\t0\t$SEQ\t$QUAL\tRG:Z:g" \
  "b1\t69\t*\t0\t0\t*\tchrB\t100\t0\t$SEQ\t$QUAL\tRG:Z:g" \
  "b2\t77\t*\t0\t0\t*\t*\t0\t0\t$SEQ\t$QUAL\tRG:Z:g")"
# chrA only.
mk onlya "$SQA" "$(printf '%s\n' \
  "a1\t137\tchrA\t200\t60\t10M\t*\t0\t0\t$SEQ\t$QUAL\tRG:Z:g" \
  "a1\t69\t*\t0\t0\t*\tchrA\t200\t0\t$SEQ\t$QUAL\tRG:Z:g")"

samtools view -C -T "$REF" -o "$T/onlyb.cram" "$T/onlyb.bam"
samtools index "$T/onlyb.cram"

# name, flag, mate contig and mate position of the reads without coordinates
unplaced() { samtools view -T "$REF" "$1" | awk -F '\t' '$3 == "*" { print $1, $2, $7, $8 }' | sort; }

# label | inputs | output of ReadWriter
while IFS='|' read -r label inputs out; do
  [ -z "$label" ] && continue
  args=() paths=()
  for i in $inputs; do args+=(-i "$T/$i"); paths+=("$T/$i"); done
  samtools merge -f -c -p --reference "$REF" -o "$T/merged.bam" "${paths[@]}" 2>"$T/merge.err"
  rm -f "$T/$out"
  run_driver "$DRIVER" -r "$REF" "${args[@]}" -t 2 --algo ReadWriter "$T/$out"
  [ "$RC" -eq 0 ] || { cat "$T/err" >&2; fail "$label: exit status $RC"; }
  got=$(unplaced "$T/$out")
  want=$(unplaced "$T/merged.bam")
  [ -n "$want" ] || fail "$label: no unplaced reads in the oracle's output"
  expect_eq "$got" "$want" "$label: reads without coordinates"
done <<'EOF_CASES'
subset second|both.bam onlyb.bam|o.bam
subset first|onlyb.bam both.bam|o.bam
two subsets|onlyb.bam onlya.bam|o.bam
subset to CRAM|both.bam onlyb.bam|o.cram
CRAM subset|both.bam onlyb.cram|o.bam
EOF_CASES

# Duplicate marking writes the same reads.
run_driver "$DRIVER" -r "$REF" -i "$T/onlyb.bam" -i "$T/both.bam" --algo LocusCollector --fun score_info "$T/score.txt.gz"
expect_rc 0
run_driver "$DRIVER" -r "$REF" -i "$T/onlyb.bam" -i "$T/both.bam" --algo Dedup --score_info "$T/score.txt.gz" \
  --metrics "$T/dup.txt" "$T/dedup.bam"
expect_rc 0
samtools merge -f -c -p -o "$T/merged.bam" "$T/onlyb.bam" "$T/both.bam" 2>"$T/merge.err"
expect_eq "$(unplaced "$T/dedup.bam")" "$(unplaced "$T/merged.bam")" "Dedup: reads without coordinates"
echo ok
