// NovoProbe: TNscope's small-variant caller on its own, for read-level
// checks and the bench before TNscope runs it.
//
//   --algo NovoProbe [--syn_mode] [--KEY VALUE ...] OUT.vcf[.gz]
//
// Every "--KEY VALUE" pair goes into the option map as TNscope would hand
// it over ("--syn_mode" and "--detect_pon" take no value); the last word is
// the output. Messages carry the name "TNscope".
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/onco/tnhaplotypernovo.h"
#include "driver/optiontable.h"

namespace {

struct ProbeWords {
    OptionMap options;
    std::vector<std::string> outputs;
    std::vector<const char*> outputPointers;

    ProbeWords(DriverContext* ctx, int argc, char** argv) {
        if (ctx && ctx->mode == kModeHelp) return;
        for (int i = 1; i < argc; i++) {
            const char* w = argv[i];
            if (strncmp(w, "--", 2) != 0) {
                outputs.push_back(w);
                continue;
            }
            std::string key = w + 2;
            if (key == "syn_mode" || key == "detect_pon") {
                options[key] = nullptr;
            } else if (i + 1 < argc) {
                options[key] = argv[++i];
            } else {
                throw std::invalid_argument("TNscope: missing value of --" + key);
            }
        }
        for (const std::string& o : outputs) outputPointers.push_back(o.c_str());
    }
};

class NovoProbe : public TNhaplotyperNovo {
public:
    NovoProbe(DriverContext* ctx, int argc, char** argv) : NovoProbe(ctx, ProbeWords(ctx, argc, argv)) {}

private:
    // The words live until the delegating call ends, past the base's use.
    NovoProbe(DriverContext* ctx, ProbeWords&& w)
        : TNhaplotyperNovo(ctx, "TNscope", w.options, int(w.outputPointers.size()), w.outputPointers.data()) {
        if (helpMode())
            printAlgoHelp("Usage for %s:\n  driver -i tumor.bam -i normal.bam -r reference.fasta \\\n"
                          "         --algo %s [--syn_mode] [--KEY VALUE ...] output.vcf[.gz]\n\n",
                          "NovoProbe", nullptr);
    }
};

REGISTER_ALGO(NovoProbe);

}  // namespace
