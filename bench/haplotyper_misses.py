#!/usr/bin/env python3
"""Sort the truth events a Haplotyper call set misses by why they are missed.

usage: haplotyper_misses.py REF.fa TRUTH.vcf.gz CALLS.vcf.gz LOWCONF.vcf.gz DEBUG.txt BAM

CALLS is the run with default settings, LOWCONF the same run with
--call_conf 0 --emit_conf 0, DEBUG the standard error of a run with
dbgloc='*' (its "@region padded" and "#callable" lines).  Both call sets and
the truth are compared as vcfcmp.py does.  Each missed event falls in the
first class that fits:
  weak      at most one read (MAPQ >= 20, no duplicate) shows the ALT
  no-region no active region covers it
  low-qual  called with QUAL below 30 (present in LOWCONF)
  no-hap    no record even at QUAL 0, outside every callable span: no
            trimmed haplotype of its region carries it
  other     no record even at QUAL 0 inside a callable span (not on a
            haplotype, or on one but genotyped reference)
Prints one line per class and SNP/INDEL, then the missed events.
"""
import bisect
import os
import re
import sys

import pysam

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "makers"))
import vcfcmp  # noqa: E402


def spans(path):
    regions, callable_ = {}, {}
    pat = re.compile(r"^([@#])(\S+):(\d+)-(\d+)")
    with open(path) as f:
        for line in f:
            m = pat.match(line)
            if m:
                d = regions if m.group(1) == "@" else callable_
                d.setdefault(m.group(2), []).append((int(m.group(3)), int(m.group(4))))
    for d in (regions, callable_):
        for v in d.values():
            v.sort()
    return regions, callable_


def covered(d, contig, pos):
    v = d.get(contig, [])
    i = bisect.bisect_right(v, (pos, 1 << 62)) - 1
    return i >= 0 and v[i][0] <= pos <= v[i][1]


def alt_reads(bam, contig, pos, ref, alt):
    """Reads showing the ALT: the base for a SNP, an indel of the right
    kind and length starting at the site for an indel."""
    n = 0
    for col in bam.pileup(contig, pos - 1, pos, truncate=True, stepper="all", min_base_quality=0,
                          ignore_overlaps=False):
        for p in col.pileups:
            a = p.alignment
            if a.is_duplicate or a.is_secondary or a.mapping_quality < 20:
                continue
            if len(ref) == 1 and len(alt) == 1:
                if not p.is_del and not p.is_refskip and a.query_sequence[p.query_position] == alt:
                    n += 1
            elif p.indel == len(alt) - len(ref):
                n += 1
    return n


def main():
    ref, truth_path, calls_path, low_path, debug_path, bam_path = sys.argv[1:7]
    truth = vcfcmp.load(ref, truth_path, True)
    calls = vcfcmp.load(ref, calls_path, False)
    low = vcfcmp.load(ref, low_path, False)
    regions, callable_ = spans(debug_path)
    bam = pysam.AlignmentFile(bam_path)
    missed = []
    for key in sorted(set(truth) - set(calls)):
        contig, pos, r, a = key
        if alt_reads(bam, contig, pos, r, a) <= 1:
            why = "weak"
        elif not covered(regions, contig, pos):
            why = "no-region"
        elif key in low:
            why = "low-qual"
        elif not covered(callable_, contig, pos):
            why = "no-hap"
        else:
            why = "other"
        missed.append((why, key))
    order = ("weak", "no-region", "low-qual", "no-hap", "other")
    for k in ("SNP", "INDEL"):
        counts = [sum(1 for w, key in missed if w == c and vcfcmp.kind(key) == k) for c in order]
        print("%-5s missed %4d: " % (k, sum(counts)) + " ".join("%s %d" % x for x in zip(order, counts)))
    for why, key in missed:
        print("  %-9s %-5s %s:%d %s>%s" % (why, vcfcmp.kind(key), key[0], key[1], key[2], key[3]))


if __name__ == "__main__":
    main()
