#!/usr/bin/python3
"""Helpers of the SiteReplay end-to-end test.

  sitereplay_lib.py make REF.fa SEED OUT.tsv SAMPLES QUALDOTS
      a site table over every contig of the reference: variant sites (SNPs,
      deletions, insertions, REF from the reference) with random genotype
      likelihoods, and reference-confidence runs covering every other
      position, with the GQ steps worth checking (45|46, 61 and 69).
      QUALDOTS: the share of sites whose QUAL is left to the caller.
  sitereplay_lib.py blocks TABLE.tsv BANDS
      the gVCF blocks the table gives, derived here from the rules of
      reference confidence: one line "CHROM POS END MIN_DP DP GQ PL" each.
"""
import random
import sys


def read_fasta(path):
    seqs, name = {}, None
    order = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith(">"):
                name = line[1:].split()[0]
                seqs[name] = []
                order.append(name)
            elif name:
                seqs[name].append(line.upper())
    return order, {k: "".join(v) for k, v in seqs.items()}


def pl_run(gq_values, rng):
    """Diploid NON_REF likelihoods whose GQ is each given value."""
    out = []
    for gq in gq_values:
        second = -gq / 10.0 - rng.choice([0.0, 0.04])
        out.append("0,%.2f,%.2f" % (second, second - rng.randint(0, 40) / 10.0))
    return out


def make(ref, seed, out, samples, qualdots):
    rng = random.Random(seed)
    order, seqs = read_fasta(ref)
    lines = []
    special = [[45, 46], [61, 69], [99, 0, 1, 98]]
    for contig in order:
        seq = seqs[contig]
        n = len(seq)
        pos = 1
        run_start = 1

        def runs(a, b):
            # reference confidence over [a, b] in runs of random GQ
            x = a
            while x <= b:
                length = min(b - x + 1, rng.choice([1, 1, 2, 5, 30, 200, 900]))
                kind = rng.random()
                if kind < 0.05:
                    values = special[rng.randrange(len(special))]
                    for gq in values:
                        if x > b:
                            break
                        lik = pl_run([gq], rng)[0]
                        lines.append("R\t%s\t%d\t%d\t%d\t%s" % (contig, x, x, rng.randint(0, 60), lik))
                        x += 1
                    continue
                gq = rng.choice([0, 3, 10, 20, 25, 45, 46, 59, 60, 61, 69, 70, 85, 99, 99, 99])
                lik = pl_run([gq], rng)[0]
                if rng.random() < 0.02:
                    x += length  # a gap without coverage
                    continue
                lines.append("R\t%s\t%d\t%d\t%d\t%s" % (contig, x, x + length - 1, rng.randint(0, 60), lik))
                x += length

        while pos <= n:
            step = rng.randint(50, 3000)
            site = pos + step
            if site + 10 > n:
                runs(run_start, n)
                break
            base = seq[site - 1]
            if base not in "ACGT":
                pos = site + 1
                continue
            kind = rng.random()
            if kind < 0.6:
                ref_allele = base
                alts = [rng.choice([b for b in "ACGT" if b != base])]
            elif kind < 0.8:
                ref_allele = seq[site - 1:site - 1 + rng.randint(2, 4)]
                alts = [base]
            else:
                ref_allele = base
                alts = [base + "".join(rng.choice("ACGT") for _ in range(rng.randint(1, 3)))]
            if rng.random() < 0.2 and len(ref_allele) == 1 and len(alts[0]) == 1:
                alts.append(rng.choice([b for b in "ACGT" if b not in (base, alts[0])]))
            if "N" in ref_allele:
                pos = site + 1
                continue
            runs(run_start, site - 1)
            ng = (len(alts) + 1) * (len(alts) + 2) // 2
            gls = []
            for _ in range(samples):
                if rng.random() < 0.1:
                    gls.append(".")
                    continue
                v = [-rng.randint(0, 300) / 10.0 for _ in range(ng)]
                v[rng.randrange(ng)] = 0.0
                gls.append(",".join("%.1f" % x for x in v))
            qual = "%.2f" % (rng.randint(0, 5000) / 10.0) if rng.random() >= qualdots else "."
            lines.append("V\t%s\t%d\t%s\t%s\t%s\t%s" % (contig, site, ref_allele, ",".join(alts), qual,
                                                     ";".join(gls)))
            # The run after a deletion starts inside its REF span: the
            # covered positions must be skipped.
            run_start = site + 1
            pos = site + 1
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


def blocks(table, bands_text):
    bands = [int(b) for b in bands_text.split(",")] + [2147483647]
    rows = {}
    order = []
    for line in open(table):
        f = line.rstrip("\n").split("\t")
        if f[1] not in rows:
            rows[f[1]] = []
            order.append(f[1])
        if f[0] == "V":
            rows[f[1]].append(("V", int(f[2]), int(f[2]) + len(f[3]) - 1, None, None))
        else:
            liks = [float(x) for x in f[5].split(",")]
            rows[f[1]].append(("R", int(f[2]), int(f[3]), int(f[4]), liks))
    out = []
    for contig in order:
        covered_to = 0  # last position a record covers
        block = None

        def close():
            nonlocal block
            if block and block["end"] >= block["start"]:
                dps = sorted(block["dp"])
                n = block["end"] - block["start"] + 1
                pls = block["minpl"]
                lowest = min(pls)
                rest = sorted(pls)
                gq = min(99, rest[1] - rest[0])
                out.append("%s\t%d\t%d\t%d\t%d\t%d\t%s" % (contig, block["start"], block["end"], dps[0],
                                                           dps[min(n // 2, len(dps) - 1)], gq,
                                                           ",".join(str(p) for p in pls)))
            block = None

        for kind, a, b, dp, liks in sorted(rows[contig], key=lambda r: r[1]):
            if kind == "V":
                close()
                covered_to = b
                continue
            first = max(a, covered_to + 1)
            if first > b:
                continue
            # Every position of a row has the same likelihoods: the row
            # joins the open block or starts a new one at its first position.
            best = max(liks)
            s = sorted(liks, reverse=True)
            gq = min(99, int(10 * (s[0] - s[1])))
            band = next(i for i, v in enumerate(bands) if v > gq)
            if block and (block["end"] + 1 != first or block["band"] != band):
                close()
            if not block:
                block = {"start": first, "end": first - 1, "band": band, "dp": [], "minpl": None}
            block["end"] = b
            block["dp"].extend([dp] * (b - first + 1))
            pls = [int(round(10 * (best - l) + 0.0)) for l in liks]
            block["minpl"] = pls if block["minpl"] is None else [min(p, q) for p, q in zip(block["minpl"], pls)]
        close()
    print("\n".join(out))


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5]), float(sys.argv[6]))
    else:
        blocks(sys.argv[2], sys.argv[3])
