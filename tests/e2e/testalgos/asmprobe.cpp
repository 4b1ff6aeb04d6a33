// AsmProbe: local assembly of given regions, the way the haplotype callers
// assemble an active region, without calling anything.
//
//   --algo AsmProbe [--assemble_mode 0|2|3] [--dbg N] [--vcf EVENTS.vcf]
//       [--fg_<setting> VALUE ...] OUT
//
// Each interval of the run is cut into regions of at most 300 bases; a
// region's reads (mapping quality at least 20) over the region widened by
// 100 are clipped and linked to their mates, assembled (mode 0 the
// read-threading assembler, 2 the feature-graph one, 3 both) with the
// Haplotyper's settings (the feature-graph settings as its fg_ options say),
// and trimmed to the region with padding 100. OUT
// gets per region its lines "R", "A" (trimmed) and "E" (extended region),
// then one line per trimmed haplotype with its events; EVENTS.vcf the
// distinct events as a sites-only VCF. N is the assembler's debug level
// for every region (4: graph dumps on standard error). --throw_at POS makes
// the region that begins at POS fail, as an assembler error would.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "algo/assembler/featuregraph.h"
#include "algo/assembler/readthreading.h"
#include "algo/assembler/trimmer.h"
#include "driver/algo.h"
#include "driver/fastareader.h"
#include "driver/logger.h"
#include "driver/phasetimer.h"
#include "readdata/readcache.h"
#include "readdata/readclip.h"

namespace {

constexpr uint32_t kRegionMax = 300;
// Bases added on both sides of a region for its reference and reads. The engine's read range must
// allow for the same width, or regions would miss reads at their edges.
constexpr uint32_t kWindowPad = 100;
constexpr uint32_t kReadMask = 0xF04;  // unmapped, secondary, QC fail, duplicate, supplementary
constexpr uint8_t kMinMapQual = 20;
constexpr uint8_t kMinBaseQual = 10;

const Logger& probeLogger() {
    // Built on first use, which C++ makes safe when several threads arrive together.
    static const Logger logger("AsmProbe");
    return logger;
}

struct Event {
    int contig;
    uint32_t pos;  // 1-based
    std::string ref, alt;
    // Orders by contig index, then position, then alleles. The set of events uses this both to
    // drop duplicates and to give the VCF its order.
    bool operator<(const Event& o) const { return std::tie(contig, pos, ref, alt) < std::tie(o.contig, o.pos, o.ref, o.alt); }
};

// Accepts a whole decimal number from -1000000 to 1000000. Empty text and trailing characters such
// as "12x" are refused; a value too large for long is clamped by strtol and then fails the range
// check.
int number(const char* option, const char* text) {
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if (!*text || *end || v < -1000000 || v > 1000000)
        throw std::invalid_argument(std::string("AsmProbe: invalid ") + option + " " + text);
    return int(v);
}

// Each engine turns its shard into a Result holding printed text and events; merge appends the
// text to the output and collects the events, and finish writes them as a VCF. Engines only read
// the settings here, while merge and finish change out_ and events_ without a lock, so those calls
// must not overlap.
class AsmProbe : public Algo {
public:
    struct Result : Algo::Result {
        std::string text;
        std::vector<Event> events;
        // An estimate, not an exact size: 5000 bytes of text with 10 events count as 5000 + 640 +
        // 1024 = 6664.
        int64_t memoryUsage() override { return int64_t(text.size() + 64 * events.size() + 1024); }
    };

    // Works through one shard at a time: beginShard lists the regions, processReads assembles each
    // one once its reads are within the window, and finishShard hands over the result. The stream
    // and the read vectors are kept from shard to shard.
    class Engine : public Algo::Engine {
    public:
        Engine(AsmProbe* owner, DriverContext* ctx) : Algo::Engine(owner, ctx), probe(owner) {
            // One stream for the engine's life, flushed into the shard's
            // text after each region: no stream and buffer per region.
            text_ = fopencookie(this, "w", {nullptr, &Engine::appendText, nullptr, nullptr});
            if (!text_) throw std::runtime_error("AsmProbe: cannot open a text stream");
        }
        ~Engine() override { fclose(text_); }
        // The stream holds a pointer to this engine as its cookie, so a copy would print into the
        // wrong object and close the stream twice.
        Engine(const Engine&) = delete;
        Engine& operator=(const Engine&) = delete;

        // Starts a fresh result and lists the shard's regions. With an interval of 0-1000 and a
        // shard of 250-700, the regions beginning at 300 and 600 are taken; the second runs to
        // 900, past the shard's end, while the one at 0 belongs to an earlier shard.
        void beginShard() override {
            Algo::Engine::beginShard();
            result_ = new Result;
            pending_.clear();
            const Shard& s = context->shard;
            const uint32_t length = context->contig ? context->contig->length : s.end;
            // Without a source interval the whole contig is cut into regions.
            const uint32_t ib = s.source ? s.source->begin : 0;
            const uint32_t ie = s.source ? std::min(s.source->end, length) : length;
            // Regions are cut from the interval, so they do not depend on
            // the shards; a shard takes those that begin in it.
            for (uint64_t b = ib; b < ie; b += kRegionMax)
                if (b >= s.begin && b < s.end) pending_.push_back({uint32_t(b), uint32_t(std::min<uint64_t>(b + kRegionMax, ie))});
            // Tested before subtracting, since the unsigned value would wrap near the contig's
            // start.
            begin = s.begin > kWindowPad ? s.begin - kWindowPad : 0;
            // Reads up to the last region's window and no further: past it
            // they would be made for nobody.
            end = pending_.empty() ? s.end : std::max(s.end, std::min(pending_.back().second + kWindowPad, length));
            contigLength_ = length;
        }

        // Assembles the waiting regions whose padded end lies within the window, in order: region
        // 300-600 waits until the window reaches 700. The window that reaches the shard's end
        // takes all that remain, as no later call would.
        void processReads(uint32_t, uint32_t windowEnd) override {
            const bool last = windowEnd >= context->shard.end;
            while (!pending_.empty()) {
                // The pair is copied out, so rb and re stay valid when the entry is erased.
                auto [rb, re] = pending_.front();
                if (!last && std::min(re + kWindowPad, contigLength_) > windowEnd) break;
                region(rb, re);
                pending_.erase(pending_.begin());
            }
            // Moves begin up to the first base the next waiting region will ask for; with none
            // waiting, the padding is kept behind the window's end.
            uint32_t lowest = pending_.empty() ? windowEnd : pending_.front().first;
            begin = lowest > kWindowPad ? lowest - kWindowPad : 0;
        }

        // Passes ownership of the result to the caller; merge deletes it in the end.
        Algo::Result* finishShard() override {
            Result* r = result_;
            result_ = nullptr;
            return r;
        }

    private:
        // Write callback of the stream. It adds to whichever result is current when the buffer is
        // flushed, and returns the full size because a smaller count would mean a failed write.
        static ssize_t appendText(void* cookie, const char* data, size_t size) {
            static_cast<Engine*>(cookie)->result_->text.append(data, size);
            return ssize_t(size);
        }

        // Assembles one region and adds its text and events to the current result. Positions are
        // 0-based and half-open; region 300-600 works on the window 200-700, clipped to the
        // contig.
        void region(uint32_t rb, uint32_t re) {
            const char* contig = context->shard.contig;
            if (int64_t(rb) == probe->throwAt) throw std::runtime_error("AsmProbe: failing region as asked");
            const uint32_t wb = rb > kWindowPad ? rb - kWindowPad : 0;
            const uint32_t we = std::min(re + kWindowPad, contigLength_);
            std::string refBases(we - wb, 'N');
            int got = context->reference->fetch(contig, wb, we, refBases.data());
            if (got < 0) throw std::runtime_error(std::string("AsmProbe: cannot read the reference at ") + contig);
            // Cuts the filler off when fewer bases came back than were asked for, so the
            // haplotype, its location and its cigar all have length `got`.
            refBases.resize(size_t(got));
            Haplotype ref(refBases.data(), refBases.size(), GenomeLoc{0, int(wb), int(wb) + got, contig}, true);
            ref.cigar.add(got, CigarOperator::M);

            reads_.clear();
            // A run without reads leaves the list empty, and the region is still assembled and
            // printed.
            if (context->reads) context->reads->getReads(wb, we, kReadMask, reads_);
            // Removes only the pointers from the list; the reads themselves are not freed.
            std::erase_if(reads_, [](Read* r) { return r->mapq < kMinMapQual; });
            for (Read* r : reads_) r->sequence();  // decoded before anyone shares them
            makeReadClipsFromVector(wb, we, kMinBaseQual, reads_, clips_, false);
            linkMateClips(clips_);

            AssemblyResultSet set;
            const int mode = probe->mode;
            // Tests one bit, so levels 5, 6 and 7 dump graphs too, but 8 does not.
            FILE* debug = (probe->dbg & 4) ? stderr : nullptr;
            // Mode 3 sets both flags. The constructor lets only 0, 2 and 3 through, so at least
            // one assembler runs.
            const bool doFeature = mode == 2 || mode == 3, doHC = mode == 0 || mode == 3;
            if (probe->dbg && probeLogger().enabled(kLogInfo))
                probeLogger().logf(kLogInfo, "%s:%u-%u, %lu reads, doFeatureAssemble=%c doHCAssemble=%c", contig, rb, re,
                                   (unsigned long)clips_.size(), doFeature ? 't' : 'f', doHC ? 't' : 'f');
            if (doFeature) {
                PHASE_TIMER_SCOPE(timer, "fg_assemble");
                FeatureGraphAssembler fg(&probe->fgSettings, probe->dbg);
                fg.assemble(ref, clips_, set);
                // Logged before the other assembler adds to the same set, so in mode 3 the count
                // is that of the feature graph step alone.
                if (probe->dbg && probeLogger().enabled(kLogInfo))
                    probeLogger().logf(kLogInfo, "after fg assembler, got %d haplotypes on %s:%u-%u",
                                       int(set.haplotypes.size()), contig, rb, re);
            }
            if (doHC) {
                ReadThreadingAssembler rta;
                rta.debugLevel = probe->dbg;
                std::unique_ptr<KmerGraphInput> input(rta.addReads(clips_, ref, {}, debug));
                rta.assemble(input.get(), ref, set);
            }
            const GenomeLoc R{0, int(rb), int(re), contig};
            // Both start as the region itself and are passed to the trimmer to be adjusted.
            GenomeLoc A = R, E = R;
            std::vector<Haplotype*> trimmed;
            // The haplotypes put in `trimmed` belong to this function and are deleted at its end,
            // after their events have been read.
            Trimmer::trimToActiveRegion(R, 100, set.refHaplotype, set.haplotypeList(), A, E, trimmed, false, debug);

            FILE* f = text_;
            fprintf(f, "R %s\nA %s\nE %s\n", R.toString().c_str(), A.toString().c_str(), E.toString().c_str());
            EventMap events;
            for (Haplotype* h : trimmed) {
                printHaplotypeEvents(f, *h, ref);
                fputc('\n', f);
                // All haplotypes add to one map, so the events are stored once per region after
                // the loop.
                h->computeEvents(ref, events);
            }
            // Empties the buffer while result_ is still this shard's; text left in it would land
            // in a later shard's result.
            if (fflush(f) != 0) throw std::runtime_error("AsmProbe: cannot print a region");
            for (const HaplotypeEvent& e : events) {
                const uint32_t b = uint32_t(e.location.begin);
                // The VCF position is 1-based and the reference allele is cut from the window: an
                // event at 350 in a window from 200 gets position 351 and bases from offset 150.
                Event x{probe->contigIndex(contig), b + 1, refBases.substr(b - wb, size_t(e.location.end - e.location.begin)),
                        e.allele()};
                result_->events.push_back(x);
            }
            for (Haplotype* h : trimmed) delete h;
        }

        AsmProbe* probe;
        // Owned by the engine from beginShard until finishShard gives it away.
        Result* result_ = nullptr;
        // Begin and end of the regions still to be assembled, in ascending order.
        std::vector<std::pair<uint32_t, uint32_t>> pending_;
        uint32_t contigLength_ = 0;
        std::vector<Read*> reads_;
        std::vector<ReadClip> clips_;
        FILE* text_ = nullptr;
    };

    // Reads the options and checks them before any output is opened. Problems are reported by
    // throwing std::invalid_argument.
    AsmProbe(DriverContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
        modes = 3;  // traversal and sharded traversal
        for (int i = 1; i < argc; ++i) {
            std::string w = argv[i];
            if (w == "--assemble_mode" && i + 1 < argc) {
                mode = number("assemble_mode", argv[++i]);
                if (mode != 0 && mode != 2 && mode != 3)
                    throw std::invalid_argument("AsmProbe: invalid assemble_mode " + std::string(argv[i]));
            } else if (w == "--dbg" && i + 1 < argc) {
                dbg = number("dbg", argv[++i]);
            } else if (w == "--throw_at" && i + 1 < argc) {
                throwAt = number("throw_at", argv[++i]);
            } else if (w.rfind("--fg_", 0) == 0 && i + 1 < argc) {
                // Drops the two dashes but keeps "fg_" in the name passed on. The value is read
                // from the next word, which is skipped only after the setting was accepted.
                if (!fgSettings.set("AsmProbe", w.substr(2), argv[i + 1]))
                    throw std::invalid_argument("AsmProbe: unknown option " + w);
                ++i;
            } else if (w == "--vcf" && i + 1 < argc) {
                vcfPath = argv[++i];
            } else if (!w.empty() && w[0] == '-') {
                // An option that stands last without its value also ends up here, because the
                // branches above require a following word.
                throw std::invalid_argument("AsmProbe: unknown option " + w);
            } else {
                // If several plain words are given, the last one is the output.
                outPath = w;
            }
        }
        // Leaves before the checks below, so help can be shown without an output or a reference.
        if (helpMode()) return;
        if (outPath.empty()) throw std::invalid_argument("AsmProbe: no output");
        if (!ctx || !ctx->reference) throw std::invalid_argument("AsmProbe: needs a reference");
        recordOutput(outPath);
        if (!vcfPath.empty()) recordOutput(vcfPath, "events VCF");
        std::map<std::string, int> byName;
        ctx->reference->getContigs(contigs, byName);
        // Filled here and not changed afterwards, which lets engines on several threads look up
        // names without a lock.
        for (size_t i = 0; i < contigs.size(); ++i) contigIndex_[contigs[i].name] = int(i);
    }

    ~AsmProbe() override {
        // finish sets the pointer to null, so this closes the file only when finish did not get
        // that far.
        if (out_) fclose(out_);
    }

    void openOutputs() override {
        out_ = fopen(outPath.c_str(), "w");
        if (!out_) throw std::runtime_error("AsmProbe: cannot open " + outPath);
    }

    Algo::Engine* createEngine(DriverContext* ctx) override { return new Engine(this, ctx); }

    // Takes ownership of the result. The text lands in the order of the calls, and the set drops
    // events already seen in another region or shard.
    void merge(const Shard*, Algo::Result* result) override {
        auto* r = static_cast<Result*>(result);
        // A failed write is not checked here: it sets the stream's error flag, which finish tests.
        fwrite(r->text.data(), 1, r->text.size(), out_);
        events_.insert(r->events.begin(), r->events.end());
        delete r;
    }

    void finish() override {
        bool ok = fflush(out_) == 0 && !ferror(out_);
        // fclose stands first so that it runs even after an earlier error.
        ok = fclose(out_) == 0 && ok;
        // Cleared before the throw below, or the destructor would close the file a second time.
        out_ = nullptr;
        if (!ok) throw std::runtime_error("AsmProbe: cannot write " + outPath);
        if (vcfPath.empty()) return;
        FILE* v = fopen(vcfPath.c_str(), "w");
        if (!v) throw std::runtime_error("AsmProbe: cannot open " + vcfPath);
        fprintf(v, "##fileformat=VCFv4.2\n");
        for (const Contig& c : contigs) fprintf(v, "##contig=<ID=%s,length=%u>\n", c.name, c.length);
        fprintf(v, "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
        // The set is already sorted by contig index and position, so the records follow the order
        // of the contig header lines.
        for (const Event& e : events_)
            fprintf(v, "%s\t%u\t.\t%s\t%s\t.\t.\t.\n", contigs[size_t(e.contig)].name, e.pos, e.ref.c_str(), e.alt.c_str());
        // The error flag must be read before fclose, which ends the stream.
        ok = !ferror(v);
        ok = fclose(v) == 0 && ok;
        if (!ok) throw std::runtime_error("AsmProbe: cannot write " + vcfPath);
    }

    // Gives the position of the name in the reference's contig list, or -1 for a name not in it.
    int contigIndex(const char* name) const {
        auto it = contigIndex_.find(name);
        return it == contigIndex_.end() ? -1 : it->second;
    }

    int mode = 0;
    int dbg = 0;
    // The default of -1 matches no region, since positions are unsigned.
    int64_t throwAt = -1;
    FeatureGraphSettings fgSettings;

private:
    std::string outPath, vcfPath;
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex_;
    FILE* out_ = nullptr;
    std::set<Event> events_;
};

}  // namespace

REGISTER_UNLISTED_ALGO(AsmProbe);
