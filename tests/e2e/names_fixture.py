#!/usr/bin/python3
"""A small sample whose names use every character the formats allow, made
with pysam: NAMES_DIR/ref.fa and NAMES_DIR/sample.bam.

  names_fixture.py DIR [LENGTH]

Contigs "HLA-A*01:01:01" and "chr1:100-200" (random sequence, 6 kb each);
with LENGTH, the second name is padded with '_' to LENGTH characters.
Read groups whose IDs hold a comma, a space and double quotes, with library
names that repeat across groups and hold a space or a comma, one sample
"Sä mple, 1;x=2". Read pairs inside each contig with a few sequencing
errors, and pairs split over the two contigs, some copied up to three
times (each copy with its own base qualities, so the best one is plain),
whose names hold ';', '%', ':' fields and one 254 characters long.
"""
import random
import sys

import pysam

out = sys.argv[1]
rng = random.Random(49)
CONTIGS = ["HLA-A*01:01:01", "chr1:100-200"]
if len(sys.argv) > 2:
    CONTIGS[1] = CONTIGS[1].ljust(int(sys.argv[2]), "_")
LENGTH = 6000
seqs = {c: "".join(rng.choice("ACGT") for _ in range(LENGTH)) for c in CONTIGS}
with open(out + "/ref.fa", "w") as f:
    for c in CONTIGS:
        f.write(">%s\n" % c)
        for i in range(0, LENGTH, 60):
            f.write(seqs[c][i:i + 60] + "\n")
pysam.faidx(out + "/ref.fa")

SAMPLE = "S\u00e4 mple, 1;x=2"
GROUPS = [("rg,1", "lib A"), ('rg "2"', "lib A"), ("rg 3", "lib,B")]
header = pysam.AlignmentHeader.from_dict({
    "HD": {"VN": "1.6", "SO": "coordinate"},
    "SQ": [{"SN": c, "LN": LENGTH} for c in CONTIGS],
    "RG": [{"ID": i, "SM": SAMPLE, "LB": lb, "PL": "ILLUMINA"} for i, lb in GROUPS]})

COMP = {"A": "T", "C": "G", "G": "C", "T": "A"}
reads = []


def read(name, tid, pos, reverse, first, mtid, mpos, mreverse, rg, qual, tlen=0):
    a = pysam.AlignedSegment(header)
    a.query_name = name
    a.flag = 1 | (16 if reverse else 0) | (32 if mreverse else 0) | (64 if first else 128)
    a.reference_id, a.reference_start = tid, pos
    a.mapping_quality = 60
    a.cigarstring = "100M"
    bases = list(seqs[CONTIGS[tid]][pos:pos + 100])
    for i in range(100):  # about one error in a hundred bases
        if rng.random() < 0.01:
            bases[i] = rng.choice([b for b in "ACGT" if b != bases[i]])
    a.query_sequence = "".join(bases)
    a.query_qualities = [qual] * 100
    a.next_reference_id, a.next_reference_start = mtid, mpos
    a.template_length = tlen
    a.set_tag("RG", rg)
    reads.append(a)


# Pairs inside a contig.
for k in range(600):
    tid = k % 2
    pos = rng.randrange(0, LENGTH - 400)
    mpos = pos + rng.randrange(150, 300)
    rg = GROUPS[k % 3][0]
    name = "INST:7:FC;%d:1:%d:%d" % (k, 1101 + k % 5, k)
    q = rng.choice([20, 30, 37])
    read(name, tid, pos, False, True, tid, mpos, True, rg, q, mpos + 100 - pos)
    read(name, tid, mpos, True, False, tid, pos, False, rg, q, -(mpos + 100 - pos))

# Pairs split over the two contigs, copied 1 to 3 times.
for t in range(12):
    p, q = 200 + t * 450, 300 + t * 430
    rg = GROUPS[t % 3][0]
    for copy in range(1 + t % 3):
        name = ["far;%d;%d" % (t, copy), "far%%%d%%3B%d" % (t, copy), "F:%d:%d;" % (t, copy)][t % 3]
        if t == 4 and copy == 0:
            name = ("L;" + name + ":" * 300)[:254]
        qual = 20 + 5 * copy
        read(name, 0, p, False, True, 1, q, True, rg, qual)
        read(name, 1, q, True, False, 0, p, False, rg, qual)

reads.sort(key=lambda a: (a.reference_id, a.reference_start, a.query_name))
with pysam.AlignmentFile(out + "/sample.bam", "wb", header=header) as f:
    for a in reads:
        f.write(a)
pysam.index(out + "/sample.bam")
