#!/usr/bin/python3
# A synthetic SNP call set with planted good and bad annotation clusters.
# Usage: synth.py OUTDIR N SEED [REF.fai]   (default contigs: examples/ref.fa's)
# Writes OUTDIR/calls.vcf (DP, QD, FS, MQ, SOR; some MQ missing; one call in
# ten a deletion), OUTDIR/truth.vcf (70% of the good calls) and
# OUTDIR/labels (CHROM POS 1|0 for good|bad).
import os
import random
import sys

out, n, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(seed)
contigs = [("chrA", 120000), ("chrB", 80000)]
if len(sys.argv) > 4:
    with open(sys.argv[4]) as f:
        contigs = [(c[0], int(c[1])) for c in (line.split("\t") for line in f)]
total = sum(length for _, length in contigs)
header = ["##fileformat=VCFv4.2"] + ["##contig=<ID=%s,length=%d>" % c for c in contigs] + [
    '##INFO=<ID=%s,Number=1,Type=Float,Description="%s">' % (k, k) for k in ("DP", "QD", "FS", "MQ", "SOR")]
header.append("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO")
with open(os.path.join(out, "calls.vcf"), "w") as calls, open(os.path.join(out, "truth.vcf"), "w") as truth, \
        open(os.path.join(out, "labels"), "w") as labels:
    calls.write("\n".join(header) + "\n")
    truth.write("\n".join(header) + "\n")
    for name, length in contigs:
        per = max(1, n * length // total)
        step = max(2, (length - 2000) // per)
        for i in range(per):
            pos = 1000 + i * step + rng.randrange(step // 2)
            ref = rng.choice("ACGT")
            alt = rng.choice([b for b in "ACGT" if b != ref])
            if rng.random() < 0.1:
                alt = ref
                ref += "".join(rng.choice("ACGT") for _ in range(rng.randrange(1, 6)))
            good = rng.random() < 0.8
            if good:
                dp, qd, fs, mq = rng.gauss(30, 5), rng.gauss(15, 3), abs(rng.gauss(0, 2)), 60 - abs(rng.gauss(0, 1))
                sor = abs(rng.gauss(0.7, 0.3))
            else:
                dp, qd, fs, mq = rng.gauss(22, 8), rng.gauss(8, 3), abs(rng.gauss(8, 6)), rng.gauss(52, 6)
                sor = abs(rng.gauss(2, 1))
            info = "DP=%d;QD=%.2f;FS=%.3f" % (max(1, round(dp)), qd, fs)
            if rng.random() > 0.05:
                info += ";MQ=%.2f" % mq
            info += ";SOR=%.3f" % sor
            calls.write("%s\t%d\t.\t%s\t%s\t%.1f\tPASS\t%s\n" % (name, pos, ref, alt, max(1.0, qd * dp), info))
            labels.write("%s\t%d\t%d\n" % (name, pos, int(good)))
            if good and rng.random() < 0.7:
                truth.write("%s\t%d\t.\t%s\t%s\t.\tPASS\t.\n" % (name, pos, ref, alt))
