// Haplotyper: the germline caller by local assembly. Each worker's engine
// turns the pileup into a per-position activity profile, cuts active
// regions out of it, assembles each region's reads into candidate
// haplotypes on the thread pool, scores every read against every haplotype
// with the pair-HMM, realigns the reads to their best haplotypes and
// genotypes the sites where haplotypes differ from the reference. In gvcf
// mode every other position gets a reference-confidence block, and calls of
// one region that sit on the same haplotypes are physically phased.
#pragma once
#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/assembler/featuregraph.h"
#include "algo/vcall/activitymap.h"
#include "algo/vcall/variantcallalgo.h"
#include "driver/thread_coop.h"
#include "readdata/readclip.h"
#include "readdata/variant.h"

class Haplotype;
class PairHMM;

// One variant of one haplotype at a candidate site.
struct SiteAllele {
    int haplotype;     // index in the region's haplotype list
    const char* ref;   // into the reference haplotype, at the site
    int refLength;
    const char* alt;   // into the haplotype's bases
    int altLength;
    int mark;  // nonzero for an indel; later the count of appended REF bases
};

// The region's candidate sites by position, each with its alleles in the
// order the haplotypes produced them.
typedef std::map<uint32_t, std::vector<SiteAllele>> CandidateSite;

// The debug loci of "dbgloc" and their level: parseDebugLoci reads them
// (each haplotype caller's construction, before any worker starts);
// dbglocFlags is the level of an interval that meets one, else 0.
void parseDebugLoci();
int dbglocFlags(const Interval& interval);
// Serialises the debug output of regions and inactive stretches.
std::mutex& haplotyperDebugMutex();

// The parts of piece inside the shard's source interval and the preceding
// intervals of its contig that reach into piece, cut into pieces of at most
// maxLength, appended in order; a shard without a source interval gives the
// whole piece (wholeWithoutSource) or nothing.
void clipToIntervals(const Shard& shard, const Interval& piece, uint32_t maxLength, bool wholeWithoutSource,
                     std::vector<Interval>& out);

// Reads [begin, end) against every haplotype into likelihoods (rows of
// haplotypes->size()), under the "pairhmm" timer; any thread.
void pairhmmChunk(const PairHMM* hmm, const std::vector<ReadClip>* clips, const std::vector<Allele>* haplotypes,
                  double* likelihoods, unsigned begin, unsigned end, int debug);

// Runs fn over [0, n) in chunks of `size` on the pool; the caller helps
// with queued work and collects every chunk, so a failing chunk ends the
// run with its own error.
template <class F>
void runChunks(thread_coop* pool, unsigned n, unsigned size, F fn) {
    std::vector<std::future<void>> futures;
    for (unsigned b = 0; b < n; b += size) {
        const unsigned e = std::min(n, b + size);
        futures.push_back(pool->submit([fn, b, e] { fn(b, e); }));
    }
    std::exception_ptr failure;
    for (std::future<void>& f : futures) {
        pool->runQueued();
        try {
            f.get();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

// Whether an allele is <NON_REF> (same length and bytes).
bool isNonRefAllele(const Allele& allele);

// The sample of a read (its read group's), -1 without one.
int readSample(const Read& read);
// values[k] += row[k], or row[n - 1 - k] for an observation against the
// reference.
inline void addPileupRow(double* values, const double* row, int n, bool reversed) {
    if (reversed)
        for (int k = 0; k < n; ++k) values[k] += row[n - 1 - k];
    else
        for (int k = 0; k < n; ++k) values[k] += row[k];
}

// The suffix sums of the reference-confidence indel test: sums[j] is the
// summed quality of the read's mismatches against the reference from
// stretch position j to the end of the comparable stretch.
void mismatchSuffixSums(const char* read, const uint8_t* quals, int readOffset, int readEnd, const char* ref,
                        int refOffset, int refLimit, int n, int* sums);
// values[j] is -1 where the read is not informative about indels of 1 to
// 10 bases at stretch position j, else the read's own suffix sum there.
void indelInformativePositions(const char* read, const uint8_t* quals, int readOffset, int readEnd, const char* ref,
                               int refOffset, int refLimit, int n, int* values);
// The same test for callers that only count informative positions: returns
// k such that positions [0, k) are informative (their values not computed)
// and values[k, n) are as indelInformativePositions gives them. The own
// suffix sums are computed only where a shifted pass may mark.
int indelInformativeMarks(const char* read, const uint8_t* quals, int readOffset, int readEnd, const char* ref,
                          int refOffset, int refLimit, int n, int* values);
// indelInformativeMarks as built for any x86-64, where the CPU would take a
// wider form (for tests of both).
int indelInformativeMarksBaseline(const char* read, const uint8_t* quals, int readOffset, int readEnd,
                                  const char* ref, int refOffset, int refLimit, int n, int* values);

// One site's alleles from its entries (one per haplotype variant there):
// ALTs rebuilt against the largest REF span U into buffer (whose capacity
// must suffice: records point into it), duplicates merged, the haplotypes
// of each allele (REF first; haplotypes without an entry carry REF), and
// <NON_REF> last in gvcf mode. Returns U; allSnp tells whether every entry
// is a one-base substitution.
int buildSiteAlleles(const std::vector<SiteAllele>& entries, size_t haplotypeCount, bool gvcf,
                     std::vector<char>& buffer, std::vector<Allele>& alts,
                     std::vector<std::vector<int>>& alleleHaplotypes, bool& allSnp);
// The bytes the rebuilt ALTs of the candidate sites in [begin, end) take.
size_t rebuiltAlleleBytes(const CandidateSite& sites, uint32_t begin, uint32_t end);
// Keeps the maxAlts ALTs of the largest totals (totals: REF first, REF's 0
// included; ties go to the ALT seen first) and rewrites the rows (one per
// read, REF first) to the kept alleles.
void capSiteAlleles(size_t maxAlts, const std::vector<double>& totals, size_t readCount, std::vector<double>& rows,
                    std::vector<Allele>& alts, std::vector<std::vector<int>>& alleleHaplotypes);
// The genotype likelihoods of one sample in VCF order, from the rows of its
// informative reads, in whole tenths of a log unit below the best.
void siteGenotypeLikelihoods(const double* rows, size_t readCount, size_t width, int ploidy, const int* readSamples,
                             int sample, std::vector<double>& out);
// Trims the REF bases every ALT ends with (of the passing ALTs only when
// passedOnly); returns the REF length.
int trimSharedTail(std::vector<Allele>& alts, int U, bool passedOnly);

// Every clip's name, start, bases and (mate-adjusted) qualities.
void dumpReadClips(FILE* out, const std::vector<ReadClip>& clips);

// Where one reference-confidence computation reads the reference and adds
// its likelihoods, depths and indel-informative counts (index 0 at the
// computation's base): the engine's window buffers, or a pool task's own.
struct RefConfidenceTarget {
    const char* ref = nullptr;  // the bases of [refBegin, refEnd)
    uint32_t refBegin = 0;
    uint32_t refEnd = 0;
    double* likelihoods = nullptr;  // one block of sampleStride per sample
    size_t sampleStride = 0;
    int32_t* depth = nullptr;
    int32_t* informative = nullptr;
    std::vector<uint8_t>* quals = nullptr;  // scratch
    std::vector<int>* indelValues = nullptr;
};

// The reference confidence of one inactive stretch [b, e), worked out on
// the pool from reads fetched on the worker, then written as blocks by the
// worker when it takes the task back.
struct InactiveStretch {
    uint32_t b = 0;
    uint32_t e = 0;
    bool ready = false;  // fetched; else the worker does the whole stretch
    Interval padded;
    std::vector<char> reference;  // from padded.begin
    std::vector<Read*> reads;
    std::vector<ReadClip> clips;
    std::vector<double> likelihoods;
    std::vector<int32_t> counts;  // depths, then informative counts
    std::vector<uint8_t> quals;
    std::vector<int> indelValues;
};

// Where the last scan of a read cache for a stretch's reads began its reads
// of interest: the reads before `skip` all end by `begin`.
struct CacheScanMark {
    const ReadCache* cache = nullptr;
    uint64_t generation = 0;
    uint32_t begin = 0;
    size_t skip = 0;
};

// The reads ReadCache::getReads hands out for [begin, end) under the mask,
// less those below minMapq, into out; frees nothing. Starts past the reads
// the mark's scan passed over while they are still the list's front.
void cachedReads(ReadCache& cache, CacheScanMark& mark, uint32_t begin, uint32_t end, uint32_t mask, int minMapq,
                 std::vector<Read*>& out);

class Haplotyper : public VariantCallAlgo {
public:
    // The parsed options. Engines hold a copy, so pool tasks never read the
    // algo at run time.
    struct Param {
        int pruneFactor = 2;
        int minBaseQual = 10;
        int minMapQual = 20;
        int maxAltAlleles = 0;
        int ploidy = 2;
        int phasing = -1;
        int phmmChunkSize = 12800;
        int pcrIndelModel = 3;
        std::string phmmParam;
        int trimSoftClip = 0;
        int assembleQlen = -1;
        std::vector<int> kmerSizes{10, 25};
        int assembleMode = 1;
        int resampleDepth = 10000;
        int resampleReadLen = 100;
        // Handed whole to the feature-graph assembler.
        FeatureGraphSettings featureGraph;
    };

    class Engine;

    // One active region piece (or, in gvcf mode, an inactive tail) on its
    // way from the activity map through assembly to calling.
    class AssemblyTask {
    public:
        AssemblyTask() = default;
        ~AssemblyTask();
        AssemblyTask(const AssemblyTask&) = delete;
        AssemblyTask& operator=(const AssemblyTask&) = delete;

        // Assembles the region and trims the haplotypes; any thread.
        void run();
        // After run(): the reads' clips over the extended region and, when
        // the worker would score them in one piece, their likelihoods per
        // haplotype, so that idle threads take this work off the worker.
        void score();

        std::future<void> completion;  // invalid: inline or no assembly
        // The stretches' own pool task, queued ahead of the assembly so that
        // idle threads work on both at once (invalid: run() does them).
        std::future<void> stretchCompletion;
        bool stretchesApart = false;  // set before either task is queued
        // Both pool tasks have finished (or none was queued).
        bool finished() const;
        Interval gap;
        Interval region;
        Interval padded;
        Interval callable;
        Interval extended;
        std::vector<char> reference;  // bases of the padded region
        std::list<Read*> reads;
        std::vector<ReadClip> clips;
        std::vector<Haplotype*> haplotypes;  // owned
        // From score(): clips of the extended region (when scoredClips) and
        // readHapLikelihoods' rows (when scoredLikelihoods).
        std::vector<ReadClip> regionClips;
        std::vector<double> likelihoods;
        bool scoredClips = false;
        bool scoredLikelihoods = false;
        const PairHMM* pairHMM = nullptr;  // null: nothing scored ahead
        uint32_t depth = 0;
        bool gvcf = false;
        const Param* param = nullptr;
        // gvcf: the gap's stretches, computed through engine's read-only
        // settings in run() or, queued apart, in their own pool task.
        std::vector<InactiveStretch> stretches;
        const Engine* engine = nullptr;
    };

    class Engine : public VariantCallAlgo::Engine, public Param {
    public:
        Engine(DriverContext* threadContext, Haplotyper* owner);
        ~Engine() override;

        void beginShard() override;
        void processReads(uint32_t windowBegin, uint32_t windowEnd) override;
        Algo::Result* finishShard() override;
        void writeRecord(VariantContext& record) override;
        bool holdingRecords() const override { return recordBufferOn && !recordBuffer.empty(); }

        // Activity profile.
        void calcActivity(uint32_t s, uint32_t e);
        void pileupLikelihoods(const std::list<Read*>& reads, uint32_t s, uint32_t n);
        void activityFromLikelihoods(uint32_t n);
        void trackDepth(uint32_t s, uint32_t n);

        // Active regions.
        void regionLoop(bool final);
        void clipToIntervals(const Interval& piece, std::vector<Interval>& out) const;
        void submitAssembly(const Interval& piece);
        uint32_t regionDepth(uint32_t b, uint32_t e);
        void dropDepthBefore(uint32_t position);
        void takeBack(AssemblyTask* task);
        // Virtual so that a probe can watch the regions and their haplotypes.
        virtual void callRegion(AssemblyTask& task);

        // Region calling.
        // scored: a task whose clips (and likelihoods) score() made ahead.
        void calcRegion(const Interval& active, const Interval& callable, const Interval& extended,
                        const std::list<const Haplotype*>& haplotypes, std::vector<ReadClip>& regionClips,
                        const std::list<Read*>& reads, AssemblyTask* scored = nullptr);
        void buildVariants(const std::vector<const Haplotype*>& haplotypes, const Haplotype& ref);
        void scoreReads(const Interval& callable, int flags);
        void realignReads(const std::vector<const Haplotype*>& haplotypes, const Haplotype* ref, int flags);
        void callSites(const Interval& active, const Interval& callable, const Interval& extended,
                       std::vector<ReadClip>& regionClips, const std::list<Read*>& reads);
        // Each read's likelihood per allele of the site (REF first) and the
        // alleles' totals.
        void siteReadLikelihoods(uint32_t pos, int U);

        // Reference confidence.
        // timed: under the fetch_ref and fetch_region timers.
        bool fetchRegion(const Interval& interval, std::list<Read*>& reads, bool timed = true);
        void resetRefConfidence(uint32_t n, int stride = 0);
        void calcInactive(uint32_t b, uint32_t e);
        // The gap's stretches, fetched for the pool (a stretch under "dbgloc"
        // stays the worker's, so that its lines keep their order).
        void prepareInactive(AssemblyTask& task);
        // The task's stretches kept for later tasks, buffers and all.
        void recycleStretches(AssemblyTask& task);
        // The fetched stretches' likelihoods; any thread.
        void computeInactive(std::vector<InactiveStretch>& stretches) const;
        void computeRefConfidence(uint32_t b, uint32_t e, uint32_t base, uint32_t limit,
                                  const std::vector<ReadClip>& clips);
        void computeRefConfidence(RefConfidenceTarget& target, uint32_t b, uint32_t e, uint32_t base,
                                  uint32_t limit, const std::vector<ReadClip>& clips) const;
        void addRange(RefConfidenceTarget& target, uint32_t i0, uint32_t i1, uint32_t readOffset, bool afterIndel,
                      bool beforeIndel, const ReadClip& clip, const uint8_t* quals, double* likelihoods,
                      uint32_t base, uint32_t limit) const;
        void finishRefConfidence(RefConfidenceTarget& target, uint32_t b, uint32_t e, uint32_t base) const;

        // Pileup rows: 0-255 by quality and 256 (P + 1 values), 257-512 the
        // activity rows (max(P, 2) + 1 values).
        const double* row(int r) const { return pileupRows[r]; }
        double* likelihoodsAt(int sample, uint32_t index) {
            return refLikelihoods + size_t(sample) * sampleStride + size_t(index) * size_t(valueStride);
        }

        Haplotyper* owner;
        ActivityMap activity;
        std::deque<uint32_t> depthHistory;
        uint32_t depthFirst = 0;
        int depthWindow = 100;
        const PairHMM* pairHMM;
        const double* const* pileupRows;
        int sampleCount;

        // Window buffers (one allocation).
        void* windowBlock = nullptr;
        uint32_t capacity = 0;
        size_t sampleStride = 0;  // doubles per sample block
        int valueStride = 0;      // doubles per position in use
        double* refLikelihoods = nullptr;
        int32_t* refDepth = nullptr;
        int32_t* indelInformativeCount = nullptr;
        double* softClipMean = nullptr;

        // The bases of [b, e) of the contig as FastaReader::fetch gives them,
        // from the shard's copy when it holds them.
        int fetchReference(const char* contig, uint32_t b, uint32_t e, char* out);

        // The shard's reference with margins, read once in beginShard: the
        // engine fetches pieces of it tens of thousands of times a shard
        // (in gvcf mode one per inactive stretch), each a seek and a read.
        std::vector<char> shardReference;
        uint32_t shardReferenceBegin = 0;

        // Reference buffer: [refBegin, refEnd).
        std::vector<char> refBuffer;
        uint32_t refBegin = 0;
        uint32_t refEnd = 0;

        uint32_t lastBegin = 0;
        uint32_t lastEnd = 0;
        uint32_t contigLength = 0;
        uint32_t rangeBegin = 0;  // the shard's read range
        uint32_t rangeEnd = 0;

        std::vector<Allele> alts;
        std::vector<GenotypeLikelihoods> samples;
        std::vector<char> paddedAlleleBuffer;
        std::list<std::unique_ptr<AssemblyTask>> pending;

        bool recordBufferOn = false;
        std::vector<VariantContext> recordBuffer;
        std::deque<char> heldBlockBases;  // REF bases of held-back blocks

        // Region-calling scratch.
        CandidateSite sites;
        std::vector<Allele> haplotypeAlleles;
        std::vector<ReadClip> clips;
        std::vector<ReadClip> realigned;
        std::vector<double> readHapLikelihoods;
        std::vector<double> readAlleleLikelihoods;
        std::vector<std::vector<int>> alleleHaplotypes;
        std::vector<double> alleleTotals;
        std::vector<int> clipSamples;  // per realigned clip
        std::vector<uint8_t> qualBuffer;
        std::vector<int> indelValues;
        std::list<Read*> scratchReads;
        std::vector<InactiveStretch> spareStretches;
        CacheScanMark inactiveScan;
        std::vector<ReadClip> scratchClips;
        std::vector<ReadClip> scratchClipsAfter;  // a called region's clips after its callable span
    };

    Haplotyper(DriverContext* ctx, int argc, char** argv);
    ~Haplotyper() override;

    Algo::Engine* createEngine(DriverContext* threadContext) override;
    // The region chain starts afresh at each shard's begin.
    uint32_t wholeShardReach() const override;

    // The pileup likelihood table for a ploidy (513 rows).
    void buildPileupTable(int ploidy);
    // The largest ALT count whose genotype count stays within 1,000,000.
    static int derivedMaxAltAlleles(int ploidy);
    // kmer_sizes: C-notation integers, "+" appends; false when malformed.
    static bool parseKmerSizes(const char* text, std::vector<int>& sizes);
    // phmm_param: "name=value,..." into the map; false when malformed.
    static bool parsePhmmParam(const char* text, std::map<std::string, double>& params);

    Param param;
    std::unique_ptr<PairHMM> pairHMM;
    std::vector<double> pileupBuffer;
    std::vector<const double*> pileupRows;
};
