#!/usr/bin/env python3
"""Writes ev_small.txt, a hand-designed SV evidence file (format of the TNsv
evidence writer) for the sv_harness golden test:
  chr1 deletion 2000-5000: 12 tumour type-0 pairs, split records of 3 reads
       (below the split pass's floor, called from the pair cluster);
  chr1 insertion at 12000: facing split records, 11+11 tumour mate-unmapped
       pairs (called by the insertion pass; the cluster pass must not call it
       again);
  chr1:30000 (L) joined to chr2:4999 (R): split records and 12 tumour type-0
       pairs across contigs (called by the split-read breakend pass);
  chr1 insertion at 30200: 11 reverse but 5 forward mate-unmapped pairs
       (deferred, rescued by the breakend reported 200 bases before it);
  chr2 deletion 10000-14000: 12 tumour pairs and one normal pair (vetoed);
  one secondary line and one malformed line (skipped).
Run: python3 make_ev_small.py > ev_small.txt"""
import random

rnd = random.Random(52)


def seq(n):
    return "".join(rnd.choice("ACGT") for _ in range(n))


pairs, splits = [], {"chr1": [], "chr2": []}


def pair_line(t, contig, start, sample, name, flag, mcontig, mstart):
    strand = 0 if flag & 0x10 else 1
    return f"{t}\t{contig}\t{start}\t{start + 100}\t{sample}\t{strand}\t{name}\t{flag}\t60\t100M\t{mcontig}\t{mstart}"


def type0(sample, name, rcontig, rev, fcontig, fwd):
    pairs.append(pair_line(0, rcontig, rev, sample, name, 0x1 | 0x10 | 0x40, fcontig, fwd))
    pairs.append(pair_line(0, fcontig, fwd, sample, name, 0x1 | 0x20 | 0x80, rcontig, rev))


def unmapped(sample, name, contig, start, reverse):
    pairs.append(pair_line(2, contig, start, sample, name, 0x1 | 0x8 | (0x10 if reverse else 0), contig, start))


def split(contig, pos, side, anchored, clipped, reads, mapq=50, depth=30):
    splits[contig].append(f"3\t{contig}\t{pos}\t{pos + 1}\t{reads}\t{side}\t{anchored}\t{clipped}\t{reads * mapq}\t{depth}")


# chr1 deletion 2000-5000
X, Y = seq(60), seq(60)
for i in range(12):
    type0(1, f"del1_{i}", "chr1", 5010 + 3 * i, "chr1", 1800 + 5 * i)
split("chr1", 2000, "R", X, Y[:45], 3)
split("chr1", 5000, "L", Y, X[15:], 3)

# chr1 insertion at 12000
left, right, ins = seq(50), seq(50), seq(100)
for i in range(11):
    unmapped(1, f"ins1_r{i}", "chr1", 12000 + i, True)
    unmapped(1, f"ins1_f{i}", "chr1", 11890 + i, False)
split("chr1", 12000, "R", left, ins[:50], 6)
split("chr1", 12003, "L", right, ins[50:], 6)

# chr1:30000 (L) joined to chr2 before 5000 (R)
C1, C2 = seq(60), seq(60)
for i in range(12):
    type0(1, f"tra_{i}", "chr1", 30010 + 2 * i, "chr2", 4850 + 3 * i)
split("chr1", 30000, "L", C1, C2[10:], 8)
split("chr2", 5000, "R", C2, C1[:50], 8)

# chr1 insertion at 30200 lacking forward pairs
left, right, ins = seq(50), seq(50), seq(80)
for i in range(11):
    unmapped(1, f"ins2_r{i}", "chr1", 30200 + i, True)
for i in range(5):
    unmapped(1, f"ins2_f{i}", "chr1", 30090 + i, False)
split("chr1", 30200, "R", left, ins[:40], 5)
split("chr1", 30203, "L", right, ins[40:], 5)

# chr2 deletion 10000-14000 seen in the normal sample too
X, Y = seq(60), seq(60)
for i in range(12):
    type0(1, f"del2_{i}", "chr2", 14010 + 3 * i, "chr2", 9800 + 5 * i)
type0(0, "del2_normal", "chr2", 14015, "chr2", 9810)
split("chr2", 10000, "R", X, Y[:45], 3)
split("chr2", 14000, "L", Y, X[15:], 3)

pairs.append(pair_line(2, "chr1", 700, 1, "secondary", 0x1 | 0x8 | 0x100, "chr1", 700))
pairs.append("9\tchr1\tnot a record")

for line in pairs:
    print(line)
for contig in ("chr1", "chr2"):
    for line in sorted(splits[contig], key=lambda l: int(l.split("\t")[2])):
        print(line)
