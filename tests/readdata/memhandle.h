// An in-memory input for read-cache and header tests: a header and records
// given as SAM text, served through the fetch-state protocol under the
// format name "MEMTEST". Seeks are counted so tests can check fetch ranges.
#pragma once
#include <string>
#include <vector>

#include "readdata/bamhandle.h"

class MemHandle : public BAMHandle {
public:
    // headerText: SAM header text ('|' stands for a tab); records: SAM lines.
    MemHandle(const std::string& path, const std::string& headerText,
              const std::vector<std::string>& lines = {});
    ~MemHandle() override;

    struct Seek {
        int32_t tid, beg, end, minStart;
    };
    std::vector<BamRecord*> records;
    std::vector<Seek> seeks;
    bool headerFails = false;

    int open(const char*) override { return 0; }
    int close() override { return 0; }
    BAMHandle* clone() override { return nullptr; }
    int setThreadPool(thread_coop*) override { return 0; }
    int readHeader() override;
    int writeHeader() override { return 0; }
    int skipHeader() override { return 0; }
    int seekUnmapped() override { return -1; }
    int readRecord(BamRecord**) override { return 0; }
    int writeRecord(const BamRecord*) override { return 0; }
    int64_t tell() override { return 0; }
    int flush() override { return 0; }
    int eofMarkerLength() override { return 28; }
    std::string indexSuffix() override { return ".bai"; }
    int64_t indexedReadCount() override { return int64_t(records.size()); }
    bool hasIndexedReadCount() override { return true; }

private:
    std::string headerText_;
};
