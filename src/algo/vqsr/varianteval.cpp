/*
 * Compares evaluation VCF tracks with comparison tracks and writes the counts as a GATK report.
 * The constructor names the tracks and opens their readers, and init builds the stratifiers and
 * evaluators and sizes a flat array of counters, one per stratum and evaluator. Engines work with
 * copies of the readers: for each window they group records by start, pair evaluation with
 * comparison records, and pass each pair to count. merge folds the shard counters into one
 * accumulated set, which finish prints.
 */
#include "algo/vqsr/varianteval.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "algo/vqsr/options.h"
#include "driver/fastareader.h"
#include "driver/optiontable.h"
#include "driver/phasetimer.h"
#include "readdata/resourcecontigs.h"
#include "readdata/vcfcache.h"
#include "readdata/vcfheader.h"

namespace {

const OptionSpec kVarEvalOptions[] = {
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"known", 1, 'k', "Known variants file"},
    {"comp", 1, 0, "Comparison file"},
    {"eval", 1, 0, "Evaluation file (required)"},
    {"name", 1, 0, "Track name for the next comp or eval file"},
    {nullptr, 0, 0, nullptr},
};

const char kVarEvalUsage[] =
    "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
    "         --algo %s [algo_options] --eval eval.vcf report.txt\n\n";

// Must equal the number of evaluators that makeEvaluators returns. Counters lie at stratum * 8 +
// evaluator, so a ninth evaluator would write into the next stratum's slots.
constexpr int kEvaluatorCount = 8;

bool isSymbolicText(const char* text, size_t length) {
    // The length test keeps "<>", which has no name inside, from counting as symbolic.
    return length > 2 && text[0] == '<' && text[length - 1] == '>';
}

// Calls fn(stratum) for every combination of selected states, in row-major
// order (the last stratifier varies fastest).
template <class F>
void forSelectedStrata(const std::vector<std::vector<bool>>& selected, F fn) {
    size_t n = selected.size();
    std::vector<int> state(n, -1);
    auto first = [&](size_t k, int from) {
        for (int s = from; s < int(selected[k].size()); s++)
            if (selected[k][size_t(s)]) return s;
        return -1;
    };
    // Starts at the lowest selected state of each stratifier. If one of them has nothing selected
    // there is no combination, so fn is not called.
    for (size_t k = 0; k < n; k++) {
        state[k] = first(k, 0);
        if (state[k] < 0) return;
    }
    for (;;) {
        int index = 0;
        // Builds the stratum number digit by digit with each stratifier's state count as the base.
        // With 2 and 3 states, the choice (1, 2) gives (0 * 2 + 1) * 3 + 2 = 5. writeReport undoes
        // this, so both must keep the same order.
        for (size_t k = 0; k < n; k++) index = index * int(selected[k].size()) + state[k];
        fn(index);
        // Advances like an odometer: the last stratifier moves to its next selected state, and one
        // that has run out returns to its first and carries to the left. A carry out of the
        // leftmost ends the walk.
        size_t k = n;
        for (;;) {
            if (k == 0) return;
            k--;
            int next = first(k, state[k] + 1);
            if (next >= 0) {
                state[k] = next;
                break;
            }
            state[k] = first(k, 0);
        }
    }
}

}  // namespace

REGISTER_ALGO(VariantEvaluator);

// The alt field holds the first ALT piece only, while type and altCount take in all of them. REF
// "AC" with ALT "GT,A" gives alt GT, altCount 2 and type 4 | 2 = 6. Symbolic alleles are replaced
// by their looked-up text with length 1.
EvalSite::EvalSite(const VcfLine* l, int32_t t) : line(l), track(t) {
    const char* refText = line->ref();
    size_t refLength = strlen(refText);
    ref = Allele{refText, int32_t(refLength), 0};
    if (isSymbolicText(refText, refLength)) ref = Allele{lookupSymbolicAllele(refText, int(refLength)), 1, 0};
    const char* p = line->alt();
    size_t whole = strlen(p);
    bool first = true;
    for (;;) {
        const char* comma = strchr(p, ',');
        size_t length = comma ? size_t(comma - p) : strlen(p);
        bool dot = length == 1 && p[0] == '.';
        if (!dot) altCount++;
        bool symbolic = isSymbolicText(p, length);
        if (first) {
            if (dot) alt = Allele{p, int32_t(whole), 0};
            else if (symbolic) alt = Allele{lookupSymbolicAllele(p, int(length)), 1, 0};
            else alt = Allele{p, int32_t(length), 0};
            first = false;
        }
        // Treating "." as empty leaves a record without an alternate allele at type 0, which
        // siteMatch handles separately.
        size_t effective = dot ? 0 : length;
        if (effective > 0 && (effective != refLength || memcmp(p, refText, effective) != 0)) {
            if (symbolic) type |= 8;
            else if (effective == refLength) type |= refLength == 1 ? 1 : 4;
            else type |= 2;
        }
        if (!comma) break;
        p = comma + 1;
    }
}

// Ranks two records at one start: 0 is no match, 1 the same place, 2 the same alleles. A record of
// type 0 matches anything at rank 1. Otherwise the whole type masks must agree, so a SNP-only
// record (1) does not match a SNP and INDEL record (3).
int siteMatch(const EvalSite& a, const EvalSite& b) {
    if (a.type == 0 || b.type == 0) return 1;
    if (a.type != b.type) return 0;
    return a.alt == b.alt && a.ref == b.ref ? 2 : 1;
}

// Frees only what is still here: merge sets the slots it has taken over to null.
VariantEvaluator::Result::~Result() {
    for (Evaluation* e : counters) delete e;
}

VariantEvaluator::VariantEvaluator(DriverContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    OptionTable table;
    if (!vqsr::startOptions(*this, table, kVarEvalOptions, kVarEvalUsage)) return;
    FastaReader* reference = ctx ? ctx->reference : nullptr;
    auto fail = [&](const std::string& text) { throw std::invalid_argument(name + text); };
    auto check = [&](const char* path, bool strict) { vqsr::requireCompatibleContigs(reference, path, strict, name); };
    // Keyed by track name, so tracks are numbered in name order, not option order, and a repeated
    // name keeps the last path. A --name stays in force until the next one, so two files after a
    // single --name share one key.
    std::map<std::string, std::string> evals, comps;
    std::set<std::string> knownNames;
    std::string current;
    bool named = false;
    // The parser gives --dbsnp and --known as their short letters: the
    // helper maps letters back to names.
    while (const char* opt = vqsr::nextOption(table, argc, argv, name)) {
        std::string option = opt;
        const char* arg = optarg;
        if (option == "dbsnp") {
            comps["dbsnp"] = arg;
            check(arg, false);
            checkResourceVcf("--dbsnp", arg, reference, ResourceVcfRule::kDbsnp);
        } else if (option == "known") {
            knownNames.insert(arg);  // a track name
        } else if (option == "comp") {
            comps[named ? current : "comp"] = arg;
            check(arg, true);
        } else if (option == "eval") {
            evals[named ? current : "eval"] = arg;
            check(arg, true);
        } else if (option == "name") {
            current = arg;
            named = true;
        }
    }
    int positional = argc - optind;
    if (positional < 1) fail(": missing output file");
    if (positional > 1) fail(": extra argument after output");
    if (!reference) fail(": missing reference");
    outputPath = argv[optind];
    if (evals.empty()) fail(": no evaluation track");
    for (const auto& [track, path] : comps) {
        // The size before push_back is the index this track is about to get. Looking the names up
        // after the option loop lets --known come before the --comp it refers to.
        if (knownNames.count(track)) knownTracks.insert(int32_t(compNames.size()));
        compNames.push_back(track);
        compPaths.push_back(path);
    }
    for (const auto& [track, path] : evals) {
        evalNames.push_back(track);
        evalPaths.push_back(path);
    }
    std::vector<Contig> refContigs;
    std::map<std::string, int> refIndex;
    reference->getContigs(refContigs, refIndex);
    // Readers are added in path order, so reader t, name t and EvalSite track t all mean the same
    // track.
    for (const std::string& path : evalPaths) {
        recordInput(path, "evaluation track");
        recordInput(vqsr::inputIndexPath(path), "evaluation track index");
        evalReaders.push_back(new VCFCache(path.c_str()));
        evalReaders.back()->warnSkippedContigs(refIndex, name);
    }
    for (const std::string& path : compPaths) {
        recordInput(path, "comparison track");
        recordInput(vqsr::inputIndexPath(path), "comparison track index");
        compReaders.push_back(new VCFCache(path.c_str()));
    }
    recordOutput(outputPath, "report");
}

VariantEvaluator::~VariantEvaluator() {
    if (report) fclose(report);
    for (VCFCache* r : evalReaders) delete r;
    for (VCFCache* r : compReaders) delete r;
    for (Evaluator* e : evaluators) delete e;
    for (Stratifier* s : stratifiers) delete s;
}

void VariantEvaluator::openOutputs() {
    if (helpMode()) return;
    report = fopen(outputPath.c_str(), "w");
    if (!report) {
        perror(outputPath.c_str());
        throw std::invalid_argument(name + ": failed to open output file");
    }
}

void VariantEvaluator::init() {
    Algo::init();
    if (helpMode()) return;
    // Without a comparison track, one pass with an empty comparison half:
    // CompRod has the one state "none".
    if (compNames.empty()) compNames.push_back("none");
    // The stratifiers receive pointers to these lists, so the names must be final by now. The
    // evaluators get the address of the merged loci total, which keeps growing as shards are
    // merged.
    stratifiers = makeStratifiers(&compNames, &evalNames, &knownTracks);
    evaluators = makeEvaluators(&accumulated.processedLoci);
    int32_t strata = 1;
    for (Stratifier* s : stratifiers) {
        stateNames.push_back(s->states());
        // The number of strata is the product of the state counts: 2 and 3 states give 6 strata
        // and, with 8 evaluators, 48 counters. Engines read counterCount, so init must run before
        // they start.
        strata *= int32_t(s->states().size());
    }
    counterCount = strata * kEvaluatorCount;
    accumulated.counters.assign(size_t(counterCount), nullptr);
}

Algo::Engine* VariantEvaluator::createEngine(DriverContext* threadContext) {
    return new Engine(this, threadContext);
}

void VariantEvaluator::merge(const Shard*, Algo::Result* result) {
    std::unique_ptr<Result> r(dynamic_cast<Result*>(result));
    if (!r) return;
    accumulated.processedLoci += r->processedLoci;
    // Slot k belongs to evaluator k % 8, the inner index of the layout. The first shard to fill a
    // slot gives its counter away; later ones are added to it and deleted.
    for (size_t k = 0; k < r->counters.size() && k < accumulated.counters.size(); k++) {
        Evaluation*& from = r->counters[k];
        if (!from) continue;
        Evaluation*& into = accumulated.counters[k];
        if (!into) {
            into = from;
        } else {
            evaluators[k % kEvaluatorCount]->merge(into, from);
            delete from;
        }
        // Without this the result's destructor would free a counter that now belongs to
        // accumulated, or free one twice.
        from = nullptr;
    }
}

void VariantEvaluator::finish() {
    Algo::finish();
    if (helpMode() || !report) return;
    writeReport();
    // The error flag has to be read before fclose, as the stream is gone afterwards. fclose is
    // checked as well because the last buffered output is written there.
    bool failed = ferror(report) != 0;
    int closed = fclose(report);
    // Cleared before the throw, so that the destructor does not close the file again.
    report = nullptr;
    if (failed || closed != 0)
        throw std::runtime_error(name + ": failed to write report " + outputPath + ", " + strerror(errno));
}

void VariantEvaluator::writeReport() {
    FILE* f = report;
    fprintf(f, "#:GATKReport.v1.1:%zu\n", evaluators.size());
    size_t strata = size_t(counterCount) / kEvaluatorCount;
    for (size_t e = 0; e < evaluators.size(); e++) {
        const Evaluator& ev = *evaluators[e];
        const std::vector<ColumnSpec>& columns = ev.columns();
        int rows = 0;
        // The table header states its row count, so rows are counted before any is printed. The
        // printing loop must skip the same null counters or the two would disagree.
        for (size_t t = 0; t < strata; t++)
            if (accumulated.counters[t * kEvaluatorCount + e]) rows += ev.rowCount();
        fprintf(f, "#:GATKTable:%d:%d:", int(1 + stratifiers.size() + columns.size()), rows);
        // Prints the literal text "%s:" as a column format: once for the table name and once per
        // stratifier, hence the <=.
        for (size_t k = 0; k <= stratifiers.size(); k++) fprintf(f, "%s:", "%s");
        for (const ColumnSpec& c : columns) fprintf(f, "%s:", c.format);
        fprintf(f, ";\n");
        fprintf(f, "#:GATKTable:%s:%s\n", ev.name(), ev.description());
        fprintf(f, "%s", ev.name());
        for (const Stratifier* s : stratifiers) fprintf(f, "\t%s", s->name());
        for (const ColumnSpec& c : columns) fprintf(f, "\t%s", c.name);
        fprintf(f, "\n");
        for (size_t t = 0; t < strata; t++) {
            const Evaluation* counter = accumulated.counters[t * kEvaluatorCount + e];
            if (!counter) continue;
            // The stratum's state of each stratifier, the last varying fastest.
            std::vector<size_t> state(stratifiers.size());
            // Takes the stratum number apart from the last stratifier backwards. With 2 and 3
            // states, 5 gives 5 % 3 = 2, then 5 / 3 = 1 and 1 % 2 = 1, which is the choice (1, 2).
            size_t rest = t;
            for (size_t k = stratifiers.size(); k-- > 0;) {
                state[k] = rest % stateNames[k].size();
                rest /= stateNames[k].size();
            }
            for (int r = 0; r < ev.rowCount(); r++) {
                fprintf(f, "%s", ev.name());
                for (size_t k = 0; k < stratifiers.size(); k++) fprintf(f, "\t%s", stateNames[k][state[k]].c_str());
                ev.printRow(f, counter, unsigned(r));
                fprintf(f, "\n");
            }
        }
        fprintf(f, "\n");
    }
}

// ---------------------------------------------------------------- engine

VariantEvaluator::Engine::Engine(VariantEvaluator* owner, DriverContext* threadContext)
    : Algo::Engine(owner, threadContext), evaluator(owner) {
    for (VCFCache* r : owner->evalReaders) evalReaders.push_back(new VCFCache(*r));
    for (VCFCache* r : owner->compReaders) compReaders.push_back(new VCFCache(*r));
    selected.resize(owner->stratifiers.size());
}

VariantEvaluator::Engine::~Engine() {
    for (VCFCache* r : evalReaders) delete r;
    for (VCFCache* r : compReaders) delete r;
    for (Evaluation* e : counters) delete e;
}

void VariantEvaluator::Engine::beginShard() {
    Algo::Engine::beginShard();
    for (VCFCache* r : evalReaders) r->setContig(context->shard.contig);
    for (VCFCache* r : compReaders) r->setContig(context->shard.contig);
    processedLoci = 0;
    // Frees counters left from a shard that did not reach finishShard. The array must be sized
    // again for each shard because finishShard gives it away.
    for (Evaluation* e : counters) delete e;
    counters.assign(size_t(evaluator->counterCount), nullptr);
}

void VariantEvaluator::Engine::count(const SitePair& pair) {
    // Each stratifier marks the states this pair belongs to. A pair with two states marked in one
    // stratifier is counted in both strata.
    for (size_t k = 0; k < evaluator->stratifiers.size(); k++) evaluator->stratifiers[k]->assign(pair, selected[k]);
    const std::vector<Evaluator*>& evs = evaluator->evaluators;
    forSelectedStrata(selected, [&](int stratum) {
        for (size_t e = 0; e < evs.size(); e++) evs[e]->update(counters[size_t(stratum) * kEvaluatorCount + e], pair);
    });
}

void VariantEvaluator::Engine::processReads(uint32_t windowBegin, uint32_t windowEnd) {
    begin = windowEnd;
    sites.clear();
    {
        PHASE_TIMER_SCOPE(fetchTimer, "fetch");
        auto take = [&](std::vector<VCFCache*>& readers, bool eval) {
            for (size_t t = 0; t < readers.size(); t++) {
                lines.clear();
                readers[t]->load(windowBegin, windowEnd);
                readers[t]->fetch(windowBegin, windowEnd, lines);
                for (const VcfLine* line : lines) {
                    if (line->start < windowBegin || line->start >= windowEnd) continue;
                    SitePair pair;
                    (eval ? pair.eval : pair.comp) = EvalSite(line, int32_t(t));
                    sites[line->start].push_back(pair);
                }
            }
        };
        // Evaluation tracks must be taken first: the pairing below relies on their pairs standing
        // before the comparison pairs at each position.
        take(evalReaders, true);
        take(compReaders, false);
    }
    PHASE_TIMER_SCOPE(evalTimer, "eval");
    int32_t evalTracks = int32_t(evalReaders.size());
    // Without comparison tracks one pass runs with CompRod's "none".
    int32_t compTracks = std::max<int32_t>(1, int32_t(compReaders.size()));
    for (auto& [position, pairs] : sites) {
        size_t evalPairs = 0;
        while (evalPairs < pairs.size() && !pairs[evalPairs].comp.line) evalPairs++;
        for (int32_t i = 0; i < evalTracks; i++) {
            for (int32_t j = 0; j < compTracks; j++) {
                for (size_t c = evalPairs; c < pairs.size(); c++)
                    if (pairs[c].comp.track == j) {
                        // Undoes the matches of the previous track combination, so that a null
                        // eval.line again means unmatched. The track number is kept because the
                        // record may be counted alone under evaluation track i.
                        pairs[c].eval = EvalSite();
                        pairs[c].eval.track = i;
                    }
                for (size_t p = 0; p < evalPairs; p++) {
                    SitePair& P = pairs[p];
                    if (P.eval.track != i) continue;
                    P.comp = EvalSite();
                    P.comp.track = j;
                    // The best rank found so far for this evaluation record.
                    int w = 0;
                    for (size_t c = evalPairs; c < pairs.size(); c++) {
                        SitePair& C = pairs[c];
                        if (C.comp.track != j) continue;
                        int d = siteMatch(P.eval, C.comp);
                        if (d <= 0) continue;
                        // The first match is taken, and the first exact one replaces a lesser one.
                        // With ranks 1, 2, 2 in order, the second record is kept.
                        if ((d == 2 && w < 2) || !P.comp.line) P.comp = C.comp;
                        // Marks each matching comparison record, even one not chosen as the
                        // partner, so that it is not counted again as unmatched.
                        C.eval = P.eval;
                        w = std::max(w, d);
                    }
                }
                // Counting waits until all matches of this combination are known. An evaluation
                // record is counted once, with or without a partner; the loop after it adds the
                // comparison records that nothing matched.
                for (size_t p = 0; p < evalPairs; p++)
                    if (pairs[p].eval.track == i) count(pairs[p]);
                for (size_t c = evalPairs; c < pairs.size(); c++)
                    if (pairs[c].comp.track == j && !pairs[c].eval.line) count(pairs[c]);
            }
        }
    }
    // Counts the positions of the window, whether or not they hold a record, once and not per
    // track.
    processedLoci += windowEnd - windowBegin;
}

Algo::Result* VariantEvaluator::Engine::finishShard() {
    auto* result = new Result;
    result->processedLoci = processedLoci;
    result->counters.swap(counters);
    processedLoci = 0;
    return result;
}
