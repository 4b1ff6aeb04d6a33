// TNhaplotyper: somatic SNVs and short indels of a tumour against its normal
// (or of a tumour alone) by local assembly. Each worker's engine scores every
// position of its windows for tumour evidence the normal does not explain,
// cuts active regions out of that profile, assembles each region's reads
// into haplotypes, scores every read against every haplotype with the
// tumour/normal pair-HMM (in chunks on the pool), realigns the reads to
// their best haplotypes and hands the region to the genotyping and record
// steps.
//
// Files: tnhaplotyper.cpp (options, samples, header, engine shard steps),
// tnhaplotyper_activity.cpp (per-position activity and region cutting),
// tnhaplotyper_region.cpp (assembly, scoring, realignment of one region).
// The two record slots of the engine, filterReads and annotateSite, are
// defined in tnhaplotypersites.cpp, which the genotyping and record work
// owns; TNhaplotyperNovo overrides both.
#pragma once
#include <cstdint>
#include <cstdio>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/featuregraph.h"
#include "algo/vcall/activitymap.h"
#include "algo/vcall/allelecountmodel.h"
#include "algo/vcall/variantcallalgo.h"
#include "readdata/readclip.h"
#include "readdata/variant.h"

class Haplotype;
class AssemblyResultSet;
class PairHMM;
class VCFCache;
struct AnnotationContext;
struct SiteAllele;
struct SomaticLocus;
struct SomaticRegionScratch;
struct SomaticSiteInfo;

// Reads the somatic callers never look at: unmapped, secondary, QC-failed,
// duplicate.
constexpr uint32_t kSomaticReadMask = 0x704;

// Read-state bits of a region's clips (one int per clip), set in turn by
// read filtering, region calling, genotyping, contamination downsampling,
// mate-overlap resolution and record building.
enum ClipStatus : int {
    CLIP_PASS_BASE_FILTER = 0x01,          // filterReads: the read keeps its likelihoods
    CLIP_PASS_MODEL = 0x02,                // some haplotype models the read well
    CLIP_ALLELE = 0x04,                    // the read covers the current locus
    CLIP_ALLELE_PASS = 0x08,               // kept by contamination downsampling
    CLIP_ALLELE_PASS_OVERLAP_LOWMQ = 0x10,  // TNhaplotyperNovo only
    CLIP_ALLELE_PASS_OVERLAP = 0x40,       // kept after mate-overlap resolution
    CLIP_ALLELE_PASS_OVERLAP_CALL = 0x80,  // the read overlaps the called record
};

// One event of one haplotype at a start position: the haplotype's index in
// the region's haplotype vector, the REF at the start and the ALT (third
// field 0x80000000 for an indel, 0 for a SNP, until the locus step
// overwrites it with the count of REF bases appended).
struct LocusEvent {
    int32_t haplotype;
    Allele ref;
    Allele alt;
};
// Event start (0-based) -> the events of all haplotypes starting there, in
// haplotype order.
typedef std::map<int32_t, std::vector<LocusEvent>> LocusEventMap;

// The region's event map and its haplotypes as alleles {bases, length,
// is-reference}, appended in list order. Events with anything but A, C, G, T
// are skipped; two events of one haplotype at one start are merged into the
// first (the larger lengths).
void buildLocusEvents(const Haplotype& ref, const std::vector<const Haplotype*>& haplotypes, LocusEventMap& events,
                      std::vector<Allele>& alleles);

// The debug lines of a region's reads and clips ('N' for the normal sample,
// else 'T'); quals: also the clip's qualities.
void printRead(FILE* out, int index, const Read& read, int normalIndex);
void printClip(FILE* out, int index, const ReadClip& clip, int normalIndex, bool quals);

// Which active-region pieces a shard calls. A piece is called by the shard
// it begins in, and a piece past the shard's end only as the continuation of
// a piece the shard called. The next shard of the interval makes the same
// pieces around its begin and leaves the previous shard's to it, so a piece
// across a shard edge is called once.
struct RegionOwnership {
    uint32_t lastBegin = 0;  // the last piece this shard called
    uint32_t lastEnd = 0;
    uint32_t previousBegin = 0;  // the last the previous shard called, as seen here
    uint32_t previousEnd = 0;
    void reset(uint32_t shardBegin) { lastBegin = lastEnd = previousBegin = previousEnd = shardBegin; }
    // True when this shard calls the piece (it then becomes the last one).
    bool take(const Interval& piece, uint32_t shardBegin, uint32_t shardEnd);
};

// The smallest mean depth, rounded up, of the width-long windows of depths
// (whose first entry is position first) centred on the positions [b, e],
// as far as the entries reach; 0 when they hold no whole window.
uint32_t minWindowDepth(const std::deque<int>& depths, uint32_t first, int width, uint32_t b, uint32_t e);

class TNhaplotyper : public VariantCallAlgo {
public:
    // Every tunable of the somatic haplotype callers. Its first block is the
    // feature-graph assembler's settings, handed to it in place.
    struct Param : FeatureGraphSettings {
        bool detectPon = false;
        float minTumorAlleleFrac = 0.001f;
        float minInitTumorLod = 4.0f;
        float minTumorLod = 6.3f;
        float minDbsnpNormalLod = 5.5f;
        double minNormalLod = double(2.2f);
        int maxNormalAltCnt = 2;
        double maxNormalAltFrac = 0.03;
        int maxNormalAltQsum = 20;
        double minInitNormalLod = 0.5;
        double tumorContaminationFrac = 0;
        double normalContaminationFrac = 0;
        int contaminationDownsampleMode = 1;
        int activeMinMapQual = 20;
        double minNormalLodActive = 1.0;
        int maxNormalAltActive = 4;
        // Bit 0 no_mapq_cap, bit 1 ignore_normal_lod_loc, bit 2
        // filter_str_contraction.
        uint8_t flags = 0x04;
        int pruneFactor = 2;
        int minBaseQual = 10;
        int asmMinBaseQual = 10;
        int regionMinMapQual = 20;
        int phmmChunkSize = 12800;
        int pcrIndelModel = 1;  // HOSTILE
        std::vector<int> kmerSizes{10, 25};
        int assembleMode = 1;
        int resampleDepth = 10000;
        int resampleReadLen = 100;
        double maxErrorPerRead = 2.0;
        double filterTAltFrac = 0;
        bool clipByMinbq = false;
        bool perSampleRankSums = false;

        bool noMapqCap() const { return flags & 0x01; }
        bool ignoreNormalLodLoc() const { return flags & 0x02; }
        bool filterStrContraction() const { return flags & 0x04; }
    };

    // Per-position evidence of one activity window.
    struct LocusActivity {
        int refCount;
        int altCount;
        double tumorFrac;
        double tumorRefLL;
        double tumorAltLL;
        double tumorLod;
        double normalRefLL;
        double normalHetLL;
        double normalLod;
        int normalAltCount;
        int depth;
        // Bit 0: the normal covers the position; bits 1-16: its debug level.
        uint32_t flags;
    };

    // Marks of positions that are not (or no longer) candidates.
    enum : int {
        kMarkNotACGT = 1,
        kMarkLowFraction = 2,
        kMarkLowLod = 4,
        kMarkNoBase = 8,
        kMarkNormal = 16,
    };

    // One normal base at a tumour-LOD candidate: its Q30 terms (a deletion
    // counts as non-reference).
    static void addNormalBase(LocusActivity& a, bool nonRef);
    // Whether the normal leaves a candidate active: its LOD above minLod and
    // fewer than maxAlt non-reference bases; else only where no normal is
    // named or the normal does not cover it. Sets normalLod.
    static bool normalAllows(LocusActivity& a, double minLod, int maxAlt, bool tumorOnly);
    // Reads per pair-HMM chunk of C reads by H haplotypes: ceil(size / H),
    // or 0 when the region is scored in one piece.
    static unsigned chunkReads(int size, size_t C, size_t H);
    // Whether no haplotype explains the clip within its error allowance:
    // -4 x min(ceil(2% of its length), maxErrorPerRead), log10.
    static bool poorlyModeled(int clipLength, const double* row, size_t H, double maxErrorPerRead);

    class Engine : public VariantCallAlgo::Engine, public Param {
    public:
        Engine(DriverContext* threadContext, TNhaplotyper* owner);
        ~Engine() override;

        void beginShard() override;
        void processReads(uint32_t windowBegin, uint32_t windowEnd) override;
        Algo::Result* finishShard() override;

        // The record slots (tnhaplotypersites.cpp; TNhaplotyperNovo has its
        // own). filterReads sets CLIP_PASS_BASE_FILTER on the clips whose
        // likelihoods count and a NaN first likelihood on the others. It
        // runs on pool threads, for several regions at once: it may read the
        // engine's settings, nothing it changes.
        virtual void filterReads(const std::vector<Allele>& haplotypes, const std::vector<ReadClip>& clips,
                                 std::vector<int>& clipstatus, std::vector<double>& likelihoods);
        // Genotypes, filters and writes the records of one region.
        // callable: the region; ref: the reference haplotype (the bases of
        // the piece widened by 100); reads: the region's reads; clips: the realigned
        // clips; level: the region's debug level; mates: each clip's mate
        // clip, else -1; likelihoods: clips x haplotypes, log10.
        virtual void annotateSite(const Interval& callable, const Haplotype& ref, const std::list<Read*>& reads,
                                  std::vector<ReadClip>& clips, const std::vector<Allele>& haplotypes, int level,
                                  const std::vector<int>& mates, const std::vector<double>& likelihoods,
                                  LocusEventMap& events, std::vector<int>& clipstatus);
        // Steps both record slots share. The region's reads (with the
        // sample names) and mate links into s, its records cleared.
        void beginRegionRecords(SomaticRegionScratch& s, const std::vector<ReadClip>& clips,
                                const std::vector<int>& mates) const;
        // The region's events that start
        // within callable, by start, and room in alleleBuffer for every ALT
        // rebuilt from them.
        static void collectCandidates(const Interval& callable, const LocusEventMap& events,
                                      std::map<uint32_t, std::vector<SiteAllele>>& sites,
                                      std::vector<char>& alleleBuffer);
        // The shared annotators of a record at pos over the clips on it and
        // its ALT k only: the other clips get a NaN first likelihood, the
        // other ALTs length 0. Returns ALT k as it was.
        Allele annotateCalledAlt(VariantContext& record, uint32_t pos, SomaticLocus& locus, size_t k,
                                 const std::list<Read*>& reads, std::vector<ReadClip>& clips,
                                 const std::vector<int>& clipstatus, AnnotationContext& site);
        // The filters of a record at pos after its annotations.
        void addSomaticFilters(SomaticSiteInfo& info, double tlod, uint32_t pos,
                               std::vector<const VcfLine*>& lines) const;

        // Activity (tnhaplotyper_activity.cpp).
        void calcActivity(uint32_t start, uint32_t end);
        void lociCalcSingleRead1(const std::list<Read*>& reads);
        void markCandidates();
        void lociCalcSingleRead2(const std::list<Read*>& reads);
        void selectTumorCandidates();
        void lociCalcSingleRead3(const std::list<Read*>& reads);
        void checkNormal();
        // final: the shard's last call, which finishes every pending piece.
        void processRegions(bool final = false);
        bool isTumor(const Read& read) const;

        // Region calling (tnhaplotyper_region.cpp). One piece on its way
        // from the activity map to its records: gathered on the worker,
        // assembled, scored and realigned on the pool (unless "dbgloc"
        // selects it: then all on the worker, in order, so its lines stay
        // together), its records made on the worker in genome order.
        struct RegionWork {
            RegionWork();
            ~RegionWork();
            RegionWork(const RegionWork&) = delete;
            RegionWork& operator=(const RegionWork&) = delete;
            Interval piece;
            Interval window;  // the piece widened by 100
            Interval callable;
            Interval extended;
            int level = 0;  // the window's debug level
            uint32_t depth = 0;
            bool fetched = false;
            std::vector<char> reference;  // of the window
            std::list<Read*> reads;
            std::vector<ReadClip> assemblyClips;
            std::unique_ptr<Haplotype> ref;  // over the window
            std::vector<Haplotype*> trimmed;  // owned
            LocusEventMap events;
            std::vector<Allele> alleles;
            std::vector<const Haplotype*> order;
            std::vector<ReadClip> clips;
            std::vector<int> mates;
            std::vector<int> clipstatus;
            std::vector<double> likelihoods;
            std::vector<ReadClip> realigned;
            std::future<void> done;  // valid while on the pool
        };
        // The pieces this shard calls, in order: gathered, handed to the pool
        // and kept pending; those done at the front are finished.
        void callRegions(const std::vector<Interval>& pieces);
        // Finishes the pending pieces in order: the ready ones at the front,
        // then, waiting, until at most `keep` are left.
        void takeBack(size_t keep);
        // One piece from start to end on the worker.
        void callRegion(const Interval& piece);
        // The worker's part before the pool: reference, reads, assembly
        // clips, depth measure.
        void gatherRegion(RegionWork& work, const Interval& piece);
        // Assembly to realignment; any thread. Prints the piece's debug
        // lines when it has a debug level (on the worker, under the lock).
        void computeRegion(RegionWork& work);
        // The records, on the worker.
        void finishRegion(RegionWork& work);
        // False when no reference base could be fetched (no reads then).
        bool fetchRegion(const Interval& window, std::vector<char>& reference, std::list<Read*>& reads);
        void assembleRegion(const Interval& window, const Haplotype& ref, const std::vector<ReadClip>& clips,
                            AssemblyResultSet& set, uint32_t depth);
        void trimRegion(const Interval& piece, AssemblyResultSet& set, Interval& callable, Interval& extended,
                        std::vector<Haplotype*>& haplotypes);
        // Events, clips, likelihoods, realignment and model marks of a piece
        // with trimmed haplotypes.
        void calcRegion(RegionWork& work);
        void pairhmm(const Interval& callable, const Interval& extended, const std::vector<Allele>& haplotypes,
                     const std::vector<ReadClip>& clips, int level, std::vector<int>& clipstatus,
                     std::vector<double>& likelihoods);
        void realign(const Haplotype& ref, const std::vector<Haplotype*>& haplotypes,
                     const std::vector<Allele>& alleles, const std::vector<double>& likelihoods, int level,
                     std::vector<const Haplotype*>& order, std::vector<ReadClip>& clips);
        bool isPoorlyModeled(const ReadClip& clip, const double* row, size_t haplotypeCount) const;
        // Depth window: the smallest read-length window depth over [b, e),
        // and the entries no later region needs.
        uint32_t regionDepth(uint32_t b, uint32_t e) const;
        void dropDepthBefore(uint32_t position);
        void storeDepths(uint32_t begin, uint32_t end, const int* depths);
        // Deletes the RealignedReads the clips point to.
        static void releaseRealignedReads(std::vector<ReadClip>& clips);

        TNhaplotyper* owner;
        ActivityMap activity;
        std::deque<int> depthHistory;
        uint32_t depthFirst = 0;
        int depthWidth = 100;
        const PairHMM* pairHMM;
        int32_t tumorIndex;
        int32_t normalIndex;
        bool tumorOnly;  // no normal sample named
        std::vector<VCFCache*> cosmic;
        std::vector<VCFCache*> pon;

        uint32_t contigLength = 0;
        uint32_t rangeBegin = 0;  // the shard's read range
        uint32_t rangeEnd = 0;
        RegionOwnership regions;

        // Reference of the current activity window: [refBegin, refEnd).
        std::vector<char> refBuffer;
        uint32_t refBegin = 0;
        uint32_t refEnd = 0;

        // Activity window state.
        std::vector<LocusActivity> loci;
        std::vector<int> marks;
        std::vector<uint8_t> inInterval;
        std::vector<int> fractionCandidates;  // ends with the window end
        std::vector<int> fractionCount;       // n + 1 running counts
        std::vector<double> altTerms;  // per fraction candidate: its REF and non-REF tumour ALT terms
        std::vector<int> lodCandidates;
        std::vector<int> lodCount;
        std::vector<double> activityValues;
        std::vector<int> activityExtents;
        std::vector<int> depths;
        std::list<Read*> windowReads;
        int windowLevel = 0;  // debugLevel of the window
        // Pieces gathered and not yet finished, in genome order.
        std::deque<std::unique_ptr<RegionWork>> pending;
    };

    TNhaplotyper(DriverContext* ctx, int argc, char** argv);
    // For a derived algo that applies its own option map (strict off).
    TNhaplotyper(DriverContext* ctx, const char* name);
    ~TNhaplotyper() override;

    // Options by name (null value: no argument), applied in name order; the
    // single positional word is the output. Checks the inputs, finds the
    // samples, makes the pair-HMM and trims the annotation set. Throws
    // std::invalid_argument "<algo>: ..." on every error; without strict an
    // unknown name is ignored.
    void applyOptions(const std::map<std::string, const char*>& options, int words, char** positional,
                      bool strict);
    void init() override;
    Algo::Engine* createEngine(DriverContext* threadContext) override;
    // The somatic header lines and the sample columns.
    virtual void headerLines();

    // Splits a kmer_sizes value ("+" appends) into sizes; false for an empty
    // piece, a piece that is not a whole C-notation integer, or one below 1.
    static bool parseKmerSizes(const char* text, std::vector<int>& sizes);

    Param param;
    PairHMM* pairHMM = nullptr;
    // Allele-count priors for 2 and 4 chromosomes.
    std::vector<std::vector<double>> snpPriors;
    std::vector<std::vector<double>> indelPriors;
    std::string tumorSample;
    std::string normalSample;
    int32_t tumorIndex = -1;
    int32_t normalIndex = -1;
    std::vector<std::string> cosmicPaths;
    std::vector<std::string> ponPaths;
    std::vector<VCFCache*> cosmic;
    std::vector<VCFCache*> pon;

private:
    void setDefaults();
};
