#!/usr/bin/env python3
"""Scores a TNsv evidence file against a make-somatic.sh sample.

usage: tnsv_truth.py SAMPLE_DIR EVIDENCE [MIN_FRACTION]

The breakpoints are those of SAMPLE_DIR/truth.sv.vcf with VAF >= 0.2: POS of
every record, and END of deletions, duplications and inversions. A
breakpoint is found when a split line (type 3) lies within 10 bases of it
and tumour pair lines (types 0-2, sample 1) start within 500 bases. Split
lines that lie near no breakpoint are counted: those within 10 bases of an
indel of germline.vcf.gz or truth.somatic.vcf.gz apart, the rest as other.
Prints the figures; exits 1 when fewer than MIN_FRACTION (default 0.9) of
the breakpoints are found.
"""
import bisect
import gzip
import sys

sample, evidence = sys.argv[1], sys.argv[2]
need = float(sys.argv[3]) if len(sys.argv) > 3 else 0.9


def info(field):
    out = {}
    for item in field.split(";"):
        k, _, v = item.partition("=")
        out[k] = v
    return out


breakpoints = []
with open(f"{sample}/truth.sv.vcf") as f:
    for line in f:
        if line.startswith("#"):
            continue
        chrom, pos, ident, _, alt, _, _, inf = line.rstrip("\n").split("\t")[:8]
        kv = info(inf)
        if float(kv.get("VAF", "1")) < 0.2:
            continue
        breakpoints.append((chrom, int(pos), ident))
        if kv.get("SVTYPE") in ("DEL", "DUP", "INV") and "END" in kv:
            breakpoints.append((chrom, int(kv["END"]), ident + ":END"))


def indels(path):
    out = {}
    try:
        with gzip.open(path, "rt") as f:
            for line in f:
                if line.startswith("#"):
                    continue
                c, p, _, ref, alt = line.split("\t")[:5]
                if any(len(a) != len(ref) for a in alt.split(",")):
                    out.setdefault(c, []).append(int(p))
    except FileNotFoundError:
        pass
    for v in out.values():
        v.sort()
    return out


def near(sorted_positions, p, d):
    i = bisect.bisect_left(sorted_positions, p - d)
    return i < len(sorted_positions) and sorted_positions[i] <= p + d


germline = indels(f"{sample}/germline.vcf.gz")
somatic = indels(f"{sample}/truth.somatic.vcf.gz")
splits, pairs = {}, {}
for line in open(evidence):
    f = line.rstrip("\n").split("\t")
    if f[0] == "3":
        splits.setdefault(f[1], []).append(int(f[2]))
    elif f[4] == "1":
        pairs.setdefault(f[1], []).append(int(f[2]) + 1)
for v in list(splits.values()) + list(pairs.values()):
    v.sort()

found = 0
for chrom, pos, ident in breakpoints:
    s = near(splits.get(chrom, []), pos, 10)
    p = near(pairs.get(chrom, []), pos, 500)
    found += s and p
    print(f"{ident}\t{chrom}:{pos}\tsplit {'yes' if s else 'no'}\tpairs {'yes' if p else 'no'}")
bp = {}
for chrom, pos, _ in breakpoints:
    bp.setdefault(chrom, []).append(pos)
for v in bp.values():
    v.sort()
at_sv = at_germ = at_som = other = 0
for chrom, positions in splits.items():
    for p in positions:
        if near(bp.get(chrom, []), p, 10):
            at_sv += 1
        elif near(germline.get(chrom, []), p, 10):
            at_germ += 1
        elif near(somatic.get(chrom, []), p, 10):
            at_som += 1
        else:
            other += 1
frac = found / len(breakpoints) if breakpoints else 1.0
print(f"breakpoints found: {found}/{len(breakpoints)} ({100 * frac:.1f}%)")
print(f"split lines: {at_sv} at SV breakpoints, {at_germ} at germline indels, {at_som} at somatic indels, "
      f"{other} elsewhere")
sys.exit(0 if frac >= need else 1)
