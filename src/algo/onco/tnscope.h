// TNscope: somatic small variants and structural variants of a tumour/normal
// pair in one pass over the reads. It drives two sub-algos as if the driver
// ran them side by side (the small-variant caller and TNsv, the SV evidence
// collector), both writing into a private folder beside the output; when the
// run ends it calls the SVs from the evidence and merges both call sets into
// one sorted, indexed VCF, dropping small calls near an SV.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "algo/TNsv/optionmap.h"
#include "driver/algo.h"
#include "driver/optiontable.h"
#include "readdata/vcfheader.h"

class IOHandle;
class VCFWriter;
class TNsv;
class VariantCallAlgo;
struct VcfLine;

namespace scope {

// The option rows of TNscope, null-terminated: the SV parameters (to the SV
// side), the options both sides read, the small-variant caller's options
// and syn-mode thresholds, then TNscope's own.
const std::vector<OptionSpec>& optionRows();

// What the words of a TNscope group say.
struct Options {
    OptionMap svParams;   // TNsv and the SV caller
    OptionMap hapParams;  // the small-variant caller
    int svMaskExt = 1000;
    const char* svMapCmd = nullptr;
    bool outputSvPileup = false;
    bool svDebug = false;
    bool mergeOnly = false;
    bool svOnly = false;
    bool snvIndelOnly = false;
    std::string tmpDir;  // empty: a private folder
    std::string outputPath;
};

// Parses argv (argv[0] is the algo name). Throws std::invalid_argument
// "<name>: unknown option " (after "option ?" through perror), "<name>:
// missing output file" and "<name>: Invalid sv_mask_ext <text>".
void parseOptions(const std::string& name, int argc, char** argv, Options& options);

// An SV record's interval, widened by mask on both sides (never below 0),
// in which small-variant calls are dropped: from POS - 1 (IMPRECISE: plus
// the first CIPOS number) to the end (IMPRECISE: plus the second CIEND
// number). line is split by parseVcfLine.
void svIntervalFromInfo(const VcfLine& line, int mask, int64_t& maskStart, int64_t& maskEnd);

// One record line held for output.
struct MergeRecord {
    std::string line;  // as read, newline included
    int contig = -1;   // in the contig dictionary
    uint32_t start = 0;
    uint32_t end = 0;
    int64_t maskStart = 0;
    int64_t maskEnd = 0;
};

// Joins the small-variant VCF (read from hap, at its start; null: none) and
// the SV VCF into writer, which is open and has written nothing: header H1
// (hap's) merged with own, then with the SV file's; records in dictionary
// order, SV records sorted by (contig, start) and first on ties, small
// records streamed and dropped when mask is not 0 and they overlap any SV
// interval of their contig. Completes the writer (close). Throws
// std::runtime_error "<name>: contig <c> of <path> is not in the reference",
// and for unreadable, malformed or unsorted input.
void mergeCallSets(const std::string& name, IOHandle* hap, const std::string& hapPath, IOHandle* sv,
                   const std::string& svPath, VcfHeader& own, int mask, const std::vector<Contig>& contigs,
                   VCFWriter& writer);

}  // namespace scope

class TNscope : public Algo {
public:
    class Engine : public Algo::Engine {
    public:
        Engine(DriverContext* threadContext, TNscope* owner);
        ~Engine() override;
        void beginShard() override;
        void processReads(uint32_t begin, uint32_t end) override;
        Algo::Result* finishShard() override;

        TNscope* owner;
        Algo::Engine* novoEngine = nullptr;
        Algo::Engine* svEngine = nullptr;
        bool mergeOnly;
        bool svOnly;
        bool snvIndelOnly;
    };

    class Result : public Algo::Result {
    public:
        ~Result() override;
        int64_t memoryUsage() override;
        Algo::Result* novoResult = nullptr;
        Algo::Result* svResult = nullptr;
    };

    TNscope(DriverContext* ctx, int argc, char** argv);
    ~TNscope() override;

    void openOutputs() override;
    void init() override;
    void merge(const Shard* shard, Algo::Result* result) override;
    Algo::Engine* createEngine(DriverContext* threadContext) override;
    // The sub-algos' files completed, the SVs called, both call sets merged
    // into the output, the private folder removed.
    void finish() override;

    void addCommandLineHeader(int argc, char** argv);
    void runSVCalling();
    void mergeOutputs();

    // Null with merge_only and in help mode.
    VariantCallAlgo* novo = nullptr;
    TNsv* sv = nullptr;
    // The words' settings; its svParams live as long as the algo (TNsv and
    // the SV caller read them), its hapParams only through construction.
    scope::Options options;
    // Holds only the command-line definition and the SV lines the SV file's
    // own header lacks.
    VcfHeader header;

    std::string sourceFolder;   // where the small VCF and the evidence are read
    std::string workFolder;     // where the SV VCF and the aligner's files go
    std::string privateFolder;  // made for this run, removed at its end

private:
    std::string inFolder(const std::string& folder, const char* file) const;
    // Throws std::runtime_error naming the file (and the line) that is
    // missing, empty, cut or left over.
    void checkIntermediates() const;
    void recordFolderFiles();

    IOHandle* hapInput = nullptr;  // merge_only: opened with the outputs
    VCFWriter* writer = nullptr;
};
