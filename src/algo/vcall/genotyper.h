// Genotyper: the pileup caller. SNPs (and, on request, indels) are called
// position by position from the reads stacked over each reference base,
// without local assembly; records, annotations and shard parts come from
// the callers' base.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "algo/vcall/variantcallalgo.h"
#include "driver/recordtally.h"
#include "readdata/readclip.h"

class PairHMM;
struct VcfLine;

// Per (quality, base) and, for diploid samples, per pair of (quality, base)
// seen by two overlapping mates: one row of log10 genotype likelihoods over
// the four bases. Built once per algo, read by every engine.
class GenotyperLookup {
public:
    GenotyperLookup() = default;
    ~GenotyperLookup();
    GenotyperLookup(const GenotyperLookup&) = delete;
    GenotyperLookup& operator=(const GenotyperLookup&) = delete;

    void init(int minBaseQual, int ploidy);

    const double* singleRow(int quality, int base) const { return values + size_t(quality * 4 + base) * width; }
    // The lowest quality whose base adds a row. A base of quality 0 (or of a
    // read of mapping quality 0) has an error probability of 1 and says
    // nothing about the true base; its row would rule out the very base it
    // shows, so it adds nothing, also with a minimum base quality of 0.
    // Such bases still count in the depth, like any other.
    int lowestUsedQuality() const { return minBaseQual > 1 ? minBaseQual : 1; }
    // The pair rows of one quality pair are made when first asked for, by
    // whichever engine asks first: most of the 65536 pairs never occur.
    const double* pairRow(int q1, int q2, int b1, int b2) const {
        const size_t block = size_t(q1) * 256 + size_t(q2);
        if (pairState[block].load(std::memory_order_acquire) != kReady) makePairBlock(q1, q2);
        return values + (kSingleRows + (block * 4 + size_t(b1)) * 4 + size_t(b2)) * width;
    }

    static constexpr size_t kSingleRows = 1024;
    static constexpr size_t kPairRows = 1048576;

    int ploidy = 0;
    int width = 0;  // genotypes, raised to an even count
    int genotypes = 0;
    int minBaseQual = 0;
    double* values = nullptr;  // 16-byte aligned
    // log10 P(t | allele a) and log10 P(observed b | true t) at quality q.
    double fragment[4][4] = {};
    double baseLikelihood[256][4][4] = {};

private:
    enum : uint8_t { kMissing, kMaking, kReady };
    void makePairBlock(int q1, int q2) const;
    void fillRow(double* row, const double S[4]) const;
    std::unique_ptr<std::atomic<uint8_t>[]> pairState;

public:
    // Per genotype over the four bases, its copies of each base.
    std::vector<std::array<int, 4>> baseCounts;
};

// Byte -> base code: A 0, C 1, G 2, T 3, anything else 4.
extern const uint8_t kBaseCode[256];

// dst[i] += src[i] for a row of width doubles (width even, 16-byte aligned).
void addRow(double* dst, const double* src, int width);

class Genotyper : public VariantCallAlgo {
public:
    enum VarType { kSnp = 1, kIndel = 2 };

    struct Param {
        int varType = kSnp;
        int minBaseQual = 17;
        int ploidy = 2;
        uint32_t maskExtension = 0x50000;
        const PairHMM* indelHmm = nullptr;
        const GenotyperLookup* lookup = nullptr;
    };

    // An indel candidate or a given allele pair at one position. A pair
    // found in reads starts one base after its anchor and holds no anchor
    // base; a given pair includes the anchor base.
    struct SitePair {
        Allele ref;
        Allele alt;
        bool fromReads = false;
    };
    // One candidate's haplotype over the fetched reference, and the change
    // in length its event makes.
    struct SiteHaplotype {
        Allele allele;
        int lengthChange = 0;
        // Reference bases the event replaces, counted from the anchor.
        int refSpan = 1;
    };
    typedef std::map<uint32_t, std::vector<SitePair>> SiteMap;
    // Candidate events of one anchor: (REF, ALT) in byte order, proper
    // prefixes first, with their support.
    typedef std::map<std::pair<std::string_view, std::string_view>, int> EventSet;

    class Engine : public VariantCallAlgo::Engine, public Param {
    public:
        Engine(DriverContext* threadContext, Genotyper* owner);
        ~Engine() override;

        void processReads(uint32_t windowBegin, uint32_t windowEnd) override;
        Algo::Result* finishShard() override;

        void resetWindow(uint32_t length);
        void addReads(const std::list<Read*>& reads, uint32_t begin, uint32_t end);
        void addMatePairs(const std::list<Read*>& pairs, uint32_t begin, uint32_t end);
        void callSnpSite(uint32_t p, uint32_t begin, uint32_t end, const std::list<Read*>& reads);
        void findIndelCandidates(const std::list<Read*>& reads, uint32_t begin, uint32_t end);
        void callIndelSite(uint32_t p, uint32_t begin, uint32_t end, const std::list<Read*>& reads);
        // The given records of [begin, end) into the site maps; narrows the
        // window to their positions. False when none is usable.
        bool loadGivenAlleles(uint32_t& begin, uint32_t& end);
        // Whether a given REF (upper case) spells the reference from start.
        bool givenRefMatches(uint32_t start, const Allele& ref);

        // The summed row of sample s at window offset x.
        double* rowAt(int s, uint32_t x) { return rows + (size_t(s) * capacity + x) * size_t(lookup->width); }
        struct PileCount {
            int depth;
            int deletions;
        };

        // Window state.
        double* rows = nullptr;  // per sample, capacity rows; 16-byte aligned
        uint32_t capacity = 0;
        std::vector<PileCount> counts;
        std::vector<char> refBuffer;
        uint32_t winBegin = 0;  // the window being processed
        uint32_t refBegin = 0;
        uint32_t refEnd = 0;
        const char* windowRef = nullptr;  // the base at the window's begin
        GenotypeIndex scratch;
        std::vector<Allele> alleles;
        std::vector<GenotypeLikelihoods> samples;
        std::list<Read*> reads;
        std::list<Read*> singles;
        std::list<Read*> pairs;
        // Site maps of the window.
        SiteMap indelSites;
        SiteMap snpSites;
        SiteMap refOnlySites;
        std::vector<const VcfLine*> givenLines;
        // Upper-case copies of the window's given alleles written in lower case.
        std::deque<std::string> givenUpper;
        std::vector<char> givenRefBases;
        // Indel discovery scratch, per window position.
        std::vector<int> coverage, indelStarts, insTotal, delTotal;
        std::map<uint32_t, EventSet> events;
        // Each sample's reads of the window, and of a site each sample's
        // indexes in clips: gathered in one pass, as a walk over every read
        // for each sample grows with reads times samples.
        std::vector<std::vector<const Read*>> windowReadsOf;
        std::vector<std::vector<size_t>> clipsOf;
        // What one sample's reads added to coverage and indelStarts, so that
        // clearing it costs no more than adding it did.
        std::vector<std::pair<uint32_t, uint32_t>> coveredSpans;
        std::vector<size_t> startedAt;
        // Indel site scoring.
        std::vector<char> hapBuffer;
        std::vector<SiteHaplotype> haplotypes;
        std::vector<ReadClip> clips;
        std::vector<double> matrix;
        std::vector<Allele> columns;
        std::vector<ReadClip> single;
        std::vector<int> codes;

    private:
        void addSingle(const Read& read, int sample, uint32_t begin, uint32_t end);
        void addAligned(const Read& read, int sample, uint32_t refPos, uint32_t readPos, uint32_t n);
        void countDeletion(uint32_t refPos, uint32_t n);
        // A record without a call at p: the given ALTs, or none.
        void writeNoCall(uint32_t p, const std::list<Read*>& reads, const std::vector<SitePair>* given);
        Allele refAllele;
    };

    Genotyper(DriverContext* ctx, int argc, char** argv);
    ~Genotyper() override;

    Algo::Engine* createEngine(DriverContext* threadContext) override;
    // Completes the output; warns of the given records left out.
    void finish() override;

    Param param;
    // Given records whose REF is not the reference's: skipped.
    RecordTally givenRefMismatches;
    PairHMM* indelHmm = nullptr;  // owned
    GenotyperLookup lookup;
};
