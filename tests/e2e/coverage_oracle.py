#!/usr/bin/python3
"""Independent recomputation of CoverageMetrics' reports from samtools depth.

Reads `samtools depth -a -b targets.bed` output with one depth column per
read group (in the BAM header's read-group order), drops reference-N
positions, and writes every report of each partition type named with
--part into OUT.<type>_<suffix>, following the documented formulas:
each partition value observes, once per counted position, the summed depth
of its read groups.

usage: coverage_oracle.py --ref REF.fa --depth DEPTH.tsv --targets T.bed
         --out PREFIX [--bins low,high,count,log|linear] [--thresh N]...
         [--genes refGene.txt] --part TYPE LABEL_OF_COLUMN_1 LABEL_OF_COLUMN_2 ...
"""
import argparse
import math
import sys


def build_edges(low, high, count, log):
    if not log:
        step = (high - low) / count
        if step < 1.0:
            count, step = high - low, 1.0
        edges = [low + int(round(i * step)) for i in range(count + 1)]
        if low > 0:
            edges.insert(0, 0)
        return edges
    if low == 0:
        low = 1
    edges = [0, low]
    step = math.log10(high - low) / count
    prev = low
    for i in range(1, count):
        e = low + int(math.trunc(math.pow(10, (i - 1) * step)))
        prev = max(e, prev + 1)
        edges.append(prev)
    edges.append(high)
    return edges


class Bins:
    def __init__(self, low, high, count, log):
        self.high = high
        self.edges = build_edges(low, high, count, log)

    def bin_of(self, d):
        # The bin whose edges hold d, the last one from high up.
        if d >= self.high:
            return len(self.edges) - 1
        lo, hi = 0, len(self.edges) - 1
        while lo < hi:  # last edge <= d
            mid = (lo + hi + 1) // 2
            if self.edges[mid] <= d:
                lo = mid
            else:
                hi = mid - 1
        return lo

    def edge(self, k):
        return self.edges[k] if 0 <= k < len(self.edges) else (0 if k < 0 else self.high)


class Hist:
    def __init__(self, bins):
        self.bins = bins
        self.counts = [0] * len(bins.edges)
        self.n = 0
        self.sum = 0

    def add(self, d):
        self.counts[self.bins.bin_of(d)] += 1
        self.n += 1
        self.sum += d

    def add_hist(self, o):
        for i, c in enumerate(o.counts):
            self.counts[i] += c
        self.n += o.n
        self.sum += o.sum

    def first_reaching(self, target):
        run = 0
        for i, c in enumerate(self.counts):
            run += c
            if run >= target:
                return i
        return len(self.counts) - 1

    def quantile(self, q):
        target = self.n * q
        idx = 1 if target <= 0 else self.first_reaching(target) + 1
        if idx >= len(self.counts):
            return ">%d" % self.bins.high
        return "%d" % self.bins.edge(idx)

    def percent(self, t):
        if self.n == 0:
            return 1e-12
        return 100.0 * sum(self.counts[self.bins.bin_of(t):]) / self.n + 1e-12

    def median(self):
        target = self.n * 0.5
        return self.bins.edge(0 if target <= 0 else self.first_reaching(target))


class Stats:
    def __init__(self, bins, nvalues):
        self.loci = 0
        self.depth = 0
        self.values = [Hist(bins) for _ in range(nvalues)]

    def add(self, o):
        self.loci += o.loci
        self.depth += o.depth
        for h, oh in zip(self.values, o.values):
            h.add_hist(oh)


def read_ref(path):
    seqs, name, parts = {}, None, []
    for line in open(path):
        line = line.rstrip("\n")
        if line.startswith(">"):
            if name is not None:
                seqs[name] = "".join(parts)
            name, parts = line[1:].split()[0], []
        else:
            parts.append(line)
    if name is not None:
        seqs[name] = "".join(parts)
    return seqs


def read_regions(path, order):
    # Sorted per contig, overlapping or touching targets joined.
    by = {}
    for line in open(path):
        f = line.split("\t")
        if len(f) < 3 or line.startswith(("#", "track", "browser")):
            continue
        by.setdefault(f[0], []).append([int(f[1]), int(f[2])])
    regions = []
    for contig in sorted(by, key=lambda c: order[c]):
        merged = []
        for b, e in sorted(by[contig]):
            if merged and b <= merged[-1][1]:
                merged[-1][1] = max(merged[-1][1], e)
            else:
                merged.append([b, e])
        regions += [(contig, b, e) for b, e in merged]
    return regions


def read_genes(path):
    """Coding transcripts per chromosome in file order; gene names by id."""
    by_chrom, ids, names = {}, {}, []
    for line in open(path):
        if line.startswith("#"):
            continue
        f = line.rstrip("\n").split("\t")
        n = int(f[8])
        starts = [int(x) for x in f[9].split(",") if x != ""][:n]
        ends = [int(x) for x in f[10].split(",") if x != ""][:n]
        coding = ("incmpl", "cmpl")
        if f[13] not in coding or f[14] not in coding or int(f[6]) == int(f[7]):
            continue
        gene = f[12]
        if gene not in ids:
            ids[gene] = len(names)
            names.append(gene)
        by_chrom.setdefault(f[2], []).append((int(f[4]), int(f[5]), list(zip(starts, ends)), ids[gene]))
    return by_chrom, names


def first_gene(genes, contig, b, e):
    for tx_b, tx_e, exons, gid in genes.get(contig, []):
        if tx_b < e and b < tx_e and any(xb < e and b < xe for xb, xe in exons):
            return gid
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ref", required=True)
    ap.add_argument("--depth", required=True)
    ap.add_argument("--targets", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--bins", default="1,500,499,log")
    ap.add_argument("--thresh", type=int, action="append")
    ap.add_argument("--genes")
    ap.add_argument("--part", nargs="+", action="append", required=True)
    a = ap.parse_args()
    low, high, count, scale = a.bins.split(",")
    bins = Bins(int(low), int(high), int(count), scale == "log")
    thresh = a.thresh or [15]

    ref = read_ref(a.ref)
    order = {c: i for i, c in enumerate(ref)}
    regions = read_regions(a.targets, order)

    # Per type: its name, the value labels in first-seen column order and
    # each column's value index.
    parts = []
    for p in a.part:
        labels, col_value = [], []
        for label in p[1:]:
            if label not in labels:
                labels.append(label)
            col_value.append(labels.index(label))
        parts.append((p[0], labels, col_value))

    depth_at = {}
    for line in open(a.depth):
        f = line.split()
        depth_at[(f[0], int(f[1]) - 1)] = [int(x) for x in f[2:]]
    ncols = len(parts[0][2])

    genes, gene_names = read_genes(a.genes) if a.genes else ({}, [])
    files = {}

    def out(ptype, suffix):
        key = (ptype, suffix)
        if key not in files:
            files[key] = open("%s.%s_%s" % (a.out, ptype, suffix), "w")
        return files[key]

    def value_header(labels):
        cols = ""
        for l in labels:
            cols += "\t%s_total_cvg\t%s_mean_cvg\t%s_granular_Q1\t%s_granular_median\t%s_granular_Q3" % ((l,) * 5)
            cols += "".join("\t%s_%%_above_%d" % (l, t) for t in thresh)
        return cols + "\n"

    def value_fields(h, mean):
        s = "\t%d\t%.2f\t%s\t%s\t%s" % (h.sum, mean, h.quantile(0.25), h.quantile(0.5), h.quantile(0.75))
        return s + "".join("\t%.1f" % h.percent(t) for t in thresh)

    total = [Stats(bins, len(labels)) for _, labels, _ in parts]
    gene_stats = [[Stats(bins, len(labels)) for _, labels, _ in parts] for _ in range(len(gene_names) + 1)]
    interval_hists = [[] for _ in parts]
    for contig, b, e in regions:
        region = [Stats(bins, len(labels)) for _, labels, _ in parts]
        for pos in range(b, e):
            if ref[contig][pos] in "Nn":
                continue
            cols = depth_at.get((contig, pos), [0] * ncols)
            for (ptype, labels, col_value), st in zip(parts, region):
                sums = [0] * len(labels)
                for c, d in enumerate(cols):
                    sums[col_value[c]] += d
                st.loci += 1
                st.depth += sum(cols)
                for h, d in zip(st.values, sums):
                    h.add(d)
        if region[0].loci == 0:
            continue
        for pi, ((ptype, labels, _), st) in enumerate(zip(parts, region)):
            total[pi].add(st)
            medians = sorted((h.median() for h in st.values), reverse=True)
            if not interval_hists[pi]:
                interval_hists[pi] = [[0] * len(bins.edges) for _ in medians]
            for k, m in enumerate(medians):
                interval_hists[pi][k][bins.bin_of(int(m))] += 1
            f = out(ptype, "interval_summary")
            if f.tell() == 0:
                f.write("Target\ttotal_coverage\taverage_coverage" + value_header(labels))
            f.write("%s:%d-%d\t%d\t%.2f" % (contig, b + 1, e, st.depth, st.depth / st.loci + 1e-12))
            for h in st.values:
                f.write(value_fields(h, 0 if h.sum == 0 else h.sum / st.loci + 1e-12))
            f.write("\n")
            if a.genes:
                gid = first_gene(genes, contig, b, e)
                gene_stats[0 if gid is None else gid + 1][pi].add(st)

    for pi, (ptype, labels, _) in enumerate(parts):
        t = total[pi]
        if t.loci == 0:
            continue
        f = out(ptype, "summary")
        f.write("sample_id\ttotal\tmean\tgranular_Q1\tgranular_median\tgranular_Q3")
        f.write("".join("\t%%_bases_above_%d" % x for x in thresh) + "\n")
        for l, h in zip(labels, t.values):
            f.write(l + value_fields(h, 0 if h.sum == 0 else h.sum / t.loci + 1e-12) + "\n")
        f.write("Total\t%d\t%.2f\tN/A\tN/A\tN/A\n" % (t.depth, t.depth / t.loci + 1e-12))
        n = len(bins.edges)
        f = out(ptype, "statistics")
        f.write("Sources_of_reads" + "".join("\tfrom_%d_to_%d)" % (bins.edge(j - 1), bins.edge(j)) for j in range(1, n)))
        f.write("\tfrom_%d_to_inf\n" % bins.edge(n - 1))
        for l, h in zip(labels, t.values):
            f.write(l + "".join("\t%d" % c for c in h.counts) + "\n")
        for suffix in ("cumulative_coverage_counts", "cumulative_coverage_proportions"):
            f = out(ptype, suffix)
            f.write("\t" + "".join("\tgte_%d" % bins.edge(i) for i in range(n)) + "\n")
            for l, h in zip(labels, t.values):
                sums = [sum(h.counts[i:]) for i in range(n)]
                if suffix.endswith("counts"):
                    f.write(l + "".join("\t%d" % s for s in sums) + "\n")
                else:
                    f.write(l + "".join("\t%.2f" % (s / sums[0]) for s in sums) + "\n")
        f = out(ptype, "interval_statistics")
        f.write("\t" + "".join("\tdepth>=%d" % bins.edge(i) for i in range(n)) + "\n")
        for k, counts in enumerate(interval_hists[pi]):
            f.write("At_least_%d_samples" % (k + 1) + "".join("\t%d" % sum(counts[i:]) for i in range(n)) + "\n")

    if a.genes:
        for pi, (ptype, labels, _) in enumerate(parts):
            f = out(ptype, "gene_summary")
            f.write("Gene\ttotal_coverage\taverage_coverage" + value_header(labels))
        for gi, per_part in enumerate(gene_stats):
            name = "UNKNOWN" if gi == 0 else gene_names[gi - 1]
            for pi, (ptype, labels, _) in enumerate(parts):
                g = per_part[pi]
                if g.depth == 0:
                    continue
                f = out(ptype, "gene_summary")
                f.write("%s\t%d\t%.2f" % (name, g.depth, g.depth / g.loci + 1e-12))
                for h in g.values:
                    f.write(value_fields(h, 1e-12 if h.sum == 0 else h.sum / h.n + 1e-12))
                f.write("\n")
    for f in files.values():
        f.close()


if __name__ == "__main__":
    sys.exit(main())
