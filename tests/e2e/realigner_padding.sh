# Realigner on reads whose CIGAR holds a padding (P) between aligned
# elements, beside the example's reads over chrA:2000-2600 and reads with a
# plain 3-base insertion at the same place. A realigned read's new CIGAR
# replaces its aligned part, padding included: only the clips that begin or
# end the read's CIGAR go back around it. The old code put the inner padding
# after the new CIGAR ("...77M2P"), which Picard refuses ("Padding operator
# not valid at end of CIGAR"). Picard must accept the output, and every
# realigned read must keep its clips and cover its bases.
source "$E2E_LIB"
set -e
need_tools samtools PicardCommandLine
REF=$EXAMPLES_DIR/ref.fa

samtools view -b -o "$T/plain.bam" "$EXAMPLES_DIR/sample.bam" chrA:2000-2600
samtools index "$T/plain.bam"
/usr/bin/python3 - "$T" "$REF" <<'EOF'
import sys
import pysam
t, ref = sys.argv[1], pysam.FastaFile(sys.argv[2])
src = pysam.AlignmentFile(t + "/plain.bam")
out = pysam.AlignmentFile(t + "/u.bam", "wb", header=src.header)
for r in src:
    out.write(r)
at = 2300  # the insertion goes after reference base at + 69 (0-based)
def add(name, start, cigar, lead):
    # Bases: the reference from start - lead to the insertion, GGG, the
    # reference on (clipped bases too are reference bases).
    seq = (ref.fetch("chrA", start - lead, at + 70) + "GGG" + ref.fetch("chrA", at + 70, at + 220))[:150]
    a = pysam.AlignedSegment(src.header)
    a.query_name, a.flag, a.reference_id, a.reference_start = name, 0, 0, start
    a.mapping_quality, a.cigarstring = 60, cigar
    a.query_sequence = seq
    a.query_qualities = pysam.qualitystring_to_array("I" * len(seq))
    a.set_tag("RG", "rg1")
    assert a.infer_query_length() == len(seq), (cigar, len(seq))
    out.write(a)
for i in range(6):
    add("plain%d" % i, at + 3 * i, "%dM3I%dM" % (70 - 3 * i, 77 + 3 * i), 0)
add("pad", at, "70M3I2P77M", 0)
add("padsoft", at + 5, "5S65M3I2P77M", 5)
add("padtail", at + 1, "69M3I1P73M5S", 0)
add("padhard", at + 2, "3H68M2P3I79M4H", 0)
out.close()
pysam.sort("-o", t + "/in.bam", t + "/u.bam")
pysam.index(t + "/in.bam")
EOF

run_driver timeout 120 "$DRIVER" -r "$REF" -i "$T/in.bam" -t 2 --algo Realigner "$T/out.bam"
expect_rc 0
PicardCommandLine ValidateSamFile I="$T/out.bam" MODE=VERBOSE IGNORE=MATE_NOT_FOUND IGNORE=MISSING_TAG_NM \
  >"$T/valid" 2>&1 || { grep -m5 ERROR "$T/valid" >&2; fail "Picard refuses the Realigner output"; }

# name CIGAR of each padded read, in and out.
samtools view "$T/in.bam" | awk '$1 ~ /^pad/ { print $1, $6 }' | sort >"$T/cig.in"
samtools view "$T/out.bam" | awk '$1 ~ /^pad/ { print $1, $6 }' | sort >"$T/cig.out"
[ "$(wc -l <"$T/cig.out")" -eq 4 ] || fail "padded reads missing from the output"
cmp -s "$T/cig.in" "$T/cig.out" && fail "no padded read was realigned: $(cat "$T/cig.out")"
/usr/bin/python3 - "$T/in.bam" "$T/out.bam" <<'EOF' || fail "a realigned padded read lost its clips or bases"
import sys
import pysam
def clips(r):
    c = r.cigartuples
    lead = [x for x in c[:2] if x[0] in (4, 5)]
    trail = [x for x in c[-2:] if x[0] in (4, 5)]
    return lead, trail
ins = {r.query_name: r for r in pysam.AlignmentFile(sys.argv[1]) if r.query_name.startswith("pad")}
bad = 0
for r in pysam.AlignmentFile(sys.argv[2]):
    if not r.query_name.startswith("pad"):
        continue
    o = ins[r.query_name]
    if r.infer_query_length() != o.query_length or clips(r) != clips(o):
        print(r.query_name, o.cigarstring, "->", r.cigarstring, file=sys.stderr)
        bad += 1
sys.exit(1 if bad else 0)
EOF
