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

/usr/bin/python3 "$(dirname "$0")/odd_reads.py" padding "$EXAMPLES_DIR" "$T"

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
