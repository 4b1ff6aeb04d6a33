#!/usr/bin/env python3
"""Which assembly step dropped each truth event that no haplotype carries.

usage: asm_dropped.py TRUTH.vcf.gz MISSED.txt REGIONS.txt DUMP.txt [BAM]
       asm_dropped.py --stages STAGES.txt

MISSED.txt holds the "missed KIND CONTIG:POS REF ALT" lines of
tests/e2e/haplotyper_lib.py onhaplotype (truth events on no trimmed
haplotype of HaplotyperProbe), REGIONS.txt the standard error of the probe
run with dbgloc='*' (its "@region padded" lines), DUMP.txt the standard error
of a second probe run with dbgloc=<the missed events>#4: per selected region
the reference window, every stage dump of every k-mer size tried, the best
paths, the assembled and the trimmed haplotypes.

For each k-mer size the event's k-mers (on its own truth haplotype, with the
neighbouring truth events of that haplotype applied) are followed through
the stages; the first stage that lacks them is the outcome for that k:
  ref<k          reference window shorter than k (status 0, no graph)
  ref-repeats    the window repeats a k-mer: no graph was built
                 ("ref-repeats?": no graph and no repeat found, a size
                 tried against the retry rule)
  cycle          the built graph has a cycle
  complexity     u < 4 n (too few unique k-mers)
  not-threaded   no walk of the raw graph spells the event's k-mers; with
                 the BAM: (gap) some (k + 1)-mer of the event is in no run
                 of good bases (quality >= 10, no N) of any read, (start)
                 every one is, so the threading skipped them
  pruned         the event's path lost a chain without an edge of pruning
                 multiplicity >= 2 ("max N": its heaviest edge); "pruned!"
                 when the pruning rule redone here keeps the path
  dangling       left hanging at its (head) or (tail) end, not rejoined by
                 dangling-branch recovery (why, by its trace rules: no free
                 end, a walk that misses the reference, an ancestor that
                 does not branch, too few vertices past the weak edges, or
                 a candidate whose alignment was refused), cut by the
                 reference-connected clean-up
  unconnected    joined to the reference at neither end and cut likewise
  status-1       no reference source or sink after cleaning
  simplified     lost while simplifying the sequence graph
  checkGraph     the graph's reference path check threw
  no-path        on no best path of fewer than 128
  path-limit     on no best path, 128 paths taken
  on-path        on a best path
Then per event: no-region (no active region covers it), or the outcome of
the furthest k, and when it is on-path: cigar (on a path, on no assembled
haplotype: CIGAR refused or a duplicate) or trimmed (assembled, not trimmed
into the region's haplotypes). Prints the events with the outcome of every
k tried (retries marked +), then the counts.

With --stages, STAGES.txt holds the "@" lines and the dump names of a run
with dbgloc='*#4' (every region): prints per k-mer size tried what it gave
(no graph, refused by the cycle or complexity test, status 0, 1 or 2), how
often the retries ran, where they stopped, and whether the sixth (k 85,
tests relaxed) was reached.
"""
import collections
import re
import sys

import pysam

RANK = ["ref<k", "ref-repeats", "cycle", "complexity", "not-threaded", "pruned", "dangling", "unconnected",
        "status-1", "simplified", "checkGraph", "no-path", "path-limit", "on-path"]
KMER_STAGES = ["raw_readthreading_graph", "pruneLowWeightChains", "recoverDanglingTails",
               "recoverDanglingHeads", "cleaned_readthreading_graph"]


class Graph:
    def __init__(self):
        self.seq = {}  # vertex name -> k-mer or sequence
        self.out = collections.defaultdict(list)
        self.inc = collections.defaultdict(list)
        self.ref_edges = set()
        self.weight = {}  # (source, target) -> pruning multiplicity (k-mer graphs)

    def add_edge(self, a, b, ref=False, label=""):
        if "/" in label:
            self.weight[(a, b)] = int(label.split("/")[1])
        if ref:
            self.ref_edges.add((a, b))
        else:
            self.out[a].append(b)
            self.inc[b].append(a)


def parse_dot(lines, i, kmer):
    """The graph of the dot text from line i ("digraph ..."); returns (graph, next line)."""
    g = Graph()
    edge = re.compile(r"^\t(\S+) -> (\S+) \[(.*)\];$")
    vert = re.compile(r"^\t(\S+) \[label=")
    i += 1
    while i < len(lines) and lines[i] != "}":
        m = edge.match(lines[i])
        if m:
            label = re.search(r'label="([^"]*)"', m.group(3))
            g.add_edge(m.group(1), m.group(2), m.group(3) == "color=red", label.group(1) if label else "")
        else:
            m = vert.match(lines[i])
            if m:
                name = m.group(1)
                parts = name.split("_", 2)
                g.seq[name] = parts[2] if len(parts) == 3 else ""
        i += 1
    return g, i + 1


def has_cycle(g):
    color = {}
    for root in g.seq:
        if root in color:
            continue
        color[root] = 1
        stack = [(root, iter(g.out[root]))]
        while stack:
            v, it = stack[-1]
            t = next(it, None)
            if t is None:
                color[v] = 2
                stack.pop()
            elif color.get(t) == 1:
                return True
            elif t not in color:
                color[t] = 1
                stack.append((t, iter(g.out[t])))
    return False


def reach(g, starts, forward):
    seen, todo = set(starts), list(starts)
    while todo:
        v = todo.pop()
        for w in (g.out[v] if forward else g.inc[v]):
            if w not in seen:
                seen.add(w)
                todo.append(w)
    return seen


def pruned_copy(g, factor=2):
    """g after pruning its weak chains as the assembler should: a chain runs
    from a vertex with several out-edges, several in-edges, or out-edges and
    no in-edge, through vertices of at most one in-edge and exactly one
    out-edge; it stays when one of its edges is a reference edge or has a
    pruning multiplicity of at least factor."""
    keep = set()
    for v in g.seq:
        o, i = g.out[v], g.inc[v]
        if not (len(o) > 1 or len(i) > 1 or (o and not i)):
            continue
        for t in o:
            chain, a, b = [], v, t
            while True:
                chain.append((a, b))
                if len(g.inc[b]) > 1 or len(g.out[b]) != 1:
                    break
                a, b = b, g.out[b][0]
            if any(e in g.ref_edges or g.weight.get(e, 0) >= factor for e in chain):
                keep.update(chain)
    p = Graph()
    for a, b in keep:
        p.add_edge(a, b)
        p.seq[a], p.seq[b] = g.seq[a], g.seq[b]
        if (a, b) in g.ref_edges:
            p.ref_edges.add((a, b))
    return p


def ref_ends(g):
    into = {b for _, b in g.ref_edges}
    outof = {a for a, _ in g.ref_edges}
    return [v for v in outof if v not in into], [v for v in into if v not in outof]


def kmer_walk(g, kmers, weights=None):
    """(first vertices, last vertices) of the walks through g that spell the
    k-mers in order; empty when there is none. With weights, the pruning
    multiplicities of their edges are added to it."""
    if not kmers:
        return set(), set()
    by = collections.defaultdict(list)
    for v, s in g.seq.items():
        by[s].append(v)
    # Walks kept as (first vertex, current vertex).
    cur = {(v, v) for v in by.get(kmers[0], [])}
    for km in kmers[1:]:
        nxt = set()
        for f, v in cur:
            for w in g.out[v]:
                if g.seq.get(w) == km:
                    nxt.add((f, w))
                    if weights is not None:
                        weights.append(g.weight.get((v, w), 0))
        cur = nxt
        if not cur:
            return set(), set()
    return {f for f, _ in cur}, {v for _, v in cur}


def spelled(g, text):
    """Does some walk through the sequence graph g spell text (anywhere)?"""
    todo = []
    for v, s in g.seq.items():
        for off in range(len(s)):
            n = min(len(s) - off, len(text))
            if s[off:off + n] == text[:n]:
                todo.append((v, n))
    seen = set()
    while todo:
        v, n = todo.pop()
        if n == len(text):
            return True
        if (v, n) in seen:
            continue
        seen.add((v, n))
        for w in g.out[v]:
            s = g.seq[w]
            m = min(len(s), len(text) - n)
            if s[:m] == text[n:n + m]:
                todo.append((w, n + m))
    return False


class Region:
    def __init__(self, header):
        m = re.match(r"^@(\S+):(\d+)-(\d+) \S+:(\d+)-(\d+)", header)
        self.contig, self.begin, self.end = m.group(1), int(m.group(2)), int(m.group(3))
        self.wbegin = None  # 0-based window begin
        self.ref = ""
        self.kmer = collections.defaultdict(dict)  # k -> stage -> graph
        self.seq = {}  # k -> final sequence graph
        self.merged = set()  # k with a "4.merged" dump
        self.checkfail = set()
        self.paths = {}  # k -> list of path bases at the source
        self.haplotypes = []
        self.trimmed = []


def parse_dump(path):
    regions = []
    lines = open(path).read().split("\n")
    i, r, k, block = 0, None, None, None
    kstage = re.compile(r"^\S+-sequenceGraph\.(\d+)\.0\.[012]\.(\w+)\.dot$")
    sstage = re.compile(r"^sequenceGraph\.(\d+)\.(4\.merged|5\.final)\.dot$")
    while i < len(lines):
        line = lines[i]
        if line.startswith("@"):
            r = Region(line)
            regions.append(r)
            k, block = None, None
            i += 1
            continue
        if r is None:
            i += 1
            continue
        if line.startswith("refHaplotype : bases="):
            m = re.match(r"refHaplotype : bases=([^,]*),len=\d+,GenomeLoc=\S+:(\d+)-", line)
            if m and r.wbegin is None:
                r.ref, r.wbegin = m.group(1), int(m.group(2))
        elif line == "digraph assemblyGraphs {" and i > 0:
            name = lines[i - 1]
            m, s = kstage.match(name), sstage.match(name)
            if m or s:
                g, i = parse_dot(lines, i, bool(m))
                if m:
                    k = int(m.group(1))
                    r.kmer[k][m.group(2)] = g
                else:
                    k = int(s.group(1))
                    if s.group(2) == "4.merged":
                        r.merged.add(k)
                    else:
                        r.seq[k] = g
                continue
        elif "Mismatch between the reference haplotype" in line or "NULL_Vertex" in line:
            m = re.search(r"kmerSize=(\d+)_", line)
            r.checkfail.add(int(m.group(1)) if m else k)
        elif re.match(r"^id v\d+$", line):
            block = []
            if k is not None:
                r.paths[k] = block
        elif block is not None and re.match(r"^\d+ bases=", line):
            block.append(re.match(r"^\d+ bases=([^,]*),", line).group(1))
        elif line.startswith("haplotype after assembleReads:"):
            block = None
            j = i + 1
            while j < len(lines) and re.match(r"^\d+ : bases=", lines[j]):
                r.haplotypes.append(re.match(r"^\d+ : bases=([^,]*),", lines[j]).group(1))
                j += 1
            i = j
            continue
        i += 1
    return regions


def truth_by_haplotype(truth):
    """contig -> list of (pos, ref, alt, hap) with hap 0 or 1, per ALT allele."""
    out = collections.defaultdict(list)
    with pysam.VariantFile(truth) as f:
        for rec in f:
            gt = list(rec.samples.values())[0]["GT"]
            for h, a in enumerate(gt):
                if a:
                    out[rec.chrom].append((rec.pos, rec.ref, rec.alts[a - 1], h))
    return out


def alt_context(region, events, pos, ref, alt, k):
    """For each haplotype carrying the event: the bases that span its change
    with k - 1 bases on each side, with that haplotype's other truth events
    in the window applied."""
    out = []
    w0 = region.wbegin
    for hap in (0, 1):
        own = [e for e in events if e[3] == hap and e[0] > w0 and e[0] + len(e[1]) - 1 <= w0 + len(region.ref)]
        if not any(e[:3] == (pos, ref, alt) for e in own):
            continue
        seq, at, last, start = [], 0, 0, None
        for p, r, a, _ in sorted(own):
            off = p - 1 - w0
            if off < last:
                continue  # overlaps the previous one: keep the first
            seq.append(region.ref[last:off])
            at += off - last
            if (p, r, a) == (pos, ref, alt):
                start = at
            seq.append(a)
            at += len(a)
            last = off + len(r)
        seq.append(region.ref[last:])
        if start is None:
            continue
        s = "".join(seq)
        b, e = max(0, start - (k - 1)), min(len(s), start + len(alt) + (k - 1))
        out.append(s[b:e])
    return out


def good_segments(bam, contig, begin, end):
    """The runs of bases of quality 10 or more, without N, of the aligned
    part of every read over [begin, end) (mapping quality 20 or more, no
    secondary, QC-failed or duplicate read)."""
    out = []
    for a in bam.fetch(contig, begin, end):
        if a.flag & 0x704 or a.mapping_quality < 20 or a.query_alignment_sequence is None:
            continue
        seq, qual = a.query_alignment_sequence, a.query_alignment_qualities
        run = []
        for b, q in zip(seq, qual):
            if q >= 10 and b != "N":
                run.append(b)
            else:
                if run:
                    out.append("".join(run))
                run = []
        if run:
            out.append("".join(run))
    return out


def free_end(g, v, side):
    """The branch's free end from v: up the single in-edges for a head, down
    the single out-edges for a tail; None when the branch has none."""
    step = g.inc if side == "head" else g.out
    seen = set()
    while len(step[v]) == 1 and v not in seen:
        seen.add(v)
        v = step[v][0]
    return None if step[v] else v


def dangling_trace(g, ends, side, factor=2, min_length=4):
    """Why dangling-branch recovery found no candidate for the branch through
    ends, by its trace rules: from the branch's free end a head walks down
    to the reference, a tail up to a branching ancestor; a weak edge (pruning
    multiplicity below factor) drops what was collected beyond it."""
    refmark = {v for e in g.ref_edges for v in e}
    for v in ends:
        u = free_end(g, v, side)
        if u is None:
            return "the branch has no free " + side
        collected = []
        if side == "head":
            while u not in refmark and len(g.out[u]) == 1:
                t = g.out[u][0]
                collected = [] if g.weight.get((u, t), 0) < factor else collected + [u]
                u = t
            if u not in refmark:
                return "the walk down does not reach the reference"
            if len(collected) + 1 <= min_length:
                return "%d vertices left below its weak edges" % (len(collected) + 1)
        else:
            while len(g.inc[u]) == 1 and len(g.out[u]) <= 1:
                t = g.inc[u][0]
                collected = [] if g.weight.get((t, u), 0) < factor else collected + [u]
                u = t
            if len(g.out[u]) < 2:
                return "its ancestor has %d in- and %d out-edges" % (len(g.inc[u]), len(g.out[u]))
            if len(collected) + 1 < max(1, min_length) + 1:
                return "%d vertices left above its weak edges" % (len(collected) + 1)
        return "a candidate: its alignment was refused"
    return "?"


def outcome(region, contexts_of, k, segments=None):
    """The outcome of one k-mer size for an event (see the module text)."""
    stages = region.kmer.get(k, {})
    if "raw_readthreading_graph" not in stages:
        if len(region.ref) < k:
            return "ref<k"
        seen = set()
        for i in range(len(region.ref) - k + 1):
            km = region.ref[i:i + k]
            if km in seen and "N" not in km:
                return "ref-repeats"
            seen.add(km)
        return "ref-repeats?"
    contexts = contexts_of(k)
    raw = stages["raw_readthreading_graph"]
    if "pruneLowWeightChains" not in stages:
        return "cycle" if has_cycle(raw) else "complexity"

    def kmers(c):
        return [c[i:i + k] for i in range(len(c) - k + 1)]

    def present(g):
        return any(kmer_walk(g, kmers(c))[0] for c in contexts)

    if not present(raw):
        if segments is None:
            return "not-threaded"
        # Every (k + 1)-mer of the event in some read: the threading skipped
        # them (reads start at their first k-mer held once); else a gap.
        for c in contexts:
            if all(any(c[i:i + k + 1] in r for r in segments) for i in range(len(c) - k)):
                return "not-threaded(start)"
        return "not-threaded(gap)"
    if not present(stages["pruneLowWeightChains"]):
        weights = []
        for c in contexts:
            kmer_walk(raw, kmers(c), weights)
        # The chains as the rule keeps them: a departure when the path stays.
        return "pruned!" if present(pruned_copy(raw)) else "pruned(max %d)" % max(weights, default=0)
    rec = stages.get("recoverDanglingHeads", stages["pruneLowWeightChains"])
    cleaned = stages.get("cleaned_readthreading_graph")
    if cleaned is not None and not present(cleaned):
        sources, sinks = ref_ends(rec)
        down, up = reach(rec, sources, True), reach(rec, sinks, False)
        for c in contexts:
            firsts, lasts = kmer_walk(rec, kmers(c))
            if firsts:
                head, tail = firsts & down, lasts & up
                if head or tail:
                    side = "tail" if head else "head"
                    # Heads are recovered on the graph the tail recovery left.
                    g = stages.get("recoverDanglingTails", rec) if side == "head" else stages["pruneLowWeightChains"]
                    f, l = kmer_walk(g, kmers(c))
                    return "dangling(%s: %s)" % (side, dangling_trace(g, f if side == "head" else l, side))
                return "unconnected"
        return "dangling"
    if k not in region.seq:
        return "status-1" if k in region.merged else "simplified"
    if not any(spelled(region.seq[k], c) for c in contexts):
        return "simplified"
    if k in region.checkfail:
        return "checkGraph"
    paths = region.paths.get(k, [])
    if any(c in p for c in contexts for p in paths):
        return "on-path"
    return "path-limit" if len(paths) >= 128 else "no-path"


def stage_tally(path):
    """Per region of a dbgloc='*#4' run (its "@" lines, the raw and pruning
    dump names, the sequence graphs' "4.merged" and "5.final" names): what
    each k-mer size gave, and how the retries went."""
    regions = []
    kst = re.compile(r"^\S+-sequenceGraph\.(\d+)\.0\.0\.(raw_readthreading_graph|pruneLowWeightChains)\.dot$")
    sst = re.compile(r"^sequenceGraph\.(\d+)\.(4\.merged|5\.final)\.dot$")
    for line in open(path, errors="replace"):
        line = line.rstrip("\n")
        if line.startswith("@"):
            m = re.match(r"^@\S+ \S+:(\d+)-(\d+)", line)
            regions.append((int(m.group(2)) - int(m.group(1)) + 1 if m else 0, {}))
        elif regions:
            m = kst.match(line) or sst.match(line)
            if m:
                stage = {"raw_readthreading_graph": "built", "pruneLowWeightChains": "passed",
                         "4.merged": "status-1", "5.final": "status-2"}[m.group(2)]
                regions[-1][1][int(m.group(1))] = stage
    tally = collections.Counter()
    for length, ks in regions:
        def result(k):
            if length < k:
                return "status-0 (window shorter)"
            # "built" only: the cycle or the complexity test refused it;
            # "passed" without a sequence graph stage cannot happen.
            if k == 85 and k not in ks:  # repeats allowed there
                return "no graph (an error)"
            return {None: "no graph (repeated reference k-mers)", "built": "cycle or complexity test",
                    "passed": "passed (no sequence graph?)", "status-1": "status-1",
                    "status-2": "status-2"}[ks.get(k)]
        outs = [(k, result(k)) for k in (10, 25)]
        for k in range(35, 95, 10):
            if any(o.startswith("status") for _, o in outs):
                break
            outs.append((k, result(k)))
        for k, o in outs:
            tally[("k=%d" % k if k <= 25 else "retry k=%d" % k, o)] += 1
        if any(k not in (x for x, _ in outs) for k in ks):
            tally[("retry rule", "broken: a size tried after a result")] += 1
        if len(outs) > 2:
            tally[("retries", "regions that retried")] += 1
            tally[("retries", "stopped at k=%d" % outs[-1][0] if outs[-1][1].startswith("status")
                   else "none of the six gave a result")] += 1
        tally[("regions", "all")] += 1
        if not any(o == "status-2" for _, o in outs):
            tally[("regions", "no status-2 graph (reference haplotype only)")] += 1
    for key in sorted(tally, key=lambda x: (x[0].split("=")[0], int(x[0].split("=")[1]) if "=" in x[0] else 0, x[1])):
        print("  %-12s %-40s %6d" % (key[0], key[1], tally[key]))


def main():
    if sys.argv[1] == "--stages":
        stage_tally(sys.argv[2])
        return
    truth, missed_path, regions_path, dump_path = sys.argv[1:5]
    bam = pysam.AlignmentFile(sys.argv[5]) if len(sys.argv) > 5 else None
    events = truth_by_haplotype(truth)
    spans = collections.defaultdict(list)
    for line in open(regions_path):
        m = re.match(r"^@(\S+):(\d+)-(\d+) ", line)
        if m:
            spans[m.group(1)].append((int(m.group(2)), int(m.group(3))))
    regions = parse_dump(dump_path)
    missed = []
    for line in open(missed_path):
        f = line.split()
        if len(f) == 5 and f[0] == "missed":
            c, p = f[2].rsplit(":", 1)
            missed.append((f[1], c, int(p), f[3], f[4]))
    counts = collections.Counter()
    retry = collections.Counter()
    for kind, c, p, r, a in missed:
        # An indel's change begins after its padding base.
        change = (p, p + 1) if len(r) != len(a) else (p,)
        inside = [x for x in regions if x.contig == c and any(x.begin <= q <= x.end for q in change)
                  and x.wbegin is not None]
        if not any(b <= q <= e for b, e in spans.get(c, []) for q in change):
            why, detail = "no-region", ""
        elif not inside:
            why, detail = "no-dump", ""
        else:
            reg = inside[0]
            own = [e for e in events[c] if abs(e[0] - p) < 1000]
            # The truth event as written in the truth file (the missed list is normalised).
            cands = [e for e in own if e[0] == p and e[1] == r and e[2] == a] or \
                    [e for e in own if abs(e[0] - p) <= 50 and len(e[1]) - len(e[2]) == len(r) - len(a)]
            ev = cands[0] if cands else (p, r, a, 0)

            def contexts_of(k, reg=reg, ev=ev, own=own):
                return alt_context(reg, own, ev[0], ev[1], ev[2], k)

            segments = None
            if bam is not None:
                segments = good_segments(bam, c, reg.wbegin, reg.wbegin + len(reg.ref))

            # The configured sizes, then the retries while no size gave a
            # result (a graph past the cycle and complexity tests, or a
            # window shorter than k). The Haplotyper's sizes: 10, 25.
            outs = [(x, outcome(reg, contexts_of, x, segments)) for x in (10, 25)]
            for x in range(35, 95, 10):
                if any(o not in ("ref-repeats", "ref-repeats?", "cycle", "complexity") for _, o in outs):
                    break
                outs.append((x, outcome(reg, contexts_of, x, segments)))
            if any(x not in (y for y, _ in outs) for x in reg.kmer):
                retry["retry rule broken (a size tried after a result)"] += 1
            best = max(outs, key=lambda o: RANK.index(o[1].split("(")[0]) if o[1].split("(")[0] in RANK else -1)[1]
            best = best.split("(")[0]
            retried = [x for x, _ in outs if x > 25]
            retry["events whose region retried" if retried else "events whose region did not retry"] += 1
            if 85 in retried:
                retry["events whose region reached the sixth retry (k 85, tests relaxed)"] += 1
            why = best
            if best == "on-path":
                ctx = [cx for x, _ in outs for cx in contexts_of(x)]
                carried = any(cx in h for cx in ctx for h in reg.haplotypes)
                why = "trimmed" if carried else "cigar"
            detail = " ".join("%s%d:%s" % ("+" if x > 25 else "", x, o) for x, o in outs)
        counts[(why, kind)] += 1
        print("%-12s %-5s %s:%d %s>%s %s" % (why, kind, c, p, r, a, detail))
    print("counts (cause: SNP INDEL)" if counts else "no truth event missed")
    for why in ["no-region", "no-dump"] + RANK[:-1] + ["ref-repeats?", "cigar", "trimmed"]:
        s, i = counts.get((why, "SNP"), 0), counts.get((why, "INDEL"), 0)
        if s or i:
            print("  %-14s %3d %3d" % (why, s, i))
    for key in ("events whose region did not retry", "events whose region retried",
                "events whose region reached the sixth retry (k 85, tests relaxed)",
                "retry rule broken (a size tried after a result)"):
        print("  %s: %d" % (key, retry[key]))


main()
