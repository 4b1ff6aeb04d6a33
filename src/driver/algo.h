// The algo framework: every analysis is an Algo built by name from the
// command line; it hands one Engine to each worker thread, receives one
// Result per shard in genome order, and completes its outputs in finish().
//
// In this codebase an algo completes its outputs (closing writers, writing
// indexes and report tables, checking every write) in Algo::finish, where a
// failure ends the run with status 255 like any other stage failure; the
// destructor only releases what the algo holds. A run that fails before
// "done" completes no output, and in "done" the algos finish in group order,
// so nothing after a failing finish is completed either.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "driver/shardloci.h"
#include "driver/types.h"

class FastaReader;
class ReadCache;
class IntervalList;
class thread_coop;

// What an algo or an engine can reach of the run: the entry point fills one
// for the builders, each worker owns a copy for its engines.
struct DriverContext {
    int mode = 0;
    Shard shard;                       // the worker's current shard
    const Contig* contig = nullptr;    // the shard's contig (worker copies only)
    FastaReader* reference = nullptr;  // the worker's clone in a worker copy
    ReadCache* reads = nullptr;
    IntervalList* intervals = nullptr;
    std::string commandLine;
    thread_coop* pool = nullptr;
    int threadCount = 1;  // the run's worker threads (-t)
    // A sharded run's --shard loci (orderedShardSpans), which its partial
    // outputs record for the merge that joins them.
    std::vector<ShardSpan> shardSpans;
    // The worker's current shard is of the run's last wave (see
    // Sharder::lastWaveLocked): the threads that finish theirs find nothing
    // else to do while it runs.
    bool lastShard = false;
};

class Algo {
public:
    class Result {
    public:
        virtual ~Result() {}
        // Bytes charged to the scheduler's memory account until merged.
        virtual int64_t memoryUsage() { return 1024; }
    };

    class Engine {
    public:
        Engine(Algo* owner, DriverContext* threadContext) : context(threadContext), algo(owner) {}
        virtual ~Engine() {}
        // Takes the shard's range from the context; overrides may widen it.
        virtual void beginShard();
        // One window [begin, end) of the current shard; sets `begin` to the
        // lowest position still needed.
        virtual void processReads(uint32_t begin, uint32_t end) = 0;
        // One batch of reads without coordinates.
        virtual void processNoCoor() {}
        virtual Result* finishShard() = 0;
        // base + "_<shard index>": the name of this shard's temporary part,
        // registered for removal when the run fails, with a file or link
        // left at that name removed (call it right before creating the part).
        std::string shardName(const std::string& base) const;
        // The lowest start of the reads a window takes, so that each read is
        // taken once, in the window where it starts: the window's begin; in
        // an interval's first window, the end of the contig's previous
        // interval (0 for its first), so reads starting before it come too.
        uint32_t firstNewStart(uint32_t windowBegin) const;

        DriverContext* context;
        Algo* algo;
        uint32_t begin = 0;
        uint32_t end = 0;
    };

    Algo(DriverContext* ctx, int argc, char** argv);
    virtual ~Algo() {}
    // Base: the run-mode check. Overrides call it first.
    virtual void init();
    virtual void merge(const Shard* shard, Result* result) = 0;
    virtual Engine* createEngine(DriverContext* threadContext) = 0;
    virtual void destroyEngine(Engine* engine) { delete engine; }
    virtual bool skipsNoCoor() { return true; }
    // Nonzero for an algo whose output in a shard depends on where the shard
    // begins (a region chain that starts afresh there): how far past a
    // shard's ends that output may reach. A run over --shard loci then cuts
    // them on the whole run's shards, moving a locus bound that lies within
    // this reach of a shard boundary onto it, and the algo's engines walk
    // each whole-run shard that a bound cuts short (Shard::walkBegin), so
    // that the joined outputs are the whole run's.
    virtual uint32_t wholeShardReach() const { return 0; }
    // The "done" stage: whole-run steps, then completing the outputs. Throws
    // on failure (the run ends with status 255).
    virtual void finish() {}

    // Files. The constructor parses its options, reads what it must read
    // and records every file the algo will write (recordOutput: the main
    // output, option outputs, derived names, the indexes a writer creates)
    // and every file it reads that the driver does not open itself
    // (recordInput). It opens nothing for writing. The driver then compares
    // all of them, across algos and with the run's own inputs, and only then
    // calls openOutputs() on every algo, before "init"; a failure there
    // throws with the algo's message (status 1). The use names the file in
    // the clash message after the algo's name ("output", "--summary output",
    // "output index", "--dbsnp input"...).
    //
    // A failed run (status 1 after openOutputs, or 255) removes what it
    // wrote (driver/runfiles.h): the recorded outputs it created or changed,
    // and every temporary file registered with registerTempFile. Part names
    // made by Engine::shardName and the parts the BAM and VCF part writers
    // open are registered already; any other temporary file an algo makes
    // is registered before it is created, best by creating it while a
    // TempFileCreation for it lives (a failing run then waits for the
    // creation and removes the file). A run ends by throwing, never by
    // calling exit, so that this cleanup always runs.
    struct FileUse {
        std::string path;
        std::string use;  // what the file is to this algo, as messages name it
    };
    void recordOutput(const std::string& path, const std::string& use = "output");
    void recordInput(const std::string& path, const std::string& use = "input");
    // A VCF output and the index its writer makes beside it (".tbi" or
    // ".idx", whichever the writer picks; both are recorded).
    void recordVcfOutput(const std::string& path, const std::string& use = "output");
    // An output whose engines write temporary parts beside it while the run
    // goes (path + "_<shard>" and names made from those, such as a merger's
    // path + "_tmp_<n>"): no other file of the run may carry such a name, or
    // a part would overwrite it and the run then remove it.
    void recordPartBase(const std::string& path, const std::string& use = "output");
    virtual void openOutputs() {}
    std::vector<FileUse> outputFiles;
    std::vector<FileUse> inputFiles;
    std::vector<FileUse> partBases;

    bool helpMode() const { return context && context->mode == kModeHelp; }

    DriverContext* context;
    std::string name;
    uint32_t modes = 1;  // bit m: run mode m supported; bit 31: help
};

class AlgoBuilder {
public:
    virtual Algo* create(DriverContext* context, int argc, char** argv) = 0;
    virtual bool listed() { return true; }
protected:
    ~AlgoBuilder() {}
};

void registerAlgo(const char* name, AlgoBuilder* builder);
// Names kept out of the usage list.
bool isUnlistedName(const char* name);
// The builder registered under exactly this name, or null.
AlgoBuilder* findAlgo(const std::string& name);
// Names of the listed algos, in byte order.
std::vector<std::string> listAlgos();

template <class X>
class TemplateAlgoBuilder : public AlgoBuilder {
public:
    // Every algo is listed in the usage except TNsv.
    explicit TemplateAlgoBuilder(const char* name) : TemplateAlgoBuilder(name, !isUnlistedName(name)) {}
    TemplateAlgoBuilder(const char* name, bool isListed) : listed_(isListed) {
        registerAlgo(name, this);
    }
    Algo* create(DriverContext* context, int argc, char** argv) override {
        return new X(context, argc, argv);
    }
    bool listed() override { return listed_; }
private:
    bool listed_;
};

// Registers algo class X under its own name from its source file:
//   REGISTER_ALGO(ReadWriter);
#define REGISTER_ALGO(X) static TemplateAlgoBuilder<X> X##_builder_(#X)
#define REGISTER_UNLISTED_ALGO(X) static TemplateAlgoBuilder<X> X##_builder_(#X, false)
