// Joint genotyping of gVCF files: every input's records are walked position
// by position, their alleles merged into one REF and one ALT list, their
// samples' likelihoods carried over to the merged alleles, and each site is
// called over all samples and written with the callers' common output step.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "algo/vcall/variantcallalgo.h"
#include "readdata/variant.h"

class VCFCache;
struct VcfLine;

// One input's record at the position being evaluated. `index` lies beside
// `alts`: per ALT allele its merged index (1-based into the merged ALT list,
// 0 for <NON_REF>, -1 for an allele that only stands for a spanning deletion
// or plays no role here).
struct GvcfEvent {
    const VcfLine* line = nullptr;  // null: the input has no line here
    const char* path = nullptr;     // the input, for messages
    const char* refBases = nullptr;
    int refLength = 0;
    std::vector<Allele> alts;
    std::vector<int> index;

    bool startsAt(uint32_t p) const;
    // Splits the line's ALT column; symbolic alleles become their code.
    void parse(const VcfLine* l, const char* inputPath);
};

// Keys whose values run over the alleles, by the Number of their header
// line: 'R' (REF and every ALT), 'A' (every ALT) or 'G' (every genotype).
// Such FORMAT values follow the merged alleles (others are copied as text);
// such INFO values are not gathered.
typedef std::map<std::string, char, std::less<>> AlleleKeys;

// The FORMAT data an output sample gets at a position besides its
// likelihoods.
struct GenotypeAttr {
    std::vector<int> ad;  // REF first, over the merged alleles; empty: none
    int dp = 0;
    int ploidy = 0;  // of the GT that fed the sample
    std::vector<std::pair<std::string, std::string>> other;
    // Beside other: the key's Number ('R', 'A', 'G') when its value was
    // carried over to the merged alleles (REF and all merged ALTs, all their
    // genotypes), else 0.
    std::vector<char> otherNumber;

    void clear() {
        ad.clear();
        dp = 0;
        ploidy = 0;
        other.clear();
        otherNumber.clear();
    }
};

// INFO values gathered from the inputs' records at one site.
struct VariantAttrEntry {
    bool isInteger = true;
    std::vector<double> values;
};
typedef std::map<std::string, VariantAttrEntry> VariantAttr;

// Integers separated by sep, each read with strtol from its first character;
// ends after an item with no sep following inside [text, text + length).
void parseCommaList(const char* text, int length, std::vector<int>& out);
// A GT's allele items: split at "/" and at "|", so phased and mixed GTs
// give the ploidy as unphased ones do.
void parseSlashList(const char* text, int length, std::vector<int>& out);

// The merged alleles of one position (allele merging of all events).
struct AlleleMerge {
    Allele ref;                   // merged REF
    std::vector<Allele> alts;     // merged ALT alleles
    std::vector<char> text;       // storage of extended alleles
    bool snp = false;
    bool referenceOnly = false;
    int maxRefLen = 0;

    // Merges the events' alleles at p; refBase points at the reference base
    // at p. False when nothing is left to evaluate (variant mode without an
    // allele).
    bool merge(std::vector<GvcfEvent>& events, uint32_t p, const char* refBase, bool variantMode);
};

// Keeps the maxAlt merged alleles of strongest support (most negative
// sums[k], REF at 0), ties going to the earlier alleles; renumbers the
// events' merged indexes and drops the others (length 0).
void limitAlleles(std::vector<Allele>& mergedAlts, std::vector<GvcfEvent>& events, const std::vector<int>& sums,
                  int maxAlt);

// Adds one event's support per merged allele to sums (merged alleles + 1).
void sumLikelihoods(const GvcfEvent& event, const std::vector<int>& sampleMap, std::vector<int>& sums,
                    std::vector<int>& scratch);
// Carries one event's samples over to the output samples and the merged
// alleles (nMerged of them); the values of alleleKeys follow the alleles.
void mergeGenotypes(const GvcfEvent& event, const std::vector<int>& sampleMap, int nMerged,
                    std::vector<int>& alleleMap, std::vector<int>& scratch,
                    std::vector<GenotypeLikelihoods>& likelihoods, std::vector<GenotypeAttr>& attrs,
                    const AlleleKeys* alleleKeys = nullptr);
// The keys of a header's definitions of type ("FORMAT" or "INFO"), other
// than those the merge computes, whose values run over the alleles.
AlleleKeys findAlleleKeys(const VcfHeader& header, const char* type);
// Appends to out the items of a value carried over to the merged alleles
// (otherNumber 'R', 'A' or 'G') that belong to the ALTs still written (length
// > 0) and to their genotypes of the ploidy.
void keptAlleleValues(std::string_view value, char number, int ploidy, const std::vector<Allele>& alts,
                      std::string& out);

// Trailing bases that every ALT with a length shares with REF, keeping one
// base of each; "*" counts (it shares none). nonStar: the ALTs with a length
// other than "*".
int commonSuffix(const Allele& ref, const std::vector<Allele>& alts, int& nonStar);
// Gathers the INFO entries of one event into attrs; depth: the event's
// summed sample DP, replaced by -1 when the record has INFO DP. The keys of
// alleleKeys (values per allele or genotype) are passed over.
void gatherInfo(const GvcfEvent& event, bool startsAtP, int64_t& depth, VariantAttr& attrs,
                const AlleleKeys* alleleKeys = nullptr);
// DP summed as an integer, RAW_MQ summed, any other key's upper median;
// empties attrs.
void annotateAttributes(VariantAttr& attrs, VariantContext& record);

class GVCFtyper : public VariantCallAlgo {
public:
    class Engine : public VariantCallAlgo::Engine {
    public:
        Engine(DriverContext* threadContext, GVCFtyper* owner);
        ~Engine() override;

        void beginShard() override;
        void processReads(uint32_t begin, uint32_t end) override;
        Algo::Result* finishShard() override;

        const int* maxAltAlleles;
        std::vector<std::vector<int>> sampleMaps;
        std::vector<VCFCache*> inputs;
        uint32_t windowBegin = 0;
        uint32_t windowEnd = 0;
        std::vector<char> refBuffer;
        std::vector<GenotypeLikelihoods> likelihoods;

    private:
        // The slot line of input i at p (the slot walk).
        const VcfLine* slotAt(size_t i, uint32_t p);
        void evaluate(uint32_t p);

        const GVCFtyper* owner;
        std::vector<std::vector<const VcfLine*>> lines;  // per input, this window
        std::vector<size_t> cursors;
        std::vector<const VcfLine*> slots;
        std::vector<GvcfEvent> events;
        AlleleMerge merged;
        std::vector<GenotypeAttr> attrs;
        std::vector<int> sums, scratch, alleleMap;
        std::vector<int64_t> depths;
        VariantAttr variantAttr;
    };

    GVCFtyper(DriverContext* ctx, int argc, char** argv);
    ~GVCFtyper() override;

    void init() override;
    Algo::Engine* createEngine(DriverContext* threadContext) override;
    void mergeVCFHeaders();

    int maxAltAlleles = 100;
    bool uniquifySamples = false;
    std::vector<std::string> inputPaths;
    std::vector<std::vector<int>> sampleMaps;
    std::vector<VCFCache*> inputs;
    AlleleKeys alleleKeys;      // FORMAT
    AlleleKeys alleleInfoKeys;  // INFO
};

// Checks an input header for the gVCF lines and merges it into out; throws
// with the algo's message.
void mergeInputHeader(const std::string& algo, const std::string& path, const VcfHeader& in, VcfHeader& out,
                      std::vector<int>& sampleMap, bool uniquify);
