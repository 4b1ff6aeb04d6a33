"""A hand-made sample for the Haplotyper's reference confidence, and a
model of that confidence written from its description, to compare with the
gVCF blocks the Haplotyper writes.

usage: haplotyper_refconf.py make DIR       writes DIR/ref.fa and DIR/reads.sam
       haplotyper_refconf.py check DIR GVCF compares the blocks with the model

The sample: one contig of 900 random bases, reads of 60 bases (qualities
12 to 40, some bases of quality 5 that count for nothing), a read with a soft clip,
one with an insertion, one with a deletion, a read with a mismatch, and
overlapping mates that disagree on one base. The model, per position: each
read base of quality >= 7 adds log10 P(base | k of 2 copies non-reference)
(against the reference when it differs from it, or sits next to the read's
indel inside the read); each deleted position adds a quality-30 observation
against the reference; the positions where at least 10 more read bases
follow and no shift of the read by 1 to 10 bases fits the reference as well
count the read as telling about indels; the result is capped by the
indel-error row times min(40, that count). GQ = 10 (best - second),
truncated, at most 99. Mates: where both cover a base, each gets min(q, 20)
when they agree and 0 when they differ.
"""
import math
import random
import sys

import pysam

L = 900
READ = 60


def make(d):
    rng = random.Random(5)
    ref = "".join(rng.choice("ACGT") for _ in range(L))
    with open(d + "/ref.fa", "w") as f:
        f.write(">chr1\n%s\n" % ref)
    rows = []

    def add(name, flag, pos, cigar, seq, qual, mate=None):
        rnext, pnext, tlen = ("=", mate[0] + 1, mate[1]) if mate else ("*", 0, 0)
        rows.append("%s\t%d\tchr1\t%d\t60\t%s\t%s\t%d\t%d\t%s\t%s\tRG:Z:g1" %
                    (name, flag, pos + 1, cigar, rnext, pnext, tlen, seq, "".join(chr(q + 33) for q in qual)))

    for i in range(56):
        p = 20 + i * 14
        q = [rng.choice((12, 20, 30, 30, 37, 40)) for _ in range(READ)]
        if i % 4 == 1:
            for k in range(20, 25):
                q[k] = 5
        add("r%d" % i, 16 if i % 2 else 0, p, "60M", ref[p:p + READ], q)
    # A soft clip, an insertion, a deletion, a mismatch.
    p = 300
    add("clip", 0, p, "5S55M", "ACGTA" + ref[p:p + 55], [30] * READ)
    p = 400
    add("ins", 0, p, "30M2I28M", ref[p:p + 30] + "GT" + ref[p + 30:p + 58], [30] * READ)
    p = 500
    add("del", 16, p, "30M3D30M", ref[p:p + 30] + ref[p + 33:p + 63], [30] * READ)
    p = 600
    s = list(ref[p:p + READ])
    s[25] = "A" if s[25] != "A" else "C"
    add("mm", 0, p, "60M", "".join(s), [30] * READ)
    # Overlapping mates: 40 shared bases, one of them different.
    a, b = 700, 740
    sb = list(ref[b:b + READ])
    sb[5] = "A" if sb[5] != "A" else "C"
    add("pair", 99, a, "60M", ref[a:a + READ], [35] * READ, (b, 100))
    add("pair", 147, b, "60M", "".join(sb), [35] * READ, (a, -100))
    with open(d + "/reads.sam", "w") as f:
        f.write("@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:%d\n@RG\tID:g1\tSM:S1\n" % L)
        f.write("\n".join(rows) + "\n")


def row(q, reversed_):
    e = 10 ** (-q / 10.0)
    v = [math.log10(1 - e), math.log10(((1 - e) + e / 3) / 2), math.log10(e / 3)]
    return v[::-1] if reversed_ else v


def suffix(read, qual, ro, ref, fo, j):
    n = min(len(read) - ro, len(ref) - fo)
    return sum(qual[ro + k] for k in range(j, n) if read[ro + k] != ref[fo + k])


def model(d):
    ref = pysam.FastaFile(d + "/ref.fa").fetch("chr1")
    lik = [[0.0, 0.0, 0.0] for _ in range(L)]
    depth = [0] * L
    informative = [0] * L
    bam = pysam.AlignmentFile(d + "/reads.bam")
    reads = list(bam.fetch("chr1"))
    quals = {}
    by_name = {}
    for r in reads:
        by_name.setdefault(r.query_name, []).append(r)
    for r in reads:
        q = list(r.query_qualities)
        mates = by_name[r.query_name]
        if len(mates) == 2:
            m = mates[0] if mates[1] is r else mates[1]
            mpos = {rp: qp for qp, rp in m.get_aligned_pairs(matches_only=True)}
            for qp, rp in r.get_aligned_pairs(matches_only=True):
                if rp in mpos:
                    same = r.query_sequence[qp] == m.query_sequence[mpos[rp]]
                    q[qp] = min(q[qp], 20) if same else 0
        quals[id(r)] = q
    for r in reads:
        seq, q = r.query_sequence, quals[id(r)]
        # the aligned part of the read: soft clips are not used
        lo = r.query_alignment_start
        hi = r.query_alignment_end
        ops = r.cigartuples
        rpos, qpos = r.reference_start, 0
        blocks = []
        for i, (op, n) in enumerate(ops):
            if op == 0:
                blocks.append(("M", rpos, qpos, n, i))
                rpos += n
                qpos += n
            elif op == 1:
                blocks.append(("I", rpos, qpos, n, i))
                qpos += n
            elif op == 2:
                blocks.append(("D", rpos, qpos, n, i))
                rpos += n
            elif op == 4:
                qpos += n
        for k, (kind, rp, qp, n, i) in enumerate(blocks):
            if kind == "D":
                for x in range(rp, rp + n):
                    lik[x] = [a + b for a, b in zip(lik[x], row(30, True))]
                    depth[x] += 1
                continue
            if kind != "M":
                continue
            after = k > 0 and blocks[k - 1][0] in "ID" and not (rp == r.reference_start and qp == lo)
            before = k + 1 < len(blocks) and blocks[k + 1][0] in "ID" and not (qp + n == hi)
            for j in range(n):
                x, o = rp + j, qp + j
                last = j == n - 1
                # informative about indels: at least 11 comparable bases on
                # and every shift of 1 to 10 fits strictly worse
                f = min(hi - o, L - x)
                ok = f > 10 and j < n and (hi - qp) - j > 10
                base = suffix(seq[:hi], q, o, ref, x, 0) if ok else 0
                for dd in range(1, 11):
                    if not ok:
                        break
                    if base >= suffix(seq[:hi], q, o + dd, ref, x, 0) or base >= suffix(seq[:hi], q, o, ref, x + dd, 0):
                        ok = False
                if ok and not (before and last):
                    informative[x] += 1
                if q[o] < 7:
                    continue
                nonref = seq[o] != ref[x] or (after and j == 0) or (before and last)
                lik[x] = [a + b for a, b in zip(lik[x], row(q[o], nonref))]
                depth[x] += 1
    cap = [math.log10(1 - 10 ** -4.5), math.log10(((1 - 10 ** -4.5) + 10 ** -4.5) / 2), -4.5]
    final = []
    for x in range(L):
        v = lik[x]
        if v[0] != 0:
            v = [v[0]] + [min(v[0], t) for t in v[1:]]
            c = min(v[0] - t for t in v[1:])
            r = min(40, informative[x])
            if (cap[0] - cap[1]) * r < c:
                v = [t * r for t in cap]
        final.append(v)
    return final, depth, informative


def bands_of(gq):
    """The GQ bands (one per value below 99, then 99 and above) a position
    may fall in: the model sums exact logarithms where the program sums
    table values, so a value within 0.01 of an edge may go either way."""
    return {min(99, int(max(0.0, g))) for g in (gq - 0.01, gq, gq + 0.01)}


def check(d, gvcf):
    """Blocks against the model: all positions of a block in one band, the
    block's PLs the smallest rounded PLs of its positions, DP the middle and
    MIN_DP the smallest depth of its positions."""
    final, depth, informative = model(d)
    bad = 0
    n = 0
    for r in pysam.VariantFile(gvcf):
        if r.alts != ("<NON_REF>",):
            print("unexpected variant record at %d" % r.pos)
            bad += 1
            continue
        s = list(r.samples.values())[0]
        xs = range(r.pos - 1, r.stop)
        common = None
        pls = [[], [], []]
        for x in xs:
            n += 1
            v = final[x]
            best = max(v)
            second = sorted(v, reverse=True)[1]
            common = bands_of(min(99.0, 10 * (best - second))) & (common if common is not None else set(range(100)))
            for k in range(3):
                pls[k].append(10 * (best - v[k]))
        if not common:
            print("%d-%d: positions of several GQ bands in one block: %s" %
                  (r.pos, r.stop, [round(10 * (max(final[x]) - sorted(final[x])[1]), 3) for x in xs]))
            bad += 1
        want = [min(p) for p in pls]
        if any(abs(want[k] - s["PL"][k]) > 0.51 for k in range(3)):
            print("%d-%d: PL %s, model %s" % (r.pos, r.stop, s["PL"], ["%.3f" % w for w in want]))
            bad += 1
        ds = sorted(depth[x] for x in xs)
        if s["MIN_DP"] != ds[0] or s["DP"] != ds[len(ds) // 2]:
            print("%d-%d: DP %d MIN_DP %d, model %s" % (r.pos, r.stop, s["DP"], s["MIN_DP"], ds))
            bad += 1
    print("%d positions compared, %d differences" % (n, bad))
    if bad or n != L:
        sys.exit(1)


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    else:
        check(sys.argv[2], sys.argv[3])
