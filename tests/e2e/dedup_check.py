#!/usr/bin/python3
# Independent checks of the duplicate-marking outputs, with pysam.
#
#   flags OURS THEIRS           primary 0x400 by (name, first/second of pair)
#                               must agree; secondary and supplementary
#                               records are compared apart (reported).
#   metrics OURS PICARD         per library, the columns both files have are
#                               equal (PERCENT_DUPLICATION to 1e-6,
#                               ESTIMATED_LIBRARY_SIZE within 1).
#   records IN OUT              OUT holds the records of IN once 0x400 is
#                               cleared (PG tags aside), in the same order.
#   rmdup FLAGGED REMOVED       REMOVED is FLAGGED without its 0x400 records.
#   scoreinfo BAM SCORE THR REDUCE
#                               SCORE (a score-info file) holds exactly the
#                               records recomputed from BAM (ordinal aside;
#                               '%' and ';' of read names percent-encoded);
#                               with REDUCE, the reads sharing (unclipped 5',
#                               mate contig, orientation) with another read.
#   fixmate IN OURS SAMTOOLS    mate bits 0x8/0x20 and TLEN of OURS agree
#                               with samtools fixmate's; prints each kind of
#                               difference, which must be explained.
import gzip
import sys

import pysam


def fail(text):
    print("FAIL: " + text, file=sys.stderr)
    sys.exit(1)


def key(r):
    return (r.query_name, r.is_read1, r.is_read2, r.flag & 0x900, r.reference_id, r.reference_start)


def duplicate_flags(path, secondary):
    d = {}
    for r in pysam.AlignmentFile(path, check_sq=False):
        if bool(r.flag & 0x900) != secondary:
            continue
        d[key(r)] = r.is_duplicate
    return d


def flags(ours, theirs):
    for secondary in (False, True):
        a, b = duplicate_flags(ours, secondary), duplicate_flags(theirs, secondary)
        if set(a) != set(b):
            fail("%s records differ between %s and %s" % ("secondary" if secondary else "primary", ours, theirs))
        diff = sorted(k for k in a if a[k] != b[k])
        kind = "secondary/supplementary" if secondary else "primary"
        print("%s: %d records, %d and %d duplicates, %d differ" % (kind, len(a), sum(a.values()), sum(b.values()),
                                                                   len(diff)))
        for k in diff[:10]:
            print("  ", k, a[k], b[k])
        if diff and not secondary:
            fail("%d primary duplicate flags differ" % len(diff))


def metric_rows(path):
    rows, head = {}, None
    for line in open(path):
        line = line.rstrip("\n")
        if line.startswith("LIBRARY\t"):
            head = line.split("\t")
            continue
        if head and line and not line.startswith("#"):
            f = line.split("\t")
            if len(f) != len(head):
                break
            rows[f[0]] = dict(zip(head, f))
        elif head and not line:
            break
    return rows


def metrics(ours, picard):
    a, b = metric_rows(ours), metric_rows(picard)
    if set(a) != set(b) or not a:
        fail("libraries differ: %s / %s" % (sorted(a), sorted(b)))
    for lib in a:
        for col, value in a[lib].items():
            if col not in b[lib]:
                continue
            other = b[lib][col]
            if col == "PERCENT_DUPLICATION":
                ok = abs(float(value) - float(other)) <= 1e-6
            elif col == "ESTIMATED_LIBRARY_SIZE":
                ok = abs(int(value) - int(other or 0)) <= 1
            else:
                ok = value == other
            if not ok:
                fail("library %s column %s: %s vs picard %s" % (lib, col, value, other))
    print("metrics agree on %d libraries" % len(a))


def plain(r):
    r.flag &= ~0x400
    if r.has_tag("PG"):
        r.set_tag("PG", None)
    return r.to_string()


def records(inp, out):
    a = [plain(r) for r in pysam.AlignmentFile(inp, check_sq=False)]
    b = [plain(r) for r in pysam.AlignmentFile(out, check_sq=False)]
    if a != b:
        fail("%d input records, %d output records, first difference at %d" %
             (len(a), len(b), next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))))
    print("%d records kept" % len(a))


def rmdup(flagged, removed):
    a = [r.to_string() for r in pysam.AlignmentFile(flagged, check_sq=False) if not r.is_duplicate]
    b = [r.to_string() for r in pysam.AlignmentFile(removed, check_sq=False)]
    if a != b:
        fail("--rmdup output is not the flagged output without its duplicates (%d vs %d)" % (len(b), len(a)))
    print("%d records without duplicates" % len(b))


def unclipped5(r):
    c = r.cigartuples or []
    if r.is_reverse:
        t = 0
        for op, n in reversed(c):
            if op == 5:
                continue
            if op != 4:
                break
            t += n
        return r.reference_end + t - 1 if r.reference_end is not None else r.reference_start + t
    s = 0
    for op, n in c:
        if op == 5:
            continue
        if op != 4:
            break
        s += n
    return r.reference_start - s


def scoreinfo(bam, score, thr, reduce):
    thr, reduce = int(thr), int(reduce)
    f = pysam.AlignmentFile(bam)
    names = f.references
    reads = list(f)
    keys = {}
    for r in reads:
        k = (unclipped5(r), r.next_reference_id, (1 if r.is_reverse else 0) | (2 if r.mate_is_reverse else 0))
        keys[k] = keys.get(k, 0) + 1
    expected = []
    for r in reads:
        if r.flag & 0x90C or not r.is_paired:
            continue
        if (r.reference_id == r.next_reference_id) and abs(r.reference_start - r.next_reference_start) < thr:
            continue
        k = (unclipped5(r), r.next_reference_id, (1 if r.is_reverse else 0) | (2 if r.mate_is_reverse else 0))
        if reduce and keys[k] < 2:
            continue
        q = r.query_qualities or []
        word = (1 << 16 if r.next_reference_id != r.reference_id else 0) | (4 << 16 if r.mapping_quality == 255 else 0) \
            | (8 << 16 if r.mapping_quality == 0 else 0) | r.flag
        expected.append("%s\t%d\t*\t*\t*\t*\t*\t%d;%d;%d;%d;%s" % (
            names[r.next_reference_id], r.next_reference_start + 1, k[0], r.reference_end,
            sum(x for x in q if x >= 15), word, r.query_name.replace("%", "%25").replace(";", "%3B")))
    opener = gzip.open if score.endswith(".gz") else open
    got = []
    for line in opener(score, "rt"):
        if line.startswith("#"):
            continue
        f8 = line.rstrip("\n").split("\t")
        info = f8[7].split(";")
        f8[7] = ";".join(info[:4] + info[5:])
        got.append("\t".join(f8))
    if sorted(got) != sorted(expected):
        missing = sorted(set(expected) - set(got))[:5]
        extra = sorted(set(got) - set(expected))[:5]
        fail("score-info records differ from pysam's: %d vs %d; missing %s; extra %s" %
             (len(got), len(expected), missing, extra))
    print("%d score-info records as recomputed" % len(got))


def fixmate(inp, ours, samtools):
    def load(p):
        return {(r.query_name, r.is_read1, r.flag & 0x900): r for r in pysam.AlignmentFile(p, check_sq=False)}

    i, a, b = load(inp), load(ours), load(samtools)

    def wrong_mate_unmapped(k):
        m = i.get((k[0], not k[1], k[2]))
        r = i[k]
        return m is not None and (bool(r.flag & 8) != bool(m.flag & 4) or bool(m.flag & 8) != bool(r.flag & 4))

    def forward_then_reverse(k):
        # A pair on one contig, the forward read leftmost: the 5'-end rule
        # and the outer-coordinate rule give the same insert size.
        r, m = a[k], a.get((k[0], not k[1], k[2]))
        if m is None or r.reference_id != m.reference_id or r.is_unmapped or m.is_unmapped:
            return True
        left, right = (r, m) if r.reference_start <= m.reference_start else (m, r)
        return not left.is_reverse and right.is_reverse

    kinds = {}
    for k in a:
        if k[2]:
            continue
        fd = (a[k].flag & 0x28) != (b[k].flag & 0x28)
        td = a[k].template_length != b[k].template_length
        if not fd and not td:
            continue
        if wrong_mate_unmapped(k):
            kind = "input pair with a wrong mate-unmapped bit (samtools keeps it, TLEN 0)"
        elif td and not fd and not forward_then_reverse(k):
            kind = "TLEN of a pair not forward-then-reverse (5'-end rule)"
        else:
            fail("unexplained difference %s: ours %d %d, samtools %d %d" %
                 (k, a[k].flag, a[k].template_length, b[k].flag, b[k].template_length))
        kinds[kind] = kinds.get(kind, 0) + 1
    for kind, n in sorted(kinds.items()):
        print("%d records: %s" % (n, kind))


commands = {"flags": flags, "metrics": metrics, "records": records, "rmdup": rmdup, "scoreinfo": scoreinfo,
            "fixmate": fixmate}
commands[sys.argv[1]](*sys.argv[2:])
