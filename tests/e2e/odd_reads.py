#!/usr/bin/python3
"""Fixtures of valid but unusual read records beside the example's reads,
sorted and indexed BAMs under the test's scratch folder T.

  odd_reads.py nobases EXAMPLES T  T/plain.bam: the reads over chrA:2000-12000;
                                   T/nobases.bam: the same, each with a copy
                                   stored without bases (SEQ and QUAL "*");
                                   T/pop.vcf, T/geno.vcf: ContaminationAssessment
                                   sites, every other base, where the sample is
                                   homozygous for the reference base (its ALT)
  odd_reads.py padding EXAMPLES T  T/in.bam: the reads over chrA:2000-2600 with
                                   reads of a 3-base insertion, some of them
                                   with a padding (P) in their CIGAR
"""
import sys

import pysam


def slice_with(examples, t, region, name, extra):
    """The example's reads over region and the records extra(header) gives,
    as t/name.bam."""
    src = pysam.AlignmentFile(examples + "/sample.bam")
    out = pysam.AlignmentFile(t + "/u.bam", "wb", header=src.header)
    for r in src.fetch(region=region):
        out.write(r)
        for e in extra.copy_of(r, src.header):
            out.write(e)
    for e in extra.added(src.header):
        out.write(e)
    out.close()
    pysam.sort("-o", t + "/" + name + ".bam", t + "/u.bam")
    pysam.index(t + "/" + name + ".bam")


class NoExtra:
    def copy_of(self, r, header):
        return []

    def added(self, header):
        return []


class NoBases(NoExtra):
    def copy_of(self, r, header):
        c = pysam.AlignedSegment.from_dict(r.to_dict(), header)
        c.query_name = r.query_name + "_nb"
        c.query_sequence = None
        return [c]


class Padded(NoExtra):
    AT = 2300  # the insertion goes after reference base AT + 69 (0-based)

    def __init__(self, ref):
        self.ref = ref

    def read(self, header, name, start, cigar, lead):
        # The reference from start - lead to the insertion, GGG, the
        # reference on (clipped bases too are reference bases).
        at = self.AT
        seq = (self.ref.fetch("chrA", start - lead, at + 70) + "GGG" + self.ref.fetch("chrA", at + 70, at + 220))[:150]
        a = pysam.AlignedSegment(header)
        a.query_name, a.flag, a.reference_id, a.reference_start = name, 0, 0, start
        a.mapping_quality, a.cigarstring = 60, cigar
        a.query_sequence = seq
        a.query_qualities = pysam.qualitystring_to_array("I" * len(seq))
        a.set_tag("RG", "rg1")
        assert a.infer_query_length() == len(seq), (cigar, len(seq))
        return a

    def added(self, header):
        at = self.AT
        out = [self.read(header, "plain%d" % i, at + 3 * i, "%dM3I%dM" % (70 - 3 * i, 77 + 3 * i), 0) for i in range(6)]
        for name, start, cigar, lead in [("pad", at, "70M3I2P77M", 0), ("padsoft", at + 5, "5S65M3I2P77M", 5),
                                         ("padtail", at + 1, "69M3I1P73M5S", 0),
                                         ("padhard", at + 2, "3H68M2P3I79M4H", 0)]:
            out.append(self.read(header, name, start, cigar, lead))
        return out


def contamination_sites(ref, t):
    head = ("##fileformat=VCFv4.2\n##contig=<ID=chrA,length=120000>\n"
            '##INFO=<ID=CEU,Number=1,Type=String,Description="f">\n'
            '##FORMAT=<ID=GT,Number=1,Type=String,Description="g">\n')
    with open(t + "/pop.vcf", "w") as pop, open(t + "/geno.vcf", "w") as geno:
        pop.write(head + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        geno.write(head + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tSAMPLE1\n")
        for p in range(2001, 12000, 2):
            r = ref.fetch("chrA", p - 1, p).upper()
            if r not in "ACGT":
                continue
            a = "C" if r != "C" else "G"
            pop.write(f"chrA\t{p}\t.\t{a}\t{r}\t.\t.\tCEU={{{a}=0.990,{r}=0.010}}\n")
            geno.write(f"chrA\t{p}\t.\t{a}\t{r}\t.\t.\t.\tGT\t1/1\n")


def main():
    mode, examples, t = sys.argv[1:4]
    ref = pysam.FastaFile(examples + "/ref.fa")
    if mode == "nobases":
        slice_with(examples, t, "chrA:2000-12000", "plain", NoExtra())
        slice_with(examples, t, "chrA:2000-12000", "nobases", NoBases())
        contamination_sites(ref, t)
    elif mode == "padding":
        slice_with(examples, t, "chrA:2000-2600", "in", Padded(ref))
    else:
        sys.exit("unknown mode " + mode)


main()
