/*
 * Runs a list of read metrics over shards and writes their tables to one output file. Each engine
 * creates its own metrics per shard, feeds them the reads of every window together with the
 * reference text, and hands them over as a result. The algo merges each result into its own set
 * and, in finish(), finalizes and prints that set. Factories, engine metrics and merged metrics
 * are matched by index, so their order must agree.
 */
#include "algo/metrics/readmetrics.h"

#include <getopt.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "driver/fastareader.h"
#include "driver/optiontable.h"
#include "driver/sysutil.h"
#include "readdata/read.h"
#include "readdata/readcache.h"

// ---- engine ---------------------------------------------------------------

ReadMetricsAlgo::Engine::Engine(ReadMetricsAlgo* owner, DriverContext* threadContext)
    : Algo::Engine(owner, threadContext), factories(&owner->factories) {}

void ReadMetricsAlgo::Engine::beginShard() {
    Algo::Engine::beginShard();
    // finishShard() has swapped the previous metrics out, so no live pointer is overwritten here.
    metrics.resize(factories->size());
    for (size_t i = 0; i < factories->size(); i++) metrics[i] = (*factories)[i]->create();
}

void ReadMetricsAlgo::Engine::processReads(uint32_t windowBegin, uint32_t windowEnd) {
    begin = windowEnd;
    const uint32_t from = firstNewStart(windowBegin);
    readList.clear();
    context->reads->getReads(windowBegin, windowEnd, 0, readList);
    uint32_t refEnd = 0;
    for (auto it = readList.begin(); it != readList.end();) {
        const Read* read = *it;
        // Reads starting before the first new position are dropped, so that one reaching in from
        // an earlier window is not counted again.
        if (uint32_t(read->pos) < from) {
            it = readList.erase(it);
            continue;
        }
        // A read that covers no reference base counts as one base, as in the
        // read window; else a window holding only such reads would pass over
        // them.
        const uint32_t readEnd = ReadCache::coveredEnd(read);
        if (readEnd > refEnd) refEnd = readEnd;
        ++it;
    }
    // The reference is needed up to the furthest read end, which can lie beyond windowEnd.
    handleReads(readList, from, windowEnd, refEnd);
}

void ReadMetricsAlgo::Engine::processNoCoor() {
    readList.clear();
    context->reads->getAllReads(0, readList);
    // Reads without coordinates have no reference range. The one-base range 0 to 1 only gets them
    // past the empty-range check in handleReads().
    handleReads(readList, 0, 1, 1);
}

int ReadMetricsAlgo::Engine::fetchReference(uint32_t from, uint32_t to, std::string& text) const {
    // Zero-filled first, so the text has its full length even when nothing is fetched and -1 is
    // returned.
    text.assign(to - from, '\0');
    const char* contig = context->shard.contig;
    if (!context->reference || !contig || strcmp(contig, kNoCoorName) == 0) return -1;
    const int fetched = context->reference->fetch(contig, from, to, text.data());
    // A read error would turn every base of the window into a mismatch and
    // still end the run as a success.
    if (fetched < 0) throw std::runtime_error(std::string("cannot fetch ref in contig ") + contig);
    return fetched;
}

void ReadMetricsAlgo::Engine::handleReads(std::list<Read*>& reads, uint32_t from, uint32_t, uint32_t refEnd) {
    if (reads.empty() || refEnd <= from) return;
    // Past the contig's end the text stays zero bytes, which match no base.
    fetchReference(from, refEnd, refText);
    for (Read* read : reads) {
        const BAMRead* bamRead = static_cast<const BAMRead*>(read);
        // A reference position p is found at refText[p - from], which is why from is passed along.
        for (ReadMetrics* metric : metrics) metric->handleRead(bamRead, refText, from);
    }
}

Algo::Result* ReadMetricsAlgo::Engine::finishShard() {
    Result* result = new Result;
    // Ownership of the metrics moves to the result, whose destructor deletes them, and the engine
    // is left with an empty list.
    result->metrics.swap(metrics);
    return result;
}

ReadMetricsAlgo::Result::~Result() {
    for (ReadMetrics* metric : metrics) delete metric;
}

// ---- algo -----------------------------------------------------------------

// The base sets the mask: traversal only, plus help in help mode.
ReadMetricsAlgo::ReadMetricsAlgo(DriverContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) {}

// Returns false only in help mode, which tells the constructor to stop before adding factories.
// Wrong arguments or missing inputs throw. After the options exactly one argument, the output
// path, is accepted.
bool ReadMetricsAlgo::parseCommandLine(int argc, char** argv, const char* usage, OptionTable* table,
                                       const std::function<void(const char*, const char*)>& onOption) {
    if (helpMode()) {
        printAlgoHelp(usage, name.c_str(), table);
        return false;
    }
    int first = 1;
    if (table) {
        // getopt keeps its position in a global, so it must be set back before another argument
        // list is parsed.
        optind = 1;
        int c, longIndex = 0;
        while ((c = table->parse(argc, argv, &longIndex)) != -1) {
            if (c != 0) throw std::invalid_argument(name + ": invalid option " + char(c));
            onOption(table->specs[longIndex].name, optarg);
        }
        first = optind;
    }
    if (first >= argc) throw std::invalid_argument(name + ": missing output file");
    if (first + 1 < argc) throw std::invalid_argument(name + ": extra argument after output");
    outputPath = argv[first];
    recordOutput(outputPath);
    const bool haveReads = context && context->reads;
    const bool haveReference = context && context->reference;
    if (!haveReference)
        throw std::invalid_argument(name + (haveReads ? ": missing reference" : ": missing reference and bam input"));
    if (!haveReads) throw std::invalid_argument(name + ": missing bam input");
    return true;
}

void ReadMetricsAlgo::openOutputs() { output = openForWriting(outputPath); }

FILE* ReadMetricsAlgo::openForWriting(const std::string& path) {
    FILE* file = fopen(path.c_str(), "w");
    if (!file) throw std::invalid_argument("cannot open file " + path + ", " + strerror(errno));
    return file;
}

// Takes ownership of the factory; the destructor deletes it. The metric created here is the one
// that shard results are merged into.
void ReadMetricsAlgo::addFactory(ReadMetricsFactory* factory) {
    factories.push_back(factory);
    metrics.push_back(factory->create());
}

void ReadMetricsAlgo::merge(const Shard*, Algo::Result* result) { mergeMetrics(result); }

void ReadMetricsAlgo::mergeMetrics(Algo::Result* result) {
    Result* shardResult = static_cast<Result*>(result);
    for (size_t i = 0; i < metrics.size() && i < shardResult->metrics.size(); i++)
        metrics[i]->merge(*shardResult->metrics[i]);
    // Deletes the shard's metrics as well, so nothing may keep a pointer to them after the merge.
    delete shardResult;
}

Algo::Engine* ReadMetricsAlgo::createEngine(DriverContext* threadContext) {
    return new Engine(this, threadContext);
}

namespace {
// Guards the metric implementations; no input reaches it.
void checkTableCount(size_t size, int n, const char* what) {
    if (int(size) != n) throw std::runtime_error(what);
}
}  // namespace

void ReadMetricsAlgo::finish() {
    Algo::finish();
    // Without an open output there is nothing to write, and the metrics are not finalized.
    if (!output) return;
    for (ReadMetrics* metric : metrics) {
        // Must come before the titles and lines, which may depend on the final totals, as the
        // insert size tables do.
        metric->finalize();
        const int n = metric->nType();
        std::vector<std::string> titles;
        metric->getTitles(titles);
        // Checked before the loop below indexes titles and lines by table number.
        checkTableCount(titles.size(), n, "titles.size() != nType");
        std::vector<std::vector<std::string>> lines;
        metric->getLines(lines);
        checkTableCount(lines.size(), n, "lines.size() != nType");
        for (int t = 0; t < n; t++) {
            fprintf(output, "%s\n", titles[t].c_str());
            for (const std::string& row : lines[t]) fprintf(output, "%s\n", row.c_str());
            // An empty line closes each table.
            fputc('\n', output);
        }
    }
    closeWritten(output, outputPath);
}

void ReadMetricsAlgo::closeWritten(FILE*& file, const std::string& path) { closeWrittenFile(file, path, name); }

// Reports a failed write as an exception. Buffered data may reach the disk only in fclose(), so
// its result is checked as well as the stream's error flag; an earlier error takes precedence over
// one from closing.
void closeWrittenFile(FILE*& file, const std::string& path, const std::string& owner) {
    bool failed = ferror(file) != 0;
    int err = failed ? errno : 0;
    if (fclose(file) != 0 && !failed) {
        failed = true;
        err = errno;
    }
    // Cleared before the throw, because fclose() has released the stream even on failure and the
    // destructor would otherwise close it again.
    file = nullptr;
    if (failed)
        throw std::runtime_error(owner + ": failed to write file " + path + ", " + strerror(err ? err : EIO));
}

ReadMetricsAlgo::~ReadMetricsAlgo() {
    // Reached with an open file only if finish() did not get as far as closing it, for example
    // after an exception.
    if (output) fclose(output);
    for (ReadMetrics* metric : metrics) delete metric;
    for (ReadMetricsFactory* factory : factories) delete factory;
}
