# CRAM output of a placed read that has bases but no CIGAR (SAM allows "*"):
# CRAM cannot store it, and writing it as it stands would give it back as an
# alignment of every base, which it never had. The run fails naming the read,
# as htslib's encoder refuses it, and leaves no output; a placed read with
# neither bases nor CIGAR still goes through, and the BAM output keeps both.
source "$E2E_LIB"
source "$(dirname "$0")/cram_lib.bash"
need_tools samtools
set -e
two_contig_ref 7 "$T/ref.fa"

# pysam writes the records as they are (samtools would mark the read without
# a CIGAR unmapped while parsing it).
/usr/bin/python3 - "$T" <<'EOF'
import sys, pysam
t, ref = sys.argv[1], pysam.FastaFile(sys.argv[1] + '/ref.fa').fetch('chr1')
header = {'HD': {'VN': '1.6', 'SO': 'coordinate'}, 'SQ': [{'SN': 'chr1', 'LN': 400}, {'SN': 'chr2', 'LN': 400}],
          'RG': [{'ID': 'g1', 'SM': 's1'}]}
def rec(name, pos, cigar, bases):
    a = pysam.AlignedSegment()
    a.query_name, a.flag, a.reference_id, a.reference_start, a.mapping_quality = name, 0, 0, pos - 1, 60
    if bases:
        a.query_sequence = ref[pos - 1:pos + 29]
        a.query_qualities = [40] * 30
    if cigar:
        a.cigarstring = cigar
    a.set_tag('RG', 'g1')
    return a
for name, middle in (('with', rec('nocigar', 21, None, True)), ('without', rec('nothing', 21, None, False))):
    with pysam.AlignmentFile('%s/%s.bam' % (t, name), 'wb', header=header) as out:
        for a in (rec('a', 11, '30M', True), middle, rec('c', 31, '30M', True)):
            out.write(a)
    pysam.index('%s/%s.bam' % (t, name))
EOF
for f in with without; do samtools view "$T/$f.bam" | cut -f1-11 > "$T/$f.sam"; done
[ "$(sed -n 2p "$T/with.sam" | cut -f2,6)" == "$(printf '0\t*')" ] || fail "the fixture's read is not placed without a CIGAR"

run_driver "$DRIVER" -r "$T/ref.fa" -i "$T/with.bam" --algo ReadWriter "$T/o.cram"
expect_rc 255
expect_err "Read nocigar: CIGAR and query sequence are of different length"
[ ! -e "$T/o.cram" ] || fail "a failed CRAM output was left behind"

run_driver "$DRIVER" -r "$T/ref.fa" -i "$T/with.bam" --algo ReadWriter "$T/o.bam"
expect_rc 0
samtools view "$T/o.bam" | cut -f1-11 | diff "$T/with.sam" - >&2 || fail "BAM output differs from its input"

run_driver "$DRIVER" -r "$T/ref.fa" -i "$T/without.bam" --algo ReadWriter "$T/o.cram"
expect_rc 0
samtools view -T "$T/ref.fa" "$T/o.cram" 2>"$T/err" | cut -f1-11 | diff "$T/without.sam" - >&2 || fail "CRAM records differ from their input"
echo ok
