"""Makes a small cohort: a 1 kb reference and one BAM holding N samples (one
read group each), every sample with a few reads over the whole contig that
carry SNPs every 50 bases (hom-ref, het or hom-alt by sample), all base
qualities 30; with "indels", also a 2-base deletion or a 1-base insertion
every 200 bases, genotyped by sample the same way.
usage: many_samples_lib.py make DIR SAMPLES READS [indels] | depth VCF BAM |
indels VCF BAM"""
import random, sys
import pysam

# Indel sites (0-based anchor: the base before the event) and the event:
# ("D", 2) deletes the two bases after the anchor, ("I", 1) inserts one.
INDELS = {225: ("D", 2), 425: ("I", 1), 625: ("D", 2), 825: ("I", 1)}

def carries(s, p, hap):
    return (s + p // 50) % 3 > hap

def make(d, n, reads, indels=False):
    rnd = random.Random(7)
    ref = "".join(rnd.choice("ACGT") for _ in range(1000))
    with open(d + "/ref.fa", "w") as f:
        f.write(">c\n" + "\n".join(ref[i:i + 60] for i in range(0, 1000, 60)) + "\n")
    pysam.faidx(d + "/ref.fa")
    header = {"HD": {"VN": "1.6", "SO": "coordinate"}, "SQ": [{"SN": "c", "LN": 1000}],
              "RG": [{"ID": "rg%d" % s, "SM": "S%d" % s} for s in range(n)]}
    sites = list(range(100, 900, 50))
    recs = []
    for s in range(n):
        for k in range(reads):
            start = rnd.randrange(0, 850)
            seq = list(ref[start:start + 150])
            hap = k % 2
            for p in sites:
                if start <= p < start + 150 and carries(s, p, hap):
                    seq[p - start] = "ACGT"[("ACGT".index(ref[p]) + 1) % 4]
            cigar = "150M"
            for p, (kind, size) in INDELS.items() if indels else ():
                # Only well inside the read, so that every carrier shows it.
                if not (start + 20 <= p < start + 130 and start + 152 <= 1000 and carries(s, p, hap)):
                    continue
                x = p + 1 - start
                if kind == "D":
                    seq = seq[:x] + list(ref[p + 1 + size:start + 150 + size])
                else:
                    seq = seq[:x] + ["ACGT"[("ACGT".index(ref[p]) + 2) % 4]] * size + seq[x:150 - size]
                for q in sites:
                    if p < q < start + 150 + 2 and carries(s, q, hap):
                        y = q - start + (-size if kind == "D" else size)
                        if x <= y < 150:
                            seq[y] = "ACGT"[("ACGT".index(ref[q]) + 1) % 4]
                cigar = "%dM%d%s%dM" % (x, size, kind, 150 - x - (size if kind == "I" else 0))
                break
            recs.append((start, "s%d_%d" % (s, k), "".join(seq), s, k, cigar))
    recs.sort()
    with pysam.AlignmentFile(d + "/m.bam", "wb", header=header) as out:
        for start, name, seq, s, k, cigar in recs:
            a = pysam.AlignedSegment(out.header)
            a.query_name = name
            a.flag = 16 if k % 3 == 0 else 0
            a.reference_id = 0
            a.reference_start = start
            a.mapping_quality = 60
            a.cigarstring = cigar
            a.query_sequence = seq
            a.query_qualities = pysam.qualitystring_to_array("?" * 150)
            a.set_tag("RG", "rg%d" % s)
            out.write(a)
    pysam.index(d + "/m.bam")

def depth(vcf, bam):
    """Per record and sample, AD and DP against the bases of the BAM's reads
    there (every read is one 150M block)."""
    records = list(pysam.VariantFile(vcf))
    at = {rec.pos - 1: i for i, rec in enumerate(records)}
    counts = {}
    with pysam.AlignmentFile(bam) as b:
        for r in b.fetch("c"):
            name = "S" + r.get_tag("RG")[2:]
            for p in range(r.reference_start, r.reference_end):
                if p in at:
                    counts.setdefault((p, name), []).append(r.query_sequence[p - r.reference_start])
    bad = checked = 0
    for rec in records:
        for name in rec.samples:
            ad = rec.samples[name].get("AD")
            if ad is None or None in ad:
                continue
            bases = counts.get((rec.pos - 1, name), [])
            want = [sum(1 for x in bases if x == a) for a in rec.alleles]
            checked += 1
            if list(ad) != want or rec.samples[name]["DP"] != len(bases):
                bad += 1
                if bad < 5:
                    print("pos", rec.pos, name, "AD", ad, "DP", rec.samples[name]["DP"], "bases", want, len(bases))
    print("checked", checked, "bad", bad)
    return 1 if bad or checked == 0 else 0

def indels(vcf, bam):
    """Per indel record and sample: DP the reads over the anchor, the ALT's AD
    the reads whose CIGAR holds the event there (all well inside their read),
    REF's AD at most the others; no data for a sample whose reads all end
    before the event's far side."""
    want = {}
    with pysam.AlignmentFile(bam) as b:
        for r in b.fetch("c"):
            name = "S" + r.get_tag("RG")[2:]
            for p in INDELS:
                if r.reference_start <= p < r.reference_end:
                    c = want.setdefault((p, name), [0, 0, 0])
                    c[0] += 1
                    c[2] += r.reference_end <= p + 1 + INDELS[p][1]
                    c[1] += len(r.cigartuples) > 1 and r.reference_start + r.cigartuples[0][1] == p + 1
    bad = checked = 0
    seen = set()
    for rec in pysam.VariantFile(vcf):
        p = rec.pos - 1
        kind, size = INDELS.get(p, ("", 0))
        if kind == "" or len(rec.alts) != 1 or len(rec.ref) - len(rec.alts[0]) != (size if kind == "D" else -size):
            print("unexpected record", rec.pos, rec.ref, rec.alts)
            bad += 1
            continue
        seen.add(p)
        for name in rec.samples:
            dp, carriers, ending = want.get((p, name), [0, 0, 0])
            ad, got = rec.samples[name].get("AD"), rec.samples[name].get("DP")
            checked += 1
            # Reads that end before the event's far side say nothing of it.
            if dp == ending and (ad is None or None in ad):
                continue
            if got != dp or ad is None or None in ad or ad[1] != carriers or ad[0] > dp - carriers:
                bad += 1
                if bad < 5:
                    print("pos", rec.pos, name, "AD", ad, "DP", got, "reads", dp, "carriers", carriers)
    if seen != set(INDELS):
        print("indel records at", sorted(x + 1 for x in seen))
        bad += 1
    print("checked", checked, "bad", bad)
    return 1 if bad or checked == 0 else 0

if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5:] == ["indels"])
    else:
        sys.exit({"depth": depth, "indels": indels}[sys.argv[1]](sys.argv[2], sys.argv[3]))
