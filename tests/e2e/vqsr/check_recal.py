#!/usr/bin/python3
# Checks of VarCal's outputs against the planted truth of synth.py.
#   auc LABELS RECAL_QUERY  : prints the AUC of VQSLOD for good vs bad calls
#   tranches CALLS_QUERY TRUTH_QUERY RECAL_QUERY TRANCHES LEVELS... : recomputes
#     every tranche row from the recal file and the truth, exits 1 on a difference
# *_QUERY files are `bcftools query` outputs: CALLS "%CHROM\t%POS\t%REF\t%ALT",
# TRUTH "%CHROM\t%POS", RECAL "%CHROM\t%POS\t%INFO/END\t%INFO/VQSLOD\t%INFO/culprit".
import itertools
import sys


def table(path):
    with open(path) as f:
        return [line.rstrip("\n").split("\t") for line in f if line.strip()]


def auc(pos, neg):
    # Probability that a good call outscores a bad one (ties count half).
    allv = sorted([(v, 1) for v in pos] + [(v, 0) for v in neg])
    rank, i, total = 0.0, 0, 0.0
    while i < len(allv):
        j = i
        while j < len(allv) and allv[j][0] == allv[i][0]:
            j += 1
        r = (i + 1 + j) / 2.0
        total += r * sum(1 for k in range(i, j) if allv[k][1] == 1)
        i = j
    return (total - len(pos) * (len(pos) + 1) / 2.0) / (len(pos) * len(neg))


def main():
    if sys.argv[1] == "auc":
        labels = {(c, p): g for c, p, g in table(sys.argv[2])}
        lod = {(r[0], r[1]): float(r[3]) for r in table(sys.argv[3])}
        pos = [lod[k] for k, g in labels.items() if g == "1" and k in lod]
        neg = [lod[k] for k, g in labels.items() if g == "0" and k in lod]
        print("%.4f" % auc(pos, neg))
        return
    calls = {(r[0], r[1]): (r[2], r[3]) for r in table(sys.argv[2])}
    truth = {(r[0], r[1]) for r in table(sys.argv[3])}
    recal = table(sys.argv[4])
    data = []
    for i, r in enumerate(recal):
        ref, alt = calls[(r[0], r[1])]
        ti = abs(ord(alt[0]) - ord(ref[0])) in (6, 17)
        data.append((float(r[3]), i, (r[0], r[1]) in truth, ti))
    data.sort()
    levels = sorted(float(x) for x in sys.argv[6:])
    ntruth = sum(1 for d in data if d[2])
    with open(sys.argv[5]) as f:
        got = [line.rstrip("\n").split(",") for line in f if not line.startswith(("#", "target"))]
    if len(got) != len(levels):
        print("tranche rows: got %d, want %d" % (len(got), len(levels)))
        sys.exit(1)
    prev = 0.0
    for level, row in zip(levels, got):
        t = 1 - level / 100
        count, values = 0, [0.0] * len(data)
        for i in range(len(data) - 1, -1, -1):
            count += data[i][2]
            values[i] = 1 - count / ntruth
        idx = next(i for i, v in enumerate(values) if v >= t)
        m = data[idx][0]
        # The file's VQSLODs have four decimals: a datum that rounds to the
        # threshold may lie on either side of it.
        def counts(kept):
            ti = sum(1 for d in kept if d[3])
            tv = len(kept) - ti
            return len(kept), "%.4f" % (ti / tv if tv else 0.0), sum(1 for d in kept if d[2])
        above = [d for d in data if d[0] > m]
        tied = [d for d in data if d[0] == m]
        options = [counts(above + list(c)) for k in range(len(tied) + 1) for c in itertools.combinations(tied, k)]
        strict, inclusive = options[0], options[-1]
        want = "%.2f,0,*,0.0000,*,%.4f,VQSRTrancheSNP%.2fto%.2f,SNP,%d,*" % (level, m, prev, level, ntruth)
        fixed = [row[0], row[1], "*", row[3], "*", row[5], row[6], row[7], row[8], "*"]
        ok = ",".join(fixed) == want
        n, titv, calls = int(row[2]), row[4], int(row[9])
        ok = ok and strict[0] <= n <= inclusive[0] and strict[2] <= calls <= inclusive[2]
        ok = ok and (n, titv, calls) in options and row[10] == "%.4f" % (calls / ntruth)
        if not ok:
            print("tranche row %s: want %s with counts between %s and %s" % (",".join(row), want, strict, inclusive))
            sys.exit(1)
        prev = level


main()
