// LocusCollector: the first pass of duplicate marking. Writes the
// score-info file: one record per paired read whose mate lies far away,
// filed under the mate's position, so that Dedup finds at a read's own
// position what it must know of the read's mate. Each shard's records go to
// a part file; the parts feed a VcfMerger, which sorts and indexes the
// whole file at the end of the run.
#pragma once
#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <string>

#include "driver/algo.h"

class Read;
class VcfMerger;

class LocusCollector : public Algo {
public:
    typedef std::map<std::string, uint64_t> Counters;

    class Engine : public Algo::Engine {
    public:
        Engine(LocusCollector* owner, DriverContext* threadContext);
        ~Engine() override;
        void beginShard() override;
        void processReads(uint32_t windowBegin, uint32_t windowEnd) override;
        Algo::Result* finishShard() override;
        // Records the reads of the list that start in [begin, end).
        virtual void writeRecords(int32_t begin, int32_t end, std::list<Read*>& list);

        std::string outputPath;
        std::string partPath;
        FILE* part = nullptr;
        Counters counters;
        std::list<Read*> reads;
    };

    class Result : public Algo::Result {
    public:
        std::string partPath;
        Counters counters;
    };

    LocusCollector(DriverContext* ctx, int argc, char** argv);
    ~LocusCollector() override;
    void openOutputs() override;
    void merge(const Shard* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(DriverContext* threadContext) override;
    // Sorts, writes and indexes the score-info file.
    void finish() override;

    int32_t pairStartDistThr = 600;
    int32_t readbehind = 0;
    int32_t readahead = 0;
    int32_t scoreInfoReduce = 1;
    int32_t function = 0;  // 0 score_info, 1 fixmate
    int32_t fixmate = 0;   // 1: the fixmate flag; +2: the fixmate function
    int32_t blockSize = 1000000;
    std::string outputPath;
    Counters counters;
    VcfMerger* merger = nullptr;
};
