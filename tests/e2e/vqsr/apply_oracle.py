#!/usr/bin/python3
# What ApplyVarCal should write for each record of a call set: a naive
# reading of the tranches file's minVQSLod column and the recalibration
# file. Prints "CHROM POS FILTER VQSLOD culprit" per input record (VQSLOD and
# culprit "." when the record ends without them).
# Usage: apply_oracle.py INPUT.vcf RECAL.vcf TRANCHES VARTYPE SENSITIVITY|- CUTOFF|-
import gzip
import sys


def lines(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt") as f:
        for line in f:
            if not line.startswith("#"):
                yield line.rstrip("\n").split("\t")


def vtype(ref, alt):
    mask = 0
    for a in alt.split(","):
        if a and a != ref:
            mask |= (1 if len(ref) == 1 else 4) if len(a) == len(ref) else 2
    return mask


def info_items(text):
    items = {}
    for item in text.split(";") if text else []:
        k, _, v = item.partition("=")
        items[k] = v
    return items


def main():
    inp, recal_path, tranches_path, var_type = sys.argv[1:5]
    var_type = {"SNP": 1, "INDEL": 2, "BOTH": 3}.get(var_type.upper(), None) or int(var_type)
    sens = float(sys.argv[5]) if sys.argv[5] != "-" else 0.0
    cutoff = float(sys.argv[6]) if sys.argv[6] != "-" else (0.0 if sens == 0 else -1.7976931348623157e308)
    tranches = []
    with open(tranches_path) as f:
        for line in f:
            if line.startswith("#") or line.startswith("targetTruthSensitivity") or not line.strip():
                continue
            c = line.split(",")
            tranches.append((float(c[0]), float(c[5]), c[6]))
    tranches = sorted((t for t in tranches if t[0] >= sens), reverse=True)
    recal = {}
    for c in lines(recal_path):
        items = info_items(c[7])
        recal.setdefault((c[0], c[1]), []).append(items)

    def band(v):
        if sens > 0 and tranches:
            if v >= tranches[-1][1]:
                return "PASS"
            for t in reversed(tranches[:-1]):
                if v >= t[1]:
                    return t[2]
            return tranches[0][2] + "+"
        return "LOW_VQSLOD" if v < cutoff else "PASS"

    for c in lines(inp):
        chrom, pos, ref, alt, flt = c[0], c[1], c[3], c[4], c[6]
        items = info_items(c[7] if len(c) > 7 else "")
        end = int(items["END"]) if "END" in items else int(pos) - 1 + len(ref)
        t = vtype(ref, alt)
        filters = flt.split(";") if flt else []
        if filters and filters[-1] == "":
            filters.pop()
        if t and ((2 if t & 2 else 1) & var_type):
            for r in recal.get((chrom, pos), []):
                if "END" in r and "VQSLOD" in r and int(r["END"]) == end:
                    for k, v in r.items():
                        items.setdefault(k, v)
                    break
            if "VQSLOD" in items:
                d = band(float(items["VQSLOD"]))
                if not filters or filters[0] in ("", ".") or filters[0].upper() == "PASS":
                    filters = [d]
                elif d not in filters:
                    filters.append(d)
        print("%s\t%s\t%s\t%s\t%s" % (chrom, pos, ";".join(filters) if filters else "PASS",
                                      items.get("VQSLOD", "."), items.get("culprit", ".")))


main()
