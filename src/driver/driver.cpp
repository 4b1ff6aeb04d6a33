// The run: opening, building the algos and the three stages.
#include "driver/driver.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "driver/algo.h"
#include "driver/driveroptions.h"
#include "driver/fastareader.h"
#include "driver/intervallist.h"
#include "driver/optiontable.h"
#include "driver/phasetimer.h"
#include "driver/regions.h"
#include "driver/runfiles.h"
#include "driver/runlog.h"
#include "driver/shardloci.h"
#include "driver/sharder.h"
#include "driver/sysutil.h"
#include "driver/thread_coop.h"
#include "driver/walker.h"
#include "readdata/bamhandle.h"
#include "readdata/bamindex.h"
#include "readdata/qualcaltable.h"
#include "readdata/readcache.h"

namespace {
void appendRunLog(const std::string& text) { runLogPrintf("%s", text.c_str()); }

void printRunLog() {
    fputs(takeRunLog().c_str(), stderr);
    fflush(stderr);
}

// The read-input steps of the opening: the inputs with their indexes, the
// run's read cache over them, the recalibration tables, and the contig list
// the inputs give.
struct RunReads {
    ReadCache* cache = nullptr;
    int uncountedInputs = 0;  // inputs that cannot count their reads from the index

    void open(DriverOptions& options) {
        if (options.inputPaths.empty()) return;
        // Every read of a file given twice would be counted and written twice.
        std::vector<RunFileUse> given;
        for (const std::string& path : options.inputPaths) given.push_back({path, "input file (-i)"});
        const RunFileUse* first = nullptr;
        if (const RunFileUse* again = findRepeatedFile(given, &first))
            throw std::invalid_argument("Input file " + again->path + " is given twice (also as " + first->path + ")");
        std::string line = "input file size:";
        for (const std::string& path : options.inputPaths) line += " " + std::to_string(fileSize(path.c_str()));
        appendRunLog(line + "\n");
        for (const std::string& path : options.inputPaths) {
            BAMHandle* input = openBamHandle(path.c_str(), options.reference, true);
            options.inputs.push_back(input);
            if (!input->setOptions(options.cramReadOptions)) exit(1);
            if (!input->hasIndexedReadCount()) ++uncountedInputs;
        }
        cache = new ReadCache(options.inputs);
        // Tables are loaded only when there are reads to recalibrate.
        for (const std::string& path : options.qualCalPaths)
            options.qualCalTables.push_back(new QualCalTable(path, false));
        if (!options.qualCalTables.empty()) cache->setQualCal(options.qualCalTables);
    }
    // The contig list when there are read inputs: the inputs' contigs, in
    // reference order when there is a reference; false stops the run.
    bool orderContigs(DriverOptions& options, std::vector<Contig>& contigs, std::map<std::string, int>& contigIndex) {
        IntervalList* intervals = options.intervalList;
        if (options.reference) {
            options.reference->getContigs(contigs, contigIndex);
            if (cache->header.orderContigs(contigs) < 0) return false;
            if (intervals && !intervals->checkContigs(contigs, 0)) return false;
        }
        contigs = cache->header.contigs;
        contigIndex.clear();
        for (size_t i = 0; i < contigs.size(); i++) contigIndex[contigs[i].name] = int(i);
        return !intervals || intervals->checkContigs(contigs, 1);
    }
    int64_t indexedReadCount() const { return cache ? cache->indexedReadCount() : 0; }
    // The cache goes before the inputs its iterators read.
    void close(DriverOptions& options) {
        delete cache;
        cache = nullptr;
        for (BAMHandle* input : options.inputs) delete input;
        options.inputs.clear();
        for (QualCalTable* table : options.qualCalTables) delete table;
        options.qualCalTables.clear();
    }
};

// Starts a pool thread; a thread the system refuses now (it could start
// them all at the opening) ends the run like a failing stage.
void spawnOrAbort(thread_coop& pool, std::function<void()> fn) {
    try {
        pool.spawn(std::move(fn));
    } catch (const std::system_error& e) {
        abortRun(("cannot start a thread: " + e.code().message()).c_str());
    }
}

// Runs one of "init" and "done": on the calling thread in the non-traversal
// mode, else on a pool thread while threadCount - 1 idle pool threads serve
// the tasks the algos queue.
void runStage(const char* name, int mode, thread_coop& pool, int threadCount, std::vector<Algo*>& algos,
              void (*stage)(std::vector<Algo*>&)) {
    PhaseTimer::Scope scope(findPhaseTimer(name));
    if (mode == kModeNonTraversal) {
        stage(algos);
        return;
    }
    for (int i = 0; i < threadCount - 1; i++) spawnOrAbort(pool, [] {});
    spawnOrAbort(pool, [stage, copy = algos]() mutable { stage(copy); });
    pool.join();
}

void buildContigs(DriverOptions& options, RunReads& reads, std::vector<Contig>& contigs,
                  std::map<std::string, int>& contigIndex) {
    if (options.mode == kModeNonTraversal) return;
    if (reads.cache) {
        if (!reads.orderContigs(options, contigs, contigIndex)) exit(1);
    } else if (options.reference) {
        options.reference->getContigs(contigs, contigIndex);
    }
    // Shards, regions and the walker know the reads without coordinates by
    // this name alone: a real contig of that name would lose its reads.
    if (contigIndex.count(kNoCoorName)) {
        fprintf(stderr, "Contig %s is not supported: the name is reserved for the reads without coordinates\n",
                kNoCoorName);
        exit(1);
    }
    if (options.intervalList && !options.intervalList->checkAmbiguous(contigIndex)) exit(1);
    if (!checkAmbiguousLoci(options.shardRangeTexts, contigIndex)) exit(1);
}

// The files the run reads itself, with the uses messages give them.
std::vector<RunFileUse> runInputFiles(const DriverOptions& options) {
    std::vector<RunFileUse> files;
    for (BAMHandle* input : options.inputs) {
        files.push_back({input->path, "input file (-i)"});
        std::string index = input->format == "BAM" ? BamIndex::indexPathFor(input->path)
                                                   : input->path + input->indexSuffix();
        files.push_back({index, "index of input file " + input->path});
    }
    if (options.reference) {
        files.push_back({options.referencePath, "reference (-r)"});
        files.push_back({options.reference->indexPath, "reference index"});
    }
    for (const std::string& path : options.qualCalPaths) files.push_back({path, "recalibration table (-q)"});
    if (!options.intervalPath.empty()) files.push_back({options.intervalPath, "interval file (--interval)"});
    return files;
}

// No output may be an input or another output: everything is compared
// before the first output is opened, so a refused run changes no file.
// Then, once no other run writes them, every algo opens its outputs, which a
// failed run removes.
void openAlgoOutputs(const DriverOptions& options, std::vector<Algo*>& algos) {
    std::vector<RunFileUse> inputs = runInputFiles(options), outputs, partBases;
    for (const Algo* algo : algos) {
        for (const Algo::FileUse& f : algo->inputFiles) inputs.push_back({f.path, algo->name + " " + f.use});
        for (const Algo::FileUse& f : algo->outputFiles) outputs.push_back({f.path, algo->name + " " + f.use});
        for (const Algo::FileUse& f : algo->partBases) partBases.push_back({f.path, algo->name + " " + f.use});
    }
    checkFileClashes(inputs, outputs, partBases);
    lockOutputFiles(inputs, outputs);
    for (const RunFileUse& f : outputs) registerOutputFile(f.path);
    for (Algo* algo : algos) algo->openOutputs();
}

void buildAlgos(char** argv, const std::vector<AlgoGroup>& groups, DriverContext& context,
                std::vector<Algo*>& algos) {
    std::string line = "algo:";
    for (const AlgoGroup& g : groups) {
        char** words;
        int count;
        AlgoBuilder* builder = findGroupAlgo(argv, g, words, count);
        if (!builder) exit(1);
        resetOptionParser();
        algos.push_back(builder->create(&context, count, words));
        line += " ";
        line += words[0];
    }
    appendRunLog(line + "\n");
}

int runDriver(char** argv, DriverOptions& options, const std::vector<AlgoGroup>& groups) {
    keepRunLog(true);
    if (options.threadCount < 1) options.threadCount = 1;
    {
        char buf[128];
        std::string head = std::string("sw version: ") + kVersionString + "\n";
        if (const char* report = systemReport()) head += report;
        snprintf(buf, sizeof buf, "threads: %d max %d\n", options.threadCount, get_nprocs());
        appendRunLog(head + buf);
    }
    // The stages run up to threadCount workers and the merger at once: a
    // count the system cannot start is refused before anything is opened.
    // The pool starts them here and keeps them for every stage. It is never
    // destroyed: after the last stage its threads are parked and idle, and
    // ending them one by one (each thread's scratch memory freed, its stack
    // given back, a join per thread) only delays the process exit that ends
    // them all at once.
    thread_coop& pool = *new thread_coop(findPhaseTimer("idle"));
    {
        const int64_t wanted = int64_t(options.threadCount) + 1;
        const int64_t limit = systemThreadLimit();
        std::string why;
        if (wanted > limit)
            why = std::string(strerror(EAGAIN)) + " (at most " + std::to_string(limit) + " on this system)";
        if (!why.empty() || !pool.startThreads(int(wanted), why)) {
            fprintf(stderr, "cannot start %d threads: %s\n", options.threadCount, why.c_str());
            return 1;
        }
    }
    DriverContext context;
    context.mode = options.mode;
    context.commandLine = options.commandLine;
    context.pool = &pool;
    context.threadCount = options.threadCount;

    RunReads reads;
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    std::vector<Algo*> algos;
    try {
        if (!options.referencePath.empty()) {
            options.reference = new FastaReader(options.referencePath.c_str());
            context.reference = options.reference;
        }
        reads.open(options);
        context.reads = reads.cache;
        buildContigs(options, reads, contigs, contigIndex);
        if (options.mode == kModeShardedTraversal) context.shardSpans = orderedShardSpans(options.shardLoci, contigs);
        context.intervals = options.intervalList;
        buildAlgos(argv, groups, context, algos);
        openAlgoOutputs(options, algos);
    } catch (const std::exception& e) {
        // Nothing is torn down: what was opened is removed, no output may
        // look complete.
        fprintf(stderr, "%s\n", errorText(e));
        removeRunFiles();
        return 1;
    }
    if (reads.uncountedInputs > 0) {
        if (options.debug > 0) options.debug += 10;
    } else {
        appendRunLog("reads: " + std::to_string(reads.indexedReadCount()) + "\n");
    }
    printRunLog();

    runStage("init", options.mode, pool, options.threadCount, algos, runAlgoInit);

    // The regions outlive the traversal: algos keep the region of their last
    // shard (its name among them) until they complete their outputs in "done".
    RegionLists lists;
    if (options.mode == kModeTraversal || options.mode == kModeShardedTraversal) {
        std::string regionLog;
        if (!buildRegionLists(contigs, contigIndex, options, algos, lists, regionLog)) {
            removeRunFiles();
            return 1;
        }
        appendRunLog(regionLog);
        Sharder sharder(std::move(lists.shardRegions), options);
        {
            PhaseTimer::Scope scope(findPhaseTimer("execute"));
            spawnOrAbort(pool, Merger(&sharder, algos));
            for (int i = 0; i < options.threadCount; i++)
                spawnOrAbort(pool, Walker(&sharder, &contigs, &contigIndex, &options, algos, &pool, i));
            pool.join();
        }
    }

    runStage("done", options.mode, pool, options.threadCount, algos, runAlgoFinish);

    // The outputs were completed in "done"; the destructors release what the
    // algos hold, some of it tied to the inputs and the reference, so they
    // run first.
    for (Algo* algo : algos) delete algo;
    // Every output is complete: a signal from here on removes none of them.
    clearRunFiles();
    reads.close(options);
    // CRAM inputs keep reference segments per reader: their cache for this
    // reader goes before the reader does.
    if (options.reference) freeCramRefCache(options.reference);
    delete options.reference;
    options.reference = nullptr;
    delete options.intervalList;
    options.intervalList = nullptr;

    std::ostringstream timers;
    dumpPhaseTimers(timers, false);
    appendRunLog(timers.str());
    printRunLog();
    return 0;
}

void runAlgoStep(std::vector<Algo*>& algos, void (Algo::*step)()) {
    try {
        for (Algo* algo : algos) (algo->*step)();
    } catch (const std::exception& e) {
        abortRun(errorText(e));
    }
}
}  // namespace

void runAlgoInit(std::vector<Algo*>& algos) { runAlgoStep(algos, &Algo::init); }
void runAlgoFinish(std::vector<Algo*>& algos) { runAlgoStep(algos, &Algo::finish); }

namespace {
// What the process inherits, made safe before anything is opened or written.
void guardStandardStreams() {
    // A closed standard descriptor would be taken by the next file opened, an
    // output among them, and the run log would be written into it.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) open("/dev/null", fd ? O_WRONLY : O_RDONLY);
    // A reader that goes away (a pipe into head) must not kill the run half-way
    // through its outputs: a failed write on a pipe is an error like any
    // other, and the run log is then lost. A handler, not SIG_IGN, so that the
    // commands the run starts get the default again.
    struct sigaction brokenPipe = {};
    brokenPipe.sa_handler = [](int) {};
    sigaction(SIGPIPE, &brokenPipe, nullptr);
    // Likewise a file size limit (ulimit -f): a write past it fails with
    // EFBIG like one on a full disk, and the run fails naming the file and
    // removing its outputs, instead of dying where it stands.
    sigaction(SIGXFSZ, &brokenPipe, nullptr);
}

// A run stopped by a signal (Ctrl-C, a job scheduler's SIGTERM, a closed
// terminal) ends like a failing one: its temporary parts and unfinished
// outputs are removed, then it dies of the signal. The handler only writes
// the signal's number to a pipe; a thread of its own does the removal, which
// takes locks and so cannot run in the handler.
int g_interruptPipe[2] = {-1, -1};

// When the removal began (CLOCK_MONOTONIC, nanoseconds), 0 before.
std::atomic<int64_t> g_removalBegan{0};
static_assert(std::atomic<int64_t>::is_always_lock_free, "read in a signal handler");

// A signal repeated within this time of the first is taken as the same stop:
// a closed terminal sends SIGHUP twice (from the terminal and from the
// shell), a scheduler may send SIGTERM to the process and to its group.
// Only a later one ends the process at once, should the removal hang (a
// thread may hold a lock it needs, or standard error's).
constexpr int64_t kRepeatedStopNs = 3'000'000'000;

int64_t monotonicNs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Usable in a signal handler; a failed write has nowhere to be reported.
void writeIgnoringErrors(int fd, const void* data, size_t size) {
    if (write(fd, data, size) < 0) return;
}

void watchInterrupts() {
    if (pipe2(g_interruptPipe, O_CLOEXEC) != 0) return;
    struct sigaction onSignal = {};
    onSignal.sa_handler = [](int sig) {
        const int saved = errno;
        const int64_t began = g_removalBegan.load();
        if (began != 0 && monotonicNs() - began >= kRepeatedStopNs) {
            struct sigaction byDefault = {};
            byDefault.sa_handler = SIG_DFL;
            sigaction(sig, &byDefault, nullptr);
            raise(sig);  // delivered, by default, once the handler returns
        }
        const unsigned char s = static_cast<unsigned char>(sig);
        writeIgnoringErrors(g_interruptPipe[1], &s, 1);
        errno = saved;
    };
    sigemptyset(&onSignal.sa_mask);
    try {
        std::thread([] {
            unsigned char sig = 0;
            while (read(g_interruptPipe[0], &sig, 1) < 0 && errno == EINTR) {
            }
            g_removalBegan.store(std::max<int64_t>(monotonicNs(), 1));
            char text[128];
            const int n = snprintf(text, sizeof text,
                                   "Run stopped by signal %d (%s), its unfinished outputs are removed\n", sig,
                                   strsignal(sig));
            if (n > 0) writeIgnoringErrors(STDERR_FILENO, text, std::min(size_t(n), sizeof text - 1));
            removeRunFilesAndRaise(sig);
        }).detach();
    } catch (const std::system_error&) {
        return;  // no watcher: the signals keep their default action
    }
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        // A signal the caller ignores (a background job, nohup) stays ignored.
        struct sigaction was;
        if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
        sigaction(sig, &onSignal, nullptr);
    }
}
}  // namespace

int driverMain(int argc, char** argv) {
    guardStandardStreams();
    watchInterrupts();
    DriverOptions options;
    std::vector<AlgoGroup> groups;
    int status = parseDriverCommandLine(argc, argv, options, groups);
    if (status >= 0) return status;
    return runDriver(argv, options, groups);
}
