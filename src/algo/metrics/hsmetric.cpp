/*
 * Counts the reads and bases of a capture run against bait and target intervals and writes them as
 * one tab-separated row. The HsMetricAlgo constructor loads the lists, measures them against the
 * reference and gives them to an HsMetricBuilder, whose metrics keep plain pointers into it. Each
 * read passes through handleRead, which finds nearby intervals with collectOverlaps and adds depth
 * under keys numbered over the whole target list. Those shared keys let merge add up metrics
 * filled separately. The interval cursors only move forward, so between two resets reads must come
 * in position order from a single contig.
 */
#include "algo/metrics/hsmetric.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <typeinfo>

#include "driver/fastareader.h"
#include "driver/optiontable.h"
#include "readdata/read.h"

// ---- shared data ----------------------------------------------------------

double gcFraction(FastaReader& reference, const char* contig, uint32_t contigLength, uint32_t begin,
                  uint32_t end) {
    const uint32_t e = std::min(end, contigLength);
    // Covers a window that starts at or past the contig's end too, and keeps the division below
    // from having a zero divisor.
    if (begin >= e) return 0.5;
    std::string bases(e - begin, '\0');
    if (reference.fetch(contig, begin, e, bases.data()) < 0)
        throw std::runtime_error(std::string("cannot fetch ref in contig ") + contig);
    int64_t gc = 0;
    // Lower-case bases count like upper-case ones. An N adds nothing to gc but stays in the
    // divisor: ACGN gives 2 / 4 = 0.5.
    for (char c : bases) gc += c == 'C' || c == 'G' || c == 'c' || c == 'g';
    return double(gc) / double(e - begin);
}

// For example, "/data/exome.v2.bed" loses ".bed" and then "/data/", leaving "exome.v2".
std::string baitSetName(const std::string& path) {
    std::string name = path;
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.resize(dot);
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
    return name;
}

// Needs list sorted and reads arriving by rising start. With w = 250, a bait [1000, 1100) becomes
// [750, 1350): a read [1300, 1400) gets it, while a read starting at 1351 moves the cursor past it
// for good.
void collectOverlaps(int32_t readBegin, int32_t readEnd, const std::vector<IntervalList::Entry>& list,
                     uint32_t& cursor, int32_t w, std::vector<uint32_t>& out) {
    out.clear();
    uint32_t i = cursor;
    const uint32_t n = uint32_t(list.size());
    while (i < n && int32_t(list[i].end) + w < readBegin) cursor = ++i;
    // Scans with i and leaves cursor alone: intervals reached by this read may also be reached by
    // the next one, which can start at the same position.
    for (; i < n; i++) {
        const int32_t b = int32_t(list[i].begin) - w, e = int32_t(list[i].end) + w;
        if (std::max(b, readBegin) < std::min(e, readEnd)) out.push_back(i);
        else if (b > readEnd) break;
    }
}

// ---- counting -------------------------------------------------------------

TargetMetric::TargetMetric(const int32_t* near, const BaitSetInfo* baitInfo, const PerContigIntervals* targetList,
                           int64_t targetCount, const PerContigIntervals* baitList)
    : nearDistance(near), info(baitInfo), targets(targetList), targetIntervalCount(targetCount), baits(baitList) {
    // The shared table is taken only if it has one entry per contig of this target list; otherwise
    // the metric builds its own, since a table of another length would give wrong keys or be read
    // past its end.
    contigKeyBase = info->contigKeyBase && info->contigKeyBase->size() == targets->size() ? info->contigKeyBase
                                                                                         : targetKeyBases(*targets);
}

// Running sums of the target counts: contigs with 3, 0 and 2 targets get the bases 0, 3, 3. A
// contig without targets has the same base as the one after it.
std::shared_ptr<const std::vector<uint32_t>> targetKeyBases(const PerContigIntervals& list) {
    auto bases = std::make_shared<std::vector<uint32_t>>();
    bases->reserve(list.size());
    uint32_t key = 0;
    for (const auto& contig : list) {
        bases->push_back(key);
        key += uint32_t(contig.size());
    }
    return bases;
}

const IntervalList::Entry& TargetMetric::targetOf(uint32_t targetKey) const {
    const std::vector<uint32_t>& bases = *contigKeyBase;
    // Takes the last contig whose base is not above the key, which skips contigs without targets:
    // with bases 0, 3, 3, key 3 gives contig 2, entry 0. The key must belong to an existing
    // target, as nothing here checks it.
    const size_t c = size_t(std::upper_bound(bases.begin(), bases.end(), targetKey) - bases.begin()) - 1;
    return (*targets)[c][targetKey - bases[c]];
}

// Offsets count from the target's begin. For a target of 100000 bases, a first call with offset
// 500 and length 100 makes 100 entries and returns 500; a second with offset 450 and length 100
// puts 50 zeros in front and returns 450, with 150 entries held. The array may be reallocated, so
// pointers into it must be taken after the call.
uint32_t TargetMetric::growDepth(uint32_t targetKey, uint32_t targetLength, uint32_t offset, uint32_t length) {
    DepthArray& depth = targetDepth[targetKey];
    if (depth.empty() && targetLength <= kWholeArrayLimit) depth.assign(targetLength, 0);
    auto held = depthOffset.find(targetKey);
    if (held == depthOffset.end()) {
        if (!depth.empty()) return 0;  // all the target's bases
        depth.assign(length, 0);
        // A stretch that already spans the whole target gets no offset entry, because a missing
        // entry is what marks a full array.
        if (offset == 0 && length == targetLength) return 0;
        depthOffset.emplace(targetKey, offset);
        return offset;
    }
    uint32_t first = held->second;
    // Worked out before any insertion, while first and the array's size still describe the same
    // stretch.
    const uint32_t end = std::max(first + uint32_t(depth.size()), offset + length);
    if (offset < first) {
        depth.insert(depth.begin(), first - offset, 0);
        first = held->second = offset;
    }
    if (end - first > depth.size()) depth.resize(end - first, 0);
    // Once the stretch has grown to all the target's bases it becomes a full array, so its offset
    // entry has to go.
    if (first == 0 && depth.size() == targetLength) depthOffset.erase(held);
    return first;
}

// A stretch of 150 entries at offset 450 in a target of 100000 bases first grows to 600 entries,
// then to 100000. Afterwards an index into any depth array is simply the distance from its
// target's begin.
void TargetMetric::widenDepths() {
    for (const auto& [key, offset] : depthOffset) {
        const IntervalList::Entry& target = targetOf(key);
        DepthArray& depth = targetDepth[key];
        depth.insert(depth.begin(), offset, 0);
        depth.resize(target.end - target.begin, 0);
    }
    // Cleared after the loop, which is still walking this map.
    depthOffset.clear();
}

// The range must lie inside the target and not be empty. The first covered offset is subtracted to
// find the entry: with the target at 1000, begin 1500 and first 450, counting starts at index 50.
void TargetMetric::addDepth(uint32_t targetKey, const IntervalList::Entry& target, uint32_t begin, uint32_t end) {
    const uint32_t first = growDepth(targetKey, target.end - target.begin, begin - target.begin, end - begin);
    int16_t* d = targetDepth[targetKey].data() + (begin - target.begin - first);
    for (uint32_t n = end - begin; n; n--, d++)
        if (*d < kMaxDepth) ++*d;
}

// The order of the returns defines the counters: secondary and supplementary records (0x900) count
// nowhere, reads failing quality checks (0x200) only in TOTAL_READS, duplicates (0x400) no further
// than the PF and selected-pair counts, and unmapped or mapping-quality-0 reads no further than
// PF_UNIQUE_READS.
void TargetMetric::handleRead(const BAMRead* read, const std::string&, uint32_t) {
    static const std::vector<IntervalList::Entry> kNone;
    const uint16_t flag = read->flag;
    if (flag & 0x900) return;
    TOTAL_READS++;
    if (flag & 0x200) return;

    const bool mapped = !(flag & 0x4);
    overlapTargets.clear();
    nearBaits.clear();
    // An empty list stands in for an unmapped read or a contig id beyond the lists, so the code
    // below needs no null checks.
    const std::vector<IntervalList::Entry>* contigTargets = &kNone;
    const std::vector<IntervalList::Entry>* contigBaits = &kNone;
    if (mapped && read->tid >= 0) {
        const size_t tid = size_t(read->tid);
        if (tid < targets->size()) contigTargets = &(*targets)[tid];
        if (tid < baits->size()) contigBaits = &(*baits)[tid];
        // Done before the duplicate check because the selected-pair counts below need nearBaits
        // for duplicates too. Targets are matched without widening, baits with nearDistance on
        // both sides.
        collectOverlaps(read->pos, read->end, *contigTargets, targetCursor, 0, overlapTargets);
        collectOverlaps(read->pos, read->end, *contigBaits, baitCursor, *nearDistance, nearBaits);
    }

    PF_READS++;
    PF_BASES += read->seqLen;
    // Keeps only the first read of a pair with both mates mapped: of the bits 0x1 (paired), 0x4
    // (unmapped), 0x8 (mate unmapped) and 0x40 (first in pair), just 0x1 and 0x40 may be set. Each
    // pair is thus counted once, and only its first read has to lie near a bait.
    if ((flag & 0x4D) == 0x41 && !nearBaits.empty()) {
        PF_SELECTED_PAIRS++;
        if (!(flag & 0x400)) PF_SELECTED_UNIQUE_PAIRS++;
    }
    if (flag & 0x400) return;
    PF_UNIQUE_READS++;
    if (!mapped || read->mapq == 0) return;
    PF_UQ_READS_ALIGNED++;

    // The aligned (M, =, X) blocks, walked once and kept for the overlaps.
    blocks.clear();
    int64_t aligned = 0;
    Read::BlockIter it;
    read->beginBlocks(it, Locus(read->pos), Locus(read->end), Read::kBlockAligned);
    while (read->nextBlock(it)) {
        // Blocks without reference bases are dropped, so the unsigned lengths below stay positive.
        if (it.refPos <= it.blockRefBeg) continue;
        blocks.emplace_back(it.blockRefBeg, it.refPos);
        aligned += it.refPos - it.blockRefBeg;
    }
    PF_UQ_BASES_ALIGNED += aligned;

    const bool pairedMateMapped = (flag & 0x9) == 0x1;
    for (uint32_t t : overlapTargets) {
        const IntervalList::Entry& target = (*contigTargets)[t];
        // The index within the contig plus the contig's base gives the key that all metrics of the
        // run share for this target.
        const uint32_t key = (*contigKeyBase)[size_t(read->tid)] + t;
        for (const auto& [b, e] : blocks) {
            const uint32_t s = std::max(b, target.begin), f = std::min(e, target.end);
            if (s >= f) continue;
            ON_TARGET_BASES += f - s;
            if (pairedMateMapped) ON_TARGET_FROM_PAIR_BASES += f - s;
            addDepth(key, target, s, f);
        }
    }

    // No bait within reach makes the whole read off-bait. Otherwise its aligned bases are split
    // between on and near, so each aligned base lands in one of the three counters: a read with
    // 100 aligned bases, 60 of them inside a bait, adds 60 to on and 40 to near.
    if (nearBaits.empty()) {
        OFF_BAIT_BASES += aligned;
        return;
    }
    int64_t onBait = 0;
    for (uint32_t i : nearBaits) {
        const IntervalList::Entry& bait = (*contigBaits)[i];
        // nearBaits was chosen with widened intervals, so a bait in it may end before the read or
        // begin after it; the list is sorted, so the first bait beyond the read ends the search.
        if (int64_t(bait.end) <= read->pos) continue;
        if (int64_t(bait.begin) >= read->end) break;
        for (const auto& [b, e] : blocks) {
            const uint32_t s = std::max(b, bait.begin), f = std::min(e, bait.end);
            if (s < f) onBait += f - s;
        }
    }
    ON_BAIT_BASES += onBait;
    NEAR_BAIT_BASES += aligned - onBait;
}

// Adds counters and depths only. Percentages and other derived values cannot be summed and have to
// be worked out again from the merged totals. The cast throws std::bad_cast if other is not a
// TargetMetric.
void TargetMetric::merge(const ReadMetrics& other) {
    const TargetMetric& o = dynamic_cast<const TargetMetric&>(other);
    TOTAL_READS += o.TOTAL_READS;
    PF_READS += o.PF_READS;
    PF_BASES += o.PF_BASES;
    PF_UNIQUE_READS += o.PF_UNIQUE_READS;
    PF_SELECTED_PAIRS += o.PF_SELECTED_PAIRS;
    PF_SELECTED_UNIQUE_PAIRS += o.PF_SELECTED_UNIQUE_PAIRS;
    PF_UQ_READS_ALIGNED += o.PF_UQ_READS_ALIGNED;
    PF_UQ_BASES_ALIGNED += o.PF_UQ_BASES_ALIGNED;
    ON_BAIT_BASES += o.ON_BAIT_BASES;
    NEAR_BAIT_BASES += o.NEAR_BAIT_BASES;
    OFF_BAIT_BASES += o.OFF_BAIT_BASES;
    ON_TARGET_BASES += o.ON_TARGET_BASES;
    ON_TARGET_FROM_PAIR_BASES += o.ON_TARGET_FROM_PAIR_BASES;
    for (const auto& [key, theirs] : o.targetDepth) {
        auto stretch = o.depthOffset.find(key);
        // Neither side holds a stretch, so both arrays start at the target's begin and can be
        // added entry by entry.
        if (stretch == o.depthOffset.end() && !depthOffset.count(key)) {
            DepthArray& ours = targetDepth[key];
            if (ours.empty()) ours.assign(theirs.size(), 0);
            if (ours.size() != theirs.size()) throw std::runtime_error("depth_ref.size() != size");
            // The sum is made in 32 bits and then capped: 30000 + 10000 would overflow an int16_t
            // but is stored as 32767.
            for (size_t i = 0; i < ours.size(); i++)
                ours[i] = int16_t(std::min<int32_t>(int32_t(ours[i]) + theirs[i], kMaxDepth));
            continue;
        }
        // A stretch on either side: add theirs into ours, grown to cover it.
        const IntervalList::Entry& target = targetOf(key);
        const uint32_t targetLength = target.end - target.begin;
        // A full array on their side counts as a stretch at offset 0; growDepth then extends our
        // stretch to the whole target.
        const uint32_t offset = stretch == o.depthOffset.end() ? 0 : stretch->second;
        if (theirs.empty()) continue;
        if (offset + theirs.size() > targetLength) throw std::runtime_error("depth_ref.size() != size");
        const uint32_t first = growDepth(key, targetLength, offset, uint32_t(theirs.size()));
        int16_t* d = targetDepth[key].data() + (offset - first);
        for (size_t i = 0; i < theirs.size(); i++)
            d[i] = int16_t(std::min<int32_t>(int32_t(d[i]) + theirs[i], kMaxDepth));
    }
}

// Leaves the counters and depths alone, so the derived values can be cleared separately from them.
void TargetMetric::resetDerived() {
    PCT_PF_READS = PCT_PF_UQ_READS = PCT_PF_UQ_READS_ALIGNED = PCT_SELECTED_BASES = PCT_OFF_BAIT =
        ON_BAIT_VS_SELECTED = MEAN_BAIT_COVERAGE = FOLD_ENRICHMENT = MEAN_TARGET_COVERAGE = ZERO_CVG_TARGETS_PCT =
            FOLD_80_BASE_PENALTY = PCT_TARGET_BASES_2X = PCT_TARGET_BASES_10X = PCT_TARGET_BASES_20X =
                PCT_TARGET_BASES_30X = PCT_TARGET_BASES_40X = PCT_TARGET_BASES_50X = PCT_TARGET_BASES_100X =
                    AT_DROPOUT = GC_DROPOUT = 0;
}

void TargetMetric::reset() {
    TOTAL_READS = PF_READS = PF_BASES = PF_UNIQUE_READS = PF_SELECTED_PAIRS = PF_SELECTED_UNIQUE_PAIRS =
        PF_UQ_READS_ALIGNED = PF_UQ_BASES_ALIGNED = ON_BAIT_BASES = NEAR_BAIT_BASES = OFF_BAIT_BASES =
            ON_TARGET_BASES = ON_TARGET_FROM_PAIR_BASES = 0;
    resetDerived();
    // The cursors are indexes into one contig's lists, so they must return to 0 before reads of
    // another contig arrive.
    targetCursor = baitCursor = 0;
    targetDepth.clear();
    depthOffset.clear();
}

void HsMetric::reset() {
    TargetMetric::reset();
    BAIT_DESIGN_EFFICIENCY = PCT_USABLE_BASES_ON_BAIT = PCT_USABLE_BASES_ON_TARGET = 0;
    HS_LIBRARY_SIZE = 0;
    HS_PENALTY_10X = HS_PENALTY_20X = HS_PENALTY_30X = HS_PENALTY_40X = HS_PENALTY_50X = HS_PENALTY_100X = 0;
}

// ---- table ----------------------------------------------------------------

namespace {
// The order must match the values written by getLines, as nothing else ties a value to its column.
const char* const kHsColumns =
    "BAIT_SET\tGENOME_SIZE\tBAIT_TERRITORY\tTARGET_TERRITORY\tBAIT_DESIGN_EFFICIENCY\tTOTAL_READS\tPF_READS\t"
    "PF_UNIQUE_READS\tPCT_PF_READS\tPCT_PF_UQ_READS\tPF_UQ_READS_ALIGNED\tPCT_PF_UQ_READS_ALIGNED\t"
    "PF_UQ_BASES_ALIGNED\tON_BAIT_BASES\tNEAR_BAIT_BASES\tOFF_BAIT_BASES\tON_TARGET_BASES\tPCT_SELECTED_BASES\t"
    "PCT_OFF_BAIT\tON_BAIT_VS_SELECTED\tMEAN_BAIT_COVERAGE\tMEAN_TARGET_COVERAGE\tPCT_USABLE_BASES_ON_BAIT\t"
    "PCT_USABLE_BASES_ON_TARGET\tFOLD_ENRICHMENT\tZERO_CVG_TARGETS_PCT\tFOLD_80_BASE_PENALTY\tPCT_TARGET_BASES_2X\t"
    "PCT_TARGET_BASES_10X\tPCT_TARGET_BASES_20X\tPCT_TARGET_BASES_30X\tPCT_TARGET_BASES_40X\t"
    "PCT_TARGET_BASES_50X\tPCT_TARGET_BASES_100X\tHS_LIBRARY_SIZE\tHS_PENALTY_10X\tHS_PENALTY_20X\t"
    "HS_PENALTY_30X\tHS_PENALTY_40X\tHS_PENALTY_50X\tHS_PENALTY_100X\tAT_DROPOUT\tGC_DROPOUT";
}  // namespace

void HsMetric::getTitles(std::vector<std::string>& titles) { titles.assign(1, kHsColumns); }

// The whole row is a single tab-joined string, like the title. Counts are printed in full,
// fractions with %g at six significant digits, so 0.123456789 appears as 0.123457.
void HsMetric::getLines(std::vector<std::vector<std::string>>& lines) {
    std::string row = info->name;
    auto i64 = [&row](int64_t v) { appendPrintf(row, "\t%ld", v); };
    auto dbl = [&row](double v) { appendPrintf(row, "\t%g", v); };
    i64(info->genomeSize);
    i64(info->baitTerritory);
    i64(info->targetTerritory);
    dbl(BAIT_DESIGN_EFFICIENCY);
    i64(TOTAL_READS);
    i64(PF_READS);
    i64(PF_UNIQUE_READS);
    dbl(PCT_PF_READS);
    dbl(PCT_PF_UQ_READS);
    i64(PF_UQ_READS_ALIGNED);
    dbl(PCT_PF_UQ_READS_ALIGNED);
    i64(PF_UQ_BASES_ALIGNED);
    i64(ON_BAIT_BASES);
    i64(NEAR_BAIT_BASES);
    i64(OFF_BAIT_BASES);
    i64(ON_TARGET_BASES);
    for (double v : {PCT_SELECTED_BASES, PCT_OFF_BAIT, ON_BAIT_VS_SELECTED, MEAN_BAIT_COVERAGE, MEAN_TARGET_COVERAGE,
                     PCT_USABLE_BASES_ON_BAIT, PCT_USABLE_BASES_ON_TARGET, FOLD_ENRICHMENT, ZERO_CVG_TARGETS_PCT,
                     FOLD_80_BASE_PENALTY, PCT_TARGET_BASES_2X, PCT_TARGET_BASES_10X, PCT_TARGET_BASES_20X,
                     PCT_TARGET_BASES_30X, PCT_TARGET_BASES_40X, PCT_TARGET_BASES_50X, PCT_TARGET_BASES_100X})
        dbl(v);
    i64(HS_LIBRARY_SIZE);
    for (double v : {HS_PENALTY_10X, HS_PENALTY_20X, HS_PENALTY_30X, HS_PENALTY_40X, HS_PENALTY_50X, HS_PENALTY_100X,
                     AT_DROPOUT, GC_DROPOUT})
        dbl(v);
    lines.assign(1, {row});
}

// ---- factory and algo -----------------------------------------------------

HsMetricBuilder::HsMetricBuilder(std::shared_ptr<IntervalList> targetList, std::shared_ptr<IntervalList> baitList,
                                 BaitSetInfo baitInfo)
    : targets(std::move(targetList)), baits(std::move(baitList)), info(std::move(baitInfo)) {}

// The metric receives addresses of the builder's own members and lists, so the builder must
// outlive every metric it creates.
ReadMetrics* HsMetricBuilder::create() const {
    return new HsMetric(&nearDistance, &info, &targets->targets(), targets->count, &baits->targets());
}

namespace {
const OptionSpec kHsOptions[] = {
    {"targets_list", 1, 0, "Targets location interval list file"},
    {"baits_list", 1, 0, "Baits location interval list file"},
    {nullptr, 0, 0, nullptr},
};
}  // namespace

HsMetricAlgo::HsMetricAlgo(DriverContext* ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argc, argv) {
    OptionTable table;
    table.addTable(kHsOptions);
    std::string targetsPath, baitsPath;
    auto onOption = [&](const char* option, const char* arg) {
        (strcmp(option, "targets_list") == 0 ? targetsPath : baitsPath) = arg ? arg : "";
    };
    if (!parseCommandLine(argc, argv,
                          "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                          "         --algo %s --targets_list targets --baits_list baits hs_metrics.txt\n\n",
                          &table, onOption))
        return;
    if (targetsPath.empty() && baitsPath.empty())
        throw std::invalid_argument(name + ": missing options --targets_list and --baits_list");
    // A single given list serves as both targets and baits.
    if (targetsPath.empty()) targetsPath = baitsPath;
    if (baitsPath.empty()) baitsPath = targetsPath;
    recordInput(targetsPath, "--targets_list input");
    recordInput(baitsPath, "--baits_list input");

    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    context->reference->getContigs(contigs, byName);
    std::shared_ptr<IntervalList> targets = loadList(targetsPath);
    // Equal paths share one loaded list instead of reading the file twice.
    std::shared_ptr<IntervalList> baits = baitsPath == targetsPath ? targets : loadList(baitsPath);
    // Has to pass before the loops below, which use a list's contig index directly as an index
    // into the reference contigs.
    for (auto [list, what] : {std::pair{targets.get(), "target list"}, std::pair{baits.get(), "baits list"}})
        if (!list->checkContigs(contigs, 0))
            throw std::runtime_error(name + ": the contig lists in " + what + " and reference file are not matched");

    BaitSetInfo info;
    info.name = baitSetName(baitsPath);
    for (const auto& contig : baits->targets())
        for (const IntervalList::Entry& e : contig) info.baitTerritory += e.end - e.begin;
    // The genome size comes from the contigs named in the baits list's header, not from the
    // reference.
    for (const Contig& c : baits->headerContigs) info.genomeSize += c.length;
    const PerContigIntervals& perContig = targets->targets();
    info.targetGC.resize(perContig.size());
    for (size_t c = 0; c < perContig.size(); c++) {
        const Contig& contig = contigs[c];
        for (const IntervalList::Entry& e : perContig[c]) {
            info.targetTerritory += e.end - e.begin;
            // Pushed in list order, so entry i of a contig's fractions belongs to target i of that
            // contig.
            info.targetGC[c].push_back(gcFraction(*context->reference, contig.name, contig.length, e.begin, e.end));
        }
    }
    // Built from the same list the builder passes to its metrics, so the table's length matches
    // and the constructor of each metric can share it.
    info.contigKeyBase = targetKeyBases(perContig);
    addFactory(new HsMetricBuilder(targets, baits, std::move(info)));
}

// The kind is checked before normalizing, and the list is normalized before anyone uses it,
// because the cursor scan relies on sorted intervals.
std::shared_ptr<IntervalList> HsMetricAlgo::loadList(const std::string& path) {
    auto list = std::make_shared<IntervalList>();
    if (!list->load(path.c_str())) throw std::invalid_argument(name + ": cannot open interval list file " + path);
    if (list->kind != IntervalList::kPicard) throw std::invalid_argument(name + ": invalid interval list file " + path);
    list->normalize();
    return list;
}

void HsMetricAlgo::openOutputs() {
    // Mode "w" empties a file that already exists.
    output = fopen(outputPath.c_str(), "w");
    if (!output) throw std::invalid_argument(name + ": cannot open file " + outputPath + ", " + strerror(errno));
}

REGISTER_ALGO(HsMetricAlgo);
