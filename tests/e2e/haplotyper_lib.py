"""Checks of Haplotyper outputs for the end-to-end tests.

usage: haplotyper_lib.py COMMAND ARGS...
  f1 SCORE KIND               the F1 of a vcfcmp.py report line (SNP, INDEL)
  order VCF                   fails on a duplicated or unsorted record
  edges A B SHARD             records in one file only; fails unless each lies
                              within 1 kb of a multiple of SHARD (listed)
  cover FAI GVCF              every base covered by one record, except bases
                              inside an earlier variant record's REF span
  bands GVCF                  every block's GQ inside its GVCFBlock band
  honest TRUTH GVCF           share of truth variants inside blocks of GQ >= 20
  agree VCF GVCF MINQUAL      variant records at QUAL >= MINQUAL: ALT and GT
                              site by site (differences listed)
  phase TRUTH GVCF            switch errors of PGT against the truth's phased
                              GTs, over pairs of het calls sharing a PID
  ploidy VCF N                every called GT has N alleles
  inregion TRUTH REGIONS      truth events inside a region of the "@" lines
  onhaplotype REF TRUTH EV [missed]
                              truth events carried by a haplotype of the
                              HaplotyperProbe events file, per kind; with
                              "missed", then the truth events on none
"""
import re
import sys

import pysam


def records(path):
    with pysam.VariantFile(path) as f:
        for r in f:
            yield r


def f1(score, kind):
    for line in open(score):
        f = line.split()
        if f and f[0] == kind:
            print(f[f.index("F1") + 1])
            return
    sys.exit("no %s line" % kind)


def order(path):
    last = None
    seen = set()
    with pysam.VariantFile(path) as f:
        contigs = list(f.header.contigs)
        for r in f:
            key = (contigs.index(r.chrom), r.pos, r.ref, r.alts)
            if key in seen:
                sys.exit("duplicated record %s:%d" % (r.chrom, r.pos))
            seen.add(key)
            if last and key[:2] < last:
                sys.exit("unsorted record %s:%d" % (r.chrom, r.pos))
            last = key[:2]


def lines(path):
    out = set()
    with pysam.VariantFile(path) as f:
        for r in f:
            out.add(str(r))
    return out


def edges(a, b, shard):
    shard = int(shard)
    diff = lines(a) ^ lines(b)
    bad = 0
    for text in sorted(diff):
        f = text.split("\t")
        pos = int(f[1])
        d = min(pos % shard, shard - pos % shard)
        print("shard edge %s:%d (%d from an edge)" % (f[0], pos, d))
        if d > 1000:
            bad += 1
    if bad:
        sys.exit("%d records differ away from shard edges" % bad)


def cover(fai, path):
    lens = {}
    for l in open(fai):
        f = l.split("\t")
        lens[f[0]] = int(f[1])
    errors = []
    cur, nxt, var_end = None, 1, 0
    seen = set()

    def close(c):
        if c is not None and nxt <= lens[c]:
            errors.append("%s: %d-%d not covered" % (c, nxt, lens[c]))

    for r in records(path):
        if r.chrom != cur:
            close(cur)
            cur, nxt, var_end = r.chrom, 1, 0
            seen.add(cur)
        block = r.alts == ("<NON_REF>",)
        if r.pos > nxt:
            errors.append("%s: %d-%d not covered" % (cur, nxt, r.pos - 1))
        if r.pos < nxt and r.pos > var_end:
            errors.append("%s:%d covered twice" % (cur, r.pos))
        if not block:
            var_end = max(var_end, r.pos + len(r.ref) - 1)
        nxt = max(nxt, r.stop + 1)
    close(cur)
    errors += ["%s: no record" % c for c in lens if c not in seen]
    if errors:
        sys.exit("\n".join(errors[:20]))


def bands(path):
    with pysam.VariantFile(path) as f:
        b = []
        for rec in f.header.records:
            m = re.match(r"GVCFBlock(\d+)-(\d+)", rec.key or "")
            if m:
                b.append((int(m.group(1)), int(m.group(2))))
        n = 0
        for r in f:
            if r.alts != ("<NON_REF>",):
                continue
            gq = list(r.samples.values())[0]["GQ"]
            band = [x for x in b if x[0] <= gq < x[1]]
            if len(band) != 1:
                sys.exit("block %s:%d GQ %d in no band" % (r.chrom, r.pos, gq))
            n += 1
    print("%d blocks in %d bands" % (n, len(b)))


def blocks(path):
    out = {}
    for r in records(path):
        if r.alts == ("<NON_REF>",):
            out.setdefault(r.chrom, []).append((r.pos, r.stop, list(r.samples.values())[0]["GQ"]))
    return out


def honest(truth, path):
    import bisect
    bl = blocks(path)
    starts = {c: [x[0] for x in v] for c, v in bl.items()}
    n = bad = 0
    for r in records(truth):
        n += 1
        v = bl.get(r.chrom, [])
        i = bisect.bisect_right(starts.get(r.chrom, []), r.pos) - 1
        if i >= 0 and v[i][0] <= r.pos <= v[i][1] and v[i][2] >= 20:
            bad += 1
    print("%d of %d truth variants (%.3f%%) in blocks of GQ >= 20" % (bad, n, 100.0 * bad / n))
    return bad, n


def normalized(pos, ref, alt):
    while len(ref) > 1 and len(alt) > 1 and ref[-1] == alt[-1]:
        ref, alt = ref[:-1], alt[:-1]
    while len(ref) > 1 and len(alt) > 1 and ref[0] == alt[0]:
        ref, alt, pos = ref[1:], alt[1:], pos + 1
    return pos, ref, alt


def calls(path, minqual):
    """Called ALT alleles (trimmed) with their copy numbers, by record."""
    out = {}
    for r in records(path):
        if r.alts == ("<NON_REF>",) or r.qual is None or r.qual < minqual:
            continue
        alleles = (r.ref,) + tuple(r.alts or ())
        gt = list(r.samples.values())[0]["GT"]
        got = []
        for i in set(a for a in gt if a):
            if alleles[i] != "<NON_REF>":
                got.append(normalized(r.pos, r.ref, alleles[i]) + (gt.count(i),))
        if got:
            out[(r.chrom, r.pos)] = tuple(sorted(got))
    return out


def agree(vcf, gvcf, minqual):
    a, b = calls(vcf, float(minqual)), calls(gvcf, float(minqual))
    same = 0
    for k in sorted(set(a) | set(b)):
        if a.get(k) == b.get(k):
            same += 1
            continue
        print("differs %s:%d variant %s gvcf %s" % (k[0], k[1], a.get(k), b.get(k)))
    print("%d sites agree" % same)


def phase(truth, path):
    t = {}
    for r in records(truth):
        s = list(r.samples.values())[0]
        if s.phased and len(set(s["GT"])) == 2:
            t[(r.chrom, r.pos)] = s["GT"]
    groups = {}
    for r in records(path):
        s = list(r.samples.values())[0]
        if "PID" not in s or s["PID"] is None:
            continue
        groups.setdefault((r.chrom, s["PID"]), []).append((r.pos, s["PGT"]))
    pairs = switches = 0
    for (c, pid), sites in groups.items():
        known = [(p, g) for p, g in sites if (c, p) in t]
        for (p1, g1), (p2, g2) in zip(known, known[1:]):
            pairs += 1
            same_truth = t[(c, p1)] == t[(c, p2)]
            same_call = g1 == g2
            if same_truth != same_call:
                switches += 1
    print("%d switch errors in %d phased pairs" % (switches, pairs))
    if pairs and switches > 0.02 * pairs:
        sys.exit("more than 2% switch errors")


def ploidy(path, n):
    for r in records(path):
        gt = list(r.samples.values())[0]["GT"]
        if len(gt) != int(n):
            sys.exit("%s:%d GT %s" % (r.chrom, r.pos, gt))


def truth_events(truth):
    for r in records(truth):
        for alt in r.alts:
            yield r.chrom, r.pos, r.ref, alt


def inregion(truth, regions):
    spans = {}
    for line in open(regions):
        m = re.match(r"^@(\S+):(\d+)-(\d+) ", line)
        if m:
            spans.setdefault(m.group(1), []).append((int(m.group(2)), int(m.group(3))))
    n = inside = 0
    for c, p, ref, alt in truth_events(truth):
        n += 1
        # An indel's change begins after its padding base.
        if any(b <= q <= e for b, e in spans.get(c, []) for q in (p, p + 1)):
            inside += 1
    print("%d of %d truth events in a printed region" % (inside, n))


def normalized_set(ref, path):
    import subprocess
    out = subprocess.run(["bcftools", "norm", "-f", ref, "-a", "-m", "-any", "-c", "w", path],
                         capture_output=True, text=True, check=True).stdout
    keys = set()
    for line in out.splitlines():
        if not line.startswith("#"):
            f = line.split("\t")
            keys.add((f[0], int(f[1]), f[3], f[4]))
    return keys


def onhaplotype(ref, truth, events, listing=None):
    """Truth events carried by some trimmed haplotype of the probe's list."""
    import os
    import tempfile
    fasta = pysam.FastaFile(ref)
    seen = set()
    for line in open(events):
        m = re.search(r"events=EventMap\{([^}]*)\}", line)
        for e in (m.group(1).split(",") if m else []):
            mm = re.match(r"(\S+):(\d+)-(\d+)/(\S*)", e)
            if mm:
                seen.add((mm.group(1), int(mm.group(2)), int(mm.group(3)), mm.group(4)))
    rows = []
    for c, b, e, alt in seen:
        r = fasta.fetch(c, b, e)
        if not r or not alt:
            pad = fasta.fetch(c, b - 1, b)
            r, alt, b = pad + r, pad + alt, b - 1
        rows.append((fasta.references.index(c), b + 1, c, r, alt))
    fd, path = tempfile.mkstemp(suffix=".vcf")
    with os.fdopen(fd, "w") as f:
        f.write("##fileformat=VCFv4.2\n")
        for c in fasta.references:
            f.write("##contig=<ID=%s,length=%d>\n" % (c, fasta.get_reference_length(c)))
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        for _, p, c, r, a in sorted(rows):
            f.write("%s\t%d\t.\t%s\t%s\t.\t.\t.\n" % (c, p, r, a))
    try:
        found = normalized_set(ref, path)
    finally:
        os.unlink(path)
    t = normalized_set(ref, truth)
    for kind in ("SNP", "INDEL"):
        k = {x for x in t if (len(x[2]) == 1 and len(x[3]) == 1) == (kind == "SNP")}
        print("%s truth %d on a haplotype %d %.4f" % (kind, len(k), len(k & found), len(k & found) / len(k)))
    if listing == "missed":
        for c, p, r, a in sorted(t - found):
            print("missed %s %s:%d %s %s" % ("SNP" if len(r) == 1 and len(a) == 1 else "INDEL", c, p, r, a))


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    {"f1": f1, "order": order, "edges": edges, "cover": cover, "bands": bands, "honest": honest,
     "agree": agree, "phase": phase, "ploidy": ploidy, "inregion": inregion,
     "onhaplotype": onhaplotype}[cmd](*args)


main()
