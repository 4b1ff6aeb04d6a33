// TNsnv: pileup-based tumour/normal somatic SNV calling. For every position
// of a window it counts the usable tumour and normal bases, keeps positions
// where an alternate base is well supported, builds pileups for the
// survivors and judges each alternate with likelihood ratios, powers and a
// fixed list of artefact tests. Outputs: a VCF of the calls, and optionally
// a call-stats table and five wiggle tracks, each written in shard parts
// and joined in genome order.
#pragma once
#include <cstdint>
#include <cstdio>
#include <list>
#include <string>
#include <vector>

#include "algo/onco/tnsnvmodels.h"
#include "driver/algo.h"
#include "readdata/variant.h"
#include "readdata/vcfheader.h"
#include "readdata/vcfwriter.h"

class VCFCache;
struct VcfLine;
class Read;

namespace tnsnv {

// Site flags.
enum : uint8_t {
    kSiteDbsnp = 0x01,
    kSiteCosmic = 0x02,
    kSitePon = 0x04,
    kSiteCovered = 0x08,
    kSiteHasReads = 0x10,
};

// Allele states.
enum : int32_t {
    kStateRef = 1,
    kStateLowFraction = 2,
    kStateLowLod = 4,
    kStateNoFinal = 8,
    kStateNoGoodAlt = 16,
};

constexpr int kFailureCount = 12;
extern const char* const kFailureNames[kFailureCount];

struct SiteRecord {
    int32_t position;
    int32_t debugLevel;
    char refLetter;
    uint64_t tumorCount[4];
    const char* dbsnpId;
    const VcfLine* ponRecord;
    uint64_t normalDepth;
    uint64_t tumorDepth;
    uint64_t tumorQ20;
    uint64_t normalQ20;
    double fraction[4];
    double initLod[4];
    int32_t state[4];
    uint8_t flags;
};

struct AlleleCall {
    int32_t state;
    int32_t failures;
    double tumorFraction;
    double score;
    double fractionLod;
    double fractionLodMargin;
    double contaminantLod;
    int64_t tumorDepth;
    int64_t tumorAlt, tumorRef, tumorAltSum, tumorRefSum;
    double fwdMedian, fwdMad, revMedian, revMad;
    uint8_t maxRefMapq, maxAltMapq;
    char altLetter;
    double fwdFraction, fwdLod, revFraction, revLod;
    double posStrandPower, negStrandPower;
    int64_t strandCounts[4];
    int64_t normalAlt, normalRef, normalAltSum, normalRefSum;
    double normalFraction;
    double normalLod, normalLodMargin;
    int64_t normalBestGt;
};

struct CallRecord {
    SiteRecord site;
    int64_t tumorDelReads, tumorInsReads;
    int64_t normalFinalDepth, tumorFinalDepth;
    int64_t tumorQ20, normalQ20;
    int64_t tumorSize, normalSize;
    int64_t tumorKept, normalKept;     // 0x88
    int64_t tumorQual, normalQual;     // 0x98
    int64_t tumorMapq0, normalMapq0;   // MAPQ 0 among 0x98
    int64_t tumorBadRead, normalBadRead;  // 0xb8 without bit 6
    AlleleCall alleles[4];
    int64_t totalReads, mapq0Reads;
    double normalPower, normalPowerNsp, normalPowerWsp, tumorPower, power;
    int64_t tumorBaseCount[4], tumorBaseSum[4];
    int64_t normalBaseCount[4], normalBaseSum[4];
};

struct DebugLocus {
    std::string contig;
    uint32_t begin;
    uint32_t end;
};

// The median and MAD of a list (sorted in place); -1, -1 when empty.
std::pair<double, double> medianAndMad(std::vector<int>& values);
// Mate-overlap resolution of one pileup (flag bit 3).
void resolveMateOverlap(Pileup& pileup, int ref, bool keepNonRef);
// The sum of the values of the "AC" key of an INFO text.
int observedInNormals(const char* info);
// The read span usable for counting, [s, e) within [rb, re).
void usableSpan(const Read* read, int64_t rb, int64_t re, int64_t& s, int64_t& e);
// Per read offset: 0 none, 1 near a deletion, 2 near an insertion.
void indelProximity(const Read* read, std::vector<uint8_t>& marks);
// Which read of an overlapping pair gives the base at a position: 0 none,
// 1 the first, 2 the mate. Letters are codes (4 none), del = deletes here.
int pickMate(int rBase, int rQual, bool rDel, int mBase, int mQual, bool mDel, int refCode, bool resolve);

}  // namespace tnsnv

class MergedBamHeader;

// The tumour and normal sample indexes among the inputs' read groups (the
// read groups of one sample share an index): the tumour is the group named
// tumorSample (every group when detectPon, which then names tumorSample
// after it), the normal the one named normalSample (-1 when none is named).
// Throws std::invalid_argument "<algo>: ..." for a sample named twice, a
// named sample that is missing, or a sample that is neither.
void identifyTumorNormal(const std::string& algo, const MergedBamHeader& header, bool detectPon,
                         std::string& tumorSample, const std::string& normalSample, int32_t& tumorIndex,
                         int32_t& normalIndex);
// What to add to the message of a normal sample that was not found when the
// tumour and the normal have one name: ", tumour and normal samples have
// the same name <tumour>: give two samples"; "" otherwise.
std::string sameSampleNames(const MergedBamHeader& header, const std::string& tumorSample,
                            const std::string& normalSample);

class TNsnv : public Algo {
public:
    struct Param {
        bool detectPon = false;
        bool outOnlyPass = false;
        bool outAllLocus = false;
        bool outAllAllele = false;
        bool verboseWiggle = false;
        uint8_t maxAltMapq = 20;
        int minBaseQual = 5;
        int tumorCountQual = 13;
        float minTumorAlleleFrac = 0.005f;
        float minInitTumorLod = 4.0f;
        float contaminationFrac = 0.02f;
        float minCellMutationFrac = 0;
        int mismatchQualSum = 100;
        int maxIndel = 3;
        float minTumorLod = 6.3f;
        float minNormalAlleleFrac = 0;
        float minDbsnpNormalLod = 5.5f;
        double minNormalLod = 2.200000047683716;
        double minPirMedian = 10;
        double minPirMad = 3;
        float maxReadClipFrac = 0.3f;
        float maxMapq0Frac = 0.5f;
        float minStrandBiasLod = 2.0f;
        float minStrandBiasPower = 0.9f;
        double powerError = tnsnv::kPowerError;
        double powerAlleleFrac = 0.30000001192092896;
        int maxNormalAltCnt = 2;
        double maxNormalAltFrac = 0.03;
        int maxNormalAltQsum = 20;
        int powerTableSize = tnsnv::kPowerTableSize;
        double effectiveContamination = 0.02f;
        bool moreInfoInVcf = false;
    };

    enum { kCallStats, kVcf, kStdCov, kQ20Cov, kPower, kTumorDepth, kNormalDepth, kOutputs };

    class Result : public Algo::Result, public VCFWriter::Result {
    public:
        std::string parts[kOutputs];
        std::string startContig, endContig;
        int64_t startPos = 0, endPos = 0;
        bool emptyRun = true;
    };

    class Engine : public Algo::Engine {
    public:
        Engine(TNsnv* owner, DriverContext* threadContext);
        ~Engine() override;
        void beginShard() override;
        void processReads(uint32_t begin, uint32_t end) override;
        Algo::Result* finishShard() override;

        // Window stages.
        void markEvents();
        void stage1Reads();
        void stage1Pairs();
        void selectCandidates();
        void stage2Reads();
        void stage2Pairs();
        void pruneCandidates();
        void buildPileups();
        bool isBadRead(const Read* read) const;
        void evaluateSomaticSite();
        void computePowers(tnsnv::CallRecord& c) const;
        void writeCall(int64_t p, tnsnv::CallRecord& c, const tnsnv::AlleleCall& a);
        void writeCallStats(FILE* out, int64_t p, const tnsnv::CallRecord& c, const tnsnv::AlleleCall& a) const;
        void writeWiggle(const tnsnv::SiteRecord& s);
        double sitePower(const tnsnv::SiteRecord& s) const;

        TNsnv* snv;
        const TNsnv::Param& param;
        VCFWriter* writer = nullptr;
        VCFCache* dbsnp = nullptr;
        std::vector<VCFCache*> cosmic;
        std::vector<VCFCache*> pon;
        std::string parts[kOutputs];
        FILE* files[kOutputs] = {};
        uint32_t shardEnd = 0;
        // Wiggle runs of the shard.
        bool nothingWritten = true;
        int64_t runStart = 0, nextExpected = 0;

        // Window storage.
        int64_t wb = 0, we = 0;
        int64_t refBegin = 0;  // reference buffer start (window - 350)
        std::string refBases;
        std::vector<tnsnv::SiteRecord> sites;
        std::vector<int32_t> reject;
        std::vector<int32_t> c1, c2;
        std::vector<int64_t> survivors1, survivors2;
        std::vector<tnsnv::Pileup> tumorPileups, normalPileups;
        std::vector<const VcfLine*> dbsnpLines, cosmicLines, ponLines;
        std::list<Read*> singles, pairs;
        std::vector<uint8_t> marks;
        tnsnv::CallRecord call;
        VariantContext record;
        std::vector<int> fwdOffsets, revOffsets;
        std::string line;

        char refAt(int64_t p) const { return refBases[size_t(p - refBegin)]; }
        bool isTumor(const Read* read) const;
        void countBase(tnsnv::SiteRecord& site, bool tumor, int code, int q);
        void debugLevels();
        // One read as the debug listings print it.
        void debugRead(int index, const Read* read) const;
        [[noreturn]] void fail(const std::string& text, const std::string& path) const;
    };

    TNsnv(DriverContext* context, int argc, char** argv);
    ~TNsnv() override;
    void openOutputs() override;
    void init() override;
    void merge(const Shard* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(DriverContext* threadContext) override;
    void finish() override;

    void addCommandLineHeader(int argc, char** argv);

    Param param;
    std::string tumorSample, normalSample;
    int32_t tumorIndex = -1, normalIndex = -1;
    std::string dbsnpPath;
    std::vector<std::string> cosmicPaths, ponPaths;
    VCFCache* dbsnp = nullptr;
    std::vector<VCFCache*> cosmic;
    std::vector<VCFCache*> pon;
    std::string paths[kOutputs];
    FILE* files[kOutputs] = {};
    VcfHeader header;
    VCFWriter* writer = nullptr;
    std::vector<Contig> contigs;

    // Wiggle merge state.
    std::string mergeContig;
    int64_t mergeNext = 0;
    bool firstResult = true;

    tnsnv::TumorPowerTable tumorPower;
    tnsnv::NormalPowerTable normalPower, dbsnpPower;
    tnsnv::StrandPowerTable strandPower;
    tnsnv::VarAlleleDiploidModelWithCache* normalModel = nullptr;
    tnsnv::VarAlleleDiploidModelWithCache* contaminationModel = nullptr;

    static std::vector<tnsnv::DebugLocus> debugLoci;
    static int debugLevel;

private:
    void readDebugLoci();
    void buildTables();
};
