#!/usr/bin/python3
# Makes a small sample for the duplicate-marking tests with pysam: a random
# reference of two contigs (chrA, chrB) and a coordinate-sorted, indexed BAM
# of three read groups in two libraries.
#
# usage: dedup_fixture.py OUTDIR SEED dedup|fixmate
#
# dedup:   pairs near (insert 200-500), far (mates 600-3000 apart) and over
#          chrA/chrB, with PCR copies (other qualities, some soft-clipped to
#          the same unclipped 5' end), optical copies (names
#          M1:1:FC:1:<tile>:<x>:<y> with x and y close), unpaired reads and
#          their copies, pairs with an unmapped mate, secondary and
#          supplementary copies, and unplaced unmapped pairs.
# fixmate: pairs of every kind whose mate fields (0x8, 0x20, TLEN) are
#          broken at random; OUTDIR/broken.txt gets the numbers of records
#          with a wrong 0x8 bit, a wrong 0x20 bit and a wrong TLEN.
import os
import random
import sys

import pysam

out, seed, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rng = random.Random(seed)
LEN = {"chrA": 40000, "chrB": 30000}
TID = {"chrA": 0, "chrB": 1}
RL = 100
os.makedirs(out, exist_ok=True)
ref = {c: "".join(rng.choice("ACGT") for _ in range(n)) for c, n in LEN.items()}
with open(os.path.join(out, "ref.fa"), "w") as f:
    for c, s in ref.items():
        f.write(">%s\n" % c)
        for i in range(0, len(s), 60):
            f.write(s[i:i + 60] + "\n")
pysam.faidx(os.path.join(out, "ref.fa"))

header = {
    "HD": {"VN": "1.6", "SO": "coordinate"},
    "SQ": [{"SN": c, "LN": n} for c, n in LEN.items()],
    "RG": [{"ID": "rg1", "SM": "S1", "LB": "lib1", "PL": "ILLUMINA"},
           {"ID": "rg2", "SM": "S1", "LB": "lib1", "PL": "ILLUMINA"},
           {"ID": "rg3", "SM": "S1", "LB": "lib2", "PL": "ILLUMINA"}],
}
records = []
tiles = iter(range(1, 1000000))


def new_name():
    # Every template has its own tile, so only deliberate copies can sit
    # within the optical distance of each other.
    return "M1:1:FC:1:%d:%d:%d" % (1100 + next(tiles) % 900, rng.randrange(1000, 20000), rng.randrange(1000, 20000))


def cigar_len(cigar):
    ref_len, n = 0, ""
    for ch in cigar:
        if ch.isdigit():
            n += ch
            continue
        if ch in "MDN=X":
            ref_len += int(n)
        n = ""
    return ref_len


def end_of(r):
    return r["pos"] + (cigar_len(r["cigar"]) if r["cigar"] != "*" else 1)


def five(r):
    return end_of(r) - 1 if r["flag"] & 0x10 else r["pos"]


def tlen(a, b):
    # The insert size the 5'-end rule gives (as bam_tlen).
    if a["flag"] & 4 or b["flag"] & 4 or a["contig"] != b["contig"]:
        return 0
    d = five(b) - five(a)
    return d + 1 if d > 0 else (d - 1 if d < 0 else 0)


def read(name, flag, contig, pos, cigar, rg, quals=None, mapq=60):
    n = sum(int(x) for x in __import__("re").findall(r"(\d+)[MIS=X]", cigar)) if cigar != "*" else RL
    q = quals if quals else [rng.randrange(20, 41) for _ in range(n)]
    seq = "".join(rng.choice("ACGT") for _ in range(n))
    return {"name": name, "flag": flag, "contig": contig, "pos": pos, "cigar": cigar, "rg": rg, "quals": q,
            "seq": seq, "mapq": mapq if not flag & 4 else 0}


def mate_up(a, b):
    for x, y in ((a, b), (b, a)):
        x["flag"] |= 1
        if y["flag"] & 0x10:
            x["flag"] |= 0x20
        if y["flag"] & 4:
            x["flag"] |= 8
        x["mcontig"], x["mpos"] = y["contig"], y["pos"]
    a["flag"] |= 0x40
    b["flag"] |= 0x80
    a["tlen"], b["tlen"] = tlen(a, b), tlen(b, a)
    return [a, b]


def pair(contig1, pos1, contig2, pos2, rg, rev1=False, rev2=True, cigar1="100M", cigar2="100M", name=None,
         unmapped2=False):
    name = name or new_name()
    a = read(name, 0x10 if rev1 else 0, contig1, pos1, cigar1, rg)
    if unmapped2:
        b = read(name, 4, contig1, pos1, "*", rg)
    else:
        b = read(name, 0x10 if rev2 else 0, contig2, pos2, cigar2, rg)
    return mate_up(a, b)


def copy_of(template, optical=False, clip=0):
    # A PCR (or optical) copy: same places, other qualities and bases.
    name = template[0]["name"]
    if optical:
        f = name.split(":")
        name = ":".join(f[:5] + [str(int(f[5]) + rng.randrange(-60, 61)), str(int(f[6]) + rng.randrange(-60, 61))])
        name += "" if name != template[0]["name"] else ":x"
    else:
        name = new_name()
    reads = []
    for r in template:
        c = read(name, r["flag"], r["contig"], r["pos"], r["cigar"], r["rg"])
        for k in ("mcontig", "mpos", "tlen"):
            c[k] = r.get(k)
        reads.append(c)
    if clip and not reads[0]["flag"] & 0x10 and reads[0]["cigar"] == "100M":
        # Soft-clipped: the same unclipped 5' end.
        reads[0]["cigar"] = "%dS%dM" % (clip, 100 - clip)
        reads[0]["pos"] += clip
        if len(reads) > 1:
            reads[1]["mpos"] = reads[0]["pos"]
            reads[0]["tlen"], reads[1]["tlen"] = tlen(reads[0], reads[1]), tlen(reads[1], reads[0])
    return reads


def place(contig, lo=1000):
    return rng.randrange(lo, LEN[contig] - 4000)


templates = []
for i in range(160):
    c = rng.choice(["chrA", "chrB"])
    p = place(c)
    templates.append(pair(c, p, c, p + rng.randrange(100, 400), rng.choice(["rg1", "rg2", "rg3"])))
for i in range(50):
    c = rng.choice(["chrA", "chrB"])
    p = place(c)
    templates.append(pair(c, p, c, p + rng.choice([600, 601, 700, 1500, 3000]), rng.choice(["rg1", "rg3"])))
for i in range(50):
    a, b = ("chrA", "chrB") if i % 2 else ("chrB", "chrA")
    templates.append(pair(a, place(a), b, place(b), rng.choice(["rg1", "rg2", "rg3"]), rev1=bool(i % 3), rev2=bool(i % 5)))
for i in range(20):
    c = rng.choice(["chrA", "chrB"])
    templates.append(pair(c, place(c), c, 0, rng.choice(["rg1", "rg3"]), unmapped2=True))
# Near pairs in the other orientations (FF, RR, RF).
for i in range(12):
    c = rng.choice(["chrA", "chrB"])
    p = place(c)
    rev1, rev2 = [(False, False), (True, True), (True, False)][i % 3]
    templates.append(pair(c, p, c, p + rng.randrange(150, 400), rng.choice(["rg1", "rg3"]), rev1=rev1, rev2=rev2))

if mode == "dedup":
    copies = []
    for t in templates:
        u = rng.random()
        if u < 0.15:
            copies.append(copy_of(t))
        elif u < 0.22:
            copies.append(copy_of(t, clip=rng.choice([3, 7])))
        elif u < 0.30:
            copies.append(copy_of(t, optical=True))
            if rng.random() < 0.5:
                copies.append(copy_of(t, optical=True))
    templates += copies
    # Unpaired reads, some at the ends of pairs, some copied.
    for i in range(60):
        c = rng.choice(["chrA", "chrB"])
        if i % 4 == 0:
            t = rng.choice(templates[:160])
            r = read(new_name(), t[0]["flag"] & 0x10, t[0]["contig"], t[0]["pos"], t[0]["cigar"], t[0]["rg"])
        else:
            r = read(new_name(), rng.choice([0, 16]), c, place(c), "100M", rng.choice(["rg1", "rg3"]))
        templates.append([r])
        if i % 3 == 0:
            templates.append([read(new_name(), r["flag"], r["contig"], r["pos"], r["cigar"], r["rg"])])
    # Spliced reads reaching far past their start (into the intervals of
    # the tests), one with a copy.
    for contig, pos, cigar in (("chrA", 2500, "50M3000N50M"), ("chrA", 4100, "50M1500N50M"),
                               ("chrB", 18000, "50M4000N50M")):
        templates.append([read(new_name(), 0, contig, pos, cigar, "rg1")])
    templates.append([read(new_name(), 0, "chrA", 4100, "50M1500N50M", "rg1")])
    # Secondary and supplementary copies of primary reads.
    for t in rng.sample(templates[:292], 20):
        r = dict(t[0])
        r["flag"] = (r["flag"] | 0x100) if rng.random() < 0.5 else (r["flag"] | 0x800)
        if r["flag"] & 0x800:
            r["cigar"] = "30H70M"
            r["quals"], r["seq"] = r["quals"][30:], r["seq"][30:]
        templates.append([r])
    # Unplaced unmapped pairs.
    for i in range(6):
        name = new_name()
        a = read(name, 4 | 8 | 1 | 0x40, None, -1, "*", "rg1")
        b = read(name, 4 | 8 | 1 | 0x80, None, -1, "*", "rg1")
        templates.append([a, b])
else:
    broken = [0, 0, 0]
    for t in templates:
        for r in t:
            if rng.random() < 0.15:
                r["flag"] ^= 0x20
                broken[1] += 1
            if rng.random() < 0.08 and not (r["flag"] & 4):
                r["flag"] ^= 0x8
                broken[0] += 1
            if rng.random() < 0.15:
                r["tlen"] = r.get("tlen", 0) + rng.choice([-7, 5, 100])
                broken[2] += 1
    with open(os.path.join(out, "broken.txt"), "w") as f:
        f.write("%d %d %d\n" % tuple(broken))

bam = os.path.join(out, "sample.unsorted.bam")
with pysam.AlignmentFile(bam, "wb", header=header) as f:
    for t in templates:
        for r in t:
            a = pysam.AlignedSegment(f.header)
            a.query_name = r["name"]
            a.flag = r["flag"]
            a.reference_id = TID[r["contig"]] if r["contig"] else -1
            a.reference_start = r["pos"]
            a.mapping_quality = r["mapq"]
            a.cigarstring = None if r["cigar"] == "*" else r["cigar"]
            a.query_sequence = r["seq"]
            a.query_qualities = pysam.qualitystring_to_array("".join(chr(33 + q) for q in r["quals"]))
            mc = r.get("mcontig", None)
            a.next_reference_id = TID[mc] if mc else -1
            a.next_reference_start = r.get("mpos", -1) if mc else -1
            a.template_length = r.get("tlen", 0) or 0
            a.set_tag("RG", r["rg"])
            f.write(a)
pysam.sort("-o", os.path.join(out, "sample.bam"), bam)
os.remove(bam)
pysam.index(os.path.join(out, "sample.bam"))
