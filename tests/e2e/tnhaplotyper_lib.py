"""Independent checks of TNhaplotyper's debug output (pysam).

  loci REF TUMOR.bam NORMAL.bam|- CONTIG BEGIN END [MIN_BASE_QUAL]
      prints the per-locus activity lines ("At locus ...", "Locus ... is
      active ...") for the 1-based range, computed here from the reads: tumour
      and normal base counts, the tumour fraction, a Q30 tumour LOD and a Q30
      normal LOD, with the default thresholds ("-": a tumour-only run).
  compare EXPECTED ACTUAL
      the same lines in both files, numbers equal to 1e-6.
  pieces TRUTH DEBUG LOCI
      the share of truth sites with VAF >= 0.2 inside a printed region
      ("@contig:b-e"), the misses listed with their lines in LOCI (a "#64"
      listing); fails below 95%.
  haplotypes REF TRUTH DEBUG LOCI
      the truth sites with VAF >= 0.2 whose ALT appears with 10 reference
      bases on each side in a HAP line of their contig; fails below 90% of
      SNVs or 80% of indels.
"""
import math
import re
import sys

import pysam

MIN_BASE_QUAL = 10
MIN_MAPQ = 20
MIN_TUMOR_FRAC = 0.0010000000474974513  # the float 0.001
MIN_INIT_TUMOR_LOD = 4.0
MIN_NORMAL_LOD_ACTIVE = 1.0
MAX_NORMAL_ALT_ACTIVE = 4
E = 0.001  # every counted base scores as quality 30


def approx_log10_sum(a, b):
    # The larger plus log10(1 + 10^-d), d rounded to 1e-4, as tabulated.
    large, small = max(a, b), min(a, b)
    d = large - small
    if d >= 8:
        return large
    i = int(d * 10000 + 0.5)
    return large + math.log10(1 + 10 ** (-i / 10000.0))


HET_REF = approx_log10_sum(math.log10(1 - E) - math.log10(2), math.log10(E / 3) - math.log10(2))
ALIGNED = {0, 7, 8}  # M = X
INDEL_OR_CLIP = {1, 2, 4}  # I D S


def fragment(read, b, e):
    """The window cut to the part of the fragment the read covers."""
    b = max(b, read.reference_start)
    e = min(e, read.reference_end)
    f = read.flag
    paired = (f & 1) and not (f & 4) and not (f & 8)
    opposite = bool(f & 16) != bool(f & 32)
    if read.template_length == 0 or read.template_length > 100 or not paired or not opposite:
        return b, e
    if f & 16:
        if read.reference_end > read.next_reference_start + 1 and b < read.next_reference_start:
            b = read.next_reference_start
    elif read.reference_start <= read.next_reference_start + read.template_length:
        e = min(e, read.reference_start + abs(read.template_length) + 1)
    return b, e


def bases(read, b, e):
    """(position, deleted, base, quality, non-reference by CIGAR neighbour)
    for the aligned and deleted positions of [b, e)."""
    ops = [(op, n) for op, n in read.cigartuples if n > 0]
    seq, qual = read.query_sequence, read.query_qualities
    r, q = read.reference_start, 0
    for k, (op, n) in enumerate(ops):
        if op in ALIGNED:
            prev_edge = k > 0 and ops[k - 1][0] in INDEL_OR_CLIP
            next_edge = k + 1 < len(ops) and ops[k + 1][0] in INDEL_OR_CLIP
            for j in range(n):
                p = r + j
                if b <= p < e:
                    edge = (j == 0 and prev_edge) or (j == n - 1 and next_edge)
                    yield p, False, seq[q + j], qual[q + j], edge
            r += n
            q += n
        elif op == 2:
            for j in range(n):
                if b <= r + j < e:
                    yield r + j, True, 'D', 30, True
            r += n
        elif op == 3:
            r += n
        elif op in (1, 4):
            q += n


def usable(read):
    return not (read.flag & 0x704)


def loci(args):
    global MIN_BASE_QUAL
    ref_path, tumor_path, normal_path, contig, b1, e1 = args[:6]
    if len(args) > 6:
        MIN_BASE_QUAL = int(args[6])
    begin, end = int(b1) - 1, int(e1)
    ref = pysam.FastaFile(ref_path).fetch(contig, begin, end)
    n = end - begin
    refc, altc = [0] * n, [0] * n
    tumor = [r for r in pysam.AlignmentFile(tumor_path).fetch(contig, begin, end)
             if usable(r) and r.mapping_quality >= MIN_MAPQ]
    normal = [] if normal_path == '-' else \
        [r for r in pysam.AlignmentFile(normal_path).fetch(contig, begin, end) if usable(r)]
    deletions = MIN_BASE_QUAL <= 29

    def walk(read):
        b, e = fragment(read, begin, end)
        for p, deleted, base, q, edge in bases(read, b, e):
            i = p - begin
            if deleted:
                if deletions:
                    yield i, True
            elif q > MIN_BASE_QUAL:
                yield i, edge or base != ref[i]

    for read in tumor:
        for i, nonref in walk(read):
            if nonref:
                altc[i] += 1
            else:
                refc[i] += 1
    frac = [None] * n
    for i in range(n):
        if ref[i] in 'ACGT' and refc[i] + altc[i] > 0:
            f = altc[i] / (refc[i] + altc[i])
            if f >= MIN_TUMOR_FRAC:
                frac[i] = f
    alt_ll, ref_ll = [0.0] * n, [0.0] * n
    for read in tumor:
        for i, nonref in walk(read):
            f = frac[i]
            if f is None:
                continue
            if nonref:
                alt_ll[i] += math.log10((1 - E) * f + ((1 - E) / 3) * (1 - f))
                ref_ll[i] += math.log10(E / 3)
            else:
                alt_ll[i] += math.log10((E / 3) * f + (1 - E) * (1 - f))
                ref_ll[i] += math.log10(1 - E)
    lod_ok = [frac[i] is not None and alt_ll[i] - ref_ll[i] > MIN_INIT_TUMOR_LOD for i in range(n)]
    covered = [False] * n
    nref_ll, nhet_ll, nalt = [0.0] * n, [0.0] * n, [0] * n
    for read in normal:
        b, e = fragment(read, begin, end)
        for p, deleted, base, q, edge in bases(read, b, e):
            i = p - begin
            if not lod_ok[i]:
                continue
            covered[i] = True
            if deleted and not deletions:
                continue
            if not deleted and q <= MIN_BASE_QUAL:
                continue
            if deleted or edge or base != ref[i]:
                nhet_ll[i] += math.log10(2 * (1 - E) / 3)
                nref_ll[i] += math.log10(E / 3)
                nalt[i] += 1
            else:
                nref_ll[i] += math.log10(1 - E)
                nhet_ll[i] += HET_REF
    for i in range(n):
        if frac[i] is None:
            continue
        pos = begin + i + 1
        print("At locus %s:%d tumorf=%.6f tumorLOD=%.6f - %.6f=%.6f" % (
            contig, pos, frac[i], alt_ll[i], ref_ll[i], alt_ll[i] - ref_ll[i]))
        if not lod_ok[i]:
            continue
        nlod = nref_ll[i] - nhet_ll[i]
        print("At locus %s:%d nonRefInNormal=%d normalLOD=%.6f - %.6f=%.6f" % (
            contig, pos, nalt[i], nref_ll[i], nhet_ll[i], nlod))
        tumor_only = normal_path == '-'
        if not (nlod > MIN_NORMAL_LOD_ACTIVE and nalt[i] < MAX_NORMAL_ALT_ACTIVE) and covered[i] and not tumor_only:
            continue
        print("Locus %s:%d is active %s normal." % (contig, pos, "after check" if covered[i] else "without"))


def compare(args):
    def read(path):
        lines = [l.rstrip('\n') for l in open(path) if l.startswith(('At locus', 'Locus '))]
        # Windows may print out of order; a position's own lines keep theirs.
        return sorted(lines, key=lambda l: int(re.search(r':(\d+) ', l).group(1)))
    want, got = read(args[0]), read(args[1])
    number = re.compile(r'-?\d+\.\d+')
    bad = 0
    if len(want) != len(got):
        print("%d lines expected, %d printed" % (len(want), len(got)))
    for w, g in zip(want, got):
        same = number.sub('#', w) == number.sub('#', g) and all(
            abs(float(x) - float(y)) <= 1.5e-6 for x, y in zip(number.findall(w), number.findall(g)))
        if not same:
            bad += 1
            if bad <= 10:
                print("expected: %s\nprinted:  %s" % (w, g))
    sys.exit(1 if bad or len(want) != len(got) or not want else 0)


def locus_lines(debug, contig, pos):
    """The per-locus lines of a position in a debug listing."""
    key = "%s:%d " % (contig, pos)
    return [l.rstrip('\n') for l in open(debug) if l.startswith(('At locus', 'Locus ')) and key in l]


def truth_sites(path):
    for rec in pysam.VariantFile(path).fetch():
        if rec.info['VAF'] >= 0.2:
            yield rec


def pieces(args):
    regions = []
    for line in open(args[1]):
        m = re.match(r'^@(\S+):(\d+)-(\d+) ', line)
        if m:
            regions.append((m.group(1), int(m.group(2)), int(m.group(3))))
    hit = total = 0
    for rec in truth_sites(args[0]):
        total += 1
        if any(c == rec.chrom and b <= rec.pos <= e for c, b, e in regions):
            hit += 1
        else:
            print("outside every region: %s:%d" % (rec.chrom, rec.pos))
            for line in locus_lines(args[2], rec.chrom, rec.pos):
                print("  " + line)
    print("truth sites inside regions: %d of %d" % (hit, total))
    sys.exit(0 if total and hit >= 0.95 * total else 1)


def haplotypes(args):
    ref = pysam.FastaFile(args[0])
    haps, contig = {}, None
    for line in open(args[2]):
        if line.startswith('@'):
            contig = line[1:].split(':')[0]
        elif line.startswith('HAP\t'):
            haps.setdefault(contig, []).append(line.rstrip('\n').split('\t')[4])
    counts = {'snv': [0, 0], 'indel': [0, 0]}
    for rec in truth_sites(args[1]):
        p = rec.pos - 1
        want = ref.fetch(rec.chrom, p - 10, p) + rec.alts[0] + \
            ref.fetch(rec.chrom, p + len(rec.ref), p + len(rec.ref) + 10)
        kind = 'snv' if len(rec.ref) == len(rec.alts[0]) == 1 else 'indel'
        found = any(want in h for h in haps.get(rec.chrom, []))
        counts[kind][0] += found
        counts[kind][1] += 1
        if not found:
            print("no haplotype carries %s:%d %s>%s" % (rec.chrom, rec.pos, rec.ref, rec.alts[0]))
            for line in locus_lines(args[3], rec.chrom, rec.pos):
                print("  " + line)
    print("snv %d of %d, indel %d of %d" % (tuple(counts['snv']) + tuple(counts['indel'])))
    ok = counts['snv'][0] >= 0.9 * counts['snv'][1] and counts['indel'][0] >= 0.8 * counts['indel'][1]
    sys.exit(0 if ok and counts['snv'][1] else 1)


if __name__ == '__main__':
    {'loci': loci, 'compare': compare, 'pieces': pieces, 'haplotypes': haplotypes}[sys.argv[1]](sys.argv[2:])
