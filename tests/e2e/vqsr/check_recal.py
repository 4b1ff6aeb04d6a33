#!/usr/bin/python3
# Checks of VarCal's outputs against the planted truth of synth.py.
#   auc LABELS RECAL_QUERY  : prints the AUC of VQSLOD for good vs bad calls
#   tranches CALLS_QUERY TRUTH_QUERY RECAL_QUERY TRANCHES LEVELS... : recomputes
#     every tranche row from the recal file and the truth, exits 1 on a difference
# *_QUERY files are `bcftools query` outputs: CALLS "%CHROM\t%POS\t%REF\t%ALT",
# TRUTH "%CHROM\t%POS", RECAL "%CHROM\t%POS\t%INFO/END\t%INFO/VQSLOD\t%INFO/culprit".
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
    rows, prev = [], 0.0
    for level in levels:
        t = 1 - level / 100
        count, values = 0, [0.0] * len(data)
        for i in range(len(data) - 1, -1, -1):
            count += data[i][2]
            values[i] = 1 - count / ntruth
        idx = next((i for i, v in enumerate(values) if v >= t), None)
        if idx is None:
            continue
        m = data[idx][0]
        kept = [d for d in data if d[0] >= m]
        ti = sum(1 for d in kept if d[3])
        tv = len(kept) - ti
        calls_at = sum(1 for d in kept if d[2])
        rows.append("%.2f,%d,%d,%.4f,%.4f,%.4f,VQSRTrancheSNP%.2fto%.2f,SNP,%d,%d,%.4f" % (
            level, 0, len(kept), 0.0, ti / tv if tv else 0.0, m, prev, level, ntruth, calls_at,
            calls_at / ntruth))
        prev = level
    with open(sys.argv[5]) as f:
        got = [line.rstrip("\n") for line in f if not line.startswith("#") and not line.startswith("target")]
    if got != rows:
        print("tranches differ:\n  got  %s\n  want %s" % ("\n       ".join(got), "\n       ".join(rows)))
        sys.exit(1)


main()
