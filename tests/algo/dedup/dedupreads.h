// Reads for the duplicate-marking tests, built by htslib from SAM text over
// two contigs (c1, c2) and two libraries of three read groups.
#pragma once
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "driver/types.h"
#include "readdata/bamheader.h"
#include "readdata/read.h"

class SamReads;

class DedupReads {
public:
    DedupReads();
    ~DedupReads();
    // One SAM line, fields separated by blanks, and the index of its read
    // group (rg1 and rg2 of library lib1, rg3 of lib2); the read lives as
    // long as this object and is appended to `list`.
    Read* add(const std::string& line, int group = 0);

    std::vector<Contig> contigs;
    ReadGroup groups[3];
    // Library of each read group: the Dedup table.
    std::vector<int32_t> libraryOfReadGroup{0, 0, 1};
    std::list<Read*> list;

private:
    std::unique_ptr<SamReads> sam_;
};
