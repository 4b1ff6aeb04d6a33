// Helpers shared by the BAM tests: records made from SAM text by htslib
// (an independent parser), and small BAM fixtures made with samtools.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "iotestutil.h"
#include "readdata/bamrecord.h"

struct bam1_t;
// Our form of an htslib record (the name without htslib's padding).
BamRecord* recordFromHts(const bam1_t* b);

// A record parsed from one SAM line by htslib, against a header with the
// contigs chr1 (100000 bases), chr2 (50000) and chr3 (20000).
BamRecord* recordFromSam(const std::string& line);

// Runs a shell command and returns its standard output.
std::string shellOutput(const std::string& command);

// A fresh scratch directory under the test binary directory.
std::string scratchDir(const std::string& name);

std::vector<uint8_t> readBytes(const std::string& path);
void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// The committed example BAM (two contigs, 20342 reads, indexed by samtools).
std::string exampleBam();

// SAM text of a small coordinate-sorted sample over chr1..chr3 of the
// header above: pairs with varied CIGARs (long deletions and skips that
// span many 16 kb windows), placed unmapped mates, nothing on chr3, and
// reads without coordinates at the end.
std::string syntheticSam(int pairs, unsigned seed);

// Writes sam text to dir/name.sam, converts it with samtools to a sorted
// dir/name.bam and indexes it with samtools; returns the BAM path.
std::string makeBam(const std::string& dir, const std::string& name, const std::string& samText);
