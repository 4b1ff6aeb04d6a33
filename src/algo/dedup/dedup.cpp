/*
 * Flags, removes or repairs reads shard by shard and reports counts per library. The constructor
 * parses the options and then either prepares a traversal (window distances, score-info caches,
 * library tables) or, in merge mode, sums partial metrics files at once. An Engine's processReads
 * fetches the reads around a window, parses the score-info lines that serve them and passes the
 * stretch that can be decided to processBatch, which writes its reads. finishShard packs the
 * engine's counts into a Result, merge adds that to the totals, and finish prints and writes them.
 * Engines size their counters from the library names and copy the caches, so both must be ready
 * before createEngine is called.
 */
#include "algo/dedup/dedup.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "algo/dedup/optionvalue.h"
#include "driver/optiontable.h"
#include "driver/phasetimer.h"
#include "driver/sysutil.h"
#include "readdata/bamheader.h"
#include "readdata/bamrecord.h"
#include "readdata/read.h"
#include "readdata/readcache.h"
#include "readdata/vcfcache.h"
#include "readdata/vcfheader.h"

namespace {

// The first three names have no branch in the constructor and are left to applyWriterOption; the
// others are matched there by name. A new entry needs a branch as well, because the chain of tests
// has no final else and an unmatched option would have no effect.
const OptionSpec kDedupOptions[] = {
    {"bam_compression", 1, 0, "BAM compression: 0-9, 0-faster, 9-better (default: 6)"},
    {"output_format", 1, 0, "Output file format: BAM or CRAM (default: BAM)"},
    {"cram_options", 1, 0, "CRAM output options"},
    {"clip", 1, 0, nullptr},
    {"fun", 1, 0, nullptr},
    {"merge", 0, 0, nullptr},
    {"metrics", 1, 0, "Output dedup metrics file"},
    {"optical_dup_pix_dist", 1, 0, "Optical duplicate distance (default: 100)"},
    {"pair_start_dist_thr", 1, 0, nullptr},
    {"readahead", 1, 0, nullptr},
    {"readbehind", 1, 0, nullptr},
    {"optical_dup_histogram", 0, 0, nullptr},
    {"rmdup", 0, 0, "Remove duplicates"},
    {"fixmate", 0, 0, nullptr},
    {"fixisize", 0, 0, nullptr},
    {"score_info", 1, 0, "Input score info file, output from algo LocusCollector, required"},
    {nullptr, 0, 0, nullptr},
};

const char kDedupUsage[] =
    "Usage for %s:\n  driver -i input.bam [driver_options] \\\n"
    "         --algo %s --score_info score.txt[.gz] [algo_options] output.bam\n\n";

// Subtraction that stops at 0 instead of wrapping: below(1000, 600) is 400 and below(100, 600) is
// 0. A zero or negative distance leaves the position as it is.
uint32_t below(uint32_t position, int32_t distance) {
    if (distance <= 0) return position;
    return position > uint32_t(distance) ? position - uint32_t(distance) : 0;
}

// The sum is taken in 64 bits and capped, so above(4294967000, 600) is 4294967295 where 32-bit
// arithmetic would wrap to 304. A negative distance counts as 0.
uint32_t above(uint32_t position, int32_t distance) {
    return uint32_t(std::min<uint64_t>(uint64_t(position) + uint64_t(std::max(distance, 0)), UINT32_MAX));
}

// The index beside an indexed VCF: the one the reader will load.
std::string existingVcfIndex(const std::string& path) {
    // The .idx file wins when both exist. The .tbi name is returned without a test, so it may name
    // a file that is not there.
    if (access((path + ".idx").c_str(), F_OK) == 0) return path + ".idx";
    return path + ".tbi";
}

}  // namespace

REGISTER_ALGO(Dedup);

// Help mode returns before any argument is checked or input opened; finish tests the same mode and
// then does nothing.
Dedup::Dedup(DriverContext* ctx, int argc, char** argv) : ReadWriter(ctx, argc > 0 ? argv[0] : "Dedup") {
    setCommandLine(argc, argv);
    OptionTable table;
    table.addTable(kDedupOptions);
    if (helpMode()) {
        printAlgoHelp(kDedupUsage, name.c_str(), &table);
        return;
    }
    parseAlgoOptions(name, table, argc, argv, [this](const char* option, const char* value) {
        auto number = [&]() { return parseOptionNumber<int32_t>(value, option, name); };
        // Options shared with the other read writers are taken here first; only those it declines
        // reach the names below.
        if (applyWriterOption(option, value)) {
        } else if (strcmp(option, "clip") == 0) {
            params.clip = number();
        } else if (strcmp(option, "fun") == 0) {
            if (strcmp(value, "dedup") == 0)
                function = 0;
            else if (strcmp(value, "fixmate") == 0)
                function = 1;
            else
                throw std::invalid_argument(std::string("Dedup: unknown function ") + value);
        } else if (strcmp(option, "merge") == 0) {
            mergeMode = true;
        } else if (strcmp(option, "metrics") == 0) {
            metricsPath = value;
        } else if (strcmp(option, "optical_dup_pix_dist") == 0) {
            opticalDupPixDist = number();
        } else if (strcmp(option, "pair_start_dist_thr") == 0) {
            params.pair_start_dist_thr = number();
        } else if (strcmp(option, "readahead") == 0) {
            params.readahead = number();
        } else if (strcmp(option, "readbehind") == 0) {
            params.readbehind = number();
        } else if (strcmp(option, "optical_dup_histogram") == 0) {
            opticalDupHistogram = 1;
        } else if (strcmp(option, "rmdup") == 0) {
            rmdup = 1;
        } else if (strcmp(option, "fixmate") == 0) {
            fixmate = 1;
        } else if (strcmp(option, "fixisize") == 0) {
            fixisize = 1;
        } else if (strcmp(option, "score_info") == 0) {
            // The option may be repeated: each file gets its own cache, and their lines are pooled
            // for every window.
            scoreInfoPaths.push_back(value);
        }
    });
    // Done after parsing, so the order of --fun and --fixmate does not matter. Both together give
    // 3, and any nonzero value turns on the score-info check for mate repair below.
    if (function == 1) fixmate += 2;
    // Parsing leaves optind at the first argument that is not an option. What remains is the
    // output and, with --merge, the partial files after it.
    const int n = argc - optind;
    if (n < 1) throw std::invalid_argument(name + ": missing output file");
    if (n > 1 && !mergeMode) throw std::invalid_argument(name + ": extra argument after output");
    outputPath = argv[optind];
    modes |= 2 | 4;

    if (ctx->mode != kModeNonTraversal) {
        if (mergeMode) throw std::invalid_argument("Dedup: --merge must not have input reference or bam files");
        if (!ctx->reads) throw std::invalid_argument(name + ": missing bam input");
        if (scoreInfoPaths.empty()) throw std::invalid_argument("Dedup: missing score_info file");
        // With neither distance given they become 600 and 1200. A readahead of 300 alone gives a
        // readbehind of 600, and a readbehind alone is kept beside the default readahead.
        if (params.readahead <= 0) {
            params.readahead = 600;
            if (params.readbehind <= 0) params.readbehind = 1200;
        } else if (params.readbehind <= 0) {
            params.readbehind = 2 * params.readahead;
        }
        // A mate nearer than pair_start_dist_thr has no record: it must be
        // among the fetched reads of both its own window and its mate's.
        const int32_t thr = std::max(params.pair_start_dist_thr, 0);
        if (params.readahead < thr) {
            fprintf(stderr, "Warning: %s: readahead %d is raised to %d (pair_start_dist_thr)\n", name.c_str(),
                    params.readahead, thr);
            params.readahead = thr;
        }
        // Reads are written readahead behind the fetched front, so readbehind must cover that lag
        // plus the distance to a near mate. With a threshold of 1000, a readahead of 600 becomes
        // 1000 and readbehind must be at least 2000. The sum is made in 64 bits and capped to
        // avoid overflow.
        const int32_t needed = int32_t(std::min<int64_t>(int64_t(params.readahead) + thr, INT32_MAX));
        if (params.readbehind < needed) {
            fprintf(stderr, "Warning: %s: readbehind %d is raised to %d (readahead + pair_start_dist_thr)\n",
                    name.c_str(), params.readbehind, needed);
            params.readbehind = needed;
        }
        for (const std::string& path : scoreInfoPaths) {
            recordInput(path, "score_info");
            recordInput(existingVcfIndex(path), "score_info index");
            // These caches belong to the Dedup object and are deleted by its destructor; the
            // engines work on copies.
            scoreInfo.push_back(new VCFCache(path.c_str()));
            VcfHeader header;
            scoreInfo.back()->readHeader(header);
            size_t at = 0;
            // Both passes must use the same threshold, since mates nearer than it have no record.
            // The values are compared as decimal text, and a file whose header lacks the entry is
            // accepted.
            if (const char* thrText = header.findMeta("pair_start_dist_thr", at)) {
                if (std::string(thrText) != std::to_string(params.pair_start_dist_thr))
                    throw std::invalid_argument("Dedup: score_info file " + path + " was made with pair_start_dist_thr " +
                                                thrText + ", this run uses " +
                                                std::to_string(params.pair_start_dist_thr));
            }
            at = 0;
            // Only an explicit 0 in the header is refused; a file without the entry passes. The
            // fixmate function is checked too, as it makes fixmate nonzero.
            const char* fixmateText = header.findMeta("fixmate", at);
            if (fixmate && fixmateText && strcmp(fixmateText, "0") == 0)
                throw std::invalid_argument("Dedup: score_info file " + path +
                                            " lacks the records mate repair needs: make it with LocusCollector "
                                            "--fun fixmate");
        }
        // Without a metrics file the marker is given -1, even if --optical_dup_pix_dist was set.
        if (metricsPath.empty()) opticalDupPixDist = -1;
        const MergedBamHeader& merged = ctx->reads->header;
        // Read groups that name the same library share one index, numbered by first appearance:
        // groups of libraries A, B, A map to 0, 1, 0. Groups without a library share the empty
        // name. The table is indexed by group.index, which must therefore be below the number of
        // groups.
        libraryOfReadGroup.assign(merged.readGroups.size(), 0);
        for (const ReadGroup& group : merged.readGroups) {
            std::string library = group.library ? group.library : "";
            auto it = libraryIndex.find(library);
            if (it == libraryIndex.end()) {
                it = libraryIndex.emplace(library, int32_t(libraryNames.size())).first;
                libraryNames.push_back(library);
            }
            libraryOfReadGroup[size_t(group.index)] = it->second;
        }
        // Reads without a read group count in the first library.
        if (libraryNames.empty()) {
            libraryIndex.emplace("", 0);
            libraryNames.push_back("");
        }
        // Both vectors run parallel to libraryNames. The engines build theirs to the same size, so
        // an index means the same library everywhere.
        counters.assign(libraryNames.size(), DedupCounterMap());
        histograms.assign(libraryNames.size(), Histogram(1, 1, 2147483647));
        recordOutputs();
        recordOutput(metricsPath, "--metrics output");
    } else if (mergeMode) {
        // In a merge the first positional argument is the metrics file, not a file of reads, so
        // the path moves over and outputPath is emptied.
        metricsPath = outputPath;
        outputPath.clear();
        if (n == 1) throw std::invalid_argument("Dedup: no partial files for merge");
        recordOutput(metricsPath, "--metrics output");
        for (int i = 1; i < n; i++) recordInput(argv[optind + i], "partial metrics");
        mergePartialMetrics(n - 1, argv + optind + 1);
    }
}

Dedup::~Dedup() {
    // Still open only if writeMetrics never ran, since that sets the pointer to null once it has
    // closed the file.
    if (metrics) fclose(metrics);
    for (VCFCache* cache : scoreInfo) delete cache;
}

// Without a metrics path the pointer stays null, which writeMetrics takes as nothing to write.
void Dedup::openOutputs() {
    ReadWriter::openOutputs();
    if (metricsPath.empty()) return;
    metrics = fopen(metricsPath.c_str(), "w");
    if (!metrics) {
        char text[4096 + 256];
        snprintf(text, sizeof text, "Failed to open file %s for write, %s", metricsPath.c_str(), strerror(errno));
        throw std::runtime_error(text);
    }
}

// Adds each file to counters as it is read, so an exception can leave sums of the earlier files
// behind. The library names come from the first file that has any.
void Dedup::mergePartialMetrics(int n, char** paths) {
    std::vector<std::pair<std::string, int32_t>> highest;
    // A file given twice, or two of overlapping loci, would count reads twice.
    ShardSpanCheck once("Dedup: ", "partial file");
    for (int i = 0; i < n; i++) {
        const std::string path = paths[i];
        FILE* in = fopen(path.c_str(), "r");
        if (!in) throw std::invalid_argument("Dedup: cannot open file " + path + ", " + strerror(errno));
        std::unique_ptr<FILE, int (*)(FILE*)> closer(in, fclose);
        std::vector<std::string> names;
        int32_t maxIndex = -1;
        std::string lociText;
        std::vector<ShardSpan> loci;
        readPartialMetrics(in, path, counters, names, maxIndex, &lociText);
        if (!parseShardSpans(lociText, loci)) throw std::invalid_argument("Dedup: cannot read file " + path);
        once.add(path, loci);
        if (libraryNames.empty()) libraryNames = names;
        // The range check waits until all files are read, because the names may come from a later
        // file. If the names taken are two and a later file counts index 2, the check below
        // refuses that file.
        highest.emplace_back(path, maxIndex);
    }
    // Every library counted must have a name.
    for (const auto& [path, maxIndex] : highest)
        if (maxIndex >= 0 && size_t(maxIndex) >= libraryNames.size())
            throw std::invalid_argument("Dedup: cannot read file " + path);
    // Gives libraries without a count an empty map. The check above ensures that this cannot cut
    // off a counted one.
    counters.resize(libraryNames.size());
}

Algo::Engine* Dedup::createEngine(DriverContext* threadContext) { return new Engine(this, threadContext); }

void Dedup::merge(const Shard* shard, Algo::Result* result) {
    // Only a result made by this class's finishShard carries the counters, so another type is an
    // error rather than an empty shard.
    auto* part = dynamic_cast<Dedup::Result*>(result);
    if (!part) throw std::runtime_error(name + ": unexpected shard result");
    for (size_t i = 0; i < counters.size() && i < part->counters.size(); i++) {
        for (const auto& [key, value] : part->counters[i]) counters[i][key] += value;
        histograms[i] += part->histograms[i];
    }
    ReadWriter::merge(shard, result);
}

void Dedup::printSummary() const {
    for (size_t i = 0; i < libraryNames.size(); i++) {
        fprintf(stderr, "library %s:\n", libraryNames[i].c_str());
        if (i < counters.size())
            for (const auto& [key, value] : counters[i]) fprintf(stderr, "%s %ld\n", key.c_str(), long(value));
        // A merge has only counters: the partial files carry no histograms, so the cluster line is
        // left out.
        if (mergeMode || i >= histograms.size()) continue;
        const Histogram& h = histograms[i];
        long long clusters = 0;
        for (int32_t count : h.counts) clusters += count;
        auto it = counters[i].find("optical_dup");
        long optical = it == counters[i].end() ? 0 : long(it->second);
        fprintf(stderr, "optical dup clusters %lld, maxdup %ld, total optical dup pairs %ld\n", clusters,
                long(h.counts.size()), optical);
        if (opticalDupHistogram) {
            fprintf(stderr, "optical duplicates histogram:\n");
            for (size_t j = 0; j < h.counts.size(); j++)
                fprintf(stderr, "%f %d\n", double(j) * h.binsize + h.min, h.counts[j]);
        }
    }
}

void Dedup::writeMetrics() {
    if (!metrics) return;
    // A sharded traversal writes raw counters for a later --merge. The merge itself runs in the
    // non-traversal mode and so writes the final table.
    const bool sharded = context && context->mode == kModeShardedTraversal;
    const std::string text =
        formatDedupMetrics(counters, sharded, libraryNames, sharded ? shardSpansText(context->shardSpans) : "");
    // errno is saved at once because fclose may change it. The close is checked as well, since
    // buffered text may reach the disk only then, and a full disk can show up there first.
    bool ok = fwrite(text.data(), 1, text.size(), metrics) == text.size() && !ferror(metrics);
    int err = ok ? 0 : errno;
    if (fclose(metrics) != 0 && ok) {
        ok = false;
        err = errno;
    }
    // Cleared before the throw, so the destructor does not close the file a second time.
    metrics = nullptr;
    if (!ok) {
        throw std::runtime_error(name + ": failed to write file " + metricsPath + ", " + strerror(err ? err : EIO));
    }
}

// A failure to write the metrics throws before ReadWriter::finish is reached.
void Dedup::finish() {
    if (helpMode()) return;
    printSummary();
    writeMetrics();
    ReadWriter::finish();
}

// ---------------------------------------------------------------------------

Dedup::Engine::Engine(Dedup* algo, DriverContext* threadContext)
    : ReadWriter::Engine(algo, threadContext), owner(*algo) {
    counters.assign(owner.libraryNames.size(), DedupCounts());
    histograms.assign(owner.libraryNames.size(), Histogram(1, 1, 2147483647));
    // Each engine needs its own copies, because setContig and load move a cache to that engine's
    // shard and window.
    for (const VCFCache* cache : owner.scoreInfo) scoreInfo.push_back(new VCFCache(*cache));
}

Dedup::Engine::~Engine() {
    for (VCFCache* cache : scoreInfo) delete cache;
}

// Widens the span by the same distances processReads fetches with, so that reads beyond the
// shard's borders can serve as context. An engine may run several shards, so the counts are
// cleared here and each Result holds one shard's only.
void Dedup::Engine::beginShard() {
    ReadWriter::Engine::beginShard();
    begin = below(begin, owner.params.readbehind);
    end = above(end, owner.params.readahead);
    for (DedupCounts& c : counters) c.clear();
    for (Histogram& h : histograms) h.reset();
    for (VCFCache* cache : scoreInfo) cache->setContig(context->shard.contig);
    firstWindow = true;
}

// Call it once per batch, as dedupBatch and fixMateBatch do: the call itself uses up firstWindow,
// and a second one would get a different minStart.
DedupWindow Dedup::Engine::window(int32_t lo, int32_t hi) {
    DedupWindow w;
    w.lo = uint32_t(lo);
    w.hi = uint32_t(hi);
    // Windows tile the shard: a later window starts where the previous one
    // ended, however the window step compares with readahead.
    w.minStart = firstWindow ? firstNewStart(w.lo) : w.lo;
    firstWindow = false;
    return w;
}

// Decides reads readahead behind the fetched front, so that mates ahead are already loaded. Take a
// shard of 10000 to 20000, distances 600 and 1200 and steps of 1000. The window 10000-11000
// fetches 8800-11000 and decides 10000-10400; the next fetches 9800-12000 and decides 10400-11400.
// The last, 19000-20000, fetches up to 20600 and decides 18400-20000, leaving nothing over.
void Dedup::Engine::processReads(uint32_t a, uint32_t b) {
    const DedupParams& p = owner.params;
    const uint32_t shardBegin = context->shard.begin, shardEnd = context->shard.end;
    // The next window starts at b, so this is where its fetch will begin.
    begin = below(b, p.readbehind);
    reads.clear();
    uint32_t f = below(a, p.readbehind);
    const uint32_t g = b == shardEnd ? above(b, p.readahead) : b;
    {
        PHASE_TIMER_SCOPE(fetch, "fetch");
        context->reads->getReads(f, g, 0, reads);
    }
    if (!scoreInfo.empty()) {
        PHASE_TIMER_SCOPE(advance, "vcfadvance");
        lines.clear();
        // Lowering f here widens only the score-info range; the reads have already been fetched.
        if (!reads.empty()) {
            // Records are filed at the positions of the reads they serve.
            f = std::min(f, uint32_t(std::max(reads.front()->pos, 0)));
            for (VCFCache* cache : scoreInfo) cache->load(f, g);
            for (VCFCache* cache : scoreInfo) cache->fetch(f, g, lines);
        }
        mates.parseScoreInfo(lines);
    }
    PHASE_TIMER_SCOPE(calc, "calc");
    const uint32_t lo = std::max(below(a, p.readahead), shardBegin);
    // Taking at least lo gives an empty window, not a reversed one, when the step is shorter than
    // readahead.
    const uint32_t hi = std::max(b == shardEnd ? shardEnd : below(b, p.readahead), lo);
    processBatch(int32_t(lo), int32_t(hi), reads);
}

void Dedup::Engine::processBatch(int32_t lo, int32_t hi, std::list<Read*>& list) {
    if (owner.function == 1)
        fixMateBatch(lo, hi, list);
    else
        dedupBatch(lo, hi, list);
}

namespace {
// One record serves a whole loop of reads, and its buffer is freed even when a write throws. The
// buffer must come from the malloc family, since free releases it.
struct ScratchRecord {
    BamRecord rec{};
    ~ScratchRecord() { free(rec.data); }
};
}  // namespace

// A read without an entry in fixes keeps its record. The whole flag word is replaced, but only
// changes of 0x8 (mate unmapped) and 0x20 (mate on the reverse strand) are counted: going from 99
// to 67 changes 0x20 alone and adds one kCountRErrors. The insert size is touched only with
// --fixisize.
void Dedup::Engine::applyFix(const Read& read, BamRecord& record, DedupCounts& counts) const {
    auto it = fixes.find(&read);
    if (it == fixes.end()) return;
    const MateFix& fix = it->second;
    if (uint16_t(fix.flag) != record.flag) {
        uint16_t changed = uint16_t(fix.flag) ^ record.flag;
        if (changed & 0x8) counts.add(kCountUErrors);
        if (changed & 0x20) counts.add(kCountRErrors);
        record.flag = uint16_t(fix.flag);
    }
    if (owner.fixisize && fix.isize != record.isize) {
        record.isize = fix.isize;
        counts.add(kCountIsizeErrors);
    }
}

void Dedup::Engine::dedupBatch(int32_t lo, int32_t hi, std::list<Read*>& list) {
    // The tables are keyed by read pointers, which mean nothing once the next window has replaced
    // the reads, so they are emptied for each batch.
    resetWindowTable(duplicates);
    const DedupWindow w = window(lo, hi);
    FixTable* fixTable = nullptr;
    if (owner.fixmate) {
        resetWindowTable(fixes);
        fixTable = &fixes;
    }
    marker.markDup(owner.params, mates, w, list, duplicates, owner.libraryOfReadGroup, counters,
                   owner.opticalDupPixDist, histograms, fixTable);
    PHASE_TIMER_SCOPE(write, "write");
    ScratchRecord scratch;
    for (const Read* r : list) {
        // The list also holds neighbours fetched as context. They are skipped here because another
        // window or shard writes them.
        if (!w.contains(*r)) continue;
        DedupCounts& c = counters[size_t(libraryOf(*r, owner.libraryOfReadGroup))];
        const bool duplicate = duplicates.count(r) != 0;
        if (duplicate) {
            c.add(kCountDuped);
            // Paired here means that the mate is mapped too. The test uses the flags as read,
            // before any repair.
            c.add((r->flag & 0x1) && !(r->flag & 0x8) ? kCountDupedPaired : kCountDupedUnpaired);
            if (r->tid != r->mateTid && r->tid >= 0 && r->mateTid >= 0) c.add(kCountDupedChimericPaired);
            // Comes after the counting, so removed duplicates still appear in the metrics.
            if (owner.rmdup) continue;
        }
        r->toBam(scratch.rec);
        // Must precede the duplicate mark: the repair replaces the whole flag and would overwrite
        // a bit set earlier.
        if (fixTable) applyFix(*r, scratch.rec, c);
        // The input's own marks do not survive: a rerun gives the same flags.
        scratch.rec.flag = uint16_t((scratch.rec.flag & ~0x400) | (duplicate ? 0x400 : 0));
        writeRead(&scratch.rec);
    }
}

// Unlike dedupBatch it drops no read and does not itself set or clear 0x400.
void Dedup::Engine::fixMateBatch(int32_t lo, int32_t hi, std::list<Read*>& list) {
    resetWindowTable(fixes);
    const DedupWindow w = window(lo, hi);
    marker.fixMate(owner.params, mates, w, list, fixes);
    PHASE_TIMER_SCOPE(write, "write");
    ScratchRecord scratch;
    for (const Read* r : list) {
        if (!w.contains(*r)) continue;
        r->toBam(scratch.rec);
        applyFix(*r, scratch.rec, counters[size_t(libraryOf(*r, owner.libraryOfReadGroup))]);
        writeRead(&scratch.rec);
    }
}

// Reads without a coordinate are never judged as duplicates and use neither windows nor score
// info. They are counted as unmapped and written, and the dedup function still clears a mark left
// by the input.
void Dedup::Engine::processNoCoor() {
    std::list<Read*> list;
    {
        PHASE_TIMER_SCOPE(fetch, "fetch");
        context->reads->getAllReads(0, list);
    }
    PHASE_TIMER_SCOPE(write, "write");
    ScratchRecord scratch;
    for (const Read* r : list) {
        counters[size_t(libraryOf(*r, owner.libraryOfReadGroup))].add(kCountUnmapped);
        r->toBam(scratch.rec);
        if (owner.function == 0) scratch.rec.flag &= uint16_t(~0x400);
        writeRead(&scratch.rec);
    }
}

Algo::Result* Dedup::Engine::finishShard() {
    auto* result = new Dedup::Result;
    // The writer is closed before its path and data are handed over, so the part file is complete
    // by then. Without a writer the result carries counts alone.
    if (shardWriter) {
        shardWriter->close();
        result->partPath = shardWriter->filePath;
        result->writerData = shardWriter->takeWriterData();
    }
    result->counters.resize(counters.size());
    for (size_t i = 0; i < counters.size(); i++) counters[i].addTo(result->counters[i]);
    result->histograms = histograms;
    return result;
}
