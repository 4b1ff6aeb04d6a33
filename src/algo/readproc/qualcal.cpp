/*
 * Builds base-quality calibration counts from aligned reads, or works on earlier results by adding
 * up part files or turning finished tables into a plot file. The constructor settles which mode
 * applies and, for a merge, adds up the parts itself. In a traversal each engine keeps its own
 * counts and known-site readers; processReads gathers the reads, reference and known sites of a
 * window and hands them to walk. The counts reach the owner when an engine is destroyed, not
 * through the shard results, so finish writes a complete table only after that.
 */
#include "algo/readproc/qualcal.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <list>
#include <stdexcept>

#include "algo/readproc/qualcaltablefile.h"
#include "driver/fastareader.h"
#include "driver/optiontable.h"
#include "driver/phasetimer.h"
#include "readdata/bamheader.h"
#include "readdata/qualcaltable.h"
#include "readdata/read.h"
#include "readdata/readcache.h"
#include "readdata/resourcecontigs.h"
#include "readdata/vcfcache.h"
#include "readdata/vcfheader.h"

namespace {

// Options with a short form of 0 come back from parse as 0, and the constructor then finds their
// name through longIndex; known_sites alone has a letter.
const OptionSpec kQualCalOptions[] = {
    {"known_sites", 1, 'k', "VCF file of known polymorphic sites"},
    {"merge", 0, 0, nullptr},
    {"plot", 0, 0, "Plot mode"},
    {"before", 1, 0, "'before' calibration table (plot mode only)"},
    {"after", 1, 0, "'after' calibration table (plot mode only)"},
    {"qcal", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

const char kQualCalUsage[] =
    "Usage for %s (calibration mode):\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
    "         --algo %s [algo_options] output.txt\nor in plot mode,\n"
    "  driver --algo %s --plot [plot_options] plot.txt\n\n";

// Unmapped, secondary, QC-failed and duplicate reads are not counted.
constexpr uint32_t kReadMask = 0x704;

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace

REGISTER_ALGO(QualCal);

// Checks the options and prepares one mode. A null context counts as a run without traversal,
// which needs merge or plot; a traversal refuses both. Bad combinations throw here, before the
// output is opened.
QualCal::QualCal(DriverContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv), counts(0) {
    OptionTable table;
    table.addTable(kQualCalOptions);
    if (helpMode()) {
        printAlgoHelp(kQualCalUsage, name.c_str(), &table);
        return;
    }
    bool mergeMode = false, plotMode = false;
    std::string before, after, qcal;
    int longIndex = 0;
    for (;;) {
        int c = table.parse(argc, argv, &longIndex);
        if (c == -1) break;
        if (c == 'k') {
            knownSitePaths.push_back(optarg);
            if (!checkVcfContigs(ctx ? ctx->reference : nullptr, optarg, false))
                throw std::invalid_argument(name + ": Contigs in vcf " + optarg + " are not compatible with reference");
            continue;
        }
        if (c != 0) throw std::invalid_argument("QualCal: unknown option");
        const std::string option = table.specs[size_t(longIndex)].name;
        if (option == "merge") mergeMode = true;
        else if (option == "plot") plotMode = true;
        else if (option == "before") before = optarg;
        else if (option == "after") after = optarg;
        else if (option == "qcal") qcal = optarg;
    }
    if (knownSitePaths.empty())
        fprintf(stderr, "Warning: missing VCF file of known polymorphic sites, this may lead to incorrect results\n");
    // optind is getopt's index of the first argument that is not an option. That one is the output
    // and, in merge mode, the rest are part files: out.txt a b gives n = 3 and two parts.
    const int n = argc - optind;
    if (n < 1) throw std::invalid_argument("QualCal: missing output file");
    if (!mergeMode && n > 1) throw std::invalid_argument(name + ": extra argument after output");
    outputPath = argv[optind];
    modes |= 2 | 4;
    recordOutput(outputPath);

    const int mode = ctx ? ctx->mode : kModeNonTraversal;
    if (mode == kModeNonTraversal) {
        if (!plotMode && !mergeMode)
            throw std::invalid_argument(
                "QualCal: --merge or --plot option is expected, or missing input reference and bam files");
        if (mergeMode && plotMode) throw std::invalid_argument("QualCal: --merge and --plot options are mutally exclusive");
        if (mergeMode) {
            if (n < 2) throw std::invalid_argument("QualCal: no partial files for merge");
            joinParts(argv + optind + 1, n - 1);
            return;
        }
        // The order is fixed whatever the command line says. plotTables_ is filled in step with
        // plotInputs, so finish can pair the two by index.
        for (auto [path, label] : {std::pair(before, "Before"), std::pair(after, "After"), std::pair(qcal, "QCal")})
            if (!path.empty()) plotInputs.emplace_back(path, label);
        if (plotInputs.empty()) throw std::invalid_argument("QualCal: no input for plot");
        // Loaded now, so that a damaged table stops the run before anything
        // is written.
        for (const auto& [path, label] : plotInputs) {
            recordInput(path, "plot input");
            plotTables_.emplace_back(new QualCalTable(path, true));
        }
        return;
    }

    if (mergeMode) throw std::invalid_argument("QualCal: --merge must not have input reference or bam files");
    if (plotMode) throw std::invalid_argument("QualCal: --plot must not have input reference or bam files");
    if (!ctx->reference)
        throw std::invalid_argument(name + (ctx->reads ? ": missing reference" : ": missing reference and bam input"));
    if (!ctx->reads) throw std::invalid_argument(name + ": missing bam input");

    const std::vector<ReadGroup>& groups = ctx->reads->header.readGroups;
    if (groups.empty())
        fprintf(stderr, "Warning: No read group or platform information. QualCal is skipped!\n");
    for (const ReadGroup& group : groups) {
        if (!group.id) fprintf(stderr, "Warning: Missing read group name for QualCal!\n");
        if (!group.platform) fprintf(stderr, "Warning: Missing platform information for QualCal!\n");
        // A group without an id or platform gets no slot, and the engine leaves its link at the
        // default values.
        if (!group.id || !group.platform) continue;
        readGroupMap[group.id] = counts.slotOf(group.id);
        if (!platformMap.count(group.platform))
            platformMap[group.platform] = qualcal::calibrationPlatformIndex(group.platform);
    }
    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    ctx->reference->getContigs(contigs, byName);
    for (const std::string& path : knownSitePaths) {
        recordInput(path, "known sites");
        for (const char* suffix : {".tbi", ".idx"})
            if (exists(path + suffix)) recordInput(path + suffix, "known sites index");
        knownSites.emplace_back(new VCFCache(path.c_str()));
        checkResourceVcf("--known_sites", path, *knownSites.back(), contigs);
    }
}

QualCal::~QualCal() {}

// Adds the part files into counts. Each part passes its checks on settings and loci before
// addBlocks, and the first failure throws out of the constructor, so a partial sum is never
// written.
void QualCal::joinParts(char** parts, int count) {
    QualCalArguments first;
    std::string firstPath;
    // A part given twice, or two of overlapping loci, would count reads twice.
    ShardSpanCheck once("QualCal: ", "part file");
    for (int i = 0; i < count; ++i) {
        const std::string path = parts[i];
        recordInput(path, "part file");
        std::unique_ptr<QualCalPart> part = QualCalCounts::readPartFile(path);
        if (!part) throw std::invalid_argument("QualCal: failed to merge part file " + path);
        // Slots are joined by read-group name; parts written with other
        // settings hold other cells and cannot be added up.
        if (i == 0) {
            first = part->arguments;
            firstPath = path;
            counts.useSettings(part->arguments);
            // The smallest counted quality is held in the layout, not in the arguments, so it is
            // taken over and compared on its own.
            counts.minCountedQuality = part->layout[4];
        } else if (!(part->arguments == first) || part->layout[4] != counts.minCountedQuality) {
            throw std::invalid_argument("QualCal: part file " + path + " was written with other settings than " +
                                        firstPath);
        }
        std::vector<ShardSpan> loci;
        if (!parseShardSpans(part->shardLoci, loci))
            throw std::invalid_argument("QualCal: part file " + path + " names malformed loci");
        once.add(path, loci);
        counts.addBlocks(*part);
    }
}

// Opens the output and empties a file already there. In help mode no path has been set and nothing
// is opened; finish calls this itself if the stream is not open yet.
void QualCal::openOutputs() {
    if (helpMode() || outputPath.empty()) return;
    output_.open(outputPath, std::ios::binary | std::ios::trunc);
    if (output_.is_open()) return;
    if (!plotInputs.empty())
        throw std::invalid_argument("QualCal: failed to open csv file " + outputPath + " for writing");
    throw std::invalid_argument("Error: failed to open table file " + outputPath);
}

void QualCal::finish() {
    Algo::finish();
    if (outputPath.empty()) return;
    if (!output_.is_open()) openOutputs();
    if (!plotInputs.empty()) {
        output_ << kQualCalPlotHeader << '\n';
        for (size_t i = 0; i < plotInputs.size(); ++i) {
            writeQualCalPlot(*plotTables_[i], output_, plotInputs[i].second);
            plotTables_[i].reset();
        }
    } else {
        const bool partFile = context && context->mode == kModeShardedTraversal;
        writeQualCalTable(counts, output_, partFile);
        // The merge tells parts of the same loci by these.
        if (partFile) writeQualCalPartLoci(output_, shardSpansText(context->shardSpans));
    }
    output_.close();
    // close flushes the last buffered bytes, so testing the stream after it also catches a write
    // that fails at the very end, as on a full disk.
    if (!output_) throw std::runtime_error("QualCal: failed to write " + outputPath);
}

// Shard results carry no counts, so merging only frees them; the counts arrive through
// destroyEngine.
void QualCal::merge(const Shard*, Algo::Result* result) { delete dynamic_cast<QualCal::Result*>(result); }

Algo::Engine* QualCal::createEngine(DriverContext* threadContext) { return new Engine(this, threadContext); }

// Adds the engine's counts to the shared total before freeing it. The lock keeps two engines that
// end at the same time on different threads from updating the total together.
void QualCal::destroyEngine(Algo::Engine* engine) {
    std::lock_guard<std::mutex> lock(mergeLock);
    if (auto* own = dynamic_cast<QualCal::Engine*>(engine)) counts.add(own->counts);
    delete engine;
}

// ---------------------------------------------------------------------------
// Engine

QualCal::Engine::Engine(QualCal* owner, DriverContext* threadContext)
    : Algo::Engine(owner, threadContext), counts(int(owner->counts.slots.size())) {
    if (threadContext->reads) {
        for (const ReadGroup& group : threadContext->reads->header.readGroups) {
            QualCalLink link;
            if (group.id && group.platform) {
                auto slot = owner->readGroupMap.find(group.id);
                auto platform = owner->platformMap.find(group.platform);
                if (slot != owner->readGroupMap.end()) link.slot = slot->second;
                if (platform != owner->platformMap.end()) link.platform = platform->second;
            }
            // links is indexed by the group's index in the header, not by slot. Indexes need not
            // arrive in order, so the vector grows to fit the largest so far: index 3 on an empty
            // vector makes it 4 long, with defaults in the gaps.
            links.resize(std::max(links.size(), size_t(group.index) + 1));
            links[size_t(group.index)] = link;
        }
    }
    for (const auto& reader : owner->knownSites) knownSites.emplace_back(new VCFCache(*reader));
}

QualCal::Engine::~Engine() {}

// load and fetch take positions alone, so each reader has to be put on the shard's contig before
// the first window.
void QualCal::Engine::beginShard() {
    Algo::Engine::beginShard();
    for (auto& reader : knownSites) reader->setContig(context->shard.contig);
}

Algo::Result* QualCal::Engine::finishShard() { return new QualCal::Result; }

// Handles one window in a fixed order: reads, the reference beneath them, the known sites, then
// the counting. The later steps use the region the reads span, which may reach beyond the window.
void QualCal::Engine::processReads(uint32_t windowBegin, uint32_t windowEnd) {
    begin = windowEnd;
    const uint32_t minStart = firstNewStart(windowBegin);
    const uint32_t contigLength = context->contig ? context->contig->length : 0;

    std::list<Read*> reads;
    // The bounds start inverted, so when no read is kept regionEnd stays below regionStart and the
    // method returns before any fetch of the reference.
    int64_t regionStart = windowEnd, regionEnd = windowBegin;
    int64_t low = 0, high = 0;
    int maxBlocks = 0;
    {
        PHASE_TIMER_SCOPE(fetch, "fetch_reads");
        context->reads->getReads(windowBegin, windowEnd, kReadMask, reads);
        // Reads kept have a mapq from 1 to 254 and start at minStart or later. A mapq of 255 means
        // in SAM that the mapping quality is not available.
        for (auto it = reads.begin(); it != reads.end();) {
            const Read* read = *it;
            if (read->mapq == 0 || read->mapq == 255 || uint32_t(read->pos) < minStart)
                it = reads.erase(it);
            else
                ++it;
        }
        low = regionStart;
        high = regionEnd;
        for (const Read* read : reads) {
            PreparedRead p;
            counts.prepareRead(*read, contigLength, p);
            maxBlocks = std::max(maxBlocks, p.written);
            regionStart = std::min<int64_t>(regionStart, read->pos);
            regionEnd = std::max<int64_t>(regionEnd, read->end);
            // low and high also take in the span that prepareRead reports, while regionStart and
            // regionEnd follow the alignments alone. The reference is fetched for the wider pair.
            low = std::min({low, regionStart, p.spanStart});
            high = std::max({high, regionEnd, p.spanEnd});
        }
        low = std::min(low, regionStart);
        high = std::max(high, regionEnd);
    }
    if (regionEnd <= regionStart) return;

    {
        PHASE_TIMER_SCOPE(fetchRef, "fetch_ref");
        reference_.assign(size_t(high - low), 0);
        const int got = context->reference->fetch(context->shard.contig, Locus(low), Locus(high), reference_.data());
        // A failed read of the reference must fail the run, not leave its
        // reads uncounted.
        if (got < 0) throw std::runtime_error(algo->name + ": failed to read the reference of " + context->shard.contig);
        if (got < 1) return;
        // The fetch may return fewer bases than asked, and the region must not run past them. With
        // low 900 and 150 bases got, it ends at 1050 at the latest.
        regionEnd = std::min<int64_t>(regionEnd, low + got);
    }
    {
        PHASE_TIMER_SCOPE(fetchVcf, "fetch_vcf");
        sites.clear();
        const int64_t lower = regionStart > 0 ? regionStart - 1 : 0, upper = regionEnd + 1;
        for (auto& reader : knownSites) {
            reader->load(uint32_t(lower), uint32_t(upper));
            lines_.clear();
            reader->fetch(uint32_t(lower), uint32_t(upper), lines_);
            for (const VcfLine* line : lines_) {
                if (line->end <= lower) continue;
                // Stopping here relies on the lines coming in order of start. Sites of several
                // readers are appended one reader after another, so the joined list need not be
                // sorted as a whole.
                if (line->start >= upper) break;
                // Sites are offsets from regionStart and may begin at -1, as the search reaches
                // one position further on both sides. With regionStart 1000, a line from 995 to
                // 1003 is cut to 999 and stored as (-1, 3).
                sites.emplace_back(int32_t(std::max<int64_t>(line->start, lower) - regionStart),
                                   int32_t(std::min<int64_t>(line->end, upper) - regionStart));
            }
        }
    }
    PHASE_TIMER_SCOPE(update, "update");
    // reference_ begins at low, so the second argument is where the region starts in that buffer:
    // 1000 - 980 = 20.
    walk(regionStart, regionStart - low, reads, maxBlocks, contigLength);
}

void QualCal::Engine::walk(int64_t regionStart, int64_t bufferOffset, const std::list<Read*>& reads, int maxBlocks,
                           uint32_t contigLength) {
    // On the engine's own thread: handing pieces of a window (a few hundred
    // reads) to idle pool threads and joining them cost more time and CPU
    // than they saved, even for a shard running alone.
    counts.update(regionStart, 0, bufferOffset, reference_.data(), sites.data(), sites.size(), reads, maxBlocks,
                  contigLength, links);
}
