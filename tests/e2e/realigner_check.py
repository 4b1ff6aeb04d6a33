#!/usr/bin/python3
"""Checks of a Realigner output against its input, with pysam.

realigner_check.py kept IN OUT
    Every read is kept: the multiset of (QNAME, FLAG, SEQ, QUAL) is the
    input's; per read only POS, CIGAR, MAPQ, mate fields, TLEN and the NM,
    MD and MC tags may change, and a changed MAPQ is min(old + 10, 254) (255
    stays); a moved read is at most 200 bases from its place; OUT is sorted.
    A read is moved when its POS or its alignment changed (M, = and X read
    alike); an unmoved read keeps its MAPQ and its CIGAR as written.
    Prints the number of realigned reads.
realigner_check.py share BAM REF TRUTH
    Prints "carrying over mismatch" for the reads that span a truth indel
    (with 5 bases on each side): how many carry that indel at the truth
    position, its representation left-aligned (the truth is left-normalised
    first), and the summed quality of their mismatching aligned bases.
realigner_check.py mates BAM
    Mate positions and MC tags of pairs agree with the mates.
realigner_check.py targets REF OUT.bam OUT.vcf
    A target fixture over REF's first contig: known SNPs 9 and 10 bases
    apart (1-based 10001/10010 and 20001/20011) under matching reads, a
    known deletion ACT>A at 30001, an insertion A>AGG at 40001 and two
    insertion alleles at 50001 (no reads there), a read deletion in the
    adaptor overhang of a 90-base fragment (60096), deletions in a
    duplicate, a secondary and a MAPQ 0 read (70051, 71051, 72051) and in
    a plain read (73051).
realigner_check.py repeats DIR SEED
    A 40 kb reference (DIR/ref.fa) with homopolymers and short tandem
    repeats, a truth set (DIR/truth.vcf.gz) of homozygous indels of one
    unit in 40 of them, and 2x100 reads (DIR/r1.fq, DIR/r2.fq) at 40x from
    the changed sequence with 0.3% substitutions.
realigner_check.py crowd REF OUT.bam N
    N reads over one 2-base deletion after 1-based 10050 of REF's first
    contig: every fourth carries it in its CIGAR, the others run through it
    with mismatches (100M).
realigner_check.py contig_end REF OUT.bam OUT.vcf
    (OUT.vcf is written bgzipped as OUT.vcf.gz, with its index.)
    Reads at the end of REF's first contig, from a haplotype that lacks two
    bases 12 from the end (OUT.vcf, the known deletion): eight run to the
    contig end and read two more bases past the haplotype's end ("end"),
    eight stop short of it ("mid"); all are written without the deletion.
realigner_check.py insertion REF OUT.bam OUT.vcf
    (OUT.vcf is written bgzipped as OUT.vcf.gz, with its index.)
    Reads from a haplotype with 150 bases inserted after 1-based 30000 of
    REF's first contig (OUT.vcf, the known insertion), every 5 bases from
    95 before it to 110 after it, placed as 100M (those starting inside the
    insertion at 30001), with NM and MD; a few before it carry it as a
    trailing insertion. Reads wholly inside the insertion take a CIGAR of
    insertions only.
realigner_check.py eqx REF IN OUT
    OUT is IN with every M element of a mapped read written as its runs of
    = and X against REF (IN's reference), with an index.
realigner_check.py tags BAM REF
    NM and MD of every mapped read equal what the reference gives (calmd's
    rule); prints the number checked.
"""
import collections
import random
import sys

import pysam

from rnasplit_check import nm_md, write

MUTABLE_TAGS = {"NM", "MD", "MC"}


def key(r):
    return (r.query_name, r.flag, r.query_sequence, tuple(r.query_qualities or ()))


def fixed(r):
    tags = sorted((t, str(v)) for t, v in r.get_tags() if t not in MUTABLE_TAGS and t != "PG")
    return (r.reference_id, tags)


def alignment(r):
    """The CIGAR with M, = and X read alike and neighbours merged."""
    out = []
    for op, n in r.cigartuples or ():
        op = 0 if op in (7, 8) else op
        if out and out[-1][0] == op:
            out[-1][1] += n
        else:
            out.append([op, n])
    return out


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
            if best.reference_start != r.reference_start or alignment(best) != alignment(r):
                moved += 1
                if abs(best.reference_start - r.reference_start) > 200:
                    sys.exit("read moved more than 200 bases: %s" % r.query_name)
                want = best.mapping_quality if best.mapping_quality == 255 else min(best.mapping_quality + 10, 254)
                if r.mapping_quality != want:
                    sys.exit("MAPQ %d of realigned %s, expected %d" % (r.mapping_quality, r.query_name, want))
            elif best.mapping_quality != r.mapping_quality:
                sys.exit("MAPQ changed on an unmoved read: %s (%s, MAPQ %d to %d)" % (
                    r.query_name, best.cigarstring, best.mapping_quality, r.mapping_quality))
            elif best.cigarstring != r.cigarstring:
                sys.exit("CIGAR of an unmoved read rewritten: %s %s to %s" % (
                    r.query_name, best.cigarstring, r.cigarstring))
    left = sum(len(v) for v in a.values())
    if left:
        sys.exit("%d input reads missing from the output" % left)
    print(moved)


def eqx(refpath, inp, out):
    ref = pysam.FastaFile(refpath)
    contigs = {n: ref.fetch(n).upper() for n in ref.references}
    with pysam.AlignmentFile(inp) as f, pysam.AlignmentFile(out, "wb", template=f) as o:
        for r in f:
            if not r.is_unmapped and r.cigartuples:
                seq, bases = contigs[r.reference_name], r.query_sequence.upper()
                ops, rp, qp = [], r.reference_start, 0
                for op, n in r.cigartuples:
                    if op != 0:
                        ops.append([op, n])
                        rp += n if op in (2, 3) else 0
                        qp += n if op in (1, 4) else 0
                        continue
                    for i in range(n):
                        e = 7 if bases[qp + i] == seq[rp + i] else 8
                        if ops and ops[-1][0] == e:
                            ops[-1][1] += 1
                        else:
                            ops.append([e, 1])
                    rp, qp = rp + n, qp + n
                r.cigartuples = [tuple(x) for x in ops]
            o.write(r)
    pysam.index(out)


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
    over = carrying = mmq = 0
    with pysam.AlignmentFile(bam) as f:
        for chrom, pos, d in sites:
            start, stop = pos + 1, pos + 1 + max(0, -d)
            for r in f.fetch(chrom, max(0, start - 5), stop + 5):
                if r.is_unmapped or r.is_secondary or r.is_supplementary:
                    continue
                if r.reference_start > start - 5 or r.reference_end < stop + 5:
                    continue
                over += 1
                for qi, ri, rb in r.get_aligned_pairs(matches_only=True, with_seq=True):
                    if rb.upper() != r.query_sequence[qi].upper():
                        mmq += r.query_qualities[qi]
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
    print(carrying, over, mmq)


def tags(bam, refpath):
    ref = pysam.FastaFile(refpath)
    n = 0
    with pysam.AlignmentFile(bam) as f:
        for r in f:
            if r.is_unmapped or not r.has_tag("MD"):
                continue
            nm, md = nm_md(r.query_sequence.upper(), ref, r.reference_name, r.reference_start, r.cigartuples)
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


def repeats(d, seed):
    rnd = random.Random(seed)
    seq, sites = [], []
    at = 0
    while at < 39000:
        n = rnd.randint(150, 400)
        seq.append("".join(rnd.choice("ACGT") for _ in range(n)))
        at += n
        unit = rnd.choice(["A", "C", "G", "T", "AC", "AG", "CT", "ATG", "CAG", "GATA"])
        copies = rnd.randint(4, 9) if len(unit) > 1 else rnd.randint(6, 12)
        seq.append(unit * copies)
        sites.append((at, unit, copies))
        at += len(unit) * copies
    ref = "".join(seq)
    # indels of one unit in 40 repeats: the VCF record sits on the base
    # before the repeat, the left-aligned place
    alt, last, records = [], 0, []
    chosen = sorted(rnd.sample(sites, 40))
    for start, unit, copies in chosen:
        pre = ref[start - 1]
        alt.append(ref[last:start])
        if rnd.random() < 0.5:
            records.append((start, pre + unit, pre))  # deletion of one unit
            alt.append(unit * (copies - 1))
        else:
            records.append((start, pre, pre + unit))
            alt.append(unit * (copies + 1))
        last = start + len(unit) * copies
    alt.append(ref[last:])
    hap = "".join(alt)
    with open(d + "/ref.fa", "w") as f:
        f.write(">rep\n" + "\n".join(ref[i:i + 60] for i in range(0, len(ref), 60)) + "\n")
    with open(d + "/truth.vcf", "w") as f:
        f.write("##fileformat=VCFv4.2\n##contig=<ID=rep,length=%d>\n" % len(ref))
        f.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ttruth\n")
        for start, r, a in records:
            f.write("rep\t%d\t.\t%s\t%s\t50\tPASS\t.\tGT\t1/1\n" % (start, r, a))
    comp = {"A": "T", "C": "G", "G": "C", "T": "A"}
    rc = lambda x: "".join(comp[c] for c in reversed(x))
    def noisy(x):
        return "".join(c if rnd.random() > 0.003 else rnd.choice("ACGT".replace(c, "")) for c in x)
    with open(d + "/r1.fq", "w") as f1, open(d + "/r2.fq", "w") as f2:
        for i in range(len(hap) * 40 // 200):
            frag = rnd.randint(250, 400)
            s = rnd.randint(0, len(hap) - frag)
            a, b = noisy(hap[s:s + 100]), noisy(rc(hap[s + frag - 100:s + frag]))
            f1.write("@q%d\n%s\n+\n%s\n" % (i, a, "I" * 100))
            f2.write("@q%d\n%s\n+\n%s\n" % (i, b, "I" * 100))


def crowd(refpath, out, n):
    rnd = random.Random(n)
    ref = pysam.FastaFile(refpath)
    chrom = ref.references[0]
    hap = ref.fetch(chrom, 9900, 10050).upper() + ref.fetch(chrom, 10052, 10300).upper()
    hdr = pysam.AlignmentHeader.from_dict({
        "HD": {"VN": "1.6", "SO": "coordinate"},
        "SQ": [{"SN": c, "LN": ref.get_reference_length(c)} for c in ref.references],
        "RG": [{"ID": "rg1", "SM": "S1", "LB": "lib1", "PL": "ILLUMINA"}]})
    reads = []
    for i in range(n):
        at = rnd.randint(9960, 10040)
        a = pysam.AlignedSegment(hdr)
        a.query_name, a.flag, a.reference_id, a.reference_start = "c%d" % i, 0, 0, at
        a.mapping_quality = 60
        a.query_sequence = hap[at - 9900:at - 9900 + 100]
        a.cigartuples = [(0, 10050 - at), (2, 2), (0, 100 - (10050 - at))] if i % 4 == 0 else [(0, 100)]
        a.query_qualities = pysam.qualitystring_to_array("I" * 100)
        a.set_tags([("RG", "rg1")])
        reads.append(a)
    write(out, hdr, reads)


def contig_end(refpath, out, vcf):
    rnd = random.Random(3)
    ref = pysam.FastaFile(refpath)
    chrom = ref.references[0]
    length = ref.get_reference_length(chrom)
    seq = ref.fetch(chrom).upper()
    s = length - 13
    hap = seq[:s + 1] + seq[s + 3:]
    hdr = pysam.AlignmentHeader.from_dict({
        "HD": {"VN": "1.6", "SO": "coordinate"},
        "SQ": [{"SN": c, "LN": ref.get_reference_length(c)} for c in ref.references],
        "RG": [{"ID": "rg1", "SM": "S1", "LB": "lib1", "PL": "ILLUMINA"}]})
    reads = []

    def add(name, at, bases):
        a = pysam.AlignedSegment(hdr)
        a.query_name, a.flag, a.reference_id, a.reference_start = name, 0, 0, at
        a.mapping_quality = 60
        a.query_sequence = bases
        a.cigartuples = [(0, len(bases))]
        a.query_qualities = pysam.qualitystring_to_array("?" * len(bases))
        a.set_tags([("RG", "rg1")])
        reads.append(a)
    for j in range(8):
        add("end%d" % j, length - 68 - j, hap[len(hap) - 66 - j:] + "".join(rnd.choice("ACGT") for _ in range(2)))
        at = s - 30 - j
        add("mid%d" % j, at, hap[at:at + 40])
    write(out, hdr, reads)
    write_known(ref, vcf, chrom, s + 1, seq[s:s + 3], seq[s])


def write_known(ref, vcf, chrom, pos, r, a):
    """A known-sites file of one record over REF's contigs, bgzipped and indexed."""
    with open(vcf, "w") as f:
        f.write("##fileformat=VCFv4.2\n")
        for c in ref.references:
            f.write("##contig=<ID=%s,length=%d>\n" % (c, ref.get_reference_length(c)))
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        f.write("%s\t%d\t.\t%s\t%s\t.\tPASS\t.\n" % (chrom, pos, r, a))
    pysam.tabix_index(vcf, preset="vcf", force=True)


def insertion(refpath, out, vcf):
    ref = pysam.FastaFile(refpath)
    chrom = ref.references[0]
    rnd = random.Random(74)
    seq = ref.fetch(chrom).upper()
    s = 30000
    ins = "".join(rnd.choice("ACGT") for _ in range(150))
    hap = seq[:s] + ins + seq[s:]
    hdr = pysam.AlignmentHeader.from_dict({
        "HD": {"VN": "1.6", "SO": "coordinate"},
        "SQ": [{"SN": n, "LN": ref.get_reference_length(n)} for n in ref.references],
        "RG": [{"ID": "rg1", "SM": "S1", "LB": "lib1", "PL": "ILLUMINA"}]})
    reads = []

    def add(name, at, bases, cigar):
        a = pysam.AlignedSegment(hdr)
        a.query_name, a.flag, a.reference_id, a.reference_start = name, 0, 0, at
        a.mapping_quality, a.query_sequence, a.cigartuples = 60, bases, cigar
        a.query_qualities = pysam.qualitystring_to_array("I" * len(bases))
        nm, md = nm_md(bases, ref, chrom, at, cigar)
        a.set_tags([("RG", "rg1"), ("NM", nm), ("MD", md)])
        reads.append(a)
    for j, h in enumerate(range(s - 95, s + 260, 5)):
        bases = hap[h:h + 100]
        at = h if h < s else max(s, h - 150)
        add("h%d" % j, at, bases, [(0, 100)])
        if h < s - 20 and j % 2 == 0:
            add("c%d" % j, at, bases, [(0, s - h), (1, 100 - s + h)])
    write(out, hdr, reads)
    write_known(ref, vcf, chrom, s, seq[s - 1], seq[s - 1] + ins)


def targets(refpath, out, vcf):
    ref = pysam.FastaFile(refpath)
    chrom = ref.references[0]
    hdr = pysam.AlignmentHeader.from_dict({
        "HD": {"VN": "1.6", "SO": "coordinate"},
        "SQ": [{"SN": n, "LN": ref.get_reference_length(n)} for n in ref.references],
        "RG": [{"ID": "rg1", "SM": "S1", "LB": "lib1", "PL": "ILLUMINA"}]})
    reads = []

    def add(name, pos, cigar, flag=0, mapq=60, mate=-1, isize=0):
        seq, x = "", pos
        for op, n in cigar:
            if op == 0:
                seq += ref.fetch(chrom, x, x + n).upper()
            if op in (0, 2):
                x += n
        a = pysam.AlignedSegment(hdr)
        a.query_name, a.flag, a.reference_id, a.reference_start = name, flag, 0, pos
        a.mapping_quality, a.cigartuples, a.query_sequence = mapq, cigar, seq
        a.query_qualities = pysam.qualitystring_to_array("I" * len(seq))
        a.next_reference_id = 0 if mate >= 0 else -1
        a.next_reference_start, a.template_length = mate, isize
        a.set_tags([("RG", "rg1")])
        reads.append(a)

    for k in range(3):
        add("snp9_%d" % k, 9950 + k, [(0, 100)])
        add("snp10_%d" % k, 19950 + k, [(0, 100)])
    # 90-base fragment: the forward read runs 10 bases into the adaptor
    add("frag", 60000, [(0, 95), (2, 2), (0, 5)], flag=1 | 2 | 32 | 64, mate=60000, isize=90)
    add("frag", 60000, [(0, 90)], flag=1 | 2 | 16 | 128, mate=60000, isize=-90)
    for name, pos, flag, mapq in (("dup", 70000, 1024, 60), ("second", 71000, 256, 60),
                                  ("mapq0", 72000, 0, 0), ("plain", 73000, 0, 60)):
        add(name, pos, [(0, 50), (2, 3), (0, 50)], flag=flag, mapq=mapq)
    write(out, hdr, reads)

    def base(p):
        return ref.fetch(chrom, p - 1, p).upper()

    other = {"A": "C", "C": "G", "G": "T", "T": "A"}
    lines = ["##fileformat=VCFv4.2"]
    lines += ["##contig=<ID=%s,length=%d>" % (n, ref.get_reference_length(n)) for n in ref.references]
    lines.append("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO")
    for p in (10001, 10010, 20001, 20011):
        lines.append("%s\t%d\tsnp%d\t%s\t%s\t.\t.\t." % (chrom, p, p, base(p), other.get(base(p), "A")))
    lines.append("%s\t30001\tdel\t%s\t%s\t.\t.\t." % (chrom, ref.fetch(chrom, 30000, 30003).upper(), base(30001)))
    lines.append("%s\t40001\tins\t%s\t%sGG\t.\t.\t." % (chrom, base(40001), base(40001)))
    lines.append("%s\t50001\tins2\t%s\t%sG,%sGG\t.\t.\t." % (chrom, base(50001), base(50001), base(50001)))
    with open(vcf, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "kept":
        kept(sys.argv[2], sys.argv[3])
    elif cmd == "share":
        share(sys.argv[2], sys.argv[3], sys.argv[4])
    elif cmd == "mates":
        mates(sys.argv[2])
    elif cmd == "repeats":
        repeats(sys.argv[2], int(sys.argv[3]))
    elif cmd == "crowd":
        crowd(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif cmd == "targets":
        targets(sys.argv[2], sys.argv[3], sys.argv[4])
    elif cmd == "contig_end":
        contig_end(sys.argv[2], sys.argv[3], sys.argv[4])
    elif cmd == "insertion":
        insertion(sys.argv[2], sys.argv[3], sys.argv[4])
    elif cmd == "tags":
        tags(sys.argv[2], sys.argv[3])
    elif cmd == "eqx":
        eqx(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        sys.exit("unknown check " + cmd)
