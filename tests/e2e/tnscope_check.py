#!/usr/bin/env python3
"""Checks of a TNscope run, computed apart from the driver.

usage:
  tnscope_check.py expect HAP.vcf SV.vcf MASK REF.fa.fai
      The records the merged output must hold, in order: the SV records
      sorted by (contig order, start) and kept in file order on ties, the
      small records streamed in between (after an SV record of the same
      start), a small record dropped when MASK is not 0 and its span
      overlaps the widened interval of any SV record of its contig.
  tnscope_check.py svtruth TRUTH.vcf CALLS.vcf[.gz] SLACK
      Every truth SV but insertions must have a call with both breakpoints
      within SLACK bases (a breakend pair counts once); prints the misses
      and the SV calls off the truth, exits 1 on a miss.
  tnscope_check.py records VCF[.gz]
      The record lines of a VCF, as written.
"""
import gzip
import re
import sys


def lines(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt") as f:
        for line in f:
            line = line.rstrip("\n")
            if line and not line.startswith("#"):
                yield line


def span(f):
    """0-based start and exclusive end: INFO END when present, else REF's."""
    start = int(f[1]) - 1
    end = start + len(f[3])
    info = f[7] if len(f) > 7 else ""
    for item in info.split(";"):
        if item.startswith("END="):
            end = int(re.match(r"-?\d+", item[4:]).group())
            break
    return start, end


def leading_int(text):
    m = re.match(r"[+-]?\d+", text)
    return int(m.group()) if m else 0


def widened(f, mask):
    start, end = span(f)
    info = f[7]
    if "IMPRECISE" in info:
        at = info.find("CIPOS=")
        if at >= 0:
            start = max(start + leading_int(info[at + 6:]), 0)
        at = info.find("CIEND=")
        if at >= 0:
            comma = info.find(",", at)
            if comma >= 0:
                end = max(end + leading_int(info[comma + 1:]), 0)
    start = start - mask if start > mask else 0
    return start, end + mask


def expect(hap, sv, mask, fai):
    order = {}
    with open(fai) as f:
        for i, line in enumerate(f):
            order[line.split("\t")[0]] = i
    svs = []
    for n, line in enumerate(lines(sv)):
        f = line.split("\t")
        svs.append((order[f[0]], span(f)[0], n, line, widened(f, mask)))
    svs.sort(key=lambda r: (r[0], r[1], r[2]))
    out = []
    k = 0
    for line in lines(hap):
        f = line.split("\t")
        c = order[f[0]]
        start, end = span(f)
        while k < len(svs) and (svs[k][0], svs[k][1]) <= (c, start):
            out.append(svs[k][3])
            k += 1
        if mask and any(s[0] == c and start < s[4][1] and s[4][0] < end for s in svs):
            continue
        out.append(line)
    out.extend(s[3] for s in svs[k:])
    print("\n".join(out))


def breakpoints(f):
    """The call's two ends as (contig, position), or None for a small record."""
    alt = f[4]
    m = re.search(r"[\[\]]([^:\[\]]+):(\d+)[\[\]]", alt)
    if m:
        return (f[0], int(f[1])), (m.group(1), int(m.group(2)))
    if alt.startswith("<"):
        start, end = span(f)
        return (f[0], start + 1), (f[0], end)
    return None


def near(a, b, slack):
    return a[0] == b[0] and abs(a[1] - b[1]) <= slack


def svtruth(truth, calls, slack):
    slack = int(slack)
    found = []
    for line in lines(calls):
        ends = breakpoints(line.split("\t"))
        if ends:
            found.append((ends, line))
    used = set()
    events = {}
    for line in lines(truth):
        f = line.split("\t")
        if "SVTYPE=INS" in f[7]:
            continue
        event = re.search(r"EVENT=([^;]+)", f[7])
        events.setdefault(event.group(1) if event else f[2], []).append(breakpoints(f))
    missed = 0
    for name, ends_list in sorted(events.items()):
        hit = None
        for a, b in ends_list:
            for i, (ends, line) in enumerate(found):
                if (near(ends[0], a, slack) and near(ends[1], b, slack)) or \
                        (near(ends[0], b, slack) and near(ends[1], a, slack)):
                    hit = i
                    used.add(i)
        print("%-6s %s" % (name, "found" if hit is not None else "MISSED"))
        missed += hit is None
    for i, (ends, line) in enumerate(found):
        if i not in used:
            print("off the truth: " + line[:150])
    return 1 if missed else 0


def main():
    cmd = sys.argv[1]
    if cmd == "expect":
        expect(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5])
    elif cmd == "svtruth":
        sys.exit(svtruth(sys.argv[2], sys.argv[3], sys.argv[4]))
    elif cmd == "records":
        for line in lines(sys.argv[2]):
            print(line)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
