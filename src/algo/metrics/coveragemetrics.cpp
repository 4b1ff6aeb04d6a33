/*
 * Counts read depth at reference positions, split by sample, read group, library, platform or
 * center, for a per-locus table and summary reports. The constructor turns tag values into ids and
 * maps every read group to one output column per partition mask; header, lines and histograms all
 * rely on that column order. An engine takes a shard through beginShard, processReads for its
 * windows and finishShard, which hands over a part file's path and the statistics. merge appends
 * the part to the output and passes the statistics to the reports, so lines land in the order of
 * the merge calls, and finish closes the run.
 */
#include "algo/metrics/coveragemetrics.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>

#include "algo/metrics/readmetrics.h"
#include "driver/fastareader.h"
#include "driver/optiontable.h"
#include "driver/phasetimer.h"
#include "readdata/bamheader.h"
#include "readdata/readcache.h"
#include "readdata/resourcecontigs.h"

namespace {
const OptionSpec kCoverageMetricsOptions[] = {
    {"min_map_qual", 1, 0, "Minimum mapping quality (default: -1)"},
    {"max_map_qual", 1, 0, "Maximum mapping quality (default: 2147483647)"},
    {"min_base_qual", 1, 0, "Minimum base quality (default: -1)"},
    {"max_base_qual", 1, 0, "Maximum base quality (default: 127)"},
    {"count_type", 1, 0, "Count type for overlapping reads (default: 0)"},
    {"gene_list", 1, 0, "Gene list file"},
    {"print_base_counts", 0, 0, "Print base counts to per-locus output"},
    {"omit_base_output", 0, 0, "Skip output at each base"},
    {"omit_locus_stat", 0, 0, "Skip statistics per locus"},
    {"omit_interval_stat", 0, 0, "Skip statistics per interval"},
    {"omit_sample_stat", 0, 0, "Skip statistics per sample"},
    {"include_ref_N", 0, 0, "Include sites with reference set to N"},
    {"ignore_del_sites", 0, 0, "Ignore sites in deletions"},
    {"include_del", 0, 0, "Include deletions. Also add deletion counts"},
    {"partition", 1, 0,
     "Partition: readgroup or comma separated combination of sample, platform, library, center (default: sample)"},
    {"cov_thresh", 1, 0, "Percent coverage threshold in statistics"},
    {"histogram_low", 1, 0, "Histogram lowest depth (default: 1)"},
    {"histogram_high", 1, 0, "Histogram highest depth (default: 500)"},
    {"histogram_bin_count", 1, 0, "Histogram bin count for depth (default: 499)"},
    {"histogram_scale", 1, 0, "Histogram bin value scale: log or linear (default: log)"},
    {nullptr, 0, 0, nullptr},
};

// A type's place here is its bit in a partition mask and its index in dictionaries and in the ids
// of a key, so the order must not change alone: "sample,library" is 1 | 4 = 5.
const char* const kTypeNames[CoverageMetrics::kTypeCount] = {"sample", "readgroup", "library", "platform", "center"};
const char* const kTypeTags[CoverageMetrics::kTypeCount] = {"sm", "rg", "lb", "pl", "cn"};
// Has to stay 1 << the place of "readgroup" in kTypeNames.
constexpr int32_t kReadGroupBit = 2;

// Unmapped, secondary, QC-failed and duplicate reads never count.
constexpr uint32_t kReadFilter = 0x704;
// Reference bases fetched on each side of a window.
constexpr uint32_t kRefMargin = 200;
// Bytes of finished lines that trigger a write to the part file; the line buffer is larger than
// this by one longest line.
constexpr size_t kPartFlush = 1 << 16;
constexpr size_t kCopyPiece = 16384;
}  // namespace

// ---- formatting -------------------------------------------------------------

namespace locusformat {
// The returned pointer stands on the null that sprintf writes, so the next field overwrites it;
// the buffer needs room for that extra byte.
char* putNegative(char* out, int64_t v) { return out + sprintf(out, "%ld", long(v)); }

// Prepares the texts of total / n for the totals below kCached, because formatting a double at
// every position is slow. With n = 3, total 10 is stored as "3.33" with length 4. A count of 1
// needs no table, since put then adds ".00" to the integer.
Average::Average(int32_t count) : n(count) {
    if (n <= 1) return;
    cache.assign(kCached, {});
    length.resize(kCached);
    for (int t = 0; t < kCached; t++)
        length[size_t(t)] = uint8_t(snprintf(cache[size_t(t)].data(), 16, "%.2f", double(t) / n));
}

// Writes total / n with two decimals and returns the end of the text. The caller must leave at
// least 16 bytes free even for a short text, because a cached slot is copied whole.
char* Average::put(char* out, int64_t total) const {
    // One value column: the average is the total itself, so 37 becomes "37.00" without any
    // division.
    if (n == 1 && total >= 0) {
        out = putInt(out, total);
        memcpy(out, ".00", 3);
        return out + 3;
    }
    if (total >= 0 && total < kCached && n > 1) {
        // A whole slot, then the text's length: one fixed-size copy.
        memcpy(out, cache[size_t(total)].data(), 16);
        // Steps over the text alone; the rest of the copied slot is overwritten by what follows.
        return out + length[size_t(total)];
    }
    // Reached by negative totals and by totals too large for the table.
    return out + sprintf(out, "%.2f", double(total) / n);
}
}  // namespace locusformat

// ---- partitions -------------------------------------------------------------

void CoverageMetrics::ValueDictionary::add(const char* text) {
    // An absent tag gets no id; the constructor then stores -1 for it.
    if (!text) return;
    // The size is taken before the insertion, so ids run 0, 1, 2 in order of first appearance and
    // names[id] is the matching text. A text seen before keeps its old id.
    auto [it, added] = index.emplace(text, int32_t(index.size()));
    if (added) names.push_back(it->first);
}

// Turns a comma separated list of type names into one mask and adds it to the list. Returns 0, or
// -1 for an unknown name and -2 for readgroup mixed with other types; on either error the list is
// left as it was.
int CoverageMetrics::parsePartition(const std::string& text, std::vector<int32_t>& into) {
    std::vector<std::string> pieces;
    size_t from = 0;
    for (size_t comma; (comma = text.find(',', from)) != std::string::npos; from = comma + 1)
        pieces.push_back(text.substr(from, comma - from));
    // A trailing comma is accepted because nothing follows it, whereas an empty name between two
    // commas becomes an empty piece and is rejected as unknown.
    if (from < text.size()) pieces.push_back(text.substr(from));
    int32_t mask = 0;
    for (const std::string& piece : pieces) {
        int type = 0;
        while (type < kTypeCount && piece != kTypeNames[type]) type++;
        if (type == kTypeCount) return -1;
        mask |= 1 << type;
    }
    // "readgroup" alone gives 2 and passes; "sample,readgroup" gives 3 and fails.
    if ((mask & kReadGroupBit) && mask != kReadGroupBit) return -2;
    // Keeps the list ascending and free of repeats over several partition options, so
    // "sample,library" and "library,sample" share one block of columns.
    if (std::find(into.begin(), into.end(), mask) == into.end()) {
        into.push_back(mask);
        std::sort(into.begin(), into.end());
    }
    return 0;
}

// rg is the read group's index in the merged header. The ids of all types are copied, also those
// outside the mask, since partitionLabel needs the sample even when the mask lacks it.
PartitionKey CoverageMetrics::keyOf(size_t rg, int32_t mask) const {
    PartitionKey key;
    for (int t = 0; t < kTypeCount; t++) key.ids[t] = readGroupKeys[rg].ids[t];
    key.mask = mask;
    return key;
}

// Starts with the sample whatever the mask, then adds the tag and value of the mask's other types.
// Mask 5 with sample S1 and library L1 gives "S1_lb_L1"; mask 2 with read group R1 gives
// "S1_rg_R1". A missing value reads "null".
std::string CoverageMetrics::partitionLabel(const PartitionKey& key) const {
    auto text = [this, &key](int type) -> std::string {
        const int32_t id = key.ids[type];
        const auto& names = dictionaries[type].names;
        return id >= 0 && size_t(id) < names.size() ? names[size_t(id)] : "null";
    };
    std::string label = text(0);
    for (int type = 1; type < kTypeCount; type++)
        if (key.mask & (1 << type)) label += std::string("_") + kTypeTags[type] + "_" + text(type);
    return label;
}

// Joins the names in bit order, not in the order typed: "library,sample" is mask 5 and gives
// "sample_library".
std::string CoverageMetrics::partitionTypeName(int32_t mask) {
    std::string name;
    for (int type = 0; type < kTypeCount; type++) {
        if (!(mask & (1 << type))) continue;
        if (!name.empty()) name += "_";
        name += kTypeNames[type];
    }
    return name;
}

// ---- construction -----------------------------------------------------------

CoverageMetrics::CoverageMetrics(DriverContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    OptionTable table;
    table.addTable(kCoverageMetricsOptions);
    // Help leaves the object without settings or reports; openOutputs and finish return early to
    // match.
    if (helpMode()) {
        printAlgoHelp("Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                      "         --algo %s [algo_options] depth\n\n",
                      name.c_str(), &table);
        return;
    }
    std::vector<int32_t> partitions;
    std::string scale = "log";
    // getopt keeps its position in a global, so it must be reset before this argument list is
    // parsed.
    optind = 1;
    int c, longIndex = 0;
    while ((c = table.parse(argc, argv, &longIndex)) != -1) {
        if (c != 0) throw std::invalid_argument(name + ": unknown option");
        const std::string option = table.specs[size_t(longIndex)].name;
        auto number = [&] { return table.number<int32_t>(name); };
        if (option == "min_map_qual") counting.minMapQual = number();
        else if (option == "max_map_qual") counting.maxMapQual = number();
        else if (option == "min_base_qual") counting.minBaseQual = number();
        else if (option == "max_base_qual") counting.maxBaseQual = number();
        else if (option == "count_type") counting.countType = number();
        else if (option == "gene_list") geneListPath = optarg;
        else if (option == "print_base_counts") printBaseCounts = true;
        else if (option == "omit_base_output") omitBaseOutput = true;
        else if (option == "omit_locus_stat") omitLocusStat = true;
        else if (option == "omit_interval_stat") omitIntervalStat = true;
        else if (option == "omit_sample_stat") omitSampleStat = true;
        else if (option == "include_ref_N") includeRefN = true;
        else if (option == "ignore_del_sites") counting.ignoreDelSites = true;
        else if (option == "include_del") counting.includeDel = true;
        else if (option == "cov_thresh") covThresh.push_back(number());
        else if (option == "histogram_low") bins.low = number();
        else if (option == "histogram_high") bins.high = number();
        else if (option == "histogram_bin_count") bins.binCount = number();
        else if (option == "histogram_scale") {
            scale = optarg;
            if (scale != "log" && scale != "linear")
                throw std::invalid_argument(name + ": unknown histogram_scale " + scale);
        } else if (option == "partition") {
            const int rc = parsePartition(optarg, partitions);
            if (rc == -1) throw std::invalid_argument(name + ": unknown partition " + optarg);
            if (rc == -2)
                throw std::invalid_argument(name + ": unsupported partition " + optarg +
                                            ", readdgroup cannot combine with the others");
        }
    }
    // The reports, and the gene list loaded as the options are taken in, so
    // that a list that fails to load is reported before the checks below.
    if (covThresh.empty()) covThresh.push_back(15);
    // The output path may be empty here, because a missing argument is reported further down,
    // after the gene list has been loaded.
    CoverageReportSettings settings;
    settings.algoName = name;
    settings.outputPath = optind < argc ? argv[optind] : "";
    settings.covThresh = covThresh;
    settings.omitSampleStat = omitSampleStat;
    settings.omitLocusStat = omitLocusStat;
    settings.omitIntervalStat = omitIntervalStat;
    // Passed as a pointer: the scale and the bins are set after the reports object is made, and it
    // must see the finished ones.
    settings.bins = &bins;
    // Looks into the dictionaries when called, not now, as they are still empty at this point.
    settings.label = [this](const PartitionKey& key) { return partitionLabel(key); };
    settings.typeName = &CoverageMetrics::partitionTypeName;
    reports = std::make_unique<CoverageReports>(std::move(settings));
    if (!geneListPath.empty()) reports->loadGeneList(geneListPath);

    masks = partitions;
    // Counts per base are needed for printing alone; without them processReads can let the counter
    // use runs.
    counting.depthOnly = !printBaseCounts;
    bins.scale = scale == "log" ? 1 : 0;
    bins.check(name);
    bins.build();

    if (optind >= argc) throw std::invalid_argument(name + ": missing output file");
    if (optind + 1 < argc) throw std::invalid_argument(name + ": extra argument after output");
    outputPath = argv[optind];
    const bool haveReads = context && context->reads;
    if (!context || !context->reference)
        throw std::invalid_argument(name + (haveReads ? ": missing reference" : ": missing reference and bam input"));
    if (!haveReads) throw std::invalid_argument(name + ": missing bam input");
    // Needs the reference's contigs, so it stays below the check that there is a reference.
    if (reports->hasGenes()) {
        std::vector<Contig> contigs;
        std::map<std::string, int> byName;
        context->reference->getContigs(contigs, byName);
        checkResourceContigs("--gene_list", geneListPath, reports->geneContigs(), contigs);
    }
    recordOutput(outputPath);
    recordPartBase(outputPath);
    recordInput(geneListPath, "--gene_list input");

    // Mask 1 is partition by sample.
    if (masks.empty()) masks.push_back(1);

    // Dictionaries and keys in the merged header's read-group order.
    const std::vector<ReadGroup>& groups = context->reads->header.readGroups;
    // The indexes follow kTypeNames. All values must be entered before the next loop looks them
    // up.
    for (const ReadGroup& rg : groups) {
        dictionaries[1].add(rg.id);
        dictionaries[0].add(rg.sample);
        dictionaries[3].add(rg.platform);
        dictionaries[2].add(rg.library);
        dictionaries[4].add(rg.center);
    }
    readGroupKeys.resize(groups.size());
    for (const ReadGroup& rg : groups) {
        // Same order as kTypeNames, so that t fits the dictionary as well as the key.
        const char* texts[kTypeCount] = {rg.sample, rg.id, rg.library, rg.platform, rg.center};
        // Stored by the header's own index, which must be below the number of read groups.
        ReadGroupKey& key = readGroupKeys[size_t(rg.index)];
        for (int t = 0; t < kTypeCount; t++) {
            const auto& index = dictionaries[t].index;
            auto it = texts[t] ? index.find(texts[t]) : index.end();
            key.ids[t] = it == index.end() ? -1 : it->second;
        }
    }

    // Value columns: masks ascending, each mask's distinct values in key order.
    const size_t nMasks = masks.size();
    // Flat table: entry rg * nMasks + m is the output column of read group rg under mask m. With
    // masks 1 and 2, two samples and three read groups, the samples take columns 0 and 1 and the
    // read groups columns 2 to 4.
    columnOf.assign(groups.size() * nMasks, 0);
    for (size_t m = 0; m < nMasks; m++) {
        // The set merges read groups with equal keys and leaves the keys sorted, which the binary
        // search below depends on; each key looked up was inserted here, so it is found.
        std::set<PartitionKey> distinct;
        for (size_t rg = 0; rg < groups.size(); rg++) distinct.insert(keyOf(rg, masks[m]));
        std::vector<PartitionKey>& keys = keysByMask[masks[m]];
        keys.assign(distinct.begin(), distinct.end());
        for (size_t rg = 0; rg < groups.size(); rg++) {
            const PartitionKey key = keyOf(rg, masks[m]);
            const size_t v = size_t(std::lower_bound(keys.begin(), keys.end(), key) - keys.begin());
            // columnCount is still the first column of this mask's block and may grow only after
            // the loop.
            columnOf[rg * nMasks + m] = columnCount + uint32_t(v);
        }
        columnCount += uint32_t(keys.size());
        // The divisor is the number of distinct values: a total of 30 over 3 samples averages
        // 10.00.
        averages.emplace_back(int32_t(keys.size()));
    }

    if (!geneListPath.empty()) reports->setPartitionValues(keysByMask);
    for (int32_t mask : masks) {
        std::vector<const char*> suffixes;
        if (!omitSampleStat) suffixes.insert(suffixes.end(), {"summary", "statistics"});
        if (!omitLocusStat)
            suffixes.insert(suffixes.end(), {"cumulative_coverage_counts", "cumulative_coverage_proportions"});
        if (!omitIntervalStat) suffixes.insert(suffixes.end(), {"interval_summary", "interval_statistics"});
        if (reports->hasGenes()) suffixes.push_back("gene_summary");
        for (const char* suffix : suffixes) recordOutput(reports->reportPath(mask, suffix), "report");
    }
}

CoverageMetrics::~CoverageMetrics() {
    // Covers a run that ends between openOutputs and finish.
    if (output) fclose(output);
}

void CoverageMetrics::openOutputs() {
    if (helpMode()) return;
    output = fopen(outputPath.c_str(), "w");
    if (!output) throw std::invalid_argument(name + ": cannot open file " + outputPath + ", " + strerror(errno));
    // The output file is still created, but stays without a header or lines.
    if (omitBaseOutput) return;
    // Columns must come in the order putLine writes them: locus, total, one average per mask, then
    // the values mask by mask in key order.
    std::string header = "Locus\tTotal_Depth";
    for (int32_t mask : masks) header += "\t" + partitionTypeName(mask) + "_Average_Depth";
    for (int32_t mask : masks)
        for (const PartitionKey& key : keysByMask[mask]) {
            const std::string label = partitionLabel(key);
            header += "\t" + label + "_Depth";
            if (printBaseCounts) header += "\t" + label + "_base_counts";
        }
    header += "\n";
    fputs(header.c_str(), output);
}

Algo::Engine* CoverageMetrics::createEngine(DriverContext* threadContext) { return new Engine(this, threadContext); }

// Takes ownership of result. An empty part path means that the shard wrote no lines, yet its
// statistics are still merged.
void CoverageMetrics::merge(const Shard* shard, Algo::Result* result) {
    PHASE_TIMER_SCOPE(timer, "CoverageMetrics::merge");
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    if (!r->partPath.empty()) {
        FILE* in = fopen(r->partPath.c_str(), "r");
        if (!in)
            throw std::invalid_argument(name + ": cannot open file " + r->partPath + ", " + strerror(errno));
        std::unique_ptr<FILE, int (*)(FILE*)> closer(in, fclose);
        appendPart(in, r->partPath);
        // Closes the part before it is removed; if appending throws, the same holder closes it and
        // the file stays on disk.
        closer.reset();
        remove(r->partPath.c_str());
    }
    reports->mergeShard(shard ? shard->source : nullptr, std::move(r->stats));
}

// Appends the rest of the part to the output, and throws on a failed read or write.
void CoverageMetrics::appendPart(FILE* in, const std::string& partPath) {
    auto writeFailed = [this](int err) {
        return std::runtime_error(name + ": failed to write file " + outputPath + ", " + strerror(err));
    };
    // In the kernel when the file systems allow it; the stream is flushed
    // first so the bytes land after what it holds.
    if (fflush(output) != 0) throw writeFailed(errno);
    const int from = fileno(in), to = fileno(output);
    bool copied = false;
    for (;;) {
        // Null offsets make the kernel use and advance the positions of both descriptors, so each
        // round continues where the last ended and later stream writes follow the copied bytes.
        const ssize_t n = copy_file_range(from, nullptr, to, nullptr, size_t(1) << 30, 0);
        if (n > 0) {
            copied = true;
            continue;
        }
        // End of the part; an empty part ends here in the first round.
        if (n == 0) return;
        // Not supported here: copy through user space from where it stands.
        if (!copied && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) break;
        throw writeFailed(errno);
    }
    // Nothing has been copied or read through the stream yet, so this starts at the part's first
    // byte.
    std::vector<char> piece(kCopyPiece);
    size_t n;
    while ((n = fread(piece.data(), 1, piece.size(), in)) > 0)
        if (fwrite(piece.data(), 1, n, output) != n) throw writeFailed(errno);
    if (ferror(in)) throw std::runtime_error(name + ": failed to read file " + partPath + ", " + strerror(errno));
}

void CoverageMetrics::finish() {
    Algo::finish();
    // No output was opened, as in help mode, so there are no reports to write either.
    if (!output) return;
    reports->finish();
    closeWrittenFile(output, outputPath, name);
}

// ---- engine -----------------------------------------------------------------

CoverageMetrics::Engine::Engine(CoverageMetrics* algoOwner, DriverContext* threadContext)
    : Algo::Engine(algoOwner, threadContext), owner(algoOwner) {}

CoverageMetrics::Engine::~Engine() {
    if (part) fclose(part);
}

void CoverageMetrics::Engine::beginShard() {
    Algo::Engine::beginShard();
    // The slots point into stats, so the two are always cleared together.
    stats.clear();
    slots.clear();
    columns.assign(owner->columnCount, LocusCount{});
    partPath.clear();
    // Without a part file, countPositions gathers statistics and formats nothing.
    if (owner->omitBaseOutput) return;
    partPath = shardName(owner->outputPath);
    part = fopen(partPath.c_str(), "w");
    if (!part) throw std::runtime_error(owner->name + ": Cannot open file " + partPath + ", " + strerror(errno));
    contigPrefix = std::string(context->shard.contig) + ":";
    contigPrefixLength = contigPrefix.size();
    // Padded with nulls to a multiple of 16 so that putLine can copy whole pieces: "chr1:" has
    // length 5 and is stored in 16 bytes.
    contigPrefix.resize((contigPrefixLength + 15) / 16 * 16, '\0');
    // The longest line: prefix, position, total, the averages and every
    // column with its base counts.
    lineMax = contigPrefix.size() + 64 + owner->masks.size() * 48 + owner->columnCount * (16 + 6 * 16);
    // A line is started only while lineUsed is below kPartFlush, so one more line always fits.
    lineBuffer.resize(kPartFlush + lineMax);
    lineUsed = 0;
}

void CoverageMetrics::Engine::processReads(uint32_t windowBegin, uint32_t windowEnd) {
    // Set before the early returns, so it moves on even when the window turns out to have no
    // bases.
    begin = windowEnd;
    const size_t groupCount = owner->readGroupKeys.size();
    stride = windowEnd - windowBegin;
    // One row per read group: rows[rg * stride + i] belongs to position windowBegin + i. The
    // stride is the full window width even if the contig ends inside it.
    rows.assign(groupCount * stride, LocusCount{});

    const char* contig = context->shard.contig;
    uint32_t fetchedEnd;
    {
        PHASE_TIMER_SCOPE(timer, "fetch_ref");
        // The margin is cut at 0 on the left and at the largest uint32_t on the right, since the
        // unsigned arithmetic would wrap: a window from 100 fetches from 0, one from 1000 fetches
        // from 800.
        refBegin = windowBegin > kRefMargin ? windowBegin - kRefMargin : 0;
        const uint32_t to = windowEnd > UINT32_MAX - kRefMargin ? UINT32_MAX : windowEnd + kRefMargin;
        refText.resize(to - refBegin);
        const int fetched = context->reference->fetch(contig, refBegin, to, refText.data());
        // A read error must not pass for a window without bases.
        if (fetched < 0) throw std::runtime_error(std::string("cannot fetch ref in contig ") + contig);
        if (fetched < 1) return;
        fetchedEnd = refBegin + uint32_t(fetched);
    }
    // Cuts the window at the end of the reference. For a contig of 1000 bases and window 900 to
    // 1100, the fetch starts at 700 and yields 300 bases, so counting stops at 1000.
    const uint32_t c = std::min(windowEnd, fetchedEnd);
    // The left margin can yield bases although the window itself lies past the contig's end.
    if (c <= windowBegin) return;
    {
        PHASE_TIMER_SCOPE(timer, "fetch");
        reads.clear();
        context->reads->getReads(windowBegin, c, kReadFilter, reads);
    }
    {
        PHASE_TIMER_SCOPE(timer, "find_overlaps");
        // With count type 0 no mates are paired: the list stays empty and reads is left as
        // fetched.
        pairs.clear();
        if (owner->counting.countType != 0) pairOverlappingMates(reads, pairs);
    }
    {
        PHASE_TIMER_SCOPE(timer, "doc");
        BaseCounter counter(owner->counting, rows.data(), uint32_t(groupCount), stride, windowBegin, c);
        if (owner->counting.depthOnly) {
            // Zeroed for each window, with one slot more per read group than in rows.
            runs.assign(groupCount * (stride + 1), 0);
            counter.useRuns(runs.data());
        }
        counter.countSingles(reads);
        counter.countPairs(pairs);
        // Has to follow both counting calls and precede countPositions, which takes its depths
        // from rows alone.
        counter.addRuns();
        countPositions(windowBegin, c);
    }
}

// Writes one table line at out and returns its end. The caller must have lineMax bytes free and
// must have filled columns for this position.
char* CoverageMetrics::Engine::putLine(char* out, uint32_t pos, int64_t total) {
    // The prefix is padded to whole 16-byte pieces; the line buffer has room.
    for (size_t k = 0; k < contigPrefixLength; k += 16) memcpy(out + k, contigPrefix.data() + k, 16);
    // Advances by the real length, so the padding is overwritten by the position.
    out += contigPrefixLength;
    // Positions are 0-based inside and 1-based in the table: 99 is written as 100.
    out = locusformat::putInt(out, int64_t(pos) + 1);
    *out++ = '\t';
    out = locusformat::putInt(out, total);
    for (const locusformat::Average& average : owner->averages) {
        *out++ = '\t';
        out = average.put(out, total);
    }
    const bool withCounts = owner->printBaseCounts;
    const bool withDel = owner->counting.includeDel;
    for (const LocusCount& col : columns) {
        *out++ = '\t';
        out = locusformat::putInt(out, col.depth);
        if (!withCounts) continue;
        *out++ = '\t';
        // Gives text such as "A:3 C:0 G:0 T:1 N:0 ", where the space after the last count is
        // written too, and the deletion count follows it directly.
        for (int k = 0; k < 5; k++) {
            *out++ = "ACGTN"[k];
            *out++ = ':';
            out = locusformat::putInt(out, col.counts[k]);
            *out++ = ' ';
        }
        if (withDel) {
            memcpy(out, "D:", 2);
            out = locusformat::putInt(out + 2, col.counts[kCountD]);
        }
    }
    *out++ = '\n';
    return out;
}

// Folds the rows of the read groups into the output columns for each position of [from, to), then
// writes the line and adds to the statistics. The rows must start at from, as i is counted from
// there.
void CoverageMetrics::Engine::countPositions(uint32_t from, uint32_t to) {
    const size_t groupCount = owner->readGroupKeys.size();
    const size_t nMasks = owner->masks.size();
    const uint32_t* columnOf = owner->columnOf.data();
    const bool withCounts = owner->printBaseCounts && part;
    const char* ref = refText.data() + (from - refBegin);
    for (uint32_t p = from; p < to; p++, ref++) {
        // A position with reference N gets no line and is left out of the locus count, the total
        // depth and the histograms.
        if (!owner->includeRefN && (*ref == 'N' || *ref == 'n')) continue;
        const size_t i = p - from;
        for (LocusCount& col : columns) col = LocusCount{};
        int64_t total = 0;
        for (size_t rg = 0; rg < groupCount; rg++) {
            const LocusCount& L = rows[rg * stride + i];
            // Added once per read group, outside the mask loop; every mask splits the same reads,
            // so summing columns over several masks would count them repeatedly.
            total += L.depth;
            for (size_t m = 0; m < nMasks; m++) {
                // Read groups that share a value under this mask add into the same column.
                LocusCount& col = columns[columnOf[rg * nMasks + m]];
                col.depth += L.depth;
                if (withCounts)
                    for (int k = 0; k < 6; k++) col.counts[k] += L.counts[k];
            }
        }
        stats.lociCount++;
        stats.totalDepth += total;
        if (part) {
            lineUsed = size_t(putLine(lineBuffer.data() + lineUsed, p, total) - lineBuffer.data());
            if (lineUsed >= kPartFlush) flushPart();
        }
        // The histograms of a shard exist from its first counted position on.
        if (slots.empty())
            for (int32_t mask : owner->masks) stats.resolve(mask, owner->keysByMask.at(mask), &owner->bins, slots);
        for (size_t j = 0; j < slots.size(); j++) slots[j]->add(columns[j].depth);
    }
}

// Also called at the end of a shard, where the buffer may be empty; resetting lineUsed lets the
// next line start at the front.
void CoverageMetrics::Engine::flushPart() {
    if (lineUsed) fwrite(lineBuffer.data(), 1, lineUsed, part);
    lineUsed = 0;
}

// The caller owns the returned result, which merge later takes over and deletes.
Algo::Result* CoverageMetrics::Engine::finishShard() {
    std::unique_ptr<Result> result(new Result);
    if (part) {
        // The last lines are usually still in the buffer and must reach the stream before it is
        // closed.
        flushPart();
        closeWrittenFile(part, partPath, owner->name);
        result->partPath = partPath;
    }
    result->stats = std::move(stats);
    // The moved-from statistics are put back to a known empty state, and the slots that pointed
    // into them are dropped.
    stats.clear();
    slots.clear();
    return result.release();
}

REGISTER_ALGO(CoverageMetrics);
