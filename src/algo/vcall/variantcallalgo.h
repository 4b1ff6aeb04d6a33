// The base of the small-variant callers: caller settings, the output header,
// the annotation sets, the dbSNP reader, the VCF or gVCF output written in
// shard parts and joined in shard order, and the merge of partial outputs.
// Its engine turns a caller's genotype likelihoods into QUAL, records with
// FORMAT fields and annotations, and gVCF reference-confidence blocks; a
// derived engine only computes likelihoods and calls computeQual,
// annotateAndWrite and addRefConfidence.
#pragma once
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "algo/vcall/annotator.h"
#include "algo/vcall/genotypelikelihoods.h"
#include "driver/algo.h"
#include "readdata/gvcfwriter.h"
#include "readdata/variant.h"
#include "readdata/vcfheader.h"

class OptionTable;
class VCFCache;
struct VcfLine;

// Output selection of the callers.
enum EmitMode : int {
    kEmitVariant = 0,    // sites with a called ALT
    kEmitConfident = 1,  // also confident reference sites
    kEmitAll = 2,        // every evaluated site
    kEmitGVCF = 3,       // variants and reference-confidence blocks
};

// Fills bands from a list such as "1-60,60-99/10,99": ascending lower
// bounds ending with 2147483647; false for a list that does not ascend from
// above 0, an empty range or a step below 1. A null text gives just the
// terminator.
bool parseGQBands(std::vector<int>& bands, const char* text);

// A closed block's record line (newline included), the same text as its
// record from VariantContext::fromGQBlock and toText, without building the
// record's fields: a gVCF holds a block every few bases. The line is the
// start of buffer, which grows as needed. The block's depths may be
// reordered.
std::string_view gvcfBlockLine(std::string& buffer, GQBlock& block, const char* contig,
                               const std::vector<std::string>& samples);

class VariantCallAlgo : public Algo {
public:
    class Result : public Algo::Result, public GVCFWriter::Result {
    public:
        // 1024, plus 16 bytes per position of each block (held until merged).
        int64_t memoryUsage() override;
        std::string tempPath;
    };

    class Engine : public Algo::Engine {
    public:
        Engine(DriverContext* threadContext, VariantCallAlgo* owner);
        ~Engine() override;
        Engine(const Engine&) = delete;
        Engine& operator=(const Engine&) = delete;

        void beginShard() override;
        Algo::Result* finishShard() override;
        // The join of shard parts drops the next part's records that start
        // before this part's last record ends. An engine that evaluates
        // every position in the shard holding it calls this before
        // finishing, so that a deletion crossing the shard end does not hide
        // the calls the next part makes inside it.
        void claimNothingPastShardEnd();
        // Every record the engine writes, reference blocks included, passes
        // here; a derived engine may hold records back.
        virtual void writeRecord(VariantContext& record);
        // True while writeRecord would hold a block back (blocks are then
        // passed as records, else written as text straight away).
        virtual bool holdingRecords() const { return false; }

        // Genotype likelihoods to QUAL: 0 no record, n > 0 a record with n
        // kept ALTs, -1 a record without a called ALT. Failing ALTs get
        // length 0 unless there is a given-alleles reader.
        int computeQual(std::vector<Allele>& alts, const std::vector<GenotypeLikelihoods>& gls, double& qual,
                        int emitMode, bool snp, double callConf, double emitConf);
        // log10 priors of allele counts 0..n, cached per n.
        const std::vector<double>& computePriors(int n, bool snp);

        // gVCF: ploidy + 1 log10 likelihoods (0..P copies of <NON_REF>) and
        // one depth and REF base per position of [begin, end).
        void addRefConfidence(uint32_t begin, uint32_t end, const char* refBases, const int* depths,
                              const double* likelihoods, int ploidy);
        void flushGQBlock();

        // Builds, annotates, filters and writes one site's record. Callers
        // pass null for the evidence they do not have.
        void annotateAndWrite(int pos, const Allele* ref, std::vector<Allele>* alts,
                              std::vector<GenotypeLikelihoods>* gls, const std::list<Read*>* pileup, double qual,
                              const std::vector<ReadClip>* reads, const double* readAlleleLikelihoods);
        // Writes a finished site record: the pending reference block is
        // closed first, and the block cursor moves past the record.
        void writeCalledRecord(VariantContext& site);

        VariantCallAlgo* caller;
        const VcfHeader* header;
        const AnnotatorSet* activeAnnotators;
        const AnnotationFields* enabledFields;
        // A write to the shard's part failed: prints the part's path and the
        // stream's own account of the cause, and throws.
        [[noreturn]] void failPartWrite(IOHandle* out) const;

        std::string outputPath;
        std::string tempPath;
        double callConf;
        double emitConf;
        int emitMode;
        VCFWriter* shardWriter = nullptr;
        const std::vector<int>* gqBands;
        // Each GQ's band bounds, from gqBands on the first block (a
        // position's GQ lies in [0, 99]).
        int32_t gqBandLow[100];
        int32_t gqBandHigh[100];
        bool gqBandTable = false;
        GQBlock currentBlock;
        GQBlock firstBlock;
        // The range the engine calls over: the shard, or the whole run's
        // shard that a --shard locus cuts short when the algo walks those
        // (Algo::wholeShardReach). Output is then kept inside [clipBegin,
        // clipEnd), the shard: a reference block that crosses a clip point
        // is cut there, so that the neighbouring --shard run's part of it
        // joins it again exactly.
        uint32_t shardBegin = 0;
        uint32_t shardEnd = 0;
        uint32_t clipBegin = 0;
        uint32_t clipEnd = UINT32_MAX;
        bool outsideClip(uint32_t pos) const { return pos < clipBegin || pos >= clipEnd; }
        std::map<int, std::vector<double>> snpPriorCache;
        std::map<int, std::vector<double>> indelPriorCache;
        AlleleCountResult acResult;
        VariantContext record;
        VCFCache* dbsnp = nullptr;
        VCFCache* givenAlleles = nullptr;
        // The dbSNP lines of the current region, consumed (nulled) as sites
        // advance.
        std::vector<const VcfLine*> dbsnpLines;

    private:
        void annotateDbsnp(int pos);
        // addRefConfidence within one side of each clip point.
        void addRefConfidenceRun(uint32_t begin, uint32_t end, const char* refBases, const int* depths,
                                 const double* likelihoods, int ploidy);
        // Output has reached clipEnd: the pending block, as it stands, is
        // the part's last; nothing after it is written.
        void closeOutput();
        // Where the engine's calling range ends in the shard.
        uint32_t callEnd(const Shard& shard) const;
        VariantContext blockRecord;
        bool outputClosed = false;
        GQBlock tailBlock;
    };

    // name: the algo name (messages, header lines, registry).
    VariantCallAlgo(DriverContext* ctx, const char* name);
    VariantCallAlgo(DriverContext* ctx, int argc, char** argv);
    ~VariantCallAlgo() override;

    void addAnnotation(const std::string& name) { requestedAnnotations.insert(name); }
    // One step over the algo's words with table: false at the end. -d
    // (--dbsnp) sets dbsnpPath here; an unknown option or a missing value is
    // refused; every other row comes back by its long name with its value.
    bool nextOption(OptionTable& table, int argc, char** argv, std::string& option, const char*& value);
    // The options the callers read alike: call_conf and emit_conf (numbers)
    // and emit_mode (variant, confident, all, and gvcf where allowGVCF; any
    // case). False for any other option.
    bool parseCallerOption(const std::string& option, const char* value, bool allowGVCF);
    // The names of one --annotation value, split at commas, appended.
    static void splitAnnotationOption(const char* value, std::vector<std::string>& names);
    // Collected names applied in order: "none" empties the requested set,
    // "!X" removes X, others are added; empty names are skipped.
    void applyAnnotationOptions(const std::vector<std::string>& names);
    void removeAnnotation(const std::string& name) { requestedAnnotations.erase(name); }
    // The "BrevantoCommandLine.<algo>" line for the group's words.
    void addCommandLineHeader(int argc, char** argv);
    // Joins partial outputs into outputPath (opened in openOutputs, written
    // and completed in finish). The derived constructor has checked the run
    // mode and the count.
    void mergePartialOutputs(int count, char** paths);
    // Resolves requestedAnnotations; warns about unknown names.
    void initAnnotations();
    // One ID from an input header; unknown names are ignored.
    void enableAnnotation(const std::string& name);
    // Records the output with its index and the dbSNP and given-alleles
    // inputs; derived constructors call it once their options are parsed.
    void recordFiles();

    void openOutputs() override;
    void init() override;
    void merge(const Shard* shard, Algo::Result* result) override;
    void finish() override;

    VcfHeader header;
    AnnotatorSet activeAnnotators;
    AnnotationFields enabledFields;
    std::set<std::string> requestedAnnotations;
    double callConf = 30.0;
    double emitConf = 30.0;
    int emitMode = kEmitVariant;
    GVCFWriter* writer = nullptr;
    std::vector<int> gqBands;
    std::string outputPath;
    std::string dbsnpPath;
    VCFCache* dbsnp = nullptr;
    VCFCache* givenAlleles = nullptr;
    std::string givenPath;
    std::map<int, std::vector<double>> snpPriorCache;
    std::map<int, std::vector<double>> indelPriorCache;
    std::vector<std::string> partialOutputs;  // a merge run's inputs

private:
    void setUp();
};
