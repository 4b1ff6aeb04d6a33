# Recalibration with read-group IDs that hold a comma, double quotes and a
# space: the plot CSV, read by Python's csv module, has the header's ten
# columns on every row and the IDs whole in its ReadGroup column, with the
# RecalTable1 counts of each group; the table applied with -q gives the
# same qualities as when the groups are renamed to plain IDs.
source "$E2E_LIB"
set -e

F=$T/fx
mkdir "$F"
/usr/bin/python3 "$(dirname "$0")/names_fixture.py" "$F" || fail "fixture"
run_driver "$DRIVER" -r "$F/ref.fa" -i "$F/sample.bam" -t 2 --algo QualCal "$T/t.table"
expect_rc 0
run_driver "$DRIVER" --algo QualCal --plot --before "$T/t.table" --after "$T/t.table" "$T/plot.csv"
expect_rc 0
/usr/bin/python3 - "$T/plot.csv" "$T/t.table" <<'PY' || fail "plot CSV"
import collections, csv, sys
rows = list(csv.reader(open(sys.argv[1], newline="")))
bad = [r for r in rows if len(r) != 10]
if bad:
    sys.exit("rows without 10 fields: %d, e.g. %s" % (len(bad), bad[0]))
groups = {r[0] for r in rows[1:]}
if groups != {"rg,1", 'rg "2"', "rg 3"}:
    sys.exit("read groups %s" % sorted(groups))
# QualityScore rows against the table's RecalTable1 (quality, event, counts).
plot = collections.Counter()
for r in rows[1:]:
    if r[2] == "QualityScore" and r[9] == "Before":
        plot[(r[0], r[1], r[3][5])] += int(r[4])
table = collections.Counter()
section = None
for line in open(sys.argv[2]):
    if line.startswith("#:BREVANTO_QCAL_TABLE:RecalTable"):
        section = line.strip().split(":")[2]
    f = line.rstrip("\n").split("\t")
    if section == "RecalTable1" and len(f) == 6 and f[0] != "ReadGroup":
        table[(f[0], f[1], {"M": "S", "I": "I", "D": "D"}[f[2]])] += int(f[4])
if plot != table:
    sys.exit("QualityScore rows differ from RecalTable1: %s" % sorted(set(plot.items()) ^ set(table.items()))[:4])
PY
# The same reads under plain read-group IDs.
samtools view -h "$F/sample.bam" | sed -e 's/rg,1/rgA/g' -e 's/rg "2"/rgB/g' -e 's/rg 3/rgC/g' |
  samtools view -b -o "$T/plain.bam" - && samtools index "$T/plain.bam"
run_driver "$DRIVER" -r "$F/ref.fa" -i "$T/plain.bam" -t 2 --algo QualCal "$T/plain.table"
expect_rc 0
for x in t plain; do
  in=$F/sample.bam
  [ $x = plain ] && in=$T/plain.bam
  run_driver "$DRIVER" -r "$F/ref.fa" -i "$in" -q "$T/$x.table" -t 2 --algo ReadWriter "$T/$x.out.bam"
  expect_rc 0
  grep -qi warn "$T/err" && { cat "$T/err" >&2; fail "-q with $x IDs warns"; }
  samtools view "$T/$x.out.bam" | cut -f1,2,4,11 >"$T/$x.quals"
done
cmp -s "$T/t.quals" "$T/plain.quals" || fail "qualities differ between unusual and plain read-group IDs"
cmp -s "$T/t.quals" <(samtools view "$F/sample.bam" | cut -f1,2,4,11) && fail "-q changed no quality"
true
