// QualCal: builds base-quality recalibration tables. Calibration counts,
// per read group, reported quality, context and cycle, the bases seen and
// their errors against the reference (known sites masked), and writes the
// table at the end of the run (a binary part file in a sharded run). The
// merge mode joins part files into a table; the plot mode writes a CSV that
// compares tables.
#pragma once
#include <cstdint>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "algo/readproc/qualcalcounts.h"
#include "driver/algo.h"

class QualCalTable;
class VCFCache;
struct VcfLine;

class QualCal : public Algo {
public:
    class Engine : public Algo::Engine {
    public:
        Engine(QualCal* owner, DriverContext* threadContext);
        ~Engine() override;
        void beginShard() override;
        void processReads(uint32_t windowBegin, uint32_t windowEnd) override;
        Algo::Result* finishShard() override;

        QualCalCounts counts;
        // By the read cache's read-group index.
        std::vector<QualCalLink> links;
        std::vector<std::pair<int32_t, int32_t>> sites;
        std::vector<std::unique_ptr<VCFCache>> knownSites;

    private:
        // Walks the window's reads and counts them.
        void walk(int64_t regionStart, int64_t bufferOffset, const std::list<Read*>& reads, int maxBlocks,
                  uint32_t contigLength);

        std::vector<char> reference_;
        std::vector<const VcfLine*> lines_;
    };

    // Counts stay in the engines until they are handed back.
    class Result : public Algo::Result {};

    QualCal(DriverContext* ctx, int argc, char** argv);
    ~QualCal() override;

    void merge(const Shard* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(DriverContext* threadContext) override;
    // Adds the engine's counts into the run's, one engine at a time.
    void destroyEngine(Algo::Engine* engine) override;
    void openOutputs() override;
    // Writes the table, part file or plot.
    void finish() override;

    std::mutex mergeLock;
    QualCalCounts counts;
    std::map<std::string, int> readGroupMap;
    std::map<std::string, int> platformMap;
    std::vector<std::string> knownSitePaths;
    std::string outputPath;
    std::vector<std::pair<std::string, std::string>> plotInputs;  // (path, label)
    std::vector<std::unique_ptr<VCFCache>> knownSites;

private:
    void joinParts(char** parts, int count);
    std::vector<std::unique_ptr<QualCalTable>> plotTables_;
    std::ofstream output_;
};
