# Tables given with -q: each read group is recalibrated by the table that
# knows it, and only those reads gain BI/BD; a group in two tables stops
# the run; groups no table can apply are left alone, with a warning.
source "$E2E_LIB"
set -e
ref=$EXAMPLES_DIR/ref.fa
bam=$EXAMPLES_DIR/sample.bam

# One table per read group, calibrated on that group's reads alone.
for g in rg1 rg2; do
  samtools view -b -r $g -o "$T/$g.bam" "$bam"
  samtools index "$T/$g.bam"
  run_driver "$DRIVER" -r "$ref" -i "$T/$g.bam" --algo QualCal "$T/$g.table"
  expect_rc 0
  grep -qP "^$g\tM\t" "$T/$g.table" || fail "no $g rows in its table"
  grep -P "^rg[12]\t" "$T/$g.table" | grep -qvP "^$g\t" && fail "$g table has other groups"
done

# reads BAM GROUP: the group's records as text, without the header.
reads() { samtools view -r "$2" "$1"; }
recal() {
  local out=$1; shift
  run_driver "$DRIVER" -r "$ref" -i "$bam" -t 4 "$@" --algo ReadWriter "$out"
  expect_rc 0
}
recal "$T/one.bam" -q "$T/rg1.table"
recal "$T/two.bam" -q "$T/rg2.table"
recal "$T/both.bam" -q "$T/rg2.table" -q "$T/rg1.table"
# A group without a table keeps its qualities and gains no BI/BD.
cmp -s <(reads "$T/one.bam" rg2) <(reads "$bam" rg2) || fail "rg2 changed without its table"
expect_eq "$(reads "$T/one.bam" rg2 | grep -c 'BI:Z:')" 0 "rg2 reads with BI"
expect_eq "$(reads "$T/one.bam" rg1 | grep -c 'BI:Z:.*BD:Z:')" "$(samtools view -c -r rg1 "$bam")" "rg1 reads with BI and BD"
cmp -s <(reads "$T/one.bam" rg1 | cut -f11) <(reads "$bam" rg1 | cut -f11) && fail "rg1 qualities unchanged"
# Two tables for distinct groups: each group as with its own table.
cmp -s <(reads "$T/both.bam" rg1) <(reads "$T/one.bam" rg1) || fail "rg1 differs with both tables"
cmp -s <(reads "$T/both.bam" rg2) <(reads "$T/two.bam" rg2) || fail "rg2 differs with both tables"

# A group in two tables.
run_driver "$DRIVER" -r "$ref" -i "$bam" -t 4 --algo QualCal "$T/both.table"
expect_rc 0
run_driver "$DRIVER" -r "$ref" -i "$bam" -q "$T/rg1.table" -q "$T/both.table" --algo ReadWriter "$T/x.bam"
expect_rc 1
expect_err "Error: read group rg1 is in more than one QualCal tables"
expect_err "Conflicting QualCal tables"
[ -e "$T/x.bam" ] && fail "a refused run left an output"

# A platform no table can key: that group is left alone, the others not.
samtools view -H "$bam" | sed '/ID:rg1/s/PL:ILLUMINA/PL:NANOPORE/' >"$T/h.sam"
samtools reheader "$T/h.sam" "$bam" >"$T/nano.bam"
samtools index "$T/nano.bam"
run_driver "$DRIVER" -r "$ref" -i "$T/nano.bam" -q "$T/both.table" --algo ReadWriter "$T/nano.out.bam"
expect_rc 0
expect_err "Warning: read group rg1 has an unknown platform NANOPORE, quality correction will not be applied"
expect_eq "$(reads "$T/nano.out.bam" rg1 | grep -c 'BI:Z:')" 0 "NANOPORE reads with BI"
cmp -s <(reads "$T/nano.out.bam" rg2) <(reads "$T/both.bam" rg2) || fail "rg2 not recalibrated beside NANOPORE"
# No table names a group of the input.
sed 's/^rg1\t/rgX\t/' "$T/rg1.table" >"$T/other.table"
run_driver "$DRIVER" -r "$ref" -i "$bam" -q "$T/other.table" --algo ReadWriter "$T/none.bam"
expect_rc 0
expect_err "Warning: none of the QualCal tables is applicable to the input BAM files"
cmp -s <(samtools view "$T/none.bam") <(samtools view "$bam") || fail "reads changed by a table of other groups"
