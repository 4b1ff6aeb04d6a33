# Base-quality calibration finds the true error rates of lying quality
# labels, and the table applied with -q makes the qualities tell the truth.
# The sample (made with pysam, see qualcal_fixture.py) has two read groups
# whose bases labelled Q40 err at the Q25 rate, Q30 at Q20 and Q20 at Q20.
source "$E2E_LIB"
set -e
ref=$EXAMPLES_DIR/ref.fa
fixture() { /usr/bin/python3 "$(dirname "$0")/qualcal_fixture.py" "$@"; }
fixture miscal "$ref" "$T/m.bam"

# check_rows TABLE AWK-CONDITION WHAT: every RecalTable1 mismatch row
# ($2 QualityScore, $4 EmpiricalQuality, $5 Observations) meets the
# condition; prints the rows checked.
check_rows() {
  awk -F'\t' -v what="$3" '
    /^#:BREVANTO_QCAL_TABLE:RecalTable/ { section = $0; next }
    section ~ /RecalTable1/ && $3 == "M" && $5 >= 10000 {
      n++
      if (!('"$2"')) { print "FAIL: " what ": " $0; bad = 1 }
    }
    END { if (!n) { print "FAIL: " what ": no rows"; bad = 1 } exit bad }' "$1" || fail "$3"
}

run_driver "$DRIVER" -r "$ref" -i "$T/m.bam" -t 4 --algo QualCal "$T/recal.table"
expect_rc 0
expect_err "Warning: missing VCF file of known polymorphic sites, this may lead to incorrect results"
head -1 "$T/recal.table" | grep -qx '#:BREVANTO_QCAL_TABLE.V1:5' || fail "table format line"
# The true rate of each label, within one.
check_rows "$T/recal.table" '($2 == 40 && $4 >= 24 && $4 <= 26) || ($2 != 40 && $4 >= 19 && $4 <= 21)' \
  "empirical quality of each label"
expect_eq "$(grep -cP '^rg[AB]\t(20|30|40)\tM\t' "$T/recal.table")" 6 "RecalTable1 mismatch rows"

# Applied: every algo of the run sees the recalibrated reads. Counted again,
# they are calibrated: each quality's empirical quality is itself, within
# one; and each label's mean error probability is its true rate.
run_driver "$DRIVER" -r "$ref" -i "$T/m.bam" -t 8 --shard_param 20000/3000 -q "$T/recal.table" \
  --algo QualCal "$T/after.table" --algo ReadWriter "$T/recal8.bam"
expect_rc 0
check_rows "$T/after.table" '$4 >= $2 - 1 && $4 <= $2 + 1' "recalibrated qualities"
fixture labels "$T/recal8.bam" > "$T/labels"
awk '{ truth = $1 == 40 ? 25 : 20; if ($2 < truth - 1 || $2 > truth + 1) { print "label " $0; bad = 1 } } END { exit bad }' \
  "$T/labels" || fail "recalibrated labels: $(cat "$T/labels")"

# The same reads whatever the threads and shards; BI and BD added to every
# read (all groups have a table), and nothing else changed.
run_driver "$DRIVER" -r "$ref" -i "$T/m.bam" -t 1 -q "$T/recal.table" --algo ReadWriter "$T/recal1.bam"
expect_rc 0
cmp -s <(samtools view "$T/recal1.bam") <(samtools view "$T/recal8.bam") || fail "-t 1 and -t 8 reads differ"
expect_eq "$(samtools view -c "$T/recal1.bam")" "$(samtools view -c "$T/m.bam")" "reads written"
expect_eq "$(samtools view "$T/recal1.bam" | grep -c 'BI:Z:.*BD:Z:')" "$(samtools view -c "$T/m.bam")" "reads with BI and BD"
cmp -s <(samtools view "$T/m.bam" | cut -f1-10) <(samtools view "$T/recal1.bam" | cut -f1-10) ||
  fail "recalibration changed more than qualities"
