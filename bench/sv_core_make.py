#!/usr/bin/env python3
"""Synthetic SV evidence for bench/sv_core.sh: PAIRS read-pair lines and
SPLITS split-read records over three 50 Mb contigs, as the TNsv evidence
writer lays them out: discordant pairs in clusters of 5-30 around random
breakpoints plus scattered single pairs, mate-unmapped ends, and split
records at cluster breakpoints and at random places.
usage: sv_core_make.py PAIRS SPLITS SEED > evidence.txt"""
import random
import sys

pairs_wanted, splits_wanted, seed = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(seed)
contigs = ["chr1", "chr2", "chr3"]
size = 50_000_000
out = []
lines = 0
n = 0


def emit(t, contig, start, sample, name, flag, mcontig, mstart):
    out.append(f"{t}\t{contig}\t{start}\t{start + 150}\t{sample}\t{0 if flag & 0x10 else 1}\t{name}\t{flag}\t60\t150M\t{mcontig}\t{mstart}")


breakpoints = []
while lines < pairs_wanted:
    n += 1
    kind = rnd.random()
    c = rnd.choice(contigs)
    p = rnd.randrange(1000, size - 1000)
    sample = 1 if rnd.random() < 0.7 else 0
    if kind < 0.6:  # a cluster of type-0 or type-1 pairs
        t = 0 if rnd.random() < 0.8 else 1
        mc = c if rnd.random() < 0.8 else rnd.choice(contigs)
        mp = rnd.randrange(1000, size - 1000)
        breakpoints.append((c, p))
        for i in range(rnd.randrange(5, 31)):
            name = f"r{n}_{i}"
            a, b = p + rnd.randrange(0, 300), mp + rnd.randrange(0, 300)
            if t == 0:
                emit(0, c, a, sample, name, 0x1 | 0x10 | 0x40, mc, b)
                emit(0, mc, b, sample, name, 0x1 | 0x20 | 0x80, c, a)
            else:
                emit(1, c, a, sample, name, 0x1 | 0x40, mc, b)
                emit(1, mc, b, sample, name, 0x1 | 0x80, c, a)
            lines += 2
    elif kind < 0.8:  # mate-unmapped ends around an insertion
        for i in range(rnd.randrange(5, 21)):
            rev = rnd.random() < 0.5
            a = p + (rnd.randrange(0, 300) if rev else -rnd.randrange(100, 400))
            emit(2, c, a, sample, f"u{n}_{i}", 0x1 | 0x8 | (0x10 if rev else 0), c, a)
            lines += 1
    else:  # a scattered pair
        mp = rnd.randrange(1000, size - 1000)
        emit(0, c, p, sample, f"s{n}", 0x1 | 0x10, c, mp)
        emit(0, c, mp, sample, f"s{n}", 0x1 | 0x20, c, p)
        lines += 2


def bases(k):
    return "".join(rnd.choice("ACGT") for _ in range(k))


splits = {c: [] for c in contigs}
for i in range(splits_wanted):
    if breakpoints and rnd.random() < 0.5:
        c, p = rnd.choice(breakpoints)
        p += rnd.randrange(-200, 400)
    else:
        c, p = rnd.choice(contigs), rnd.randrange(1000, size - 1000)
    reads = rnd.randrange(1, 12)
    splits[c].append((p, f"3\t{c}\t{p}\t{p + 1}\t{reads}\t{rnd.choice('LR')}\t{bases(rnd.randrange(40, 100))}\t{bases(rnd.randrange(20, 60))}\t{reads * 50}\t{reads * 3}"))
for c in contigs:
    for p, l in sorted(splits[c]):
        out.append(l)
sys.stdout.write("\n".join(out) + "\n")
