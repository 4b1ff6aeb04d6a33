#!/usr/bin/python3
"""Fixtures and checks of RNASplitReadsAtJunction, with pysam.

rnasplit_check.py fixture REF OUT.bam
    Hand-made spliced reads over REF (first contig, with @RG): 10S90M1000N50M,
    two N operators, a section starting with D after N, reads ending or
    starting 3 bases into a known intron with 0-3 mismatches there, overhangs
    of 40 and 41 bases, MAPQ 255; NM and MD set for the whole read.
rnasplit_check.py spliced REF OUT.bam PAIRS SEED
    Generated RNA sample: 2x100 pairs from transcripts of 3-6 exons with
    introns of 1-5 kb; reads crossing a junction by at most 5 bases are
    written unspliced, running into the intron (an aligner's overhang).
rnasplit_check.py pieces IN OUT FROM:TO
    Per input read (QNAME, FLAG): its pieces in OUT, in place order, hold
    consecutive slices of its SEQ (bases clipped at piece ends aside), each
    base at the reference place the input gave it; one piece per aligned
    section, none lost or doubled; FLAG, contig, mate fields and tags other
    than NM/MD as in the input; MAPQ FROM becomes TO. Prints, per read with
    clipped bases, "NAME clipped N".
"""
import collections
import random
import sys

import pysam

COMP = {"A": "C", "C": "G", "G": "T", "T": "A", "N": "A"}


def header(ref):
    with pysam.FastaFile(ref) as f:
        sq = [{"SN": n, "LN": f.get_reference_length(n)} for n in f.references]
    return {"HD": {"VN": "1.6", "SO": "coordinate"}, "SQ": sq,
            "RG": [{"ID": "rg1", "SM": "S1", "LB": "lib1", "PL": "ILLUMINA"}]}


def nm_md(seq, ref, chrom, pos, cigar):
    md, nm, run, x, y = "", 0, 0, pos, 0
    for op, n in cigar:
        if op in (0, 7, 8):
            r = ref.fetch(chrom, x, x + n).upper()
            for j in range(n):
                if seq[y + j] == r[j] and r[j] != "N":
                    run += 1
                else:
                    md += str(run) + r[j]
                    run = 0
                    nm += 1
            x += n
            y += n
        elif op == 2:
            md += str(run) + "^" + ref.fetch(chrom, x, x + n).upper()
            run = 0
            nm += n
            x += n
        elif op == 1:
            nm += n
            y += n
        elif op == 4:
            y += n
        elif op == 3:
            x += n
    return nm, md + str(run)


def make_read(hdr, ref, chrom, name, pos, cigar, seq=None, mapq=60, flag=0, tags=True):
    """A read whose aligned bases are the reference's unless seq is given
    (soft clips get 'A's)."""
    if seq is None:
        seq, x = "", pos
        for op, n in cigar:
            if op in (0, 7, 8):
                seq += ref.fetch(chrom, x, x + n).upper()
                x += n
            elif op in (2, 3):
                x += n
            elif op in (1, 4):
                seq += "A" * n
    a = pysam.AlignedSegment(hdr)
    a.query_name, a.flag, a.reference_name, a.reference_start = name, flag, chrom, pos
    a.mapping_quality, a.cigartuples, a.query_sequence = mapq, cigar, seq
    a.query_qualities = pysam.qualitystring_to_array("I" * len(seq))
    a.next_reference_id, a.next_reference_start = -1, -1
    if tags:
        nm, md = nm_md(seq, ref, chrom, pos, cigar)
        a.set_tags([("NM", nm), ("MD", md), ("RG", "rg1")])
    else:
        a.set_tags([("RG", "rg1")])
    return a


def parse_cigar(text):
    out, num = [], ""
    for ch in text:
        if ch.isdigit():
            num += ch
        else:
            out.append(("MIDNSHP=X".index(ch), int(num)))
            num = ""
    return out


def write(path, hdr, reads):
    tmp = path + ".unsorted.bam"
    with pysam.AlignmentFile(tmp, "wb", header=hdr) as f:
        for r in reads:
            f.write(r)
    pysam.sort("-o", path, tmp)
    pysam.index(path)


def mutate(seq, idx):
    s = list(seq)
    for i in idx:
        s[i] = COMP[s[i]]
    return "".join(s)


def fixture(refpath, out):
    ref = pysam.FastaFile(refpath)
    chrom = ref.references[0]
    hdr = pysam.AlignmentHeader.from_dict(header(refpath))
    reads = []
    add = lambda *a, **k: reads.append(make_read(hdr, ref, chrom, *a, **k))
    add("basic", 40000, parse_cigar("10S90M1000N50M"), mapq=255)
    add("twoN", 50000, parse_cigar("30M500N40M800N30M"), mapq=255, flag=16)
    add("delAfterN", 60000, parse_cigar("40M300N5D60M"))
    # a known intron [20060, 22060), seen in three reads
    for k in range(3):
        add("intron%d" % k, 20000 + k, parse_cigar("%dM2000N%dM" % (60 - k, 40 + k)))
    for k in range(4):
        seq = ref.fetch(chrom, 19963, 20063).upper()
        add("endOver%d" % k, 19963, [(0, 100)], seq=mutate(seq, range(97, 97 + k)))
        seq = ref.fetch(chrom, 22057, 22157).upper()
        add("startOver%d" % k, 22057, [(0, 100)], seq=mutate(seq, range(k)))
    for n in (40, 41):
        seq = ref.fetch(chrom, 20060 + n - 100, 20060 + n).upper()
        add("over%d" % n, 20060 + n - 100, [(0, 100)], seq=mutate(seq, range(100 - n, 100)))
    write(out, hdr, reads)


def spliced(refpath, out, pairs, seed):
    rnd = random.Random(seed)
    ref = pysam.FastaFile(refpath)
    hdr = pysam.AlignmentHeader.from_dict(header(refpath))
    reads = []
    genes = []
    for chrom in ref.references:
        length = ref.get_reference_length(chrom)
        at = 2000
        while at + 30000 < length:
            exons = []
            for _ in range(rnd.randint(3, 6)):
                n = rnd.randint(120, 400)
                exons.append((at, at + n))
                at += n + rnd.randint(1000, 5000)
            genes.append((chrom, exons))
            at += rnd.randint(2000, 20000)
    for i in range(pairs):
        chrom, exons = rnd.choice(genes)
        tx = "".join(ref.fetch(chrom, a, b).upper() for a, b in exons)
        gpos = [p for a, b in exons for p in range(a, b)]
        frag = rnd.randint(220, min(400, len(tx)))
        s = rnd.randint(0, len(tx) - frag)
        ends = [(s, False), (s + frag - 100, True)]
        built = []
        for start, rev in ends:
            seq = list(tx[start:start + 100])
            for j in range(100):
                if rnd.random() < 0.004:
                    seq[j] = COMP[seq[j]]
            seq = "".join(seq)
            places = gpos[start:start + 100]
            cigar, run = [], 1
            for j in range(1, 100):
                gap = places[j] - places[j - 1] - 1
                if gap == 0:
                    run += 1
                    continue
                cigar += [(0, run), (3, gap)]
                run = 1
            cigar.append((0, run))
            # a short end section is aligned straight into the intron
            if len(cigar) >= 3 and cigar[-1][1] <= 5:
                cigar = cigar[:-3] + [(0, cigar[-3][1] + cigar[-1][1])]
            if len(cigar) >= 3 and cigar[0][1] <= 5:
                first = cigar[0][1]
                cigar = [(0, first + cigar[2][1])] + cigar[3:]
                places = [places[first] - first] + places[first:]
            built.append((places[0], cigar, seq, rev))
        name = "p%06d" % i
        (p1, c1, s1, _), (p2, c2, s2, _) = built
        end2 = p2 + sum(n for op, n in c2 if op in (0, 2, 3))
        tlen = end2 - p1
        for k, (p, c, sq, rev) in enumerate(built):
            flag = 1 | 2 | (64 if k == 0 else 128) | (16 if rev else 32)
            a = make_read(hdr, ref, chrom, name, p, c, seq=sq, mapq=rnd.choice((255, 255, 60, 3)), flag=flag)
            a.next_reference_id = a.reference_id
            a.next_reference_start = p2 if k == 0 else p1
            a.template_length = tlen if k == 0 else -tlen
            reads.append(a)
    write(out, hdr, reads)


def many_n(refpath, out, reads, ops):
    """Reads of ops+1 one-base sections, each N one base long (above 65535
    operators the CIGAR goes to the CG tag)."""
    ref = pysam.FastaFile(refpath)
    hdr = pysam.AlignmentHeader.from_dict(header(refpath))
    cigar = [(0, 1), (3, 1)] * ops + [(0, 1)]
    made = [make_read(hdr, ref, "chrA", "many%d" % i, 1000 + 7 * i, cigar, tags=False) for i in range(reads)]
    write(out, hdr, made)


def pieces(inp, out, mapq):
    src, dst = [int(x) for x in mapq.split(":")]
    got = collections.defaultdict(list)
    with pysam.AlignmentFile(out) as f:
        for r in f:
            got[(r.query_name, r.flag)].append(r)
    with pysam.AlignmentFile(inp) as f:
        for r in f:
            key = (r.query_name, r.flag)
            outs = got.pop(key, [])
            if r.is_unmapped or not r.cigartuples:
                if len(outs) != 1 or outs[0].query_sequence != r.query_sequence:
                    sys.exit("unmapped read %s not kept as it was" % r.query_name)
                continue
            sections = 1 + sum(1 for op, n in r.cigartuples if op == 3)
            if len(outs) != sections:
                sys.exit("%s: %d pieces for %d sections" % (r.query_name, len(outs), sections))
            # (read offset -> reference place) of the input's aligned bases
            place = dict(r.get_aligned_pairs(matches_only=True))
            seq = r.query_sequence
            at = 0
            clipped = 0
            for o in sorted(outs, key=lambda x: x.reference_start):
                want = r.mapping_quality if r.mapping_quality != src else dst
                if o.mapping_quality != want:
                    sys.exit("%s: MAPQ %d, expected %d" % (r.query_name, o.mapping_quality, want))
                for field in ("reference_id", "next_reference_id", "next_reference_start", "template_length"):
                    if getattr(o, field) != getattr(r, field):
                        sys.exit("%s: %s changed" % (r.query_name, field))
                keep = lambda x: sorted((t, str(v)) for t, v in x.get_tags() if t not in ("NM", "MD"))
                if keep(o) != keep(r):
                    sys.exit("%s: tags changed" % r.query_name)
                piece = o.query_sequence
                k = seq.find(piece, at)
                if k < 0:
                    sys.exit("%s: piece %s is no later slice of the read" % (r.query_name, o.cigarstring))
                clipped += k - at
                for qi, ri in o.get_aligned_pairs(matches_only=True):
                    if place.get(k + qi) != ri:
                        sys.exit("%s: base %d of piece %s at %d, the input had it at %s" %
                                 (r.query_name, k + qi, o.cigarstring, ri, place.get(k + qi)))
                at = k + len(piece)
            clipped += len(seq) - at
            if clipped:
                print(r.query_name, "clipped", clipped)
    if got:
        sys.exit("records not in the input: %s" % list(got)[:3])


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "fixture":
        fixture(sys.argv[2], sys.argv[3])
    elif cmd == "spliced":
        spliced(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    elif cmd == "many_n":
        many_n(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    elif cmd == "pieces":
        pieces(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        sys.exit("unknown command " + cmd)
