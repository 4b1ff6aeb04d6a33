// Reads built by htslib from SAM text, so the metrics' fixtures do not
// depend on our own record parsing.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "readdata/read.h"

class SamReads {
public:
    // Two contigs, c1 and c2, of 1 Mb each.
    SamReads();
    ~SamReads();
    // One SAM line, fields separated by '|' or tabs; the read lives as long
    // as this object.
    const BAMRead* add(const std::string& line);

private:
    void* header_;
    std::vector<std::unique_ptr<BAMRead>> reads_;
};
