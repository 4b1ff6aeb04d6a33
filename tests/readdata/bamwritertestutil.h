// Checks of BAM files we write, with htslib and samtools as the oracles:
// the reads htslib finds for random regions through our ".bai" against an
// index samtools builds itself, and the records samtools reads back.
#pragma once
#include <string>
#include <vector>

// Sorted and indexed samples made in dir: the example, a synthetic sample
// with placed unmapped mates and reads without coordinates, htslib's
// ce#unmap2 (reads without coordinates) and ce#large_seq (a record of a
// million bases, which spans many BGZF blocks).
std::vector<std::string> writerSampleBams(const std::string& dir);

// Compares, for random regions of every contig (and the whole contigs),
// the reads htslib finds in bam through ourIndex with those it finds
// through an index that samtools builds for a copy of bam. Returns "" when
// they agree, else the first region that differs.
std::string compareWithSamtoolsIndex(const std::string& bam, const std::string& ourIndex,
                                     int regions = 200, unsigned seed = 7);

// samtools view's alignment lines of a file, without "PG" tags.
std::string samRecords(const std::string& bam);
// samtools idxstats of a file (through the index beside it).
std::string idxstats(const std::string& bam);
