#!/usr/bin/python3
"""Writes a joint-genotyping fixture into DIR: ref.fa (contig c, 200 bases)
and three one-sample gVCFs s1 (S1), s2 (S2), s3 (S3, haploid), plain text
(the caller compresses and indexes them). Besides GT, AD, DP, GQ and PL
every record carries FORMAT keys of every kind of Number that other tools
write: ADF (R), XA (A), GLK (G), FX (2) and DT (.); variant records carry
the INFO keys I1 (1), IA (A) and IR (R), one value each.

Records, 1-based (X, Y, W: bases other than the reference's):
  c:50   S1 0/1 X,<NON_REF>; S2 1/1 Y,<NON_REF>; S3 1 Y (no <NON_REF>):
         merged ALT X,Y; S3 lacks X and has nothing to stand for it.
  c:100  S1 0/1 deletion of 2 bases (to c:102); S2 1/1 SNP Y; S3 a block.
  c:101  S2 0/1 SNP W inside S1's deletion: ALT W,* .
  c:150  S1 0/0 weak X,<NON_REF>; S2 1/1 Y,<NON_REF>: X does not pass.
Blocks fill every other base. Values are tied to AD and PL: ADF = 10 AD + 1,
XA = 10 AD(allele) + 2, GLK = PL, so each remapped value can be told apart.
"""
import random
import sys

OUT = sys.argv[1]
rng = random.Random(11)
SEQ = "".join(rng.choice("ACGT") for _ in range(200))


def base(pos):
    return SEQ[pos - 1]


def other(b, k):
    return "ACGT"[("ACGT".index(b) + k) % 4]


with open(f"{OUT}/ref.fa", "w") as f:
    f.write(">c\n")
    for i in range(0, len(SEQ), 60):
        f.write(SEQ[i:i + 60] + "\n")

HEADER = """##fileformat=VCFv4.2
##ALT=<ID=NON_REF,Description="Represents any possible alternative allele at this location">
##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allelic depths">
##FORMAT=<ID=ADF,Number=R,Type=Integer,Description="Allelic depths on the forward strand">
##FORMAT=<ID=DP,Number=1,Type=Integer,Description="Read depth">
##FORMAT=<ID=DT,Number=.,Type=String,Description="Free text">
##FORMAT=<ID=FX,Number=2,Type=Integer,Description="Two fixed values">
##FORMAT=<ID=GLK,Number=G,Type=Integer,Description="Per-genotype values">
##FORMAT=<ID=GQ,Number=1,Type=Integer,Description="Genotype quality">
##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">
##FORMAT=<ID=MIN_DP,Number=1,Type=Integer,Description="Minimum DP observed within the GVCF block">
##FORMAT=<ID=PL,Number=G,Type=Integer,Description="Phred-scaled genotype likelihoods">
##FORMAT=<ID=XA,Number=A,Type=Integer,Description="Per-ALT values">
##GVCFBlock0-20=minGQ=0(inclusive),maxGQ=20(exclusive)
##INFO=<ID=END,Number=1,Type=Integer,Description="Stop position of the interval">
##INFO=<ID=I1,Number=1,Type=Integer,Description="One value">
##INFO=<ID=IA,Number=A,Type=Integer,Description="Per-ALT value">
##INFO=<ID=IR,Number=R,Type=Integer,Description="Per-allele value">
##contig=<ID=c,length=200>
"""
KEYS = "GT:AD:DP:GQ:PL:ADF:XA:GLK:FX:DT"


def values(gt, ad, pl):
    adf = ",".join(str(10 * a + 1) for a in ad)
    xa = ",".join(str(10 * a + 2) for a in ad[1:])
    p = ",".join(map(str, pl))
    return f"{gt}:{','.join(map(str, ad))}:{sum(ad)}:30:{p}:{adf}:{xa}:{p}:7,8:a,b"


def block(start, end, haploid):
    gt, ad, pl = ("0", [20, 0], [0, 300]) if haploid else ("0/0", [20, 0], [0, 60, 600])
    return [start, base(start), "<NON_REF>", f"END={end}", values(gt, ad, pl)]


X, Y, W = other(base(50), 1), other(base(50), 2), other(base(101), 3)
Y100, X150, Y150 = other(base(100), 2), other(base(150), 1), other(base(150), 2)
DEL = SEQ[99:102]
INFO = "I1=5;IA=3;IR=4"
VARIANTS = {
    "S1": [[50, base(50), f"{X},<NON_REF>", INFO, values("0/1", [5, 4, 0], [400, 0, 500, 520, 600, 900])],
           [100, DEL, f"{DEL[0]},<NON_REF>", INFO, values("0/1", [6, 5, 0], [300, 0, 400, 330, 420, 900])],
           [150, base(150), f"{X150},<NON_REF>", INFO, values("0/0", [9, 1, 0], [0, 3, 30, 60, 60, 90])]],
    "S2": [[50, base(50), f"{Y},<NON_REF>", INFO, values("1/1", [0, 9, 0], [300, 30, 0, 300, 30, 300])],
           [100, base(100), f"{Y100},<NON_REF>", INFO, values("1/1", [0, 8, 0], [250, 25, 0, 250, 25, 250])],
           [101, base(101), f"{W},<NON_REF>", INFO, values("0/1", [4, 4, 0], [200, 0, 200, 230, 230, 600])],
           [150, base(150), f"{Y150},<NON_REF>", INFO, values("1/1", [0, 7, 0], [280, 28, 0, 280, 28, 280])]],
    "S3": [[50, base(50), Y, ".", values("1", [1, 7], [200, 0])]],
}
for name in ("S1", "S2", "S3"):
    haploid = name == "S3"
    records, pos = [], 1
    for v in VARIANTS[name]:
        if v[0] > pos:
            records.append(block(pos, v[0] - 1, haploid))
        records.append(v)
        pos = v[0] + len(v[1])
    if pos <= len(SEQ):
        records.append(block(pos, len(SEQ), haploid))
    with open(f"{OUT}/{name.lower()}.g.vcf", "w") as f:
        f.write(HEADER + f"#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t{name}\n")
        for pos, ref, alt, info, vals in records:
            f.write(f"c\t{pos}\t.\t{ref}\t{alt}\t.\t.\t{info}\t{KEYS}\t{vals}\n")
