# Reads whose CIGAR has more operations than a BAM record's count field
# holds (BAM keeps them in a CG tag behind a stand-in "<len>S<span>N") and
# unmapped reads without bases: read from BAM and from samtools' CRAM they
# keep their alignment. CoverageMetrics' depth over the long read matches
# samtools depth; ReadWriter turns each CRAM into a BAM that holds what
# samtools decodes from it.
source "$E2E_LIB"
source "$(dirname "$0")/cram_lib.bash"
set -e

# A 40 kb contig and a short one; on the first, a read of 66,000 operations
# (1M1I repeated: 33,000 reference bases) among plain reads; at the end, an
# unmapped read without bases.
/usr/bin/python3 - "$T" <<'EOF'
import random, sys
import pysam
out = sys.argv[1]
rng = random.Random(17)
lengths = {"c1": 40000, "c2": 500}
with open(out + "/ref.fa", "w") as f:
    for name, n in lengths.items():
        s = "".join(rng.choice("ACGT") for _ in range(n))
        f.write(">%s\n%s\n" % (name, "\n".join(s[i:i + 60] for i in range(0, n, 60))))
pysam.faidx(out + "/ref.fa")
header = {"HD": {"VN": "1.6", "SO": "coordinate"},
          "SQ": [{"SN": n, "LN": l} for n, l in lengths.items()],
          "RG": [{"ID": "g1", "SM": "s1", "LB": "l1"}]}

def read(name, tid, pos, cigar, length, flag=0, bases=True):
    a = pysam.AlignedSegment()
    a.query_name, a.flag, a.reference_id, a.reference_start = name, flag, tid, pos
    a.mapping_quality = 0 if flag & 4 else 60
    if cigar:
        a.cigarstring = cigar
    if bases:
        a.query_sequence = "".join(rng.choice("ACGT") for _ in range(length))
        a.query_qualities = [rng.randrange(25, 41) for _ in range(length)]
    a.set_tag("RG", "g1")
    return a

reads = [read("before", 0, 900, "100M", 100), read("long", 0, 1000, "1M1I" * 33000, 66000),
         read("inside", 0, 20000, "50M", 50), read("after", 0, 34500, "100M", 100),
         read("other", 1, 10, "30M", 30), read("empty", -1, -1, None, 0, flag=4, bases=False)]
with pysam.AlignmentFile(out + "/in.bam", "wb", header=header) as f:
    for r in reads:
        f.write(r)
pysam.index(out + "/in.bam")
EOF
REF=$T/ref.fa

# Depth over the long read, as samtools counts it.
run_driver "$DRIVER" -r "$REF" -i "$T/in.bam" -t 3 --interval c1:800-35000 --algo CoverageMetrics \
  --min_map_qual 20 --min_base_qual 20 "$T/depth"
expect_rc 0
tail -n +2 "$T/depth" | cut -f1,2 >"$T/ours.depth"
samtools depth -a -r c1:800-35000 -Q 20 -q 20 "$T/in.bam" | awk '{print $1 ":" $2 "\t" $3}' >"$T/theirs.depth"
cmp -s "$T/ours.depth" "$T/theirs.depth" ||
  { diff "$T/ours.depth" "$T/theirs.depth" | head -5 >&2; fail "depth over the long read differs from samtools"; }

# samtools' CRAMs: the long read (with its neighbours), then the unmapped
# read alone (a slice without base or quality data).
for part in long unmapped; do
  if [ $part = long ]; then
    samtools view -C -T "$REF" -o "$T/$part.cram" "$T/in.bam" c1 2>/dev/null
  else
    samtools view -C -T "$REF" -o "$T/$part.cram" "$T/in.bam" '*' 2>/dev/null
  fi
  samtools index "$T/$part.cram"
  for t in 1 4; do
    run_driver "$DRIVER" -r "$REF" -i "$T/$part.cram" -t $t --algo ReadWriter "$T/$part$t.bam"
    expect_rc 0
    samtools view "$T/$part$t.bam" 2>/dev/null >"$T/ours.sam"
    samtools view -T "$REF" "$T/$part.cram" 2>/dev/null >"$T/theirs.sam"
    same_records "$T/ours.sam" "$T/theirs.sam"
  done
done
expect_eq "$(samtools view -c "$T/unmapped1.bam")" 1 "unmapped read from the CRAM"
echo ok
