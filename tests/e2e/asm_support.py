"""Reads supporting each given allele, as the assembler sees reads.

usage: asm_support.py BAM REF.fa ALLELES.tsv
ALLELES lines: contig, 1-based POS, REF, ALT (normalised, biallelic). Prints
each line with a fifth column: the reads of mapping quality 20 or more that
show the allele there (a SNP's base with quality 10 or more; an indel as an
insertion or deletion of the same bases right after POS).
"""
import sys

import pysam


def support(bam, contig, pos, ref, alt):
    p0 = pos - 1
    n = 0
    for col in bam.pileup(contig, p0, p0 + 1, truncate=True, min_base_quality=0,
                          stepper="nofilter", ignore_overlaps=False, ignore_orphans=False):
        for r in col.pileups:
            a = r.alignment
            if a.mapping_quality < 20 or a.is_duplicate or a.is_secondary or a.is_supplementary:
                continue
            if len(ref) == len(alt) == 1:
                if r.is_del or r.is_refskip or r.query_position is None:
                    continue
                q = r.query_position
                if a.query_sequence[q] == alt and a.query_qualities[q] >= 10:
                    n += 1
            elif r.query_position is not None:
                if len(alt) > len(ref) and r.indel == len(alt) - len(ref):
                    q = r.query_position
                    if a.query_sequence[q + 1:q + 1 + r.indel] == alt[1:]:
                        n += 1
                elif len(ref) > len(alt) and r.indel == len(alt) - len(ref):
                    n += 1
    return n


def main():
    bam = pysam.AlignmentFile(sys.argv[1])
    for line in open(sys.argv[3]):
        f = line.split()
        if len(f) < 4:
            continue
        print("\t".join(f[:4] + [str(support(bam, f[0], int(f[1]), f[2], f[3]))]))


main()
