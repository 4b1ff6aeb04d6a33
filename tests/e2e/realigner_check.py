#!/usr/bin/python3
"""Checks of a Realigner output against its input, with pysam.

realigner_check.py kept IN OUT
    Every read is kept: the multiset of (QNAME, FLAG, SEQ, QUAL) is the
    input's; per read only POS, CIGAR, MAPQ, mate fields, TLEN and the NM,
    MD and MC tags may change, and a changed MAPQ is min(old + 10, 254) (255
    stays); a moved read is at most 200 bases from its place; OUT is sorted.
    Prints the number of realigned reads.
realigner_check.py share BAM REF TRUTH
    Prints "carrying over" for the reads that span a truth indel (with 5
    bases on each side): how many carry that indel at the truth position,
    its representation left-aligned (the truth is left-normalised first).
realigner_check.py mates BAM
    Mate positions and MC tags of pairs agree with the mates.
realigner_check.py tags BAM REF
    NM and MD of every mapped read equal what the reference gives (calmd's
    rule); prints the number checked.
"""
import collections
import sys

import pysam

MUTABLE_TAGS = {"NM", "MD", "MC"}


def key(r):
    return (r.query_name, r.flag, r.query_sequence, tuple(r.query_qualities or ()))


def fixed(r):
    tags = sorted((t, str(v)) for t, v in r.get_tags() if t not in MUTABLE_TAGS and t != "PG")
    return (r.reference_id, tags)


def kept(inp, out):
    a = collections.defaultdict(list)
    with pysam.AlignmentFile(inp) as f:
        for r in f:
            a[key(r)].append(r)
    moved = 0
    last = (-1, -1)
    with pysam.AlignmentFile(out) as f:
        for r in f:
            place = (r.reference_id if r.reference_id >= 0 else 1 << 30, r.reference_start)
            if place < last:
                sys.exit("not sorted at %s" % r.query_name)
            last = place
            k = key(r)
            if not a[k]:
                sys.exit("read not in input (or twice): %s flag %d" % (r.query_name, r.flag))
            # several reads may share a key (copies): take the one that
            # matches best
            cands = a[k]
            best = next((c for c in cands if c.reference_start == r.reference_start and
                         c.cigarstring == r.cigarstring), cands[0])
            cands.remove(best)
            if fixed(best) != fixed(r):
                sys.exit("fields other than place, CIGAR, MAPQ, mates, TLEN, NM/MD/MC changed: %s\n%s\n%s" %
                         (r.query_name, best.to_string(), r.to_string()))
            if best.reference_start != r.reference_start or best.cigarstring != r.cigarstring:
                moved += 1
                if abs(best.reference_start - r.reference_start) > 200:
                    sys.exit("read moved more than 200 bases: %s" % r.query_name)
                want = best.mapping_quality if best.mapping_quality == 255 else min(best.mapping_quality + 10, 254)
                if r.mapping_quality != want:
                    sys.exit("MAPQ %d of realigned %s, expected %d" % (r.mapping_quality, r.query_name, want))
            elif best.mapping_quality != r.mapping_quality:
                sys.exit("MAPQ changed on an unmoved read: %s" % r.query_name)
    left = sum(len(v) for v in a.values())
    if left:
        sys.exit("%d input reads missing from the output" % left)
    print(moved)


def left_norm(ref, chrom, pos, r, a):
    """Left-aligns a VCF indel (0-based pos of the REF's first base)."""
    seq = ref.fetch(chrom)
    while True:
        if len(r) > 1 and len(a) > 1 and r[-1] == a[-1]:
            r, a = r[:-1], a[:-1]
        elif r[-1] == a[-1] and pos > 0:
            pos -= 1
            b = seq[pos].upper()
            r, a = b + r[:-1], b + a[:-1]
        else:
            break
    while len(r) > 1 and len(a) > 1 and r[0] == a[0] and r[1] == a[1]:
        r, a, pos = r[1:], a[1:], pos + 1
    return pos, r, a


def share(bam, refpath, truth):
    ref = pysam.FastaFile(refpath)
    sites = []
    with pysam.VariantFile(truth) as v:
        for rec in v:
            for alt in rec.alts or ():
                if len(alt) != len(rec.ref) and alt[0] == rec.ref[0] and "<" not in alt:
                    pos, r, a = left_norm(ref, rec.chrom, rec.pos - 1, rec.ref.upper(), alt.upper())
                    sites.append((rec.chrom, pos, len(a) - len(r)))
    over = carrying = 0
    with pysam.AlignmentFile(bam) as f:
        for chrom, pos, d in sites:
            start, stop = pos + 1, pos + 1 + max(0, -d)
            for r in f.fetch(chrom, max(0, start - 5), stop + 5):
                if r.is_unmapped or r.is_secondary or r.is_supplementary:
                    continue
                if r.reference_start > start - 5 or r.reference_end < stop + 5:
                    continue
                over += 1
                x = r.reference_start
                for op, n in r.cigartuples:
                    if op == 1 and d > 0 and x == start and n == d:
                        carrying += 1
                        break
                    if op == 2 and d < 0 and x == start and n == -d:
                        carrying += 1
                        break
                    if op in (0, 2, 3, 7, 8):
                        x += n
    print(carrying, over)


def tags(bam, refpath):
    ref = pysam.FastaFile(refpath)
    n = 0
    with pysam.AlignmentFile(bam) as f:
        for r in f:
            if r.is_unmapped or not r.has_tag("MD"):
                continue
            seq = ref.fetch(r.reference_name, r.reference_start, r.reference_end).upper()
            q = r.query_sequence.upper()
            md, nm, run, x, y = "", 0, 0, 0, 0
            for op, ln in r.cigartuples:
                if op in (0, 7, 8):
                    for j in range(ln):
                        if q[y + j] == seq[x + j] and q[y + j] != "N":
                            run += 1
                        else:
                            md += str(run) + seq[x + j]
                            run = 0
                            nm += 1
                    x += ln
                    y += ln
                elif op == 2:
                    md += str(run) + "^" + seq[x:x + ln]
                    run = 0
                    x += ln
                    nm += ln
                elif op == 1:
                    y += ln
                    nm += ln
                elif op == 4:
                    y += ln
                elif op == 3:
                    x += ln
            md += str(run)
            if r.get_tag("MD") != md or (r.has_tag("NM") and r.get_tag("NM") != nm):
                sys.exit("NM/MD of %s: %s %s, expected %d %s" %
                         (r.query_name, r.get_tag("NM") if r.has_tag("NM") else "-", r.get_tag("MD"), nm, md))
            n += 1
    print(n)


def mates(bam):
    """Every mate position and MC tag names the mate's place and CIGAR."""
    reads = collections.defaultdict(list)
    with pysam.AlignmentFile(bam) as f:
        for r in f:
            if not (r.is_secondary or r.is_supplementary) and r.is_paired:
                reads[r.query_name].append(r)
    n = 0
    for name, pair in reads.items():
        if len(pair) != 2:
            continue
        for x, y in (pair, pair[::-1]):
            if y.is_unmapped:
                continue
            n += 1
            if x.next_reference_start != y.reference_start:
                sys.exit("mate position of %s" % name)
            if x.has_tag("MC") and x.get_tag("MC") != y.cigarstring:
                sys.exit("MC of %s: %s, mate %s" % (name, x.get_tag("MC"), y.cigarstring))
    print(n)


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "kept":
        kept(sys.argv[2], sys.argv[3])
    elif cmd == "share":
        share(sys.argv[2], sys.argv[3], sys.argv[4])
    elif cmd == "mates":
        mates(sys.argv[2])
    elif cmd == "tags":
        tags(sys.argv[2], sys.argv[3])
    else:
        sys.exit("unknown check " + cmd)
