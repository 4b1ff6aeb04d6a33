/*
 * Measures how well reads align and produces one metrics row per read category. AlignmentStat
 * reads the adapter option and registers a factory; the metric objects then take reads one by one.
 * Each read is measured once into a scratch metric, whose raw counters are added to the categories
 * the read belongs to. merge combines two objects of the same type counter by counter. finalize
 * must run after the last read or merge and before getLines, because the printed ratios are
 * computed there.
 */
#include "algo/metrics/alignmentstat.h"

#include <algorithm>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <typeinfo>
#include <unordered_set>

#include "driver/optiontable.h"
#include "driver/sysutil.h"
#include "readdata/read.h"

namespace {
enum : uint16_t {
    kFlagPaired = 0x1,
    kFlagUnmapped = 0x4,
    kFlagMateUnmapped = 0x8,
    kFlagReverse = 0x10,
    kFlagFirstOfPair = 0x40,
    kFlagSecondary = 0x100,
    kFlagQcFail = 0x200,
    kFlagSupplementary = 0x800,
};

// countBlock repeats these three characters in its vector part. Both lists must stay the same,
// because handleRead uses this function to find the bases that countBlock flagged.
inline bool isNoCall(char base) { return base == 'N' || base == 'n' || base == '.'; }

// Over n aligned bases: mismatches against the reference (letter case
// aside), qualities of at least 20, and bases that are a mismatch or a
// no-call. SSE2 is part of every x86-64 processor.
void countBlock(const char* bases, const char* ref, const uint8_t* quals, uint32_t n, uint32_t& mismatches,
                uint32_t& q20, uint32_t& flagged) {
    // Shared by both loops: with n = 37 the vector loop handles 32 bases and the scalar loop the
    // last 5. Without SSE2 the scalar loop does everything, so the two have to count alike.
    uint32_t k = 0;
#ifdef __SSE2__
    // The greater-than comparison works on signed bytes, so the limits lie one outside a to z.
    // Bytes of 0x80 and up are negative and are left unchanged.
    const __m128i a1 = _mm_set1_epi8('a' - 1), z1 = _mm_set1_epi8('z' + 1), caseBit = _mm_set1_epi8(0x20);
    const __m128i nUpper = _mm_set1_epi8('N'), nLower = _mm_set1_epi8('n'), dot = _mm_set1_epi8('.');
    const __m128i q19 = _mm_set1_epi8(19);
    auto upper = [&](__m128i c) {
        const __m128i lower = _mm_and_si128(_mm_cmpgt_epi8(c, a1), _mm_cmpgt_epi8(z1, c));
        return _mm_sub_epi8(c, _mm_and_si128(lower, caseBit));
    };
    for (; k + 16 <= n; k += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bases + k));
        const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ref + k));
        const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(quals + k));
        const int same = _mm_movemask_epi8(_mm_cmpeq_epi8(upper(b), upper(r)));
        const int noCall = _mm_movemask_epi8(
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, nUpper), _mm_cmpeq_epi8(b, nLower)), _mm_cmpeq_epi8(b, dot)));
        // q > 19, unsigned: max(q, 19) differs from 19.
        const int low = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(q, q19), q19));
        mismatches += __builtin_popcount(~same & 0xffff);
        q20 += 16 - __builtin_popcount(low);
        // Joined with or before counting, so an N that is also a mismatch counts once.
        flagged += __builtin_popcount((~same & 0xffff) | noCall);
    }
#endif
    for (; k < n; k++) {
        const uint32_t mismatch = baseMismatch(bases[k], ref[k]);
        mismatches += mismatch;
        q20 += quals[k] >= 20;
        flagged += mismatch | isNoCall(bases[k]);
    }
}

// Adds one to a dense histogram, growing it as needed.
inline void bump(std::vector<int64_t>& histogram, size_t index) {
    if (histogram.size() <= index) histogram.resize(index + 1, 0);
    histogram[index]++;
}

void addInto(std::vector<int64_t>& to, const std::vector<int64_t>& from) {
    if (to.size() < from.size()) to.resize(from.size(), 0);
    for (size_t i = 0; i < from.size(); i++) to[i] += from[i];
}

double ratio(double numerator, double denominator) { return denominator > 0 ? numerator / denominator : 0.0; }

// Median over a dense histogram (index = value); 0 when it is empty.
double histogramMedian(const std::vector<int64_t>& histogram) {
    int64_t n = 0;
    for (int64_t c : histogram) n += c;
    if (n == 0) return 0;
    // Ranks count from 1. For {1, 1, 0, 2} n is 4 and the ranks are 2 and 3; the running sums 1,
    // 2, 2, 4 reach them at values 1 and 3, so the median is 2. For odd n both ranks are equal.
    const int64_t lowRank = n % 2 ? n / 2 + 1 : n / 2, highRank = n / 2 + 1;
    int64_t running = 0;
    double low = -1, high = -1;
    for (size_t k = 0; k < histogram.size() && high < 0; k++) {
        running += histogram[k];
        if (low < 0 && running >= lowRank) low = double(k);
        if (high < 0 && running >= highRank) high = double(k);
    }
    return (low + high) * 0.5;
}

// The 21 columns must stay in the order in which getLines prints them. The title and the row both
// end in a tab.
const char kAlignmentTitle[] =
    "TOTAL_READS\tPF_READS\tPCT_PF_READS\tPF_NOISE_READS\tPF_READS_ALIGNED\tPCT_PF_READS_ALIGNED\tPF_ALIGNED_BASES\t"
    "PF_HQ_ALIGNED_READS\tPF_HQ_ALIGNED_BASES\tPF_HQ_ALIGNED_Q20_BASES\tPF_HQ_MEDIAN_MISMATCHES\tPF_MISMATCH_RATE\t"
    "PF_HQ_ERROR_RATE\tPF_INDEL_RATE\tMEAN_READ_LENGTH\tREADS_ALIGNED_IN_PAIRS\tPCT_READS_ALIGNED_IN_PAIRS\t"
    "BAD_CYCLES\tSTRAND_BALANCE\tPCT_CHIMERAS\tPCT_ADAPTER\t";
}  // namespace

const std::vector<std::string>& defaultAdapters() {
    static const std::vector<std::string> adapters = {
        "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT",
        "AGATCGGAAGAGCGGTTCAGCAGGAATGCCGAGACCGATCTCGTATGCCGTCTTCTGCTTG",
        "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT",
        "AGATCGGAAGAGCACACGTCTGAACTCCAGTCACNNNNNNNNATCTCGTATGCCGTCTTCTGCTTG",
        "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT",
        "AGATCGGAAGAGCTCGTATGCCGTCTTCTGCTTG",
    };
    return adapters;
}

// ---- builder --------------------------------------------------------------

AlignmentSummaryMetricBuilder::AlignmentSummaryMetricBuilder(const std::vector<std::string>& adapters) {
    std::unordered_set<std::string> kmers;
    for (const std::string& adapter : adapters) {
        // Every start up to the last one, so a read that begins with the
        // adapter's last 16 bases is recognised too.
        for (size_t s = 0; s + kAdapterMatchLength <= adapter.size(); s++) {
            // A 20-base adapter gives five pieces, starting at 0 to 4; one shorter than 16 gives
            // none.
            std::string kmer = adapter.substr(s, kAdapterMatchLength);
            // isAdapter allows one difference, and an N counts as one against a called base, so a
            // piece with two or more could not match an ordinary read.
            if (std::count(kmer.begin(), kmer.end(), 'N') <= 1) kmers.insert(kmer);
        }
    }
    adapterKmers.assign(kmers.begin(), kmers.end());
}

// The caller owns the result. The metric keeps a pointer to this builder, so the builder has to
// outlive it.
ReadMetrics* AlignmentSummaryMetricBuilder::create() const { return new AlignmentSummaryMetric(this); }

// Compares just the first 16 bases with each piece and accepts up to one difference; the inner
// loop stops at the second. A read shorter than that gives false, which also keeps the loop inside
// its bases.
bool AlignmentSummaryMetricBuilder::isAdapter(const char* bases, int length) const {
    if (length < kAdapterMatchLength) return false;
    for (const std::string& kmer : adapterKmers) {
        int differences = 0;
        for (int i = 0; i < kAdapterMatchLength && differences < 2; i++) differences += bases[i] != kmer[i];
        if (differences < 2) return true;
    }
    return false;
}

// ---- one category ---------------------------------------------------------

void AlignmentSummaryMetric::handleRead(const BAMRead* read, const std::string& ref, uint32_t refStart) {
    const uint16_t flag = read->flag;
    // Secondary and supplementary records repeat a read that has its own primary record, so
    // skipping them counts each read once.
    if (flag & (kFlagSecondary | kFlagSupplementary)) return;
    const int length = read->seqLen;
    const bool reverse = flag & kFlagReverse;
    totalReads++;
    totalBases += length;
    const bool pf = !(flag & kFlagQcFail), aligned = !(flag & kFlagUnmapped);
    const char* bases = read->sequence();
    if (pf) {
        pfReads++;
        if (const uint8_t* xn = bam_aux_find(&read->record, "XN"))
            if (bam_aux_int(xn) == 1) pfNoiseReads++;
        if (!aligned) {
            if (config->isAdapter(bases, length)) adapterReads++;
        } else {
            pfReadsAligned++;
            if (!reverse) forwardAlignedReads++;
            if ((flag & kFlagPaired) && !(flag & kFlagMateUnmapped)) {
                readsAlignedInPairs++;
                const uint8_t* mq = bam_aux_find(&read->record, "MQ");
                // Without an MQ tag the pair is a candidate whatever the read's own mapq; with
                // one, both ends need at least 20. A read of mapq 10 thus counts when the tag is
                // absent, but not when MQ is 60.
                if (!mq || (read->mapq >= 20 && bam_aux_int(mq) >= 20)) {
                    chimeraCandidates++;
                    // Widening to 64 bits keeps abs defined for the smallest 32-bit value. The
                    // sign just tells which end of the pair lies first, so it is dropped.
                    if (std::abs(int64_t(read->isize)) > config->chimeraInsertLimit || read->mateTid != read->tid)
                        chimeras++;
                }
            }
        }
    }
    // Cycles count from 1, so index 0 stays empty. BAM stores reverse-strand reads reverse
    // complemented: with length 100, offset 0 is cycle 1 on the forward strand but cycle 100 on
    // the reverse.
    auto cycleOf = [&](int offset) { return size_t(reverse ? length - offset : offset + 1); };
    // For reads that failed the filter or are unaligned no comparison with the reference is made;
    // just their no-calls enter cycleCounts.
    if (!pf || !aligned) {
        for (int i = 0; i < length; i++)
            if (isNoCall(bases[i])) bump(cycleCounts, cycleOf(i));
        return;
    }
    const bool highQuality = read->mapq >= 20;
    if (highQuality) pfHqAlignedReads++;
    const uint8_t* quals = read->qualities();
    int64_t hqMismatches = 0;
    Read::BlockIter it;
    // One past the last position ref covers: refStart 1000 with 500 bases gives 1500. Clipping
    // blocks here keeps countBlock inside the text. The start is not clipped, so ref must begin at
    // or before the read's position.
    const uint32_t refLimit = refStart + uint32_t(ref.size());
    read->beginBlocks(it, Locus(read->pos), std::min<Locus>(Locus(read->end), refLimit), Read::kBlockAligned);
    while (read->nextBlock(it)) {
        const char* r = ref.data() + (it.blockRefBeg - refStart);
        const uint32_t offset = it.blockReadBeg;
        // A record without stored bases has nothing to compare.
        if (offset >= uint32_t(length)) break;
        // Both sides limit the block: 50 reference positions starting at read offset 80 of a
        // 100-base read give n = 20.
        const uint32_t n = std::min(it.refPos - it.blockRefBeg, uint32_t(length) - offset);
        // Counted in locals: the members would be reloaded after every
        // store through the char pointers.
        const char* b = bases + offset;
        const uint8_t* q = quals + offset;
        // One counting pass, then the cycles of the few mismatches and
        // no-calls.
        uint32_t blockMismatches = 0, q20 = 0, flagged = 0;
        countBlock(b, r, q, n, blockMismatches, q20, flagged);
        // flagged counts down to the last hit, so a block without differences skips the loop. The
        // test below has to agree with countBlock on what is flagged.
        for (uint32_t k = 0; flagged && k < n; k++) {
            if (baseMismatch(b[k], r[k]) || isNoCall(b[k])) {
                bump(cycleCounts, cycleOf(int(offset + k)));
                flagged--;
            }
        }
        pfAlignedBases += n;
        mismatches += blockMismatches;
        if (highQuality) {
            pfHqAlignedBases += n;
            pfHqAlignedQ20Bases += q20;
            hqMismatches += blockMismatches;
        }
    }
    bump(hqMismatchHistogram, size_t(hqMismatches));
    // Counts operators, not bases: 50M3I47M2D adds 2.
    for (int k = 0; k < read->nCigar; k++) {
        const int op = bamrec_op(bamrec_cigar_at(read->cigar, k));
        indels += op == 1 || op == 2;  // I, D
    }
}

// Sums raw counters and leaves the ratios to finalize. Reads reach the categories only through
// here, so a new counter must be added too or it stays 0 in the output.
void AlignmentSummaryMetric::add(const AlignmentSummaryMetric& o) {
    adapterReads += o.adapterReads;
    forwardAlignedReads += o.forwardAlignedReads;
    chimeraCandidates += o.chimeraCandidates;
    chimeras += o.chimeras;
    totalBases += o.totalBases;
    indels += o.indels;
    mismatches += o.mismatches;
    addInto(cycleCounts, o.cycleCounts);
    addInto(hqMismatchHistogram, o.hqMismatchHistogram);
    totalReads += o.totalReads;
    pfReads += o.pfReads;
    pfNoiseReads += o.pfNoiseReads;
    pfReadsAligned += o.pfReadsAligned;
    pfAlignedBases += o.pfAlignedBases;
    pfHqAlignedReads += o.pfHqAlignedReads;
    pfHqAlignedBases += o.pfHqAlignedBases;
    pfHqAlignedQ20Bases += o.pfHqAlignedQ20Bases;
    readsAlignedInPairs += o.readsAlignedInPairs;
}

void AlignmentSummaryMetric::merge(const ReadMetrics& other) { add(dynamic_cast<const AlignmentSummaryMetric&>(other)); }

void AlignmentSummaryMetric::reset() {
    // Keeps the maps' capacity: the scratch metric is reset for every read.
    std::vector<int64_t> cycles = std::move(cycleCounts), histogram = std::move(hqMismatchHistogram);
    *this = AlignmentSummaryMetric(config);
    // clear drops the values but keeps the memory. bump's resize writes zeros again, so no count
    // of the previous read comes back.
    cycles.clear();
    histogram.clear();
    cycleCounts = std::move(cycles);
    hqMismatchHistogram = std::move(histogram);
}

// Reads the counters without changing them, so it can run again after further merges. With no
// reads it returns early and leaves the derived fields as they are.
void AlignmentSummaryMetric::finalize() {
    const double t = double(totalReads);
    if (totalReads <= 0) return;
    pctPfReads = ratio(pfReads, t);
    pctAdapter = ratio(adapterReads, t);
    meanReadLength = ratio(totalBases, t);
    // A cycle is bad when at least 80 percent of the reads have a mismatch or no-call there: of
    // 1000 reads, 800 are enough and 799 are not. The share is of totalReads, including reads too
    // short to reach the cycle.
    badCycles = 0;
    for (int64_t c : cycleCounts)
        if (c > 0 && double(c) / t >= 0.8) badCycles++;
    pctPfReadsAligned = ratio(pfReadsAligned, pfReads);
    pctReadsAlignedInPairs = ratio(readsAlignedInPairs, pfReadsAligned);
    strandBalance = ratio(forwardAlignedReads, pfReadsAligned);
    pctChimeras = ratio(chimeras, chimeraCandidates);
    pfMismatchRate = ratio(mismatches, pfAlignedBases);
    pfHqMedianMismatches = histogramMedian(hqMismatchHistogram);
    // The histogram holds reads per mismatch count, so weighting by the index restores the total:
    // {5, 2, 1} gives 0 + 2 + 2 = 4 mismatches.
    double hqErrors = 0;
    for (size_t k = 0; k < hqMismatchHistogram.size(); k++) hqErrors += double(k) * double(hqMismatchHistogram[k]);
    pfHqErrorRate = ratio(hqErrors, pfHqAlignedBases);
    pfIndelRate = ratio(indels, pfAlignedBases);
}

void AlignmentSummaryMetric::getTitles(std::vector<std::string>& titles) { titles.assign(1, kAlignmentTitle); }

void AlignmentSummaryMetric::getLines(std::vector<std::vector<std::string>>& lines) {
    std::string row = stringPrintf("%ld\t%ld\t%lf\t%ld\t%ld\t%lf\t%ld\t", totalReads, pfReads, pctPfReads, pfNoiseReads,
                                   pfReadsAligned, pctPfReadsAligned, pfAlignedBases);
    appendPrintf(row, "%ld\t%ld\t%ld\t%lf\t%lf\t", pfHqAlignedReads, pfHqAlignedBases, pfHqAlignedQ20Bases,
                 pfHqMedianMismatches, pfMismatchRate);
    appendPrintf(row, "%lf\t%lf\t%lf\t%ld\t%lf\t", pfHqErrorRate, pfIndelRate, meanReadLength, readsAlignedInPairs,
                 pctReadsAlignedInPairs);
    appendPrintf(row, "%ld\t%lf\t%lf\t%lf\t", badCycles, strandBalance, pctChimeras, pctAdapter);
    lines.assign(1, std::vector<std::string>(1, row));
}

// ---- categories -----------------------------------------------------------

template <class M, class B>
MultiCategroyReadMetric<M, B>::MultiCategroyReadMetric(const B* builder) {
    // The cast is unchecked, so the builder's create must return an M. The objects belong to this
    // class and are deleted in the destructor.
    for (M*& category : categories) category = static_cast<M*>(builder->create());
    scratch = static_cast<M*>(builder->create());
}

template <class M, class B>
MultiCategroyReadMetric<M, B>::~MultiCategroyReadMetric() {
    for (M* category : categories) delete category;
    delete scratch;
}

template <class M, class B>
void MultiCategroyReadMetric<M, B>::handleRead(const BAMRead* read, const std::string& ref, uint32_t refStart) {
    // Measuring into scratch means a paired read is examined once although two categories receive
    // it. Flag 99 (0x63) goes to first of pair and pair, 147 (0x93) to second of pair and pair,
    // and 0 to unpaired.
    scratch->reset();
    scratch->handleRead(read, ref, refStart);
    if (read->flag & kFlagPaired) {
        categories[(read->flag & kFlagFirstOfPair) ? kFirstOfPair : kSecondOfPair]->add(*scratch);
        categories[kPair]->add(*scratch);
    } else {
        categories[kUnpaired]->add(*scratch);
    }
}

template <class M, class B>
void MultiCategroyReadMetric<M, B>::merge(const ReadMetrics& other) {
    const MultiCategroyReadMetric& o = dynamic_cast<const MultiCategroyReadMetric&>(other);
    for (int c = 0; c < kCategories; c++) categories[c]->add(*o.categories[c]);
}

template <class M, class B>
void MultiCategroyReadMetric<M, B>::reset() {
    // scratch is left alone, because handleRead resets it before each use.
    for (M* category : categories) category->reset();
}

template <class M, class B>
void MultiCategroyReadMetric<M, B>::finalize() {
    for (M* category : categories) category->finalize();
}

template <class M, class B>
void MultiCategroyReadMetric<M, B>::getTitles(std::vector<std::string>& titles) {
    std::vector<std::string> inTitles;
    categories[0]->getTitles(inTitles);
    if (int(inTitles.size()) != nType()) throw std::runtime_error("inTitles.size() != nType");
    titles.clear();
    for (const std::string& title : inTitles) titles.push_back("CATEGORY\t" + title);
}

template <class M, class B>
void MultiCategroyReadMetric<M, B>::getLines(std::vector<std::vector<std::string>>& lines) {
    static const char* const names[kCategories] = {"UNPAIRED", "FIRST_OF_PAIR", "SECOND_OF_PAIR", "PAIR"};
    const int n = nType();
    std::vector<std::vector<std::string>> inLines[kCategories];
    for (int c = 0; c < kCategories; c++) {
        categories[c]->getLines(inLines[c]);
        if (int(inLines[c].size()) != n) throw std::runtime_error("inTextOutput[i].size() != nType");
    }
    // With paired reads alone three rows come out, with both kinds four. With no reads the
    // unpaired row still appears, so the table is not empty.
    const bool pairs = categories[kFirstOfPair]->count() > 0;
    const bool unpaired = categories[kUnpaired]->count() > 0 || !pairs;
    lines.assign(n, {});
    for (int t = 0; t < n; t++) {
        auto emit = [&](int c) {
            for (const std::string& row : inLines[c][t]) lines[t].push_back(std::string(names[c]) + "\t" + row);
        };
        if (pairs) {
            emit(kFirstOfPair);
            emit(kSecondOfPair);
            emit(kPair);
        }
        if (unpaired) emit(kUnpaired);
    }
}

// The member bodies are in this source file, so code elsewhere can link only to combinations
// instantiated here. Another metric type needs its own line.
template class MultiCategroyReadMetric<AlignmentSummaryMetric, AlignmentSummaryMetricBuilder>;

// ---- algo -----------------------------------------------------------------

namespace {
const OptionSpec kAlignmentStatOptions[] = {
    {"adapter_seq", 1, 0, "Comma separated list of adapters (default: 6 illumina adapters)"},
    {nullptr, 0, 0, nullptr},
};
}  // namespace

AlignmentStat::AlignmentStat(DriverContext* ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argc, argv) {
    OptionTable table;
    table.addTable(kAlignmentStatOptions);
    std::vector<std::string> adapters = defaultAdapters();
    auto onOption = [&](const char*, const char* arg) {
        // The option replaces the defaults rather than adding to them, and a repeated option drops
        // the earlier list.
        adapters.clear();
        splitString(arg ? arg : "", ",", adapters);
        // An adapter is bases: any other text would never match and the
        // option would silently do nothing.
        for (const std::string& adapter : adapters)
            if (adapter.find_first_not_of("ACGTNacgtn") != std::string::npos)
                throw std::invalid_argument(name + ": Invalid adapter_seq " + arg);
    };
    if (!parseCommandLine(argc, argv,
                          "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                          "         --algo %s [algo_options] aln_metrics.txt\n\n",
                          &table, onOption))
        return;
    addFactory(new MultiCategroyAlignmentSummaryMetricBuilder(adapters));
}

REGISTER_ALGO(AlignmentStat);
