# Odd reads in calibration and in recalibration: BI/BD values that do not
# hold one character per base count as absent ('N', quality 45), never the
# bytes behind them; a read without base qualities ('*') is not counted and
# keeps them missing.
source "$E2E_LIB"
set -e
ref=$EXAMPLES_DIR/ref.fa
/usr/bin/python3 - "$ref" "$T/odd.bam" <<'PY'
import sys
import pysam
fa = pysam.FastaFile(sys.argv[1])
hdr = pysam.AlignmentHeader.from_dict({
    "HD": {"VN": "1.6", "SO": "coordinate"},
    "SQ": [{"SN": n, "LN": fa.get_reference_length(n)} for n in fa.references],
    "RG": [{"ID": "g1", "SM": "S", "PL": "ILLUMINA"}]})
seq = fa.fetch("chrA")
# Tag values by read: too short, empty, too long, not a string; some last
# in the record, some followed by another field.
tags = [[("BI", "ABC", "Z")], [("BD", "", "Z"), ("XX", "abcdefghijklmnopqrstuvwxyz", "Z")],
        [("BI", "J" * 90, "Z")], [("BD", 7, "i")], [("XX", "abc", "Z"), ("BI", "5?J", "Z"), ("BD", "5", "Z")], []]
with pysam.AlignmentFile(sys.argv[2], "wb", header=hdr) as out:
    for n in range(300):
        pos = 1000 + 97 * n
        a = pysam.AlignedSegment(hdr)
        a.query_name = "r%d" % n
        a.reference_name = "chrA"
        a.reference_start = pos
        a.mapping_quality = 60
        a.flag = 16 if n % 2 else 0
        a.cigarstring = "60M"
        bases = list(seq[pos:pos + 60])
        bases[30] = "A" if bases[30] != "A" else "C"
        a.query_sequence = "".join(bases)
        if n % 7 == 0:
            a.query_qualities = None
        else:
            a.query_qualities = pysam.qualitystring_to_array("".join(chr(33 + 20 + (i * n) % 21) for i in range(60)))
        a.set_tag("RG", "g1")
        for t, v, kind in tags[n % len(tags)]:
            a.set_tag(t, v, kind)
        out.write(a)
pysam.index(sys.argv[2])
PY

# Calibration: only 'N' keys in the insertion and deletion rows, and the
# same table as for the reads with their BI/BD fields taken off by samtools.
run_driver "$DRIVER" -r "$ref" -i "$T/odd.bam" -t 2 --algo QualCal "$T/odd.table"
expect_rc 0
keys=$(awk -F'\t' '/^#:BREVANTO_QCAL_TABLE:RecalTable1/ { s = 1 } /^#:BREVANTO_QCAL_TABLE:RecalTable2/ { s = 2 }
  s == 1 && NF == 6 && $3 != "M" && $1 != "ReadGroup" { print $2 }
  s == 2 && NF == 8 && $5 != "M" && $1 != "ReadGroup" { print $2 }' "$T/odd.table" | sort -u | tr '\n' ' ')
expect_eq "$keys" "45 " "insertion and deletion quality keys"
samtools view -b -x BI -x BD -o "$T/plain.bam" "$T/odd.bam"
samtools index "$T/plain.bam"
run_driver "$DRIVER" -r "$ref" -i "$T/plain.bam" -t 2 --algo QualCal "$T/plain.table"
expect_rc 0
cmp -s "$T/odd.table" "$T/plain.table" || fail "unusable BI/BD values counted: $(diff "$T/odd.table" "$T/plain.table" | head -5)"
# Bases without qualities are not observations: the table is that of the
# reads that have qualities.
samtools view -h "$T/plain.bam" | awk '/^@/ || $11 != "*"' | samtools view -b -o "$T/withq.bam"
samtools index "$T/withq.bam"
run_driver "$DRIVER" -r "$ref" -i "$T/withq.bam" -t 2 --algo QualCal "$T/withq.table"
expect_rc 0
cmp -s "$T/odd.table" "$T/withq.table" || fail "reads without qualities counted: $(diff "$T/odd.table" "$T/withq.table" | head -5)"

# Recalibration: the reads without qualities still have none, the others
# were rewritten.
run_driver "$DRIVER" -r "$ref" -i "$T/odd.bam" -t 2 -q "$T/odd.table" --algo ReadWriter "$T/out.bam"
expect_rc 0
samtools quickcheck "$T/out.bam" || fail "output not a valid BAM"
expect_eq "$(samtools view "$T/out.bam" | awk -F'\t' '$11 == "*"' | cut -f1 | tr '\n' ' ')" \
  "$(samtools view "$T/odd.bam" | awk -F'\t' '$11 == "*"' | cut -f1 | tr '\n' ' ')" "reads without qualities"
cmp -s <(samtools view "$T/out.bam" | cut -f11) <(samtools view "$T/odd.bam" | cut -f11) && fail "no quality rewritten"
exit 0
