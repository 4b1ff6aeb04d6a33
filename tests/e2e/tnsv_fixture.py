#!/usr/bin/env python3
"""Writes the structural-variant evidence fixture of tnsv_fixture.sh.

usage: tnsv_fixture.py OUTDIR

OUTDIR/ref.fa (chrA 24 kb, chrB 10 kb, random bases, seed 7), tumor.sam
(SM TUMOR) and normal.sam (SM NORMAL), and cases.txt: one line per window
and run ("w<window>" with the normal reads, "w<window>t" without) with the
split lines the window must give, computed here from the bases the reads were
built from. Each case lies in its own 1000-base window of chrA, so the cases
never see each other's reads.
"""
import os
import random
import sys

out = sys.argv[1]
rng = random.Random(7)
ref = {"chrA": "".join(rng.choice("ACGT") for _ in range(24000)),
       "chrB": "".join(rng.choice("ACGT") for _ in range(10000))}
A = ref["chrA"]
tumour, normal, cases = [], [], []
serial = [0]


def bases(n, avoid=None):
    s = "".join(rng.choice("ACGT") for _ in range(n))
    if avoid is not None and s[0] == avoid:
        s = {"A": "C", "C": "G", "G": "T", "T": "A"}[s[0]] + s[1:]
    return s


def sam(reads, name, flag, pos, cigar, seq, mapq=60, rnext="=", pnext=None, tlen=0, contig="chrA"):
    serial[0] += 1
    rg = "t1" if reads is tumour else "n1"
    pn = pos + 1 if pnext is None else pnext + 1 if pnext >= 0 else 0
    reads.append((contig, pos, "\t".join([f"{name}_{serial[0]}", str(flag), contig, str(pos + 1), str(mapq), cigar,
                                          rnext, str(pn), str(tlen), seq, "I" * len(seq), f"RG:Z:{rg}"])))


def aligned(pos, n=100):
    return A[pos:pos + n]


# Pair types. Reverse reads (flag 81: paired, reverse, first) with a far
# forward mate; forward reads (flag 97: paired, mate reverse, first).
# w1: three reverse tumour type-0 reads, one of them with its mate on chrB,
# and one normal reverse type-0 read: all four written.
for p in (1100, 1150, 1200):
    sam(tumour, "t0rev", 81, p, "100M", aligned(p), pnext=50, tlen=-(p + 100 - 50))
sam(tumour, "t0chrB", 81, 1250, "100M", aligned(1250), rnext="chrB", pnext=50)
sam(normal, "n0rev", 81, 1300, "100M", aligned(1300), pnext=50, tlen=-1350)
# w3: two reverse and two forward tumour type-0 reads: nothing, whatever
# the normal reads.
for p in (3100, 3150):
    sam(tumour, "t0few", 81, p, "100M", aligned(p), pnext=2000, tlen=-(p + 100 - 2000))
for p in (3200, 3250):
    sam(tumour, "t0few", 97, p, "100M", aligned(p), pnext=4500, tlen=4600 - p)
for p in (3300, 3350, 3400):
    sam(normal, "n0few", 81, p, "100M", aligned(p), pnext=2000, tlen=-(p + 100 - 2000))
# w5: mates unmapped, two reverse and three forward: nothing.
for p in (5100, 5150):
    sam(tumour, "t2few", 89, p, "100M", aligned(p))
for p in (5200, 5250, 5300):
    sam(tumour, "t2few", 73, p, "100M", aligned(p))
# w7: two reverse and four forward: all six written; one has no mate contig.
for p in (7100, 7150):
    sam(tumour, "t2rev", 89, p, "100M", aligned(p))
for p in (7200, 7250, 7300):
    sam(tumour, "t2fwd", 73, p, "100M", aligned(p))
sam(tumour, "t2star", 73, 7350, "100M", aligned(7350), rnext="*", pnext=-1)
# w9: three reverse reads whose mates lie on chrB 100 bases before them:
# the position difference is normal, so no list.
for p in (9100, 9150, 9200):
    sam(tumour, "tother", 81, p, "100M", aligned(p), rnext="chrB", pnext=p - 100)

# Soft clips (unpaired reads). w11: two 20S80M reads with one clip at
# 11500 give an 'L' line; two 60S40M reads give nothing; a single 20S80M
# read never gives a line.
c20 = bases(20)
for _ in range(2):
    sam(tumour, "c20", 0, 11500, "20S80M", c20 + A[11500:11580])
cases.append(("w11", f"3\tchrA\t11501\t11502\t2\tL\t{A[11500:11580]}\t{c20}\t120\t2"))
c60 = bases(60)
for _ in range(2):
    sam(tumour, "c60", 0, 11700, "60S40M", c60 + A[11700:11740])
sam(tumour, "c20one", 0, 11850, "20S80M", bases(20) + A[11850:11930])
# w13: 90M10S5H is a clip in the middle: a message per read, no line;
# 5H10S90M keeps its clip leading: an 'L' line.
c10 = bases(10)
for _ in range(2):
    sam(tumour, "mid", 0, 13200, "90M10S5H", A[13200:13290] + c10)
h10 = bases(10)
for _ in range(2):
    sam(tumour, "hlead", 0, 13600, "5H10S90M", h10 + A[13600:13690])
cases.append(("w13", f"3\tchrA\t13601\t13602\t2\tL\t{A[13600:13690]}\t{h10}\t120\t2"))
# w15: two 70M30S reads clipped at 15470, and a normal read that holds the
# clip's first 10 bases: the consensus is vetoed.
v30 = bases(30)
for _ in range(2):
    sam(tumour, "veto", 0, 15400, "70M30S", A[15400:15470] + v30)
nseq = A[15300:15320] + v30[:10] + A[15330:15400]
sam(normal, "nveto", 0, 15300, "100M", nseq)
cases.append(("w15", ""))
cases.append(("w15t", f"3\tchrA\t15471\t15472\t2\tR\t{A[15400:15470]}\t{v30}\t120\t0"))
# w17: the same without the normal read: an 'R' line.
k30 = bases(30)
for _ in range(2):
    sam(tumour, "keep", 0, 17400, "70M30S", A[17400:17470] + k30)
cases.append(("w17", f"3\tchrA\t17471\t17472\t2\tR\t{A[17400:17470]}\t{k30}\t120\t0"))
# w19: two 70M30S reads clipped at 19470 whose clip starts with the 5
# reference bases after the junction, and a tumour read aligned across it:
# partial agreement 5 moves the junction to 19475 and 5 clip bases into
# the anchored part.
p30 = A[19470:19475] + bases(25, avoid=A[19475])
for _ in range(2):
    sam(tumour, "part", 0, 19400, "70M30S", A[19400:19470] + p30)
sam(tumour, "span", 0, 19420, "100M", A[19420:19520])
cases.append(("w19", f"3\tchrA\t19476\t19477\t2\tR\t{A[19400:19470] + p30[:5]}\t{p30[5:]}\t120\t1"))

os.makedirs(out, exist_ok=True)
with open(os.path.join(out, "ref.fa"), "w") as f:
    for name, s in ref.items():
        f.write(f">{name}\n")
        for i in range(0, len(s), 60):
            f.write(s[i:i + 60] + "\n")
head = "@HD\tVN:1.6\tSO:coordinate\n" + "".join(f"@SQ\tSN:{n}\tLN:{len(s)}\n" for n, s in ref.items())
for fname, reads, rg in (("tumor.sam", tumour, "@RG\tID:t1\tSM:TUMOR\n"), ("normal.sam", normal, "@RG\tID:n1\tSM:NORMAL\n")):
    with open(os.path.join(out, fname), "w") as f:
        f.write(head + rg)
        for _, _, line in sorted(reads, key=lambda r: (r[0], r[1])):
            f.write(line + "\n")
with open(os.path.join(out, "cases.txt"), "w") as f:
    for name, value in cases:
        f.write(f"{name} {value}\n")
