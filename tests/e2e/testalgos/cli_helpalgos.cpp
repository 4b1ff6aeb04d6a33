// Test-only algos for the command line: one with an option table (a hidden
// row, a two-line help text, a name too long for the help column) and one
// whose help fails.
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/algo.h"
#include "driver/optiontable.h"

namespace {
// Each constructor here does the work that matters. HelpProbe's prints its help and returns, or
// parses its words down to exactly one output name and throws std::invalid_argument otherwise; its
// engine then only steps past its windows and hands empty results to merge, which deletes them.
// FailingHelp's constructor throws, so no instance of it ever exists.
const OptionSpec kHelpProbeOptions[] = {
    {"out_format", 1, 'f', "Output format\n(bam or cram)"},
    {"min_quality", 1, 'm', "Minimum quality"},
    {"secret_knob", 1, 0, nullptr},
    {"very_long_option_name", 0, 0, "Long-only switch"},
    {nullptr, 0, 0, nullptr},
};

// Parses its options like every algo; writes nothing.
class HelpProbe : public Algo {
public:
    HelpProbe(DriverContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
        // Shifts bind tighter than |, so this adds two mode bits and keeps those the base
        // constructor set.
        modes |= 1u << kModeShardedTraversal | 1u << kModeNonTraversal;
        table.addTable(kHelpProbeOptions);
        if (helpMode()) {
            printAlgoHelp("Usage for %s:\n  driver [driver_options] \\\n         --algo %s [algo_options] output\n\n",
                          name.c_str(), &table);
            return;
        }
        // optind is process-wide, so an earlier parse would otherwise leave this scan starting too
        // far on.
        optind = 1;
        int c, index;
        while ((c = table.parse(argc, argv, &index)) != -1) {
            // 0 is the letter of the long-only rows, such as very_long_option_name.
            if (c != 'f' && c != 'm' && c != 0) throw std::invalid_argument(name + ": unknown option");
        }
        if (optind >= argc) throw std::invalid_argument(name + ": missing output file");
        if (optind + 1 < argc) throw std::invalid_argument(name + ": extra argument after output");
    }
    void merge(const Shard*, Result* r) override { delete r; }
    Engine* createEngine(DriverContext* threadContext) override { return new Quiet(this, threadContext); }

private:
    struct Quiet : Engine {
        using Engine::Engine;
        // b is the window's end, despite its name.
        void processReads(uint32_t, uint32_t b) override { begin = b; }
        Result* finishShard() override { return new Result; }
    };
    OptionTable table;
};

class FailingHelp : public Algo {
public:
    FailingHelp(DriverContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
        // The base is already built, so name is usable in the message.
        throw std::runtime_error(name + ": cannot describe itself");
    }
    void merge(const Shard*, Result* r) override { delete r; }
    Engine* createEngine(DriverContext*) override { return nullptr; }
};
}  // namespace

REGISTER_ALGO(HelpProbe);
REGISTER_ALGO(FailingHelp);
