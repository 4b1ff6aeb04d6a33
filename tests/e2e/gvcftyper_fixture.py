#!/usr/bin/python3
"""Writes a small joint-genotyping fixture into DIR: ref.fa (contigs c, 400
bases, and d, 120) and three one-sample gVCFs, a (S1), b (S2) and c (S3),
plain text (the caller compresses and indexes them).

What they hold, 1-based:
  c:100  S1 hom SNP X, S2 het deletion of 2 bases, S3 het SNP X: one merged
         REF of 3 bases, ALT X extended and the deletion, X shared by S1/S3.
  c:200  S1 het deletion of 2 bases whose next block starts after it (c:203).
  c:201  S2 het SNP Y inside S1's deletion: ALT Y and "*".
  c:300  S1 phased het SNP ("0|1").
  d:1-20 every sample that covers it has all-zero PLs (S3 has no d lines).
  d:61   S2 hom SNP.
Every line of a, b and c covers its span once, as Haplotyper writes them.
"""
import random
import sys

OUT = sys.argv[1]
rng = random.Random(7)
SEQ = {"c": "".join(rng.choice("ACGT") for _ in range(400)),
       "d": "".join(rng.choice("ACGT") for _ in range(120))}
LEN = {"c": 400, "d": 120}


def base(contig, pos):
    return SEQ[contig][pos - 1]


def other(b, k=1):
    return "ACGT"[("ACGT".index(b) + k) % 4]


with open(f"{OUT}/ref.fa", "w") as f:
    for name, s in SEQ.items():
        f.write(f">{name}\n")
        for i in range(0, len(s), 60):
            f.write(s[i:i + 60] + "\n")
with open(f"{OUT}/ref.fa.fai", "w") as f:
    offset = 0
    for name, s in SEQ.items():
        offset += len(name) + 2
        f.write(f"{name}\t{len(s)}\t{offset}\t60\t61\n")
        offset += len(s) + (len(s) + 59) // 60

HEADER = """##fileformat=VCFv4.2
##ALT=<ID=NON_REF,Description="Represents any possible alternative allele at this location">
##FORMAT=<ID=AD,Number=.,Type=Integer,Description="Allelic depths for the ref and alt alleles in the order listed">
##FORMAT=<ID=DP,Number=1,Type=Integer,Description="Read depth">
##FORMAT=<ID=GQ,Number=1,Type=Integer,Description="Genotype quality">
##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">
##FORMAT=<ID=MIN_DP,Number=1,Type=Integer,Description="Minimum DP observed within the GVCF block">
##FORMAT=<ID=PL,Number=G,Type=Integer,Description="The phred-scaled genotype likelihoods rounded to the closest integer">
##FORMAT=<ID=SB,Number=4,Type=Integer,Description="Per-sample component statistics which comprise the Fisher's Exact Test to detect strand bias">
##INFO=<ID=BaseQRankSum,Number=1,Type=Float,Description="Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities">
##INFO=<ID=DP,Number=1,Type=Integer,Description="Combined depth across samples">
##INFO=<ID=END,Number=1,Type=Integer,Description="Stop position of the interval">
##INFO=<ID=RAW_MQ,Number=1,Type=Float,Description="Raw data for RMS mapping quality">
##contig=<ID=c,length=400>
##contig=<ID=d,length=120>
##GVCFBlock0-20=minGQ=0(inclusive),maxGQ=20(exclusive)
##GVCFBlock20-2147483647=minGQ=20(inclusive),maxGQ=2147483647(exclusive)
"""


def block(contig, start, end, dp=20, gq=60):
    pl = "0,0,0" if gq == 0 else f"0,{gq},{gq * 15}"
    return (f"{contig}\t{start}\t.\t{base(contig, start)}\t<NON_REF>\t.\t.\tEND={end}\t"
            f"GT:DP:GQ:MIN_DP:PL\t0/0:{dp}:{gq}:{dp - 2 if dp > 2 else dp}:{pl}")


def variant(contig, pos, ref, alt, gt, pl, ad, info):
    return (f"{contig}\t{pos}\t.\t{ref}\t{alt},<NON_REF>\t100.00\t.\t{info}\t"
            f"GT:AD:DP:GQ:PL:SB\t{gt}:{ad}:{sum(int(x) for x in ad.split(','))}:60:{pl}:3,3,4,4")


def ref(contig, pos, n):
    return SEQ[contig][pos - 1:pos - 1 + n]


X = other(base("c", 100))
Y = other(base("c", 201))
HOM = "900,60,0,900,60,900"
HET = "400,0,400,430,430,860"
files = {
    "a": ("S1", [
        block("c", 1, 99),
        variant("c", 100, base("c", 100), X, "1/1", HOM, "0,20,0", "DP=20;BaseQRankSum=1.5;RAW_MQ=72000.00"),
        block("c", 101, 199),
        variant("c", 200, ref("c", 200, 3), base("c", 200), "0/1", HET, "10,10,0", "DP=20;BaseQRankSum=-0.5;RAW_MQ=72000.00"),
        block("c", 203, 299),
        variant("c", 300, base("c", 300), other(base("c", 300)), "0|1", HET, "9,9,0", "DP=18;BaseQRankSum=0.7;RAW_MQ=64800.00"),
        block("c", 301, 400),
        block("d", 1, 20, dp=0, gq=0),
        block("d", 21, 120),
    ]),
    "b": ("S2", [
        block("c", 1, 99),
        variant("c", 100, ref("c", 100, 3), base("c", 100), "0/1", HET, "11,9,0", "DP=20;RAW_MQ=72000.00"),
        block("c", 101, 200),
        variant("c", 201, base("c", 201), Y, "0/1", HET, "10,10,0", "DP=20;RAW_MQ=72000.00"),
        block("c", 202, 400),
        block("d", 1, 20, dp=0, gq=0),
        block("d", 21, 60),
        variant("d", 61, base("d", 61), other(base("d", 61)), "1/1", HOM, "0,20,0", "DP=20;RAW_MQ=72000.00"),
        block("d", 62, 120),
    ]),
    "c": ("S3", [
        block("c", 1, 99, dp=12, gq=30),
        variant("c", 100, base("c", 100), X, "0/1", HET, "8,8,0", "DP=16;RAW_MQ=57600.00"),
        block("c", 101, 400, dp=12, gq=30),
    ]),
}
for name, (sample, lines) in files.items():
    with open(f"{OUT}/{name}.g.vcf", "w") as f:
        f.write(HEADER)
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" + sample + "\n")
        for line in lines:
            f.write(line + "\n")
print(X, Y)
