"""Makes a small cohort: a 1 kb reference and one BAM holding N samples (one
read group each), every sample with a few reads over the whole contig that
carry SNPs every 50 bases (hom-ref, het or hom-alt by sample), all base
qualities 30. usage: many_samples_lib.py make DIR SAMPLES READS | depth VCF BAM"""
import random, sys
import pysam

def make(d, n, reads):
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
                if start <= p < start + 150 and (s + p // 50) % 3 > hap:
                    seq[p - start] = "ACGT"[("ACGT".index(ref[p]) + 1) % 4]
            recs.append((start, "s%d_%d" % (s, k), "".join(seq), s, k))
    recs.sort()
    with pysam.AlignmentFile(d + "/m.bam", "wb", header=header) as out:
        for start, name, seq, s, k in recs:
            a = pysam.AlignedSegment(out.header)
            a.query_name = name
            a.flag = 16 if k % 3 == 0 else 0
            a.reference_id = 0
            a.reference_start = start
            a.mapping_quality = 60
            a.cigarstring = "150M"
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

if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        sys.exit(depth(sys.argv[2], sys.argv[3]))
