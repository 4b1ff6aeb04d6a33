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

Then the other side of F1 and the genotypes, as vcfcmp.py counts them: every
call that matches no truth event (false positive) and every matched call
whose GT differs from the truth's, with QUAL, GT, AD, and the reads (MAPQ >=
20, no duplicate flag) showing the ALT or the REF, counted as reads and as
fragments (both mates of a pair and every copy of the pair counted once:
same leftmost start and insert size, as duplicate marking pairs them).  A false positive falls in the
first class that fits:
  dup-copies  its ALT reads are copies of at most one fragment
  near-truth  a missed truth event lies within 10 bases (the same event
              written differently, or a different allele)
  other       anything else
and a genotype mismatch in:
  no-ref      called hom-ALT with at most one fragment showing the REF
  other       anything else
"""
import bisect
import os
import re
import subprocess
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


def fragment(a):
    """The fragment a read comes from: both mates of a pair and every copy of
    the pair give the same key (leftmost start and insert size)."""
    if a.is_paired and not a.mate_is_unmapped and a.reference_id == a.next_reference_id:
        return (min(a.reference_start, a.next_reference_start), abs(a.template_length))
    return (a.reference_start, a.is_reverse, -1)


def allele_reads(bam, contig, pos, ref, alt):
    """Reads and fragments showing the ALT (the base for a SNP, an indel of
    the right kind and length starting at the site for an indel) and the
    REF (neither an indel there nor, for a SNP, another base)."""
    reads = {"alt": 0, "ref": 0}
    frags = {"alt": set(), "ref": set()}
    for col in bam.pileup(contig, pos - 1, pos, truncate=True, stepper="all", min_base_quality=0,
                          ignore_overlaps=False):
        for p in col.pileups:
            a = p.alignment
            if a.is_duplicate or a.is_secondary or a.mapping_quality < 20:
                continue
            side = None
            if len(ref) == 1 and len(alt) == 1:
                if not p.is_del and not p.is_refskip:
                    base = a.query_sequence[p.query_position]
                    side = "alt" if base == alt else "ref" if base == ref else None
            elif p.indel == len(alt) - len(ref):
                side = "alt"
            elif p.indel == 0 and not p.is_del:
                side = "ref"
            if side:
                reads[side] += 1
                frags[side].add(fragment(a))
    return reads, {k: len(v) for k, v in frags.items()}


def alt_reads(bam, contig, pos, ref, alt):
    return allele_reads(bam, contig, pos, ref, alt)[0]["alt"]


def record_fields(ref, path):
    """(QUAL, GT, AD) of each call, split and normalised as vcfcmp.load does."""
    cmd = ["bcftools", "norm", "-f", ref, "-a", "-m", "-any", "-c", "w", path]
    out = {}
    for line in subprocess.run(cmd, capture_output=True, text=True, check=True).stdout.splitlines():
        if line.startswith("#"):
            continue
        f = line.split("\t")
        fmt = dict(zip(f[8].split(":"), f[9].split(":"))) if len(f) > 9 else {}
        out[(f[0], int(f[1]), f[3], f[4])] = (f[5], fmt.get("GT", "."), fmt.get("AD", "."))
    return out


def precision_side(ref, truth, calls, calls_path, bam):
    """False positives and genotype mismatches, sorted by why."""
    fields = record_fields(ref, calls_path)
    missed = sorted(set(truth) - set(calls))
    lines, counts = [], {}
    for key in sorted(calls):
        contig, pos, r, a = key
        if key in truth:
            if sorted(truth[key].split("/")) == sorted(calls[key].split("/")):
                continue
            what = "gt"
        else:
            what = "fp"
        reads, frags = allele_reads(bam, contig, pos, r, a)
        if what == "fp":
            near = [m for m in missed if m[0] == contig and abs(m[1] - pos) <= 10]
            why = "dup-copies" if frags["alt"] <= 1 else "near-truth" if near else "other"
            note = " ".join("%s:%d %s>%s" % m for m in near)
        else:
            hom = len(set(calls[key].split("/"))) == 1
            why = "no-ref" if hom and frags["ref"] <= 1 else "other"
            note = "truth %s" % truth[key]
        q, gt, ad = fields.get(key, (".", ".", "."))
        counts[(what, why, vcfcmp.kind(key))] = counts.get((what, why, vcfcmp.kind(key)), 0) + 1
        lines.append("  %-3s %-10s %-5s %s:%d %s>%s QUAL %s GT %s AD %s ALT %d reads/%d fragments, REF %d/%d %s"
                     % (what, why, vcfcmp.kind(key), contig, pos, r, a, q, gt, ad, reads["alt"], frags["alt"],
                        reads["ref"], frags["ref"], note))
    for what, title, classes in (("fp", "false positives", ("dup-copies", "near-truth", "other")),
                                 ("gt", "GT mismatches", ("no-ref", "other"))):
        for k in ("SNP", "INDEL"):
            c = [counts.get((what, x, k), 0) for x in classes]
            print("%-5s %s %4d: " % (k, title, sum(c)) + " ".join("%s %d" % x for x in zip(classes, c)))
    for line in lines:
        print(line)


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
    precision_side(ref, truth, calls, calls_path, bam)


if __name__ == "__main__":
    main()
