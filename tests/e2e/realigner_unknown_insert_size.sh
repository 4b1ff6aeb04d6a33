# Realigner on pairs whose insert size is given as 0 ("unavailable") while
# both mates are mapped 5000 bases apart on one contig, one of them over a
# known 30-base deletion that moves reads. Mates that far apart may lie in
# two shards beyond each other's margin, so such reads must keep their
# place, as pairs with a known insert size above 3000 do: every pair's mate
# fields then name its mate's place and CIGAR (pysam), and the output is the
# same for one shard and for 20 kb shards. Unpaired reads over the deletion
# are still realigned.
source "$E2E_LIB"
set -e
need_tools samtools
ref=$EXAMPLES_DIR/ref.fa
/usr/bin/python3 - "$ref" "$T" <<'EOF'
import sys
import pysam
ref, out = sys.argv[1], sys.argv[2]
fa = pysam.FastaFile(ref)
seq = fa.fetch("chrA").upper()
hdr = pysam.AlignmentHeader.from_dict({
    "HD": {"VN": "1.6", "SO": "coordinate"},
    "SQ": [{"SN": c, "LN": fa.get_reference_length(c)} for c in fa.references],
    "RG": [{"ID": "g", "SM": "s", "PL": "ILLUMINA"}]})
X, D = 24000, 30
hap = seq[:X] + seq[X + D:]
reads = []
def add(name, flag, pos, cigar, bases, mpos, mc=None):
    a = pysam.AlignedSegment(hdr)
    a.query_name, a.flag, a.reference_id, a.reference_start = name, flag, 0, pos
    a.mapping_quality, a.cigartuples, a.query_sequence = 60, cigar, bases
    a.query_qualities = pysam.qualitystring_to_array("I" * len(bases))
    a.next_reference_id, a.next_reference_start, a.template_length = (0, mpos, 0) if flag & 1 else (-1, -1, 0)
    a.set_tags([("RG", "g")] + ([("MC", mc)] if mc else []))
    reads.append(a)
for i, k in enumerate(range(5, 95, 3)):
    h = X - k
    bases = hap[h:h + 100]
    if i % 4 == 0:  # carries the deletion
        cig, pos = [(0, k), (2, D), (0, 100 - k)], h
    else:  # placed 30 bases to the right, with mismatches before the deletion
        cig, pos = [(0, 100)], h + D
    cs = "".join("%d%s" % (l, "MIDNS"[o]) for o, l in cig)
    if i % 3 == 0:
        add("single%d" % k, 0, pos, cig, bases, -1)
    elif i % 3 == 1:
        m = pos - 5000  # forward mate far to the left
        add("left%d" % k, 163, m, [(0, 100)], seq[m:m + 100], pos, cs)
        add("left%d" % k, 83, pos, cig, bases, m, "100M")
    else:
        m = pos + 5000  # reverse mate far to the right
        add("right%d" % k, 99, pos, cig, bases, m, "100M")
        add("right%d" % k, 147, m, [(0, 100)], seq[m:m + 100], pos, cs)
reads.sort(key=lambda a: a.reference_start)
with pysam.AlignmentFile(out + "/in.bam", "wb", header=hdr) as f:
    for a in reads:
        f.write(a)
pysam.index(out + "/in.bam")
with open(out + "/k.vcf", "w") as f:
    f.write("##fileformat=VCFv4.2\n##contig=<ID=chrA,length=120000>\n##contig=<ID=chrB,length=80000>\n")
    f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
    f.write("chrA\t%d\t.\t%s\t%s\t.\t.\t.\n" % (X, seq[X - 1:X + D], seq[X - 1]))
pysam.tabix_index(out + "/k.vcf", preset="vcf", force=True)
EOF

# mates BAM: the pairs whose mate fields do not name the mate (none: empty).
mates() {
  /usr/bin/python3 - "$1" <<'EOF'
import sys, collections
import pysam
pairs = collections.defaultdict(list)
for a in pysam.AlignmentFile(sys.argv[1]):
    if a.flag & 0x901 == 0x1:
        pairs[a.query_name].append(a)
for name, (a, b) in sorted(pairs.items()):
    if (a.next_reference_start, b.next_reference_start) != (b.reference_start, a.reference_start) or \
            (a.get_tag("MC"), b.get_tag("MC")) != (b.cigarstring, a.cigarstring):
        print(name, a.reference_start, a.cigarstring, a.next_reference_start, b.reference_start, b.cigarstring, b.next_reference_start)
EOF
}
for run in "-t 1" "-t 2 --shard_param 20000"; do
  # shellcheck disable=SC2086
  run_driver "$DRIVER" -r "$ref" -i "$T/in.bam" $run --algo Realigner -k "$T/k.vcf.gz" "$T/out.bam"
  expect_rc 0
  expect_eq "$(samtools view -c "$T/out.bam")" "$(samtools view -c "$T/in.bam")" "records ($run)"
  expect_eq "$(mates "$T/out.bam")" "" "mate fields ($run)"
  moved=$(samtools view "$T/out.bam" | awk '$1 ~ /^single/ && $6 ~ /D/' | wc -l)
  [ "$moved" -eq 10 ] || fail "$moved of the 10 unpaired reads carry the deletion ($run)"
  samtools view "$T/out.bam" >"$T/out.${run// /}.sam"
done
cmp -s "$T/out.-t1.sam" "$T/out.-t2--shard_param20000.sam" || fail "one shard and 20 kb shards differ"
