/*
 * Realigns reads around insertions and deletions and passes every read it takes, moved or not, to
 * a mate fixer that stands before the shard's writer. The constructor checks the inputs and
 * prepares known sites, target intervals and read group exclusions, which each engine copies or
 * points to. For each window processReads looks for targets, fetches reads and walks both in
 * position order: emitReadsUpTo passes on reads lying before a target, execTargetAlign gathers the
 * target's reads, cleanReads tries alternative sequences on them and outputCleanedReads sorts the
 * outcome. The marker lastEmitted and the position begin carry progress from one window to the
 * next.
 */
#include "algo/readproc/realigner.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>

#include "algo/readproc/realignerconsensus.h"
#include "driver/fastareader.h"
#include "driver/intervallist.h"
#include "driver/optiontable.h"
#include "driver/phasetimer.h"
#include "readdata/bamheader.h"
#include "readdata/bamrecord.h"
#include "readdata/read.h"
#include "readdata/readcache.h"
#include "readdata/resourcecontigs.h"
#include "readdata/vcfcache.h"
#include "readdata/vcfheader.h"

// A bit mask read from the environment variable dbglevel and shared by all engines. Bits tested
// here: 1 emitted reads, 2 details of cleaning, 4 targets, 32 the mate fixer, 64 window positions.
// A level of 5 thus prints emitted reads and targets.
int realignDebugLevel = 0;
// Must be filled by fillBaseCodes before use: the zeroes it starts with would make every byte look
// like an A. Anything but upper-case A, C, G and T, lower-case letters included, maps to 4.
uint8_t baseCodeTable[256];

namespace {

// Only known_sites has a return code of its own, 'k', and it may be given several times. The
// others return 0 and are told apart by name.
const OptionSpec kRealignerOptions[] = {
    {"known_sites", 1, 'k', "VCF file of known indel"},
    {"chunk_size", 1, 0, nullptr},
    {"bam_compression", 1, 0, "BAM compression: 0-9, 0-faster, 9-better (default: 6)"},
    {"output_format", 1, 0, "Output file format: BAM or CRAM (default: BAM)"},
    {"cram_options", 1, 0, "CRAM output options"},
    {"interval_list", 1, 0, "Interval list to create realign targets"},
    {nullptr, 0, 0, nullptr},
};

const char kRealignerUsage[] =
    "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
    "         --algo %s [algo_options] output.bam\n\n";

// Reads farther from the shard than this are fetched for context.
constexpr uint32_t kShardMargin = 3500;
// Reads of a target with mates farther apart are not realigned.
constexpr int32_t kMaxInsertSize = 3000;
// A target with this many reads is left as it is.
constexpr size_t kMaxTargetReads = 20000;

void fillBaseCodes() {
    memset(baseCodeTable, 4, sizeof baseCodeTable);
    baseCodeTable[uint8_t('A')] = 0;
    baseCodeTable[uint8_t('C')] = 1;
    baseCodeTable[uint8_t('G')] = 2;
    baseCodeTable[uint8_t('T')] = 3;
}

// The index the known-sites reader will load beside the file.
std::string existingVcfIndex(const std::string& path) {
    // The .idx file is preferred when both exist. The .tbi name is returned without a check that
    // the file is there.
    if (access((path + ".idx").c_str(), F_OK) == 0) return path + ".idx";
    return path + ".tbi";
}

// A scratch record that keeps its block between uses.
struct RealignScratch {
    BamRecord rec{};
    ~RealignScratch() { free(rec.data); }
};

// Debug lines: each read's record, one a line.
template <class Reads>
void printReads(FILE* out, const Reads& reads) {
    RealignScratch scratch;
    for (Read* read : reads) {
        read->toBam(scratch.rec);
        printRecord(out, scratch.rec, false);
        fputc('\n', out);
    }
}

}  // namespace

bool isExcludedPlatform(const char* platform) {
    // The comparison is exact, letter case included, and a group without a platform is not
    // excluded.
    return platform && (strcmp(platform, "454") == 0 || strcmp(platform, "LS454") == 0 || strcmp(platform, "IONTORRENT") == 0);
}

void printRecord(FILE* out, const BamRecord& r, bool withAux) {
    // Positions are stored from 0 and printed from 1, so a stored 99 shows as 100. Contigs appear
    // as their numeric ids, not as names.
    fprintf(out, "%s\t%d\t%d\t%d\t%d\t", bamrec_qname(&r), r.flag, r.tid, r.pos + 1, r.mapq);
    const uint32_t* cigar = bamrec_cigar(&r);
    if (r.n_cigar == 0) fputc('*', out);
    for (int k = 0; k < r.n_cigar; ++k) {
        const uint32_t c = bamrec_cigar_at(cigar, k);
        // The operation is a four-bit code, so values beyond the known letters can occur and print
        // as '?'.
        fprintf(out, "%d%c", int(bamrec_oplen(c)), bamrec_op(c) < 10 ? kCigarOpLetters[bamrec_op(c)] : '?');
    }
    if (r.mtid == r.tid)
        fputs("\t=", out);
    else
        fprintf(out, "\t%d", r.mtid);
    fprintf(out, "\t%d\t%d\t", r.mpos + 1, r.isize);
    std::string bases(size_t(r.l_qseq), 'N');
    bam_unpack_seq(&r, bases.data(), false);
    fputs(bases.c_str(), out);
    fputc('\t', out);
    const uint8_t* qual = bamrec_qual(&r);
    for (int i = 0; i < r.l_qseq; ++i) fputc(qual[i] + 33, out);
    if (withAux) {
        std::vector<uint8_t*> fields;
        bam_aux_list(&r, fields);
        std::vector<char> text;
        for (const uint8_t* f : fields) {
            // The first call, without a buffer, only measures the text; the extra byte holds the
            // terminating zero.
            text.assign(size_t(bam_aux_format(nullptr, 0, f)) + 1, 0);
            bam_aux_format(text.data(), text.size(), f);
            fprintf(out, "\t%s", text.data());
        }
    }
}

REGISTER_ALGO(Realigner);

Realigner::Realigner(DriverContext* ctx, int argc, char** argv) : ReadWriter(ctx, argc > 0 ? argv[0] : "Realigner") {
    // Done before any return, so the table is valid however the constructor ends.
    fillBaseCodes();
    setCommandLine(argc, argv);
    OptionTable table;
    table.addTable(kRealignerOptions);
    if (helpMode()) {
        printAlgoHelp(kRealignerUsage, name.c_str(), &table);
        return;
    }
    std::string intervalListPath;
    int longIndex = 0;
    for (;;) {
        const int c = table.parse(argc, argv, &longIndex);
        if (c == -1) break;
        if (c == 'k') {
            knownSitesPaths.push_back(optarg);
            // Contigs are compared as soon as the option is read; opening the file waits until the
            // reference and the reads are known to be present.
            if (!checkVcfContigs(ctx ? ctx->reference : nullptr, optarg, false))
                throw std::invalid_argument(name + ": Contigs in vcf " + optarg + " are not compatible with reference");
            continue;
        }
        if (c != 0) throw std::invalid_argument("Realigner: unknown option");
        const char* option = table.specs[size_t(longIndex)].name;
        // Options shared with the other read-rewriting algos are taken by the base; a false return
        // leaves the name to the tests below.
        if (applyWriterOption(option, optarg)) continue;
        if (strcmp(option, "chunk_size") == 0)
            chunkSize = table.number<int>(name);
        else if (strcmp(option, "interval_list") == 0)
            intervalListPath = optarg;
    }
    const int n = argc - optind;
    if (n < 1) throw std::invalid_argument("Realigner: missing output file");
    if (n > 1) throw std::invalid_argument(name + ": extra argument after output");
    if (!ctx->reference)
        throw std::invalid_argument(name + (ctx->reads ? ": missing reference" : ": missing reference and bam input"));
    if (!ctx->reads) throw std::invalid_argument(name + ": missing bam input");
    outputPath = argv[optind];
    modes |= 2;

    if (!intervalListPath.empty()) {
        IntervalList list;
        if (!list.load(intervalListPath.c_str()))
            throw std::runtime_error(name + ": Failed to load interval list " + intervalListPath);
        list.normalize();
        std::vector<Contig> contigs;
        std::map<std::string, int> byName;
        ctx->reference->getContigs(contigs, byName);
        if (!list.checkContigs(contigs, 0))
            throw std::runtime_error(name + ": the contig lists in target list and reference file are not matched");
        // Set even if the list covers only some contigs. On a contig without intervals beginShard
        // leaves contigIntervals null, which differs from having no list at all.
        hasTargetList = true;
        list.toContigMap(targetIntervals);
        // The intervals' names point into the list; the map's keys suffice.
        for (auto& [contig, intervals] : targetIntervals)
            for (Interval& interval : intervals) interval.contig = contig.c_str();
        recordInput(intervalListPath, "--interval_list input");
    }
    std::vector<Contig> referenceContigs;
    std::map<std::string, int> referenceIndex;
    ctx->reference->getContigs(referenceContigs, referenceIndex);
    for (const std::string& path : knownSitesPaths) {
        recordInput(path, "--known_sites input");
        recordInput(existingVcfIndex(path), "--known_sites input index");
        knownSites.push_back(new VCFCache(path.c_str()));
        checkResourceVcf("--known_sites", path, *knownSites.back(), referenceContigs);
    }
    // The interval check is the other branch of this test: a run restricted to intervals is
    // refused unless dbglevel is set, whatever its value.
    if (const char* level = getenv("dbglevel")) {
        if (!parseNumber(level, realignDebugLevel)) {
            fprintf(stderr, "Warning: %s: dbglevel %s is not a number, no debug output\n", name.c_str(), level);
            realignDebugLevel = 0;
        }
    } else if (ctx->intervals) {
        throw std::invalid_argument(name + ": interval is not supported");
    }

    // The first flag starts true and falls with the first group that may be realigned, one without
    // a platform included. One group of 454 and one without a platform give all = false, any =
    // true. With no read groups it stays true, and no read is realigned.
    allGroupsExcluded = true;
    anyGroupExcluded = false;
    for (const ReadGroup& group : ctx->reads->header.readGroups) {
        if (!group.platform) {
            allGroupsExcluded = false;
        } else if (isExcludedPlatform(group.platform)) {
            anyGroupExcluded = true;
        } else {
            allGroupsExcluded = false;
        }
    }
    if (allGroupsExcluded)
        fprintf(stderr, "Warning: %s: %s, no read is realigned\n", name.c_str(),
                ctx->reads->header.readGroups.empty() ? "the input has no read group"
                                                      : "every read group is of platform 454, LS454 or IONTORRENT");
    // Comes last because it needs both outputPath and the format option, which the base
    // constructor used here does not set.
    recordOutputs();
}

Realigner::~Realigner() {
    for (VCFCache* cache : knownSites) delete cache;
}

Algo::Engine* Realigner::createEngine(DriverContext* threadContext) { return new Engine(this, threadContext); }

// ---------------------------------------------------------------------------
// Engine

Realigner::Engine::Engine(Realigner* owner, DriverContext* threadContext)
    : ReadWriter::Engine(owner, threadContext),
      mateFixer(threadContext, shardWriter, kMaxInsertSize, 200, 150000),
      chunkSize(owner->chunkSize),
      allGroupsExcluded(owner->allGroupsExcluded),
      anyGroupExcluded(owner->anyGroupExcluded),
      hasTargetList(owner->hasTargetList),
      targetIntervals(&owner->targetIntervals) {
    // Setting the contig and loading a window change a cache, so each engine works on its own
    // copies and deletes them. The target intervals are only pointed to, so the owner must outlive
    // the engine. The mate fixer can take shardWriter above because the base class is constructed
    // first.
    for (VCFCache* cache : owner->knownSites) knownSites.push_back(new VCFCache(*cache));
}

Realigner::Engine::~Engine() {
    for (VCFCache* cache : knownSites) delete cache;
    // These are the records lent out by outputCleanedReads for unchanged reads; realigned records
    // are never put in this pool.
    for (BamRecord* r : scratch_) bam_record_free(r);
}

void Realigner::Engine::beginShard() {
    if (context->mode == kModeHelp) return;
    ReadWriter::Engine::beginShard();
    // State of the previous shard has to go first: lastEmitted points to a read of that shard and
    // is later searched for by address.
    pendingTargets.clear();
    lastEmitted = nullptr;
    if (isNoCoorContig(context->shard.contig)) return;
    // Widening lets reads and targets near a shard border be judged with their surroundings. A
    // shard from 1000000 to 2000000 works on 996500 to 2003500; a begin of 2000 becomes 0. The end
    // is added in 64 bits so that it cannot wrap, then cut to the contig's length.
    widenedBegin = begin < kShardMargin ? 0 : begin - kShardMargin;
    widenedEnd = uint32_t(std::min<uint64_t>(uint64_t(end) + kShardMargin, context->contig->length));
    begin = widenedBegin;
    end = widenedEnd;
    // The first target scan starts at the widened begin, and later ones continue where the last
    // one stopped.
    scanEnd = widenedBegin;
    for (VCFCache* cache : knownSites) cache->setContig(context->shard.contig);
    mateFixer.debug = (realignDebugLevel & 32) ? stderr : nullptr;
    mateFixer.beginShard(widenedBegin);
    if (hasTargetList) {
        intervalCursor = 0;
        auto it = targetIntervals->find(context->shard.contig);
        contigIntervals = it == targetIntervals->end() ? nullptr : &it->second;
    }
}

void Realigner::Engine::processReads(uint32_t b, uint32_t c) {
    // Timers are looked up once, on the first call in the process, and then shared by all engines.
    static PhaseTimer* vcfTimer = findPhaseTimer("vcfadvance");
    static PhaseTimer* targetTimer = findPhaseTimer("execCreateTarget");
    static PhaseTimer* fetchTimer = findPhaseTimer("readfetch");
    static PhaseTimer* alignTimer = findPhaseTimer("execTargetAlign");
    // The window that reaches the shard's end is stretched over the margin, which also makes it
    // the one that finishes the shard below.
    if (c == context->shard.end) c = widenedEnd;
    {
        PhaseTimer::Scope scope(vcfTimer);
        for (VCFCache* cache : knownSites) cache->load(begin, c);
    }
    {
        PhaseTimer::Scope scope(targetTimer);
        // Only the new stretch is scanned for targets, although reads and known sites are loaded
        // again from further back.
        execCreateTarget(scanEnd, c);
        scanEnd = c;
    }
    uint32_t s = begin;
    // Fetching starts no later than the last emitted read that still matters, so that skipEmitted
    // finds it in the new list and can go on right after it.
    if (lastEmitted) s = std::max(s, uint32_t(lastEmitted->pos));
    if (realignDebugLevel & 64) fprintf(stderr, "s = %d e = %d s_ = %d \n", int(b), int(c), int(s));
    std::list<Read*> list;
    {
        PhaseTimer::Scope scope(fetchTimer);
        context->reads->getReads(s, c, 0, list);
    }
    {
        PhaseTimer::Scope scope(alignTimer);
        if (pendingTargets.empty()) {
            emitReadsUpTo(c, list);
        } else {
            // The last target is set apart because reads for it may lie beyond this window. All
            // earlier ones are handled at once: first the reads ending by the target's start, then
            // the target itself.
            RealignEvent last = std::move(pendingTargets.back());
            pendingTargets.pop_back();
            for (const RealignEvent& t : pendingTargets) {
                emitReadsUpTo(t.start(), list);
                execTargetAlign(t, list);
            }
            pendingTargets.clear();
            emitReadsUpTo(last.start(), list);
            // With c = 5000 and farestPos = 5120 the target is kept for the next call, and with c
            // = 6000 it is realigned. At the widened end there is no next call, so it is realigned
            // in any case.
            if (c == widenedEnd || last.farestPos < 1 || int64_t(c) >= int64_t(last.farestPos))
                execTargetAlign(last, list);
            else
                pendingTargets.push_back(std::move(last));
        }
    }
    if (c == widenedEnd) {
        // No read can end beyond this limit, so all that are left go out before the fixer is
        // flushed.
        emitReadsUpTo(UINT32_MAX, list);
        mateFixer.flush();
    }
    uint32_t p = c;
    // The next begin is the lowest of the window's end, the waiting target, the last emitted read
    // and the fixer's emittedUpTo, but it never moves back. With c = 5000, a target at 4950, the
    // last read at 4800 and emittedUpTo at 4700, begin becomes 4700, if it was not higher already.
    if (!pendingTargets.empty() && pendingTargets.back().start() > 0) p = pendingTargets.back().start();
    if (lastEmitted) p = std::max(begin, std::min(p, uint32_t(lastEmitted->pos)));
    begin = std::max(begin, std::min(p, mateFixer.emittedUpTo));
}

bool Realigner::Engine::skipEmitted(std::list<Read*>& list) {
    if (!lastEmitted) return true;
    // Drops what was handled earlier and leaves lastEmitted itself at the front, so callers must
    // step over one element. The search is by address because several reads can share a position.
    // A false return means the marker is not in the list; callers then take nothing, since they
    // could not tell old reads from new.
    auto it = std::find(list.begin(), list.end(), lastEmitted);
    if (it == list.end()) return false;
    list.erase(list.begin(), it);
    return true;
}

void Realigner::Engine::emitReadsUpTo(uint32_t pos, std::list<Read*>& list) {
    if (!skipEmitted(list)) return;
    auto it = list.begin();
    if (lastEmitted) ++it;
    auto lastNode = list.end();
    for (; it != list.end(); ++it) {
        Read* read = *it;
        // Stops at the first read ending beyond pos, even if later ones end before it, which keeps
        // the reads in order. With pos = 1000 and ends 900, 1050 and 980 only the first goes out.
        if (uint32_t(read->end) > pos) break;
        lastEmitted = read;
        lastNode = it;
        if (realignDebugLevel & 1) {
            RealignScratch scratch;
            read->toBam(scratch.rec);
            fputs("emit ", stderr);
            printRecord(stderr, scratch.rec, false);
            fputc('\n', stderr);
        }
        mateFixer.addRead(*read, true);
    }
    // The range stops short of lastNode, so the read now marked as lastEmitted stays in the list
    // for the next skipEmitted.
    if (lastNode != list.end()) list.erase(list.begin(), lastNode);
}

bool Realigner::Engine::isCleanable(const Read& read) const {
    // The mask 0x304 covers unmapped (0x4), secondary (0x100) and quality-failed (0x200) reads.
    // Duplicates (0x400) pass and are realigned like others.
    if (allGroupsExcluded || read.mapq == 0 || (read.flag & 0x304) || read.pos == -1) return false;
    if (read.extFlags & kExtMateOtherContig) return false;
    const int64_t size = movingInsertSize(read.flag, read.tid, read.pos, read.mateTid, read.matePos, read.isize);
    // The limit itself is allowed: 3000 passes in either direction and 3001 does not.
    if (size < -kMaxInsertSize || size > kMaxInsertSize) return false;
    // The platform strings are compared only if the constructor saw an excluded group, which saves
    // the work for most inputs.
    if (anyGroupExcluded && read.readGroup && isExcludedPlatform(read.readGroup->platform)) return false;
    return true;
}

void Realigner::Engine::execTargetAlign(const RealignEvent& target, std::list<Read*>& list) {
    static PhaseTimer* separateTimer = findPhaseTimer("separateReadsToClean");
    static PhaseTimer* cleanTimer = findPhaseTimer("cleanRead");
    static PhaseTimer* memTimer = findPhaseTimer("cleanAlignedReadMem");
    // The reads stay in the list and lastEmitted does not move, so a later target or emitReadsUpTo
    // takes them.
    if (!target.isReportable()) return;
    const Shard& shard = context->shard;
    if ((realignDebugLevel & 4) && target.start() >= shard.begin && target.start() < shard.end) {
        fprintf(stderr, "%s:%d", target.contig, target.eventStart + 1);
        if (target.eventStop > target.eventStart) fprintf(stderr, "-%d", target.eventStop + 1);
        fputc('\n', stderr);
    }
    std::vector<Read*> readsToClean, readsNotToClean;
    std::unordered_map<Read*, AlignedRead*> cleanedReads;
    {
        PhaseTimer::Scope scope(separateTimer);
        if (!skipEmitted(list)) return;
        auto it = list.begin();
        if (lastEmitted) ++it;
        auto lastNode = list.end();
        bool abandoned = false;
        // Takes each read that starts at or before the target's stop. A read is marked as emitted
        // here already, so every way out from this point has to pass the gathered reads to
        // outputCleanedReads.
        for (; it != list.end() && (*it)->pos <= target.eventStop; ++it) {
            Read* read = *it;
            lastEmitted = read;
            lastNode = it;
            // The end is exclusive: a read ending at eventStart covers only bases before the
            // target. It is still written with this group, to keep the order.
            if (read->end <= target.eventStart) {
                readsNotToClean.push_back(read);
                continue;
            }
            (isCleanable(*read) ? readsToClean : readsNotToClean).push_back(read);
            if (readsToClean.size() + readsNotToClean.size() >= kMaxTargetReads) {
                abandoned = true;
                break;
            }
        }
        if (lastNode != list.end()) list.erase(list.begin(), lastNode);
        if (abandoned) {
            // The map is still empty, so all reads gathered so far go out unchanged. Those not
            // reached remain in the list behind the marker.
            outputCleanedReads(readsToClean, readsNotToClean, cleanedReads);
            return;
        }
    }
    if (readsToClean.empty() && readsNotToClean.empty()) return;
    if (!readsToClean.empty()) {
        PhaseTimer::Scope scope(cleanTimer);
        cleanReads(target, readsToClean, cleanedReads);
    }
    try {
        outputCleanedReads(readsToClean, readsNotToClean, cleanedReads);
    } catch (...) {
        // The map owns its AlignedRead objects, which are needed until their records have been
        // made, so they are deleted after output on both the normal and the failing path.
        for (auto& [read, aligned] : cleanedReads) delete aligned;
        throw;
    }
    PhaseTimer::Scope scope(memTimer);
    for (auto& [read, aligned] : cleanedReads) delete aligned;
    cleanedReads.clear();
}

void Realigner::Engine::cleanReads(const RealignEvent& target, std::vector<Read*>& reads,
                                   std::unordered_map<Read*, AlignedRead*>& cleanedReads) {
    static PhaseTimer* checkTimer = findPhaseTimer("cleanReads_check");
    static PhaseTimer* rangeTimer = findPhaseTimer("cleanReads_getRange");
    static PhaseTimer* coverTimer = findPhaseTimer("cleanReads_getCoveredByRead");
    static PhaseTimer* refTimer = findPhaseTimer("cleanReads_fetchRef");
    static PhaseTimer* knownTimer = findPhaseTimer("cleanReads_generateAltConByKnown");
    static PhaseTimer* readTimer = findPhaseTimer("cleanReads_generateAltConByRead");
    FILE* debug = (realignDebugLevel & 2) ? stderr : nullptr;
    {
        PhaseTimer::Scope scope(checkTimer);
        if (reads.empty()) return;
        // A target whose first read lies within 3000 bases of the last flushed position is left
        // alone; -1 means nothing was flushed yet. After a flush at 10000 a first read at 13000 is
        // skipped and one at 13001 goes on. The sum is taken in 64 bits so that it cannot
        // overflow.
        if (mateFixer.lastLocFlushed != -1 && int64_t(reads.front()->pos) <= int64_t(mateFixer.lastLocFlushed) + 3000)
            return;
        if (debug) {
            fprintf(debug, "clean reads for %s:%d", target.contig, target.eventStart + 1);
            if (target.eventStop > target.eventStart) fprintf(debug, "-%d", target.eventStop + 1);
            fputc('\n', debug);
            printReads(debug, reads);
            fputs("-----\n", debug);
        }
    }

    // Starting from the opposite ends of the target makes the range cover at least the target.
    // Only the first read can lower lo, while every read can raise hi; both count the clipped
    // ends.
    int64_t lo = target.eventStop, hi = target.eventStart;
    {
        PhaseTimer::Scope scope(rangeTimer);
        bool first = true;
        for (Read* read : reads) {
            int lead = 0, trail = 0;
            read->countClipQuals(lead, trail, 0);
            const int64_t softStart = std::max<int64_t>(0, int64_t(read->pos) - lead);
            const int64_t softEnd = int64_t(read->end) + trail;
            if (first) lo = std::min(lo, softStart);
            first = false;
            hi = std::max(hi, softEnd);
        }
    }
    // Adds 30 bases on each side, stopping at 0 on the left. With lo = 1020 and hi = 1400 the
    // window runs from 990 to 1430 and is 440 long. Offsets into ref and covered are positions
    // minus leftMostIndex.
    const int leftMostIndex = lo < 30 ? 0 : int(lo - 30);
    const int64_t windowEnd = hi + 30;
    const size_t windowLength = size_t(std::max<int64_t>(0, windowEnd - leftMostIndex));

    // One byte for each window position, set where at least one read spans it. It later rejects
    // known indels that no read reaches.
    std::vector<uint8_t> covered(windowLength, 0);
    {
        PhaseTimer::Scope scope(coverTimer);
        for (Read* read : reads) {
            const int64_t from = std::max<int64_t>(read->pos, leftMostIndex), to = std::min<int64_t>(read->end, windowEnd);
            for (int64_t p = from; p < to; ++p) covered[size_t(p - leftMostIndex)] = 1;
        }
    }

    // The window's end is not cut to the contig's length, so positions that fetch does not fill
    // stay zero bytes.
    std::string ref(windowLength, '\0');
    {
        PhaseTimer::Scope scope(refTimer);
        if (windowLength &&
            context->reference->fetch(target.contig, Locus(leftMostIndex), Locus(windowEnd), ref.data()) < 0)
            throw std::runtime_error(algo->name + ": failed to read the reference of " + target.contig);
        if (debug) fprintf(debug, "leftMostIndex=%d ref=%s\n", leftMostIndex + 1, ref.c_str());
    }

    std::vector<Consensus> consensuses;
    // Holds the sequences already proposed, so that an indel both known and seen in reads is tried
    // only once.
    std::set<std::string> seen;
    auto printList = [&](const char* heading) {
        fputs(heading, debug);
        for (const Consensus& c : consensuses) {
            printConsensus(debug, c);
            fputc('\n', debug);
        }
    };
    {
        PhaseTimer::Scope scope(knownTimer);
        lines_.clear();
        for (VCFCache* cache : knownSites) cache->fetch(Locus(lo), Locus(hi), lines_);
        std::vector<const VcfLine*> kept;
        // Each known site is kept once, in the order in which the reads first touch it.
        std::vector<char> taken(lines_.size(), 0);
        for (Read* read : reads) {
            for (size_t k = 0; k < lines_.size(); ++k) {
                if (taken[k]) continue;
                const VcfLine* line = lines_[k];
                if (int64_t(line->end) >= read->pos && int64_t(line->start) < read->end) {
                    taken[k] = 1;
                    kept.push_back(line);
                }
            }
        }
        for (const VcfLine* line : kept) {
            if (!(int64_t(line->end) >= lo && int64_t(line->start) < hi)) continue;
            const char* refText = line->ref();
            const char* alt = line->alt();
            // Only simple indels with one alternative are used: one allele must be a single base
            // and both must begin with the same base. "A" to "ATG" is an insertion and "ATG" to
            // "A" a deletion; "AT" to "GC" is dropped.
            if (strchr(alt, ',')) continue;
            const int r = int(strlen(refText)), a = int(strlen(alt));
            const bool insertion = r == 1 && a > 1, deletion = a == 1 && r > 1;
            if (!(insertion || deletion) || alt[0] != refText[0]) continue;
            const int64_t start = line->start;
            // The whole reference allele has to lie inside the window, as createConsensus works on
            // ref through offsets from leftMostIndex.
            if (!(leftMostIndex <= start && start + r < windowEnd)) continue;
            bool isCovered = false;
            for (int64_t p = start; p < int64_t(line->end) && p < windowEnd && !isCovered; ++p)
                isCovered = covered[size_t(p - leftMostIndex)];
            if (!isCovered) continue;
            Consensus c;
            createConsensus(ref, leftMostIndex, int(start), r, alt, c);
            if (seen.insert(c.str).second) consensuses.push_back(std::move(c));
        }
        if (debug) printList("altConsenses from knownIndels:\n");
    }

    // Reads that already agree with the reference; they are listed in the debug output but take no
    // part in the choice below.
    std::vector<Read*> refReads;
    std::vector<AlignedRead*> altReads;
    int64_t totalRawMismatchSum = 0;
    // Frees whatever altReads still holds on every way out. chooseAndRealign gets the same vector,
    // so a read it hands to cleanedReads must no longer be held there, or execTargetAlign would
    // delete it a second time.
    struct AltReadsGuard {
        std::vector<AlignedRead*>& reads;
        ~AltReadsGuard() {
            for (AlignedRead* r : reads) delete r;
        }
    } guard{altReads};
    {
        PhaseTimer::Scope scope(readTimer);
        for (Read* read : reads) {
            if (read->nCigar == 0) {
                refReads.push_back(read);
                continue;
            }
            int lead = 0, trail = 0;
            read->countClipQuals(lead, trail, 0);
            auto* ar = new AlignedRead(read, lead, trail);
            const int raw = mismatchQualSum(*ar, ref, leftMostIndex, 0, INT_MAX);
            // The sum weighs mismatches by base quality; zero means there is nothing to improve.
            if (raw < 1) {
                delete ar;
                refReads.push_back(read);
                continue;
            }
            // Counts the aligned stretches: 100M has one, 40M2I58M two, 30M1D30M1I39M three. Only
            // reads with exactly two are left-aligned and may propose a consensus; the others are
            // just scored.
            int blocks = 0;
            for (int k = 0; k < read->nCigar; ++k) {
                const int op = bamrec_op(bamrec_cigar_at(read->cigar, k));
                blocks += op == kBamCigarM || op == kBamCigarEq || op == kBamCigarX;
            }
            if (blocks == 2) {
                ar->setUnclippedCigar();
                ar->newCigar = leftAlignIndel(ar->newCigar, ref.data(), int(ref.size()), ar->bases(),
                                              read->pos - leftMostIndex, 0);
                // A shift to the left can bring a deletion to the very start, where it would
                // precede the read's first base, so it is removed.
                if (!ar->newCigar.empty() && bamrec_op(ar->newCigar.front()) == kBamCigarD)
                    ar->newCigar.erase(ar->newCigar.begin());
            }
            altReads.push_back(ar);
            // Duplicates are still realigned but add nothing to the total against which the
            // alternatives are weighed.
            if (!(read->flag & 0x400)) totalRawMismatchSum += raw;
            ar->mismatchScore = raw;
            // Computed after the left alignment, so it scores the new CIGAR, while raw was taken
            // from the read as it came.
            ar->alignedScore = mismatchingQualities(*ar, ref, leftMostIndex);
            if (blocks == 2) {
                Consensus c;
                if (consensusFromRead(ref, leftMostIndex, *ar, c) && seen.insert(c.str).second) {
                    if (debug) {
                        fputs("generate consensus by read:\n", debug);
                        printAlignedRead(debug, *ar);
                        printConsensus(debug, c);
                        fputc('\n', debug);
                    }
                    consensuses.push_back(std::move(c));
                }
            }
        }
        if (debug) {
            fprintf(debug, "From reads totalRawMismatchSum=%d\n", int(totalRawMismatchSum));
            printList("altConsenses:\n");
            fputs("refReads:\n", debug);
            printReads(debug, refReads);
            fputs("altReads:\n", debug);
            for (AlignedRead* ar : altReads) printAlignedRead(debug, *ar);
        }
    }

    ConsensusChoice choice{&ref, leftMostIndex, &altReads, &consensuses, totalRawMismatchSum, chunkSize,
                           context->pool, debug, context->contig ? int64_t(context->contig->length) : INT64_MAX};
    chooseAndRealign(choice, cleanedReads);
}

// Brings the NM and MD tags in line with a record's new position and CIGAR.
void Realigner::Engine::refreshTags(BamRecord& record) {
    // A read placed wholly inside a long insertion covers no reference
    // base: its tags follow from its CIGAR alone.
    int32_t end;
    if (!bam_nm_md_needs_reference(&record, &end)) return;
    refBuffer_.resize(size_t(end - record.pos));
    const int got = context->reference->fetch(context->shard.contig, Locus(record.pos), Locus(end), refBuffer_.data());
    if (got < 0) throw std::runtime_error(algo->name + ": failed to read the reference of " + context->shard.contig);
    // The fetch may return fewer bases than asked for, so the end passed on follows from the count
    // received.
    bam_update_nm_md(&record, refBuffer_.data(), record.pos, record.pos + got);
}

void Realigner::Engine::outputCleanedReads(std::vector<Read*>& readsToClean, std::vector<Read*>& readsNotToClean,
                                           std::unordered_map<Read*, AlignedRead*>& cleanedReads) {
    static PhaseTimer* timer = findPhaseTimer("outputCleanedReads");
    PhaseTimer::Scope scope(timer);
    FILE* debug = (realignDebugLevel & 2) ? stderr : nullptr;
    struct Item {
        BamRecord* record;
        bool isModified;
    };
    std::vector<Item> items;
    items.reserve(readsToClean.size() + readsNotToClean.size());
    size_t used = 0;
    // The unchanged reads' records, copied by the fixer: kept for reuse.
    auto ownRecord = [&](Read* read) {
        // The pool grows to the size of the largest group and is reused from its start on each
        // call. The records stay the engine's own, so they are not freed after output.
        if (used == scratch_.size()) {
            BamRecord* r = bam_record_alloc();
            if (!r) throw std::bad_alloc();
            scratch_.push_back(r);
        }
        BamRecord* r = scratch_[used++];
        read->toBam(*r);
        return r;
    };
    for (Read* read : readsNotToClean) items.push_back({ownRecord(read), false});
    for (Read* read : readsToClean) {
        auto found = cleanedReads.find(read);
        if (found != cleanedReads.end()) {
            BamRecord* r = found->second->getRecord(true);
            // A realigned record is a separate one that the fixer takes over, which is what the
            // flag tells the clean-up below.
            items.push_back({r, true});
            refreshTags(*r);
        } else {
            items.push_back({ownRecord(read), false});
        }
    }
    // Printed before sorting, because the two groups are told apart only by their place in items.
    if (debug) {
        fputs("readsNotToClean:\n", debug);
        for (size_t k = 0; k < readsNotToClean.size(); ++k) {
            printRecord(debug, *items[k].record, false);
            fputc('\n', debug);
        }
        fputs("readsToClean:\n", debug);
        for (size_t k = readsNotToClean.size(); k < items.size(); ++k) {
            printRecord(debug, *items[k].record, false);
            fputc('\n', debug);
        }
        fputs("-----\n", debug);
    }
    // Realignment can change positions, so the order is rebuilt across both groups. The sort is
    // stable: records that compare equal keep their order, those not to be cleaned first.
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        return bam_full_cmp(a.record, b.record, 1, nullptr, nullptr, false, 0) < 0;
    });
    // The fixer takes each modified record as it comes; those not reached
    // when something fails are freed here.
    size_t next = 0;
    try {
        for (; next < items.size(); ++next) {
            if (realignDebugLevel & 1) {
                fputs("emit ", stderr);
                printRecord(stderr, *items[next].record, false);
                fputc('\n', stderr);
            }
            mateFixer.addRead(items[next].record, items[next].isModified, false);
        }
    } catch (...) {
        // The record that failed counts as taken, so freeing starts after it: if index 2 of 5
        // fails, 3 and 4 are freed when modified. Unmodified ones belong to the pool.
        for (++next; next < items.size(); ++next)
            if (items[next].isModified) bam_record_free(items[next].record);
        throw;
    }
}
