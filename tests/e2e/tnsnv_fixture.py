#!/usr/bin/python3
# Writes a small tumour/normal pair on the example reference whose sites each
# show one judgement of the pileup somatic caller: tumor.bam (SM TUMOR),
# normal.bam (SM NORMAL), dbsnp.vcf.gz, cosmic.vcf.gz, pon.vcf.gz and
# sites.txt ("position expected-reasons" per site, 1-based; "-" for KEEP).
# Reads are unpaired, 100 bases, MAPQ 60, quality 30, spread over the site
# unless the site needs otherwise.
# usage: tnsnv_fixture.py REF OUTDIR
import os
import subprocess
import sys

import pysam

ref_path, out = sys.argv[1], sys.argv[2]
fa = pysam.FastaFile(ref_path)
contig = "chrA"
seq = fa.fetch(contig).upper()
L = 100


def other(base, k=0):
    return [b for b in "ACGT" if b != base][k]


class Sample:
    def __init__(self, name, rg):
        self.name, self.rg, self.reads = name, rg, []

    def add(self, start, alts=None, reverse=False, cigar=None, mapq=60):
        """alts: {0-based ref position: base}; cigar: list of (op, len), M/D."""
        cigar = cigar or [(0, L)]
        bases, pos = [], start
        for op, n in cigar:
            if op == 0:
                for i in range(n):
                    bases.append((alts or {}).get(pos + i, seq[pos + i]))
                pos += n
            elif op == 2:
                pos += n
        self.reads.append((start, "".join(bases), cigar, reverse, mapq))

    def write(self, path):
        header = {"HD": {"VN": "1.6", "SO": "coordinate"},
                  "SQ": [{"SN": n, "LN": fa.get_reference_length(n)} for n in fa.references],
                  "RG": [{"ID": self.rg, "SM": self.name}]}
        tmp = path + ".unsorted.bam"
        with pysam.AlignmentFile(tmp, "wb", header=header) as f:
            for i, (start, bases, cigar, reverse, mapq) in enumerate(self.reads):
                a = pysam.AlignedSegment()
                a.query_name = "%s%d" % (self.rg, i)
                a.flag = 16 if reverse else 0
                a.reference_id = 0
                a.reference_start = start
                a.mapping_quality = mapq
                a.cigartuples = cigar
                a.query_sequence = bases
                a.query_qualities = pysam.qualitystring_to_array("?" * len(bases))
                a.set_tag("RG", self.rg)
                f.write(a)
        pysam.sort("-o", path, tmp)
        os.unlink(tmp)
        pysam.index(path)


tumor, normal = Sample("TUMOR", "tumor"), Sample("NORMAL", "normal")
expected, dbsnp, cosmic, pon = [], [], [], []


def spread(sample, p, depth, alt_reads=(), alts_of=None, strands=None, starts=None):
    """depth reads over p; reads whose index is in alt_reads carry alts_of(i) at p."""
    for i in range(depth):
        start = starts[i] if starts else p - 90 + (i * 80) // depth
        alts = {p: alts_of(i)} if i in alt_reads else None
        reverse = strands[i] if strands else (i % 2 == 1)
        sample.add(start, alts, reverse)


def site(p, reasons, tumor_depth=40, alt_reads=range(0, 40, 3), normal_depth=30, **kw):
    alt = other(seq[p])
    spread(tumor, p, tumor_depth, set(alt_reads), kw.get("alts_of", lambda i: alt), kw.get("strands"),
           kw.get("starts"))
    spread(normal, p, normal_depth)
    expected.append((p + 1, reasons))


# A clean somatic SNV: 14 of 40 tumour reads (every third) on both strands.
site(10000, "-")
# The alternate only on forward reads although the reverse reads are deep.
p = 20000
site(p, "strand_artifact", alt_reads=range(0, 20, 2), strands=[i % 2 == 1 for i in range(40)])
# Every alternate read starts 5 bases before the site.
p = 30000
site(p, "clustered_read_position",
     starts=[p - 5 if i % 3 == 0 and i < 36 else p - 90 + (i * 80) // 40 for i in range(40)],
     alt_reads=range(0, 36, 3))
# A dbSNP site whose normal LOD is about 3.0 (10 reference reads): germline
# risk (below 5.5) but no normal_lod failure (above 2.2).
p = 40000
site(p, "germline_risk", normal_depth=10)
dbsnp.append((p, "rs40001"))
# Two alternates both strong: triallelic.
p = 50000
site(p, "triallelic_site", alt_reads=range(0, 28),
     alts_of=lambda i, b=seq[p]: other(b, 0) if i % 4 < 2 else other(b, 1))
# A panel-of-normals site (AC 2 and 3 after an MLEAC key), not in COSMIC.
p = 60000
site(p, "seen_in_panel_of_normals")
pon.append((p, "MLEAC=9;AC=2,3;DP=5"))
# The same in COSMIC: the panel does not reject it.
p = 70000
site(p, "-")
pon.append((p, "DP=5;AC=1"))
cosmic.append((p, "COSM70001"))
# dbSNP and COSMIC: reported as such, judged with the plain normal threshold.
p = 80000
site(p, "-", normal_depth=10)
dbsnp.append((p, "rs80001"))
cosmic.append((p, "COSM80001"))
# Alternate reads with a deletion 3 bases after the site: nearby gap events.
p = 90000
alt = other(seq[p])
for i in range(40):
    start = p - 90 + (i * 80) // 40
    if i % 3 == 0:
        o = p - start + 4
        tumor.add(start, {p: alt}, i % 2 == 1, [(0, o), (2, 2), (0, L - o)])
    else:
        tumor.add(start, None, i % 2 == 1)
spread(normal, p, 30)
expected.append((p + 1, "nearby_gap_events"))
# The alternate also in the normal: 4 reads at quality 30.
p = 100000
site(p, "normal_lod,alt_allele_in_normal")
alt = other(seq[p])
for i in range(4):
    normal.add(p - 50 + i * 10, {p: alt}, i % 2 == 1)

os.makedirs(out, exist_ok=True)
tumor.write(os.path.join(out, "tumor.bam"))
normal.write(os.path.join(out, "normal.bam"))


def write_vcf(name, rows, info_default):
    path = os.path.join(out, name)
    with open(path, "w") as f:
        f.write("##fileformat=VCFv4.2\n")
        for n in fa.references:
            f.write("##contig=<ID=%s,length=%d>\n" % (n, fa.get_reference_length(n)))
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        for p, extra in sorted(rows):
            ident, info = (extra, info_default) if not "=" in extra else (".", extra)
            f.write("%s\t%d\t%s\t%s\t%s\t.\t.\t%s\n" % (contig, p + 1, ident, seq[p], other(seq[p]), info))
    subprocess.run(["bgzip", "-f", path], check=True)
    subprocess.run(["tabix", "-f", "-p", "vcf", path + ".gz"], check=True)


write_vcf("dbsnp.vcf", dbsnp, ".")
write_vcf("cosmic.vcf", cosmic, ".")
write_vcf("pon.vcf", pon, ".")
with open(os.path.join(out, "sites.txt"), "w") as f:
    for p, r in expected:
        f.write("%d %s\n" % (p, r))
