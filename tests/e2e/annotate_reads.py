#!/usr/bin/python3
"""Site annotations recomputed from the reads and from the gVCF inputs.

  annotate_reads.py make DIR SEED SAMPLE HOMALT
      DIR/ref.fa (two random 3 kb contigs) and DIR/t.bam: reads of one sample
      over SNPs at c1:1501, 1504 and 1701 (alternate base on every read when
      HOMALT is 1, on about half of them otherwise), with odd reads mixed in:
      mapping qualities 0, 1, 254 and 255, duplicates, secondary,
      supplementary and QC-failed records, soft and hard clips, deletions and
      insertions, N bases, low base qualities, short fragments whose mates
      overlap, mates on the other contig or unmapped.
  annotate_reads.py pileup BAM VCF
      Genotyper's SNP records: INFO DP, MQ, MQ0, FS, SOR, QD, the rank sums
      and FORMAT AD, DP and GQ from the reads (pysam), with the callers' read
      filter and the fragment-end trim of short pairs.
  annotate_reads.py joint VCF GVCF...
      GVCFtyper's records: DP, MQ, QD, FS, SOR, the rank-sum medians and
      AC/AN from the input gVCFs and the written genotypes.
Both checks print "POS KEY OURS THEIRS" for each value that differs beyond
the printed precision, then the number of values checked, and fail on any
difference.
"""
import math
import os
import random
import sys

import pysam

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from annotate_lib import exchet, fisher, rank_sum, sor  # noqa: E402

SITES = (1500, 1503, 1700)


def make(out, seed, sample, homalt):
    rng = random.Random(seed)
    base = random.Random(7)
    c1 = "".join(base.choice("ACGT") for _ in range(3000))
    c2 = "".join(base.choice("ACGT") for _ in range(3000))
    with open(out + "/ref.fa", "w") as f:
        for name, s in (("c1", c1), ("c2", c2)):
            f.write(">%s\n%s\n" % (name, "\n".join(s[i:i + 60] for i in range(0, len(s), 60))))
    pysam.faidx(out + "/ref.fa")
    alt = {p: "ACGT"[("ACGT".index(c1[p]) + 1) % 4] for p in SITES}
    hdr = {"HD": {"VN": "1.6", "SO": "coordinate"},
           "SQ": [{"SN": "c1", "LN": 3000}, {"SN": "c2", "LN": 3000}],
           "RG": [{"ID": "rg1", "SM": sample}]}
    recs = []
    for n in range(160):
        start = rng.randint(1350, 1720)
        length = rng.choice([150, 150, 150, 100, 60])
        kind = rng.random()
        cigar = [(0, length)]
        if kind < 0.1:
            cigar = [(4, 20), (0, length - 20)]
        elif kind < 0.2:
            cigar = [(0, 40), (2, rng.randint(1, 8)), (0, length - 40)]
        elif kind < 0.25:
            cigar = [(0, 50), (1, 3), (0, length - 53)]
        elif kind < 0.3:
            cigar = [(5, 30), (0, length - 30)]
        carrier = homalt or rng.random() < 0.5
        seq, rp = [], start
        for op, ln in cigar:
            if op == 0:
                for i in range(ln):
                    b = alt[rp + i] if carrier and rp + i in alt else c1[rp + i]
                    seq.append(rng.choice("ACGTN") if rng.random() < 0.02 else b)
                rp += ln
            elif op in (1, 4):
                seq.extend(rng.choice("ACGT") for _ in range(ln))
            elif op == 2:
                rp += ln
        a = pysam.AlignedSegment()
        a.query_name = "r%d" % n
        a.query_sequence = "".join(seq)
        rev = rng.random() < 0.5
        r = rng.random()
        a.flag = (0x10 if rev else 0) | (0x400 if r < 0.04 else 0x800 if r < 0.07 else
                                         0x100 if r < 0.09 else 0x200 if r < 0.11 else 0)
        a.reference_id = 0
        a.reference_start = start
        a.mapping_quality = rng.choice([60] * 10 + [0, 1, 16, 17, 254, 255, 29])
        a.cigartuples = cigar
        a.query_qualities = [rng.choice([2, 5, 6, 7, 12, 16, 17, 20, 30, 41]) if rng.random() < 0.3 else 37
                             for _ in seq]
        a.next_reference_id, a.next_reference_start = -1, -1
        r = rng.random()
        if r < 0.5:
            mrev = (not rev) if rng.random() < 0.9 else rev
            a.flag |= 0x1 | (0x20 if mrev else 0) | rng.choice([0x40, 0x80])
            a.next_reference_id = 0
            a.next_reference_start = max(0, start + rng.choice([-40, -10, 0, 5, 20, 60, 120, 300]))
            a.template_length = rng.choice([60, 80, 100, 101, -60, -90, -100, -101, 250, -250, 0, 3])
        elif r < 0.55:
            a.flag |= 0x1 | 0x40
            a.next_reference_id, a.next_reference_start = 1, 100
        elif r < 0.6:
            a.flag |= 0x1 | 0x8 | 0x40
        a.set_tag("RG", "rg1")
        recs.append(a)
    recs.sort(key=lambda x: x.reference_start)
    with pysam.AlignmentFile(out + "/t.bam", "wb", header=hdr) as f:
        for a in recs:
            f.write(a)
    pysam.index(out + "/t.bam")


def info_map(text):
    return dict(kv.partition("=")[::2] for kv in text.split(";"))


class Tally:
    def __init__(self):
        self.bad = self.checked = 0

    def check(self, where, key, got, want):
        """want: None (absent), a text (exact) or a number (to got's printed precision)."""
        self.checked += 1
        if want is None or got is None:
            ok = want is None and got is None
        elif isinstance(want, str):
            ok = got == want
        else:
            places = len(got.split(".")[1]) if "." in got else 0
            ok = abs(float(got) - want) <= 0.5 * 10 ** -places + 1e-9
        if not ok:
            self.bad += 1
            print("%s\t%s\t%s\t%s" % (where, key, got, want))

    def done(self):
        print("checked", self.checked)
        return 1 if self.bad else 0


def fragment_window(r, b, e):
    """The window [b, e) narrowed to the read and, for short pairs, to the fragment."""
    b, e = max(b, r.reference_start), min(e, r.reference_end)
    isize, ms = r.template_length, r.next_reference_start
    if isize != 0 and isize <= 100 and r.is_paired and not r.mate_is_unmapped and r.is_reverse != r.mate_is_reverse:
        if r.is_reverse and r.reference_end > ms + 1:
            b = max(b, ms)
        if not r.is_reverse and r.reference_start <= ms + isize:
            e = min(e, r.reference_start + abs(isize) + 1)
    return b, e


def offset_at(r, pos):
    """Read offset of the aligned (M) base at pos, or None."""
    for qp, rp in r.get_aligned_pairs(matches_only=True):
        if rp == pos:
            return qp
    return None


def genotype_checks(t, where, info, fmt, alts):
    pl = [int(x) for x in fmt["PL"].split(",")]
    s = sorted(pl)
    t.check(where, "GQ", fmt["GQ"], str(min(99, s[1] - s[0])))
    gts = [int(x) for x in fmt["GT"].replace("|", "/").split("/")]
    ac = [gts.count(j + 1) for j in range(len(alts))]
    t.check(where, "AC", info.get("AC"), ",".join(map(str, ac)))
    t.check(where, "AN", info.get("AN"), str(len(gts)))
    return gts


def pileup(bam_path, vcf_path):
    bam = pysam.AlignmentFile(bam_path)
    t = Tally()
    for line in open(vcf_path):
        if line.startswith("#"):
            continue
        f = line.rstrip("\n").split("\t")
        pos, ref, alts = int(f[1]) - 1, f[3], f[4].split(",")
        if len(ref) != 1 or any(len(a) != 1 for a in alts):
            continue
        where = "%s:%s" % (f[0], f[1])
        info = info_map(f[7])
        fmt = dict(zip(f[8].split(":"), f[9].split(":")))
        gts = genotype_checks(t, where, info, fmt, alts)
        depth = mq_n = mq_sq = mq0 = fdp = 0
        ad = [0] * (1 + len(alts))
        allele = {ref: 0}
        allele.update((a, j + 1) for j, a in enumerate(alts))
        table, table_q = [0] * 4, [0] * 4
        groups = {"BaseQRankSum": ([], []), "MQRankSum": ([], []), "ReadPosRankSum": ([], [])}
        for r in bam.fetch(f[0], pos, pos + 1):
            if r.flag & 0x704 or r.mapping_quality == 255:
                continue
            if r.is_paired and not r.mate_is_unmapped and r.next_reference_id != r.reference_id:
                continue
            b, e = fragment_window(r, pos, pos + 1)
            if not b <= pos < e:
                continue
            depth += 1
            m = r.mapping_quality
            mq_n += 1
            mq_sq += m * m
            mq0 += m == 0
            o = offset_at(r, pos)
            if o is None:
                continue
            base = r.query_sequence[o]
            if base in allele:
                ad[allele[base]] += 1
            fdp += base in "ACGT"
            q = r.query_qualities[o]
            if not 1 <= m <= 254 or q < 6:
                continue
            n = r.query_length
            g = 0 if base == ref else 1
            groups["BaseQRankSum"][g].append(q)
            groups["MQRankSum"][g].append(m)
            groups["ReadPosRankSum"][g].append(o if o < n // 2 else n - o - 1)
            if base == ref or base in alts:
                cell = (0 if base == ref else 2) + r.is_reverse
                table[cell] += 1
                table_q[cell] += min(q, m) > 16
        t.check(where, "DP", info.get("DP"), str(depth))
        t.check(where, "MQ0", info.get("MQ0"), str(mq0))
        t.check(where, "MQ", info.get("MQ"), math.sqrt(mq_sq / mq_n) if mq_n else 0.0)
        t.check(where, "AD", fmt.get("AD"), ",".join(map(str, ad)))
        t.check(where, "FORMAT DP", fmt.get("DP"), str(fdp))
        above2 = table if sum(table) > 2 else [0] * 4
        q_above2 = table_q if sum(table_q) > 2 else [0] * 4
        t.check(where, "FS", info.get("FS"), max(0.0, -10 * math.log10(max(fisher(q_above2), fisher(above2)))))
        t.check(where, "SOR", info.get("SOR"), sor(table))
        for key, (ref_values, alt_values) in groups.items():
            t.check(where, key, info.get(key), rank_sum(alt_values, ref_values))
        if gts != [0, 0] and f[5] != ".":
            qd = float(f[5]) / sum(ad)
            t.check(where, "QD", info.get("QD"), 30.0 if qd >= 35 else qd)
    return t.done()


def joint(vcf_path, inputs):
    files = [pysam.VariantFile(p) for p in inputs]
    t = Tally()
    ranks = ("BaseQRankSum", "ClippingRankSum", "MQRankSum", "ReadPosRankSum")
    for line in open(vcf_path):
        if line.startswith("#"):
            continue
        f = line.rstrip("\n").split("\t")
        p, alts = int(f[1]) - 1, f[4].split(",")
        where = "%s:%s" % (f[0], f[1])
        info = info_map(f[7])
        keys = f[8].split(":")
        samples = [dict(zip(keys, s.split(":"))) for s in f[9:]]
        dp, raw_mq, homref_min_dp = 0, None, 0
        medians = {k: [] for k in ranks}
        total, above2, counted = [0] * 4, [0] * 4, 0
        for vf, s in zip(files, samples):
            rec = None
            for r in vf.fetch(f[0], p, p + 1):
                if rec is None or r.pos - 1 == p:
                    rec = r
            sd = next(iter(rec.samples.values()))
            block = rec.alts == ("<NON_REF>",)
            if "DP" in rec.info and not block:
                dp += rec.info["DP"]
            else:
                dp += sd["MIN_DP"] if sd.get("MIN_DP") is not None else sd["DP"]
            if s["GT"] in ("0/0", "0|0") and sd.get("MIN_DP") is not None:
                homref_min_dp += sd["MIN_DP"]
            if rec.pos - 1 != p:
                continue
            text = str(rec).split("\t")[7]
            fields = info_map(text)
            if "RAW_MQ" in fields:
                raw_mq = (raw_mq or 0.0) + float(fields["RAW_MQ"])
            for k in ranks:
                if k in fields:
                    medians[k].append(float(fields[k]))
            if sd.get("SB") is not None and not s["GT"].startswith("."):
                sb = list(sd["SB"])
                counted += 1
                total = [a + b for a, b in zip(total, sb)] if sum(sb) > 0 else total
                above2 = [a + b for a, b in zip(above2, sb)] if sum(sb) > 2 else above2
        t.check(where, "DP", info.get("DP"), str(dp))
        if raw_mq is not None:
            d = dp - homref_min_dp
            t.check(where, "MQ", info.get("MQ"), math.sqrt(raw_mq / d) if d else 0.0)
        for k, v in medians.items():
            t.check(where, k, info.get(k), sorted(v)[len(v) // 2] if v else None)
        if counted:
            t.check(where, "FS", info.get("FS"), max(0.0, -10 * math.log10(fisher(above2))))
            t.check(where, "SOR", info.get("SOR"), sor(total))
        called = [[int(x) for x in s["GT"].replace("|", "/").split("/")] for s in samples if not s["GT"].startswith(".")]
        t.check(where, "AN", info.get("AN"), str(sum(len(g) for g in called)))
        t.check(where, "AC", info.get("AC"), ",".join(str(sum(g.count(j + 1) for g in called)) for j in range(len(alts))))
        variant_depth, depths = 0, []
        for s in samples:
            nonref = not s["GT"].startswith(".") and s["GT"] not in ("0/0", "0|0")
            ad = [int(x) for x in s["AD"].split(",")] if nonref and s.get("AD", ".") != "." else None
            if ad is not None and sum(ad) > ad[0] + 1:
                variant_depth += sum(ad)
            depths.append(sum(ad) if ad is not None else int(s["DP"]) if nonref else 0)
        variant_depth = variant_depth or sum(depths)
        if variant_depth and f[5] != ".":
            qd = float(f[5]) / variant_depth
            t.check(where, "QD", info.get("QD"), 30.0 if qd >= 35 else qd)
        homs = [0, 0, 0]
        for s in samples:
            if s.get("PL", ".") == ".":
                continue
            pl = [int(x) for x in s["PL"].split(",")]
            a, b = (int(x) for x in s["GT"].replace("|", "/").split("/"))
            if a != 0 and b != 0 and a != b:
                homs[2] += 1
                continue
            r = 1 if a == b == 0 else b
            lin = [10 ** (-(x - min(pl)) / 10.0) for x in pl]
            for i, g in enumerate((0, r * (r + 1) // 2, r + r * (r + 1) // 2)):
                homs[i] += math.floor(lin[g] / sum(lin) + 0.5)
        x = exchet(*homs)
        t.check(where, "ExcessHet", info.get("ExcessHet"), 2147483647.0 if x == 0 else -10 * math.log10(x))
    return t.done()


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5] == "1")
        sys.exit(0)
    if sys.argv[1] == "pileup":
        sys.exit(pileup(sys.argv[2], sys.argv[3]))
    sys.exit(joint(sys.argv[2], sys.argv[3:]))
