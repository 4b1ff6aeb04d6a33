/*
 * Splits the reads of each shard into pieces and writes the pieces in record order, with an
 * optional change of mapping quality. The constructor settles the options and the two read
 * margins, which each Engine copies or reads when it runs. An Engine walks its shard in steps that
 * lag behind the incoming window, so that every step sees reads and reference on both sides of the
 * stretch it writes. Along the way it counts pieces and splices per step; finishShard hands those
 * counts over, merge sums them, and finish prints their maxima and writes the optional histogram
 * files.
 */
#include "algo/readproc/rnasplit.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "driver/fastareader.h"
#include "driver/optiontable.h"
#include "driver/phasetimer.h"
#include "readdata/bamrecord.h"
#include "readdata/read.h"
#include "readdata/readcache.h"

namespace {

const OptionSpec kRnaSplitOptions[] = {
    {"bam_compression", 1, 0, "BAM compression: 0-9, 0-faster, 9-better (default: 6)"},
    {"output_format", 1, 0, "Output file format: BAM or CRAM (default: BAM)"},
    {"cram_options", 1, 0, "CRAM output options"},
    {"readahead", 1, 0, nullptr},
    {"readbehind", 1, 0, nullptr},
    {"splices_hist", 1, 0, nullptr},
    {"reads_hist", 1, 0, nullptr},
    {"reassign_mapq", 1, 0, "Set mapq mapping as mapq_from:mapq_to"},
    {"ignore_overhang", 0, 0, "Do not fix overhanging sections of the reads"},
    {"overhang_max_bases", 1, 0, "Maximum bases in overhang, no clip if > (default: 40)"},
    {"overhang_max_mismatches", 1, 0, "Maximum mismatches in overhang, clip if > (default: 1)"},
    {nullptr, 0, 0, nullptr},
};

const char kRnaSplitUsage[] =
    "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
    "         --algo %s --reassign_mapq 255:60 [algo_options] output.bam\n\n";

// Margins are subtracted in 64 bits and floored here before the cast to uint32_t; otherwise a
// margin reaching below position 0 would wrap to a huge coordinate.
int64_t floorAt0(int64_t v) { return v < 0 ? 0 : v; }

// Bin width of a histogram whose largest key is maxKey: about twenty bins
// of 1, 2 or 5 times a power of ten; at least 1.
int binWidth(int maxKey) {
    // For maxKey 1000, q is 50; the loop leaves 5 with scale 10, giving width 50. For maxKey 9, q
    // is 0 and the width is 1.
    int q = (maxKey + 10) / 20;
    if (q <= 0) return 1;
    int scale = 1;
    while (q >= 10) {
        q /= 10;
        scale *= 10;
    }
    // The leading digit is rounded up to the next of 1, 2, 5 or 10, so 3 becomes 5 and 7 becomes
    // 10, which keeps the number of bins from growing.
    const int g = q <= 2 ? q : q <= 5 ? 5 : 10;
    return g * scale;
}

// The flush makes a full disk show up here, while the path is at hand for the message. The file
// stays open; finish closes it.
void writeHistogram(FILE* f, const std::string& path, const std::string& algo,
                    const RNASplitReadsAtJunction::StepHistogram& histogram) {
    const std::string text = RNASplitReadsAtJunction::histogramText(histogram);
    if (fwrite(text.data(), 1, text.size(), f) != text.size() || fflush(f) != 0)
        throw std::runtime_error(algo + ": cannot write file " + path + ", " + strerror(errno));
}

}  // namespace

REGISTER_ALGO(RNASplitReadsAtJunction);

// Help mode returns before any check, so neither an output nor the inputs are needed then; finish
// has the matching early return. Otherwise every problem with the options is thrown from here,
// before processing begins.
RNASplitReadsAtJunction::RNASplitReadsAtJunction(DriverContext* ctx, int argc, char** argv)
    : ReadWriter(ctx, argc > 0 ? argv[0] : "RNASplitReadsAtJunction") {
    setCommandLine(argc, argv);
    OptionTable table;
    table.addTable(kRnaSplitOptions);
    if (helpMode()) {
        printAlgoHelp(kRnaSplitUsage, name.c_str(), &table);
        return;
    }
    // -1 lies outside the accepted range 0 to 255 and so means that no reassignment was asked for.
    mapqFrom = mapqTo = -1;
    int longIndex = 0;
    for (;;) {
        const int c = table.parse(argc, argv, &longIndex);
        if (c == -1) break;
        if (c != 0) throw std::invalid_argument(name + ": unknown option");
        const char* option = table.specs[size_t(longIndex)].name;
        // The shared output options are taken first; bam_compression, output_format and
        // cram_options have no branch of their own below.
        if (applyWriterOption(option, optarg)) continue;
        if (strcmp(option, "readahead") == 0) {
            readAhead = table.number<int>(name);
        } else if (strcmp(option, "readbehind") == 0) {
            readBehind = table.number<int>(name);
        } else if (strcmp(option, "splices_hist") == 0) {
            splicesHistPath = optarg;
        } else if (strcmp(option, "reads_hist") == 0) {
            readsHistPath = optarg;
        } else if (strcmp(option, "reassign_mapq") == 0) {
            const char* colon = strchr(optarg, ':');
            const std::string from = colon ? std::string(optarg, size_t(colon - optarg)) : std::string();
            int a = 0, b = 0;
            // Both sides must parse: "255:60" gives 255 and 60, while a text without a colon, or
            // with nothing numeric on one side, is rejected.
            if (!colon || !parseNumber(from.c_str(), a) || !parseNumber(colon + 1, b))
                throw std::invalid_argument(name + ": invalid reassign_mapq value, \"from:to\" expected");
            if (a < 0 || a > 255 || b < 0 || b > 255)
                throw std::invalid_argument(name + ": invalid mapq values, [0,255] expected");
            mapqFrom = a;
            mapqTo = b;
        } else if (strcmp(option, "ignore_overhang") == 0) {
            ignoreOverhang = 1;
        } else if (strcmp(option, "overhang_max_bases") == 0) {
            overhangMaxBases = table.number<int>(name);
        } else if (strcmp(option, "overhang_max_mismatches") == 0) {
            overhangMaxMismatches = table.number<int>(name);
        }
    }
    const int n = argc - optind;
    if (n < 1) throw std::invalid_argument(name + ": missing output file");
    if (n > 1) throw std::invalid_argument(name + ": extra argument after output");
    outputPath = argv[optind];
    modes |= 2 | 4;
    if (!ctx->reference)
        throw std::invalid_argument(name + (ctx->reads ? ": missing reference" : ": missing reference and bam input"));
    if (!ctx->reads) throw std::invalid_argument(name + ": missing bam input");

    // A step fetches reads from readahead before its part of the shard, and
    // the next step's reads must still be held: readbehind covers twice the
    // readahead.
    if (readAhead < 0) {
        fprintf(stderr, "Warning: %s: readahead %d is raised to 0\n", name.c_str(), readAhead);
        readAhead = 0;
    }
    // An overhang clip moves a read's start by up to its length, possibly
    // into the next step, which must then see the same splice and the
    // reference under the clipped bases to write the read: a readahead
    // shorter than the longest clip loses or doubles such reads. Clips never
    // exceed half a read, so the default readahead covers reads of up to
    // twice its length whatever the limit.
    const int clipReach = std::min(overhangMaxBases, kDefaultReadAhead);
    if (!ignoreOverhang && readAhead < clipReach) {
        fprintf(stderr, "Warning: %s: readahead %d is raised to %d (overhang_max_bases)\n", name.c_str(), readAhead,
                clipReach);
        readAhead = clipReach;
    }
    // This must come after both adjustments of readAhead, because it depends on the final value. A
    // readahead of 150 needs a readbehind of at least 300; the 64-bit product is capped to fit an
    // int.
    if (int64_t(readBehind) < 2 * int64_t(readAhead)) {
        const int64_t raised = std::min<int64_t>(2 * int64_t(readAhead), INT32_MAX);
        fprintf(stderr, "Warning: %s: readbehind %d is raised to %ld (twice readahead)\n", name.c_str(), readBehind,
                long(raised));
        readBehind = int(raised);
    }
    recordOutputs();
    recordOutput(readsHistPath, "--reads_hist output");
    recordOutput(splicesHistPath, "--splices_hist output");
}

// Closes only what finish did not get to, for instance after an exception; finish clears each
// handle it closes, so no file is closed twice.
RNASplitReadsAtJunction::~RNASplitReadsAtJunction() {
    if (readsHist_) fclose(readsHist_);
    if (splicesHist_) fclose(splicesHist_);
}

void RNASplitReadsAtJunction::openOutputs() {
    ReadWriter::openOutputs();
    for (auto [path, file] : {std::pair(&readsHistPath, &readsHist_), std::pair(&splicesHistPath, &splicesHist_)}) {
        // An unset path leaves the handle null, and that null is what finish tests to skip the
        // histogram.
        if (path->empty()) continue;
        *file = fopen(path->c_str(), "w");
        if (!*file) throw std::invalid_argument(name + ": cannot open file " + *path);
    }
}

// Each line gives a bin's lower bound and its total, empty bins included. For {3:2, 7:1, 45:4} the
// width is 2, so the filled lines are "2 2", "6 1" and "44 4" among 23.
std::string RNASplitReadsAtJunction::histogramText(const StepHistogram& histogram) {
    if (histogram.empty()) return "";
    const int maxKey = histogram.rbegin()->first;
    const int width = binWidth(maxKey);
    std::vector<long long> bins(size_t(maxKey / width) + 1, 0);
    for (const auto& [key, count] : histogram)
        if (key >= 0) bins[size_t(key / width)] += count;
    std::string text;
    char line[64];
    for (size_t k = 0; k < bins.size(); ++k) {
        snprintf(line, sizeof line, "%d %lld\n", int(k) * width, bins[k]);
        text += line;
    }
    return text;
}

// Adds a shard's counts key by key, so the order in which shards arrive does not affect the
// totals. The cast must find the Result type that finishShard creates.
void RNASplitReadsAtJunction::merge(const Shard* shard, Algo::Result* result) {
    auto* part = dynamic_cast<Result*>(result);
    if (!part) throw std::runtime_error(name + ": unexpected shard result");
    for (const auto& [key, count] : part->readsHistogram) readsHistogram[key] += count;
    for (const auto& [key, count] : part->splicesHistogram) splicesHistogram[key] += count;
    ReadWriter::merge(shard, result);
}

Algo::Engine* RNASplitReadsAtJunction::createEngine(DriverContext* threadContext) {
    return new Engine(this, threadContext);
}

void RNASplitReadsAtJunction::finish() {
    if (helpMode()) return;
    // The keys are ordered, so the last one is the largest count that any step reached; its value
    // is how many steps reached it.
    fprintf(stderr, "max reads per step %d\n", readsHistogram.empty() ? 0 : readsHistogram.rbegin()->first);
    fprintf(stderr, "max splices per step %d\n", splicesHistogram.empty() ? 0 : splicesHistogram.rbegin()->first);
    if (readsHist_) writeHistogram(readsHist_, readsHistPath, name, readsHistogram);
    if (splicesHist_) writeHistogram(splicesHist_, splicesHistPath, name, splicesHistogram);
    for (auto [path, file] : {std::pair(&readsHistPath, &readsHist_), std::pair(&splicesHistPath, &splicesHist_)}) {
        if (!*file) continue;
        const int rc = fclose(*file);
        *file = nullptr;
        if (rc != 0) throw std::runtime_error(name + ": cannot write file " + *path + ", " + strerror(errno));
    }
    ReadWriter::finish();
}

// ---------------------------------------------------------------------------
// Engine

RNASplitReadsAtJunction::Engine::Engine(RNASplitReadsAtJunction* owner, DriverContext* threadContext)
    : ReadWriter::Engine(owner, threadContext), owner_(*owner) {
    // The settings are copied, so the owner's options must be final before an engine is created.
    splitter.settings.readahead = owner->readAhead;
    splitter.settings.ignoreOverhang = owner->ignoreOverhang != 0;
    splitter.settings.overhangMaxBases = owner->overhangMaxBases;
    splitter.settings.overhangMaxMismatches = owner->overhangMaxMismatches;
    // The splitter calls back through a plain function pointer, hence the static refreshTags with
    // this engine passed as its context.
    splitter.refreshTags = &Engine::refreshTags;
    splitter.refreshContext = this;
}

RNASplitReadsAtJunction::Engine::~Engine() {
    for (BamRecord* r : records_) bam_record_free(r);
}

void RNASplitReadsAtJunction::Engine::beginShard() {
    ReadWriter::Engine::beginShard();
    // Widens the range left by the base class: back by readbehind and forward by readahead,
    // clamped to the coordinate range. The steps themselves still start at the shard's own begin,
    // which stepBegin_ takes from the context.
    begin = uint32_t(floorAt0(int64_t(begin) - owner_.readBehind));
    end = uint32_t(std::min<int64_t>(int64_t(end) + owner_.readAhead, UINT32_MAX));
    readsHistogram.clear();
    splicesHistogram.clear();
    stepBegin_ = context->shard.begin;
    firstStep_ = true;
}

void RNASplitReadsAtJunction::Engine::refreshTags(void* self, BamRecord& record) {
    auto* engine = static_cast<Engine*>(self);
    // A section of inserted bases alone covers no reference: its NM counts
    // them and its MD is "0", not the whole read's values.
    int32_t end;
    if (!bam_nm_md_needs_reference(&record, &end)) return;
    // The step's reference serves records that lie wholly inside it. One that reaches outside,
    // such as a long piece, gets exactly its own span fetched into a buffer that is reused from
    // call to call.
    if (record.pos >= engine->refBegin && end <= engine->refEnd) {
        bam_update_nm_md(&record, engine->refBases.data(), int32_t(engine->refBegin), int32_t(engine->refEnd));
        return;
    }
    std::vector<char>& buf = engine->tagRef_;
    buf.resize(size_t(end - record.pos));
    const int got = engine->context->reference->fetch(engine->context->shard.contig, Locus(record.pos), Locus(end), buf.data());
    if (got < 0)
        throw std::runtime_error(engine->owner_.name + ": cannot read the reference of contig " + engine->context->shard.contig);
    // The range handed over ends at what was really read, so a short fetch never exposes the
    // unfilled rest of the buffer.
    bam_update_nm_md(&record, buf.data(), record.pos, record.pos + got);
}

void RNASplitReadsAtJunction::Engine::splitReads(int64_t o, int64_t m, const std::list<Read*>& reads,
                                                 std::vector<SplitPiece>& out) {
    // ref only points into refBases, and refreshTags reads the same buffer, so refBases must be
    // loaded for this step and stay unchanged until split returns.
    StepReference ref;
    ref.bases = refBases.data();
    ref.begin = refBegin;
    ref.end = refEnd;
    int pieceCount = 0, spliceCount = 0;
    splitter.split(o, m, reads, ref, out, pieceCount, spliceCount);
    // Each step adds one count under its own number of pieces, so the histogram describes steps
    // and not reads.
    readsHistogram[pieceCount] += 1;
    splicesHistogram[spliceCount] += 1;
}

void RNASplitReadsAtJunction::Engine::processReads(uint32_t b, uint32_t c) {
    static PhaseTimer* refTimer = findPhaseTimer("fetch_ref");
    static PhaseTimer* fetchTimer = findPhaseTimer("fetch");
    static PhaseTimer* calcTimer = findPhaseTimer("calc");
    static PhaseTimer* splitTimer = findPhaseTimer("splitReads");
    static PhaseTimer* writeTimer = findPhaseTimer("write");
    (void)b;
    const int64_t ra = owner_.readAhead;
    const Shard& shard = context->shard;
    // The next step starts at c - readahead and fetches reads from another readahead before that.
    // Since readbehind is at least twice the readahead, begin never passes the first position
    // still needed.
    begin = uint32_t(floorAt0(int64_t(c) - owner_.readBehind));
    // The steps tile the shard, each lagging readahead behind its window;
    // the last one reaches the shard's end.
    const int64_t o = stepBegin_;
    // With readahead 150 and a step starting at 10000, a window end of 11000 writes [10000,
    // 10850), and the next window continues from 10850.
    const int64_t m = c == shard.end ? int64_t(c) : floorAt0(int64_t(c) - ra);
    // A window too short to get past the lag writes nothing and leaves stepBegin_ alone, so its
    // stretch falls to the next step.
    if (m <= o && c != shard.end) return;

    {
        PhaseTimer::Scope scope(refTimer);
        // The reference reaches twice the readahead on both sides, as reads are fetched one
        // readahead out and extend further. It stops at the contig's end when the contig is known,
        // and refEnd records what was actually read.
        refBegin = floorAt0(o - 2 * ra);
        const int64_t want = std::min<int64_t>(m + 2 * ra, context->contig ? context->contig->length : m + 2 * ra);
        refBases.assign(size_t(std::max<int64_t>(0, want - refBegin)), 0);
        int got = 0;
        if (want > refBegin) {
            got = context->reference->fetch(shard.contig, Locus(refBegin), Locus(want), refBases.data());
            if (got < 0)
                throw std::runtime_error(owner_.name + ": cannot read the reference of contig " + shard.contig);
        }
        refEnd = refBegin + got;
    }
    std::list<Read*> reads;
    {
        PhaseTimer::Scope scope(fetchTimer);
        context->reads->getReads(uint32_t(floorAt0(o - ra)), uint32_t(std::min<int64_t>(m + ra, UINT32_MAX)), 0, reads);
    }
    PhaseTimer::Scope calc(calcTimer);
    std::vector<SplitPiece> pieces;
    // Frees the reads the splitter created, also when a later call throws. It refers to the vector
    // itself and so sees the pieces added afterwards; pieces that are not owned are left alone.
    struct Release {
        std::vector<SplitPiece>& pieces;
        ~Release() {
            for (SplitPiece& p : pieces)
                if (p.owned) delete p.read;
        }
    } release{pieces};
    {
        PhaseTimer::Scope scope(splitTimer);
        splitReads(o, m, reads, pieces);
    }
    PhaseTimer::Scope scope(writeTimer);
    // Only the pieces this step writes are put in record order.
    const int64_t minStart = firstStep_ ? int64_t(firstNewStart(uint32_t(o))) : o;
    std::vector<size_t> order;
    for (size_t k = 0; k < pieces.size(); ++k) {
        const Read& read = *pieces[k].read;
        const int64_t start = uint32_t(read.pos);
        // Starts are tested against a half-open range, so a piece starting exactly at m waits for
        // the next step and is not written twice. A negative position turns into a huge unsigned
        // start and fails the upper bound. Only the first step can take an earlier start, and then
        // the piece must still reach o.
        if (start >= minStart && start < m && int64_t(read.end) >= o) order.push_back(k);
    }
    // The records are kept between steps and grow to the largest number of pieces seen. Record k
    // always belongs to piece k, so order can index both.
    while (records_.size() < pieces.size()) {
        BamRecord* r = bam_record_alloc();
        if (!r) throw std::bad_alloc();
        records_.push_back(r);
    }
    for (size_t k : order) pieces[k].read->toBam(*records_[k]);
    // The sort moves indices, not records, and being stable it keeps pieces that compare equal in
    // the splitter's order.
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        return bam_full_cmp(records_[x], records_[y], 1, nullptr, nullptr, false, 0) < 0;
    });
    for (size_t k : order) {
        BamRecord* record = records_[k];
        // Reassignment follows the sort, so the order is settled on the original qualities. With
        // "255:60" a record of quality 255 is written with 60, and others keep theirs.
        if (owner_.mapqFrom >= 0 && record->mapq == owner_.mapqFrom) record->mapq = uint8_t(owner_.mapqTo);
        writeRead(record);
    }
    // The step's end becomes the next step's begin, leaving neither gap nor overlap between them.
    stepBegin_ = m;
    firstStep_ = false;
}

// closePart completes the base class's share of the result; the histograms are copied in because
// beginShard clears the engine's own for the next shard.
Algo::Result* RNASplitReadsAtJunction::Engine::finishShard() {
    auto* result = new Result;
    closePart(*result);
    result->readsHistogram = readsHistogram;
    result->splicesHistogram = splicesHistogram;
    return result;
}
