#!/usr/bin/python3
# Naive reading of VarCal's collection rules over `bcftools query` output:
# prints the data VarCalDump should dump, one line per datum, sorted.
# Usage: collect_oracle.py VARTYPE IGNORED ANNOTATIONS INPUT AGGREGATES RESOURCES
#   IGNORED: comma-separated FILTER names ("" for none); ANNOTATIONS:
#   comma-separated; AGGREGATES: comma-separated paths ("" for none);
#   RESOURCES: path=name,key=value,... separated by '|'.
import math
import subprocess
import sys

FMT = "%CHROM\t%POS\t%REF\t%ALT\t%QUAL\t%FILTER\t%INFO\n"


def records(path):
    out = subprocess.run(["bcftools", "query", "-f", FMT, path], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        chrom, pos, ref, alt, qual, flt, info = line.split("\t")
        yield chrom, int(pos), ref, alt, qual, flt, info


def vtype(ref, alt):
    pieces = alt.split(",")
    mask = 0
    for a in pieces:
        if a and a != ref:
            if len(a) == len(ref):
                mask |= 1 if len(ref) == 1 else 4
            else:
                mask |= 2
    return mask, len(pieces)


def passes(flt):
    return flt in ("", ".") or flt.upper() == "PASS"


def main():
    var_type = {"SNP": 1, "INDEL": 2, "BOTH": 3}.get(sys.argv[1].upper(), None)
    var_type = var_type if var_type is not None else int(sys.argv[1])
    ignored = set(p for p in sys.argv[2].split(",") if p and p != ".")
    names = sys.argv[3].split(",")
    inputs = [(sys.argv[4], 0)] + [(p, 1) for p in sys.argv[5].split(",") if p]
    resources = []
    for spec in sys.argv[6].split("|"):
        path, params = spec.split("=", 1)
        flags = {"known": False, "training": False, "bad": False, "truth": False, "consensus": False, "prior": 0.0}
        kv = {}
        for item in params.split(",")[1:]:
            k, _, v = item.partition("=")
            kv[k] = v
        for k, v in kv.items():
            if k == "prior":
                flags["prior"] = float(v)
            elif k in flags:
                flags[k] = v == "true"
        resources.append((flags, list(records(path))))

    data = []
    for path, aggre in inputs:
        for chrom, pos, ref, alt, qual, flt, info in records(path):
            mask, count = vtype(ref, alt)
            cls = 2 if mask & 2 else 1
            if mask == 0 or not (cls & var_type):
                continue
            if any(v not in ("", ".") and v.upper() != "PASS" and v not in ignored for v in flt.split(";")):
                continue
            snp = mask == 1 and count == 1
            ti = snp and abs(ord(alt[0]) - ord(ref[0])) in (6, 17)
            items = {}
            for item in info.split(";"):
                k, _, v = item.partition("=")
                items[k] = v
            x = []
            for n in names:
                v = items.get(n, "")
                try:
                    x.append(float(v))
                except ValueError:  # empty, "." or no number: missing
                    x.append(math.nan)
            d = dict(chrom=chrom, pos=pos, type=mask, count=count, snp=snp, ti=ti,
                     qual=0.0 if qual == "." else float(qual), known=False, truth=False, training=False,
                     bad=False, cc=0, prior=2.0, aggre=aggre, x=x)
            data.append(d)
    for flags, recs in resources:
        for chrom, pos, ref, alt, qual, flt, info in recs:
            t, _ = vtype(ref, alt)
            for d in data:
                if d["chrom"] != chrom or d["pos"] != pos:
                    continue
                if flags["bad"]:
                    d["bad"] = True
                if t == 0 or (t & 2) != (d["type"] & 2) or alt == "." or not passes(flt):
                    continue
                for k in ("known", "truth", "training"):
                    if flags[k]:
                        d[k] = True
                if flags["consensus"]:
                    d["cc"] += 1
                d["prior"] = max(flags["prior"], d["prior"])
    lines = []
    for d in data:
        p = 10 ** (-d["prior"] / 10)
        prior = math.log10(1 - p) - math.log10(1 - (1 - p))
        cols = [d["chrom"], str(d["pos"]), str(d["type"]), str(d["count"]), str(int(d["snp"])), str(int(d["ti"])),
                "%g" % d["qual"], str(int(d["known"])), str(int(d["truth"])), str(int(d["training"])),
                str(int(d["bad"])), str(d["cc"]), "%.6f" % prior, str(d["aggre"])]
        cols += ["nan" if math.isnan(v) else "%g" % v for v in d["x"]]
        lines.append("\t".join(cols))
    for line in sorted(lines):
        print(line)


main()
