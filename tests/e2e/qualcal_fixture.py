#!/usr/bin/python3
"""Fixtures and oracles of the QualCal end-to-end tests, written with pysam.

  miscal REF OUT.bam          read pairs whose quality labels lie: bases
                              labelled Q40 err at the Q25 rate, Q30 at Q20,
                              Q20 at Q20 (the label is in the read name)
  labels BAM                  per label, the mean error probability of the
                              recalibrated qualities, as a Phred value
  recount REF OUT.bam SITES   error-free reads (clips, low-quality ends, both
                              strands, mates, BI/BD tags, filtered reads, read
                              groups that cannot be calibrated) and a VCF of
                              known sites (bgzipped, tabix-indexed)
  model BAM SITES TABLE       counts the recount reads the way calibration
                              counts them and compares every Observations
                              and Errors column of the table with them
"""
import collections
import math
import random
import sys

import pysam

ACGT = "ACGT"
COMPLEMENT = {"A": "T", "C": "G", "G": "C", "T": "A"}
OFFSET = {"M": 0, "I": 33, "D": 33}
CONTEXT = {"M": 2, "I": 3, "D": 3}


def read_fasta(path):
    fa = pysam.FastaFile(path)
    return {name: fa.fetch(name).upper() for name in fa.references}


def header(ref, groups):
    return {"HD": {"VN": "1.6", "SO": "coordinate"},
            "SQ": [{"SN": n, "LN": len(s)} for n, s in ref.items()],
            "RG": groups}


def write_sorted(out, hdr, reads):
    reads.sort(key=lambda r: (r.reference_id, r.reference_start))
    with pysam.AlignmentFile(out, "wb", header=hdr) as f:
        for r in reads:
            f.write(r)
    pysam.index(out)


def segment(hdr, name, contig, pos, bases, quals, flag, cigar, rg, mate=None, tlen=0, mapq=60):
    a = pysam.AlignedSegment(pysam.AlignmentHeader.from_dict(hdr) if isinstance(hdr, dict) else hdr)
    a.query_name = name
    a.reference_name = contig
    a.reference_start = pos
    a.query_sequence = bases
    a.query_qualities = pysam.qualitystring_to_array("".join(chr(q + 33) for q in quals))
    a.flag = flag
    a.cigarstring = cigar
    a.mapping_quality = mapq
    if mate is not None:
        a.next_reference_name = contig
        a.next_reference_start = mate
        a.template_length = tlen
    a.set_tag("RG", rg)
    return a


def pair_frequencies(ref):
    """Genomic frequencies of each base pair (a then b)."""
    f = collections.Counter()
    for seq in ref.values():
        for a, b in zip(seq, seq[1:]):
            f[a + b] += 1
    return f


def mutate(bases, rate, rng, pairs, reverse):
    """Substitutions at `rate`, each base drawn by its genomic frequency
    beside the base before it in sequencing order. A uniform draw would make
    contexts that are rare in the genome (CpG) error-rich: a real effect,
    but not the one these tests measure."""
    out = list(bases)
    order = range(len(out) - 1, -1, -1) if reverse else range(len(out))
    previous = None
    for i in order:
        if rng.random() < rate:
            choices = [b for b in ACGT if b != out[i]]
            if previous is None:
                weights = [1] * 3
            elif reverse:
                weights = [pairs[b + previous] for b in choices]
            else:
                weights = [pairs[previous + b] for b in choices]
            out[i] = rng.choices(choices, weights)[0]
        previous = out[i]
    return "".join(out)


def miscal(ref_path, out):
    ref = read_fasta(ref_path)
    rng = random.Random(34)
    groups = [{"ID": g, "SM": "S1", "PL": "ILLUMINA", "LB": "lib" + g} for g in ("rgA", "rgB")]
    hdr = pysam.AlignmentHeader.from_dict(header(ref, groups))
    rates = {40: 10 ** -2.5, 30: 10 ** -2.0, 20: 10 ** -2.0}
    names = list(ref)
    weights = [len(ref[n]) for n in names]
    pairs = pair_frequencies(ref)
    reads = []
    for g in ("rgA", "rgB"):
        for n in range(6000):
            contig = rng.choices(names, weights)[0]
            size = rng.randint(300, 500)
            start = rng.randint(0, len(ref[contig]) - size)
            mate = start + size - 150
            for first in (True, False):
                label = rng.choices([40, 30, 20], [0.6, 0.25, 0.15])[0]
                pos = start if first else mate
                bases = mutate(ref[contig][pos:pos + 150], rates[label], rng, pairs, not first)
                flag = 1 | 2 | (32 | 64 if first else 16 | 128)
                reads.append(segment(hdr, "%s_%d_q%d" % (g, n, label), contig, pos, bases, [label] * 150, flag,
                                     "150M", g, mate if first else start, size if first else -size))
    write_sorted(out, hdr, reads)


def labels(bam):
    totals = collections.defaultdict(lambda: [0.0, 0])
    with pysam.AlignmentFile(bam) as f:
        for r in f:
            label = int(r.query_name.rsplit("_q", 1)[1])
            t = totals[label]
            for q in r.query_qualities:
                t[0] += 10 ** (-q / 10)
                t[1] += 1
    for label in sorted(totals):
        s, n = totals[label]
        print("%d %.2f %d" % (label, -10 * math.log10(s / n), n))


def recount(ref_path, out, sites_path):
    ref = read_fasta(ref_path)
    rng = random.Random(35)
    groups = [{"ID": "rg1", "SM": "S1", "PL": "ILLUMINA"},
              {"ID": "rg2", "SM": "S1", "PL": "illumina-hiseq"},
              {"ID": "rg3", "SM": "S1", "PL": "SOLID"},
              {"ID": "rg4", "SM": "S1"}]
    hdr = pysam.AlignmentHeader.from_dict(header(ref, groups))
    reads = []
    names = list(ref)
    for n in range(3000):
        contig = rng.choice(names)
        clip1, clip2 = rng.choice([0, 0, 3, 5]), rng.choice([0, 0, 2, 4])
        m = rng.randint(40, 110)
        pos = rng.randint(0, len(ref[contig]) - m - 1)
        bases = "".join(rng.choice(ACGT) for _ in range(clip1)) + ref[contig][pos:pos + m] + \
            "".join(rng.choice(ACGT) for _ in range(clip2))
        length = len(bases)
        quals = [rng.choice([7, 12, 20, 25, 30, 33, 35, 37, 40, 41]) for _ in range(length)]
        for i in rng.sample(range(length), 3):
            quals[i] = rng.choice([0, 3, 5, 6])  # not counted, or just counted
        tail = rng.choice([0, 0, 0, 2, 6])  # low-quality ends take no context
        for i in range(min(tail, length)):
            quals[-1 - i] = 2
        if rng.random() < 0.2:
            for i in range(2):
                quals[i] = rng.choice([1, 2])
        cigar = ("%dS" % clip1 if clip1 else "") + "%dM" % m + ("%dS" % clip2 if clip2 else "")
        kind = rng.random()
        flag, mate, tlen = 0, None, 0
        if kind < 0.5:
            # Mates far apart, so that no adapter is read.
            first = rng.random() < 0.5
            reverse = rng.random() < 0.5
            flag = 1 | (64 if first else 128) | (16 if reverse else 32)
            mate = max(0, pos - 800) if reverse else pos + 800
            tlen = -900 if reverse else 900
        elif kind < 0.75:
            flag = 16
        g = rng.choice(["rg1", "rg1", "rg2", "rg3", "rg4"])
        mapq = 60
        roll = rng.random()
        if roll < 0.03:
            flag |= rng.choice([0x100, 0x200, 0x400])
        elif roll < 0.05:
            mapq = rng.choice([0, 255])
        a = segment(hdr, "r%d" % n, contig, pos, bases, quals, flag, cigar, g, mate, tlen, mapq)
        if rng.random() < 0.3:
            a.set_tag("BI", "".join(rng.choice("0123456789@ABCDEFGHIJKLMN~") for _ in range(length)))
            a.set_tag("BD", "".join(rng.choice("+5?JNXZ}") for _ in range(length)))
        reads.append(a)
    write_sorted(out, hdr, reads)

    # Known sites: SNPs and short deletions, a few overlapping.
    plain = sites_path[:-3] if sites_path.endswith(".gz") else sites_path
    with open(plain, "w") as f:
        f.write("##fileformat=VCFv4.2\n")
        for name, seq in ref.items():
            f.write("##contig=<ID=%s,length=%d>\n" % (name, len(seq)))
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        for name, seq in ref.items():
            for p in sorted(rng.sample(range(10, len(seq) - 10), len(seq) // 150)):
                size = rng.choice([1, 1, 1, 3])
                refbases = seq[p:p + size]
                alt = refbases[0] if size > 1 else ("A" if refbases != "A" else "C")
                f.write("%s\t%d\t.\t%s\t%s\t.\tPASS\t.\n" % (name, p + 1, refbases, alt))
    pysam.tabix_index(plain, preset="vcf", force=True)


def model(bam, sites_path, table):
    known = collections.defaultdict(set)
    with pysam.VariantFile(sites_path) as v:
        for rec in v:
            known[rec.contig].update(range(rec.start, rec.stop))
    obs = collections.Counter()
    with pysam.AlignmentFile(bam) as f:
        platforms = {g["ID"]: g.get("PL", "") for g in f.header.to_dict()["RG"]}
        for r in f:
            if r.flag & 0x704 or r.mapping_quality in (0, 255):
                continue
            g = r.get_tag("RG")
            if "ILLUMINA" not in platforms[g].upper():
                continue
            q0 = r.query_alignment_start
            length = r.query_alignment_end - q0
            bases = r.query_sequence[q0:q0 + length]
            quals = list(r.query_qualities[q0:q0 + length])
            tags = {t: (r.get_tag(t)[q0:q0 + length] if r.has_tag(t) else "N" * length) for t in ("BI", "BD")}
            keys = {"M": quals, "I": [ord(c) for c in tags["BI"]], "D": [ord(c) for c in tags["BD"]]}
            reverse = r.is_reverse
            second = r.is_paired and r.is_read2
            good = [i for i in range(length) if quals[i] > 2]
            head, end = (good[0], good[-1] + 1) if good else (0, 0)
            start = r.reference_start
            for i in range(length):
                if start + i in known[r.reference_name] or quals[i] < 6 or bases[i] not in ACGT:
                    continue
                cycle = length - i if reverse else i + 1
                if second:
                    cycle = -cycle
                for e in "MID":
                    obs[("RecalTable0", g, e)] += 1
                    key = keys[e][i]
                    if key > 93:
                        continue
                    qs = key - OFFSET[e]
                    obs[("RecalTable1", g, qs, e)] += 1
                    k = CONTEXT[e]
                    if not reverse and i - k + 1 >= head and i < end:
                        window = bases[i - k + 1:i + 1]
                    elif reverse and i >= head and i + k <= end:
                        window = "".join(COMPLEMENT.get(b, "N") for b in reversed(bases[i:i + k]))
                    else:
                        window = None
                    if window and all(b in ACGT for b in window):
                        obs[("Context", g, qs, window, e)] += 1
                    if e == "M" or 4 <= i < length - 4:
                        obs[("Cycle", g, qs, str(cycle), e)] += 1
    found = collections.Counter()
    section = None
    errors = 0
    for line in open(table):
        line = line.rstrip("\n")
        if line.startswith("#:BREVANTO_QCAL_TABLE:") and line.count(":") >= 3 and not line.split(":")[2].isdigit():
            section = line.split(":")[2]
            continue
        f = line.split("\t")
        if section == "RecalTable0" and len(f) == 6 and f[0] != "ReadGroup":
            found[("RecalTable0", f[0], f[1])] += int(f[4])
            errors += f[5] != "0.00"
        elif section == "RecalTable1" and len(f) == 6 and f[0] != "ReadGroup":
            found[("RecalTable1", f[0], int(f[1]), f[2])] += int(f[4])
            errors += f[5] != "0.00"
        elif section == "RecalTable2" and len(f) == 8 and f[0] != "ReadGroup":
            found[(f[3], f[0], int(f[1]), f[2], f[4])] += int(f[6])
            errors += f[7] != "0.00"
    bad = 0
    for key in sorted(set(obs) | set(found), key=str):
        if obs[key] != found[key]:
            bad += 1
            if bad <= 10:
                print("mismatch %s: model %d, table %d" % (key, obs[key], found[key]))
    kinds = collections.Counter(k[0] for k in obs)
    print("compared %d rows (%s), %d differ, %d with errors" %
          (len(obs), ", ".join("%s %d" % kv for kv in sorted(kinds.items())), bad, errors))
    sys.exit(1 if bad or errors or not obs else 0)


if __name__ == "__main__":
    commands = {"miscal": miscal, "labels": labels, "recount": recount, "model": model}
    commands[sys.argv[1]](*sys.argv[2:])
