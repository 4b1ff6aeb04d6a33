#!/usr/bin/python3
"""Independent computations of the Genotyper annotations for the e2e tests.

  annotate_lib.py pileup PILEUP VCF
      FS, SOR, BaseQRankSum, MQRankSum and ReadPosRankSum of each SNP record
      from `samtools mpileup -f REF -B -x -A -Q 0 -q 0 -d 0 --output-MQ
      --output-BP` lines (reads of 150 bases); prints "POS KEY OURS THEIRS"
      for every value that differs by more than 0.0011 and the number checked.
  annotate_lib.py cohort VCF
      AC/AN aside (bcftools +fill-tags checks those), InbreedingCoeff,
      ExcessHet and QD of each record recomputed from its QUAL, GT, AD and
      PL; prints the differences and the number checked.
"""
import math
import re
import sys
from fractions import Fraction
from math import comb, factorial

READ_LENGTH = 150


def fisher(t):
    a, b, c, d = t
    n = a + b + c + d
    if n > 400:
        a, b, c, d = (int(x * 200 / n) for x in (a, b, c, d))
        n = a + b + c + d
    r1, c1 = a + b, a + c

    def hyper(x):
        return Fraction(comb(r1, x) * comb(n - r1, c1 - x), comb(n, c1))

    p0 = hyper(a)
    total = sum(hyper(x) for x in range(max(0, c1 - (n - r1)), min(r1, c1) + 1)
                if hyper(x) <= p0 * (1 + Fraction(1, 10**10)))
    return float(min(total, 1))


def sor(t):
    a, b, c, d = (x + 1.0 for x in t)
    ratio = (a * d) / (b * c) + (b * c) / (a * d)
    return math.log(ratio * (min(a, b) / max(a, b)) / (min(c, d) / max(c, d)))


def mwu_prob(m, n, u):
    # exact null distribution by counting rank assignments (dynamic programme)
    ways = {}

    def count(m, n, u):
        if u < 0:
            return 0
        if m == 0 or n == 0:
            return 1 if u == 0 else 0
        key = (m, n, u)
        if key not in ways:
            ways[key] = count(m - 1, n, u - n) + count(m, n - 1, u)
        return ways[key]

    return count(m, n, u) / comb(m + n, m)


def rank_sum(x, y):
    nx, ny = len(x), len(y)
    if nx == 0 or ny == 0:
        return None
    U = sum((sum(1 for v in y if v < w) + sum(0.5 for v in y if v == w)) for w in x)
    P = nx * ny
    if nx <= 8 and ny <= 8 and (ny <= 7 or nx <= 5):
        pu = mwu_prob(nx, ny, int(math.floor(U + 0.5)))
        w = -math.log(pu * pu * 2 * math.pi * (nx + ny + 2) * P / 12.0)
        if w < 0:
            return 0.0
        return -math.sqrt(w) if U - P / 2 < 0 else math.sqrt(w)
    return (U - (P + 1) / 2) / math.sqrt((nx + ny + 1) * P / 12.0)


def info(field):
    out = {}
    for kv in field.split(";"):
        k, _, v = kv.partition("=")
        out[k] = v
    return out


def pileup_bases(bases):
    """The read bases of an mpileup column, one per read, '*' for deletions."""
    out = []
    i = 0
    while i < len(bases):
        c = bases[i]
        if c == "^":
            i += 2
            continue
        if c == "$":
            i += 1
            continue
        if c in "+-":
            m = re.match(r"\d+", bases[i + 1:])
            i += 1 + len(m.group(0)) + int(m.group(0))
            continue
        out.append(c)
        i += 1
    return out


def check_pileup(pileup_path, vcf_path):
    columns = {}
    for line in open(pileup_path):
        f = line.rstrip("\n").split("\t")
        columns[(f[0], int(f[1]))] = f
    bad, checked = 0, 0
    for line in open(vcf_path):
        if line.startswith("#"):
            continue
        f = line.split("\t")
        ref, alt = f[3], f[4]
        if len(ref) != 1 or len(alt) != 1 or (f[0], int(f[1])) not in columns:
            continue
        col = columns[(f[0], int(f[1]))]
        bases = pileup_bases(col[4])
        quals = [ord(q) - 33 for q in col[5]]
        mqs = [ord(q) - 33 for q in col[6]]
        pos = [int(p) for p in col[7].split(",")]
        t, tq = [0, 0, 0, 0], [0, 0, 0, 0]
        groups = {"bq": ([], []), "mq": ([], []), "rp": ([], [])}
        for b, q, m, p in zip(bases, quals, mqs, pos):
            if b in "*<>" or m < 1 or m > 254 or q < 6:
                continue
            base = ref if b in ".," else b.upper()
            reverse = b == "," or b.islower()
            o = p - 1
            rp = o if o < READ_LENGTH // 2 else READ_LENGTH - o - 1
            g = 0 if base == ref else 1
            groups["bq"][g].append(q)
            groups["mq"][g].append(m)
            groups["rp"][g].append(rp)
            if base != ref and base != alt:
                continue
            cell = (0 if base == ref else 2) + (1 if reverse else 0)
            t[cell] += 1
            if min(q, m) > 16:
                tq[cell] += 1
        above2 = t if sum(t) > 2 else [0, 0, 0, 0]
        totq = tq if sum(tq) > 2 else [0, 0, 0, 0]
        total = t if sum(t) > 0 else [0, 0, 0, 0]
        want = {"FS": max(0.0, -10 * math.log10(max(fisher(totq), fisher(above2)))), "SOR": sor(total)}
        for key, name in (("bq", "BaseQRankSum"), ("mq", "MQRankSum"), ("rp", "ReadPosRankSum")):
            v = rank_sum(groups[key][1], groups[key][0])
            if v is not None:
                want[name] = v
        got = info(f[7])
        for k, v in want.items():
            if k not in got or abs(float(got[k]) - v) > 0.0011:
                print("%s\t%s\t%s\t%.4f" % (f[1], k, got.get(k), v))
                bad += 1
        for k in ("BaseQRankSum", "MQRankSum", "ReadPosRankSum"):
            if k in got and k not in want:
                print("%s\t%s\t%s\tnone" % (f[1], k, got[k]))
                bad += 1
        checked += 1
    print("checked", checked)
    return bad


def exchet(homref, het, homalt):
    homrare, homcommon = min(homref, homalt), max(homref, homalt)
    rare = het + 2 * homrare
    n = het + homrare + homcommon
    if rare <= 1:
        return 0.5
    common = 2 * n - rare

    def prob(h):
        r = (rare - h) // 2
        c = n - h - r
        return Fraction(2**h * factorial(n) * factorial(rare) * factorial(common),
                        factorial(r) * factorial(h) * factorial(c) * factorial(2 * n))

    hs = range(rare % 2, rare + 1, 2)
    return float((prob(het) / 2 + sum(prob(h) for h in hs if h > het)) / sum(prob(h) for h in hs))


def check_cohort(vcf_path):
    bad, checked = 0, 0
    for line in open(vcf_path):
        if line.startswith("#"):
            continue
        f = line.rstrip("\n").split("\t")
        if f[4] == ".":
            continue
        keys = f[8].split(":")
        got = info(f[7])
        n = 0
        hom_ref = het = hom_var = 0
        sums = [0.0, 0.0, 0.0]
        vd = 0
        for s in f[9:]:
            v = dict(zip(keys, s.split(":")))
            gt = v["GT"]
            if gt.startswith("."):
                continue
            a, b = (int(x) for x in gt.split("/"))
            if "AD" in v and v["AD"] != "." and (a, b) != (0, 0):
                ad = [int(x) for x in v["AD"].split(",")]
                if sum(ad) > ad[0] + 1:
                    vd += sum(ad)
            if "PL" not in v or v["PL"] == ".":
                continue
            n += 1
            if a == 0 or b == 0 or a == b:
                gl = [-int(p) / 10.0 for p in v["PL"].split(",")]
                m = max(gl)
                lin = [10 ** (x - m) for x in gl]
                tot = sum(lin)
                probs = [x / tot for x in lin]
                r = 1 if a == b == 0 else b
                p = (probs[0], probs[r * (r + 1) // 2], probs[r + r * (r + 1) // 2])
                for i in range(3):
                    sums[i] += p[i]
                rnd = [int(math.floor(x + 0.5)) for x in p]
                hom_ref += rnd[0]
                het += rnd[1]
                hom_var += rnd[2]
            else:
                hom_var += 1
                sums[2] += 1.0
        want = {}
        if n >= 10:
            p = (sums[0] + 0.5 * sums[1]) / sum(sums)
            want["InbreedingCoeff"] = (1 - sums[1] / (2.0 * n * p * (1 - p)), 0.00011)
        if n >= 1:
            x = exchet(hom_ref, het, hom_var)
            want["ExcessHet"] = (2147483647.0 if x == 0 else -10 * math.log10(x), 0.00011)
        if vd >= 1 and f[5] != ".":
            qd = float(f[5]) / vd
            want["QD"] = (30.0 if qd >= 35 else qd, 0.0051)
        for k, (v, tol) in want.items():
            if k not in got or abs(float(got[k]) - v) > tol * max(1, abs(v) / 1000):
                print("%s\t%s\t%s\t%.4f" % (f[1], k, got.get(k), v))
                bad += 1
        checked += 1
    print("checked", checked)
    return bad


if __name__ == "__main__":
    if sys.argv[1] == "pileup":
        sys.exit(1 if check_pileup(sys.argv[2], sys.argv[3]) else 0)
    sys.exit(1 if check_cohort(sys.argv[2]) else 0)
