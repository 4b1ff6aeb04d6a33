"""A small diploid sample whose two deletions overlap.

usage: genotyper_overlap.py DIR
Writes DIR/ref.fa (contig m, 2000 random bases) and DIR/reads.bam (sorted):
100-base reads, 300 per haplotype, one haplotype missing the 10 bases after position 500 (1-based
anchor), the other the 5 bases after position 503, inside the first deletion.
"""
import random
import sys

import pysam

out = sys.argv[1]
rng = random.Random(8)
L = 2000
ref = "".join(rng.choice("ACGT") for _ in range(L))
with open(out + "/ref.fa", "w") as f:
    f.write(">m\n" + "\n".join(ref[i:i + 60] for i in range(0, L, 60)) + "\n")
# Kept reference spans (0-based, half-open) of each haplotype.
haps = [[(0, 500), (510, L)], [(0, 503), (508, L)]]
reads = []
for segs in haps:
    seq = "".join(ref[a:b] for a, b in segs)
    for k in range(300):
        s = rng.randint(0, len(seq) - 100)
        start, cigar, off, last = None, [], 0, 0
        for a, b in segs:
            lo, hi = max(s, off), min(s + 100, off + b - a)
            if lo < hi:
                if start is None:
                    start = a + lo - off
                else:
                    cigar.append((2, a - last))
                cigar.append((0, hi - lo))
                last = a + hi - off
            off += b - a
        reads.append((start, cigar, seq[s:s + 100], k % 2))
reads.sort(key=lambda r: r[0])
header = {"HD": {"VN": "1.6", "SO": "coordinate"}, "SQ": [{"SN": "m", "LN": L}],
          "RG": [{"ID": "g", "SM": "S1"}]}
with pysam.AlignmentFile(out + "/reads.bam", "wb", header=header) as bam:
    for i, (start, cigar, seq, rev) in enumerate(reads):
        a = pysam.AlignedSegment()
        a.query_name, a.query_sequence, a.flag = "r%d" % i, seq, 16 if rev else 0
        a.reference_id, a.reference_start, a.mapping_quality, a.cigartuples = 0, start, 60, cigar
        a.query_qualities = pysam.qualitystring_to_array("I" * 100)
        a.set_tag("RG", "g")
        bam.write(a)
