"""Fixture and checks for gvcf_long_block.sh.

  make DIR LENGTH   DIR/ref.fa (+ .fai): contig "long" of LENGTH bases, all N
                    but the last 8 kb of random sequence, and contig "short";
                    DIR/reads.bam (+ .bai): 30x pairs over both sequences,
                    with heterozygous SNPs
  peak CMD...       runs CMD; prints its status and its peak resident size
                    in MB
  cover FAI GVCF    every base of every contig covered by exactly one record
"""
import random
import resource
import subprocess
import sys

import pysam

TAIL = 8000


def make(folder, length):
    rng = random.Random(11)
    seqs = {"long": length, "short": 20000}
    width = 1000
    with open(folder + "/ref.fa", "w") as fa:
        for name, n in seqs.items():
            fa.write(">%s\n" % name)
            tail = "".join(rng.choice("ACGT") for _ in range(min(TAIL, n)))
            seq_n = n - len(tail)
            line = "N" * width + "\n"
            fa.write(line * (seq_n // width))
            rest = "N" * (seq_n % width) + tail
            for i in range(0, len(rest), width):
                fa.write(rest[i:i + width] + "\n")
            seqs[name] = (n, tail)
    pysam.faidx(folder + "/ref.fa")
    reads = []
    for name, (n, tail) in seqs.items():
        begin = n - len(tail)
        alt = list(tail)
        for i in range(400, len(tail) - 400, 900):
            alt[i] = {"A": "C", "C": "G", "G": "T", "T": "A"}[alt[i]]
        alt = "".join(alt)
        for k in range(len(tail) * 30 // 200):
            hap = tail if k % 2 else alt
            f = rng.randint(0, len(tail) - 350)
            ins = rng.randint(250, 350)
            p1, p2 = f, f + ins - 100
            q = "I" * 100
            tlen = ins
            qname = "%s%d" % (name, k)
            reads.append((name, begin + p1, "%s\t99\t%s\t%d\t60\t100M\t=\t%d\t%d\t%s\t%s" %
                          (qname, name, begin + p1 + 1, begin + p2 + 1, tlen, hap[p1:p1 + 100], q)))
            reads.append((name, begin + p2, "%s\t147\t%s\t%d\t60\t100M\t=\t%d\t%d\t%s\t%s" %
                          (qname, name, begin + p2 + 1, begin + p1 + 1, -tlen, hap[p2:p2 + 100], q)))
    order = {"long": 0, "short": 1}
    reads.sort(key=lambda r: (order[r[0]], r[1]))
    with open(folder + "/reads.sam", "w") as sam:
        sam.write("@HD\tVN:1.6\tSO:coordinate\n")
        for name, (n, _) in seqs.items():
            sam.write("@SQ\tSN:%s\tLN:%d\n" % (name, n))
        sam.write("@RG\tID:g\tSM:s\tLB:l\tPL:ILLUMINA\n")
        for r in reads:
            sam.write(r[2] + "\tRG:Z:g\n")
    subprocess.check_call(["samtools", "view", "-b", "-o", folder + "/reads.bam", folder + "/reads.sam"])
    subprocess.check_call(["samtools", "index", folder + "/reads.bam"])


def peak(cmd):
    rc = subprocess.call(cmd)
    mb = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss // 1024
    print(rc, mb)


def cover(fai, path):
    lens = {}
    for line in open(fai):
        f = line.split("\t")
        lens[f[0]] = int(f[1])
    nxt = {}
    bad = []
    with pysam.VariantFile(path) as vcf:
        for r in vcf:
            want = nxt.get(r.chrom, 1)
            if r.pos != want:
                bad.append("%s:%d expected at %d" % (r.chrom, r.pos, want))
            nxt[r.chrom] = r.stop + 1
    for c, n in lens.items():
        if nxt.get(c) != n + 1:
            bad.append("%s: covered up to %s of %d" % (c, nxt.get(c, 1) - 1, n))
    for b in bad[:10]:
        print(b)
    return not bad


if __name__ == "__main__":
    what = sys.argv[1]
    if what == "make":
        make(sys.argv[2], int(sys.argv[3]))
    elif what == "peak":
        peak(sys.argv[2:])
    elif what == "cover":
        sys.exit(0 if cover(sys.argv[2], sys.argv[3]) else 1)
