// VarCalDump: VarCal's collection without the recalibration. The finish
// step writes every merged datum as one tab-separated line to the output
// path, in merge order: contig, POS, varType, altCount, snp, ti, QUAL,
// known, truth, training, bad, cc, prior (log10 odds), aggre, then the
// annotation values ("nan" when missing).
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "algo/vqsr/varcal.h"

namespace {

class VarCalDump : public VarCal {
public:
    VarCalDump(DriverContext* ctx, int argc, char** argv) : VarCal(ctx, argc, argv) {}
    void finish() override {
        if (helpMode()) return;
        gatherData();
        FILE* f = fopen(outputPath.c_str(), "w");
        if (!f) throw std::runtime_error("cannot open " + outputPath);
        for (const VariantDatum& d : data) {
            fprintf(f, "%s\t%u\t%d\t%d\t%d\t%d\t%g\t%d\t%d\t%d\t%d\t%d\t%.6f\t%d", contigs[size_t(d.contig)].name,
                    d.pos + 1, d.varType, d.altCount, d.snp, d.ti, d.qual, d.known, d.truth, d.training, d.bad, d.cc,
                    d.prior, d.aggre);
            for (double v : d.x) {
                if (std::isnan(v)) fprintf(f, "\tnan");
                else fprintf(f, "\t%g", v);
            }
            fprintf(f, "\n");
        }
        if (fclose(f) != 0) throw std::runtime_error("cannot write " + outputPath);
    }
};

}  // namespace

REGISTER_UNLISTED_ALGO(VarCalDump);
