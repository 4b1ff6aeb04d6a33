/*
 * Fills a table of read-by-haplotype log10 likelihoods. The constructors check the engine choice
 * and pick a parameter model; computeLikelihoods then has the model load each read into the
 * calling thread's engine, scores it against the haplotypes in sorted order and lets the model
 * finish the row. Scores too small for a float engine are repeated on a double engine. Engines
 * belong to the thread rather than to the PairHMM, so several objects used on one thread share
 * them, and an engine must be prepared for a read before it computes.
 */
#include "algo/vcall/pairhmm.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "algo/vcall/pairhmm_engine.h"
#include "algo/vcall/pairhmm_models.h"
#include "algo/vcall/pairhmm_vector.h"
#include "readdata/readclip.h"
#include "readdata/variant.h"

namespace {

// The calling thread's engines: the first one and the double engine of the
// same kind that recomputes what the first cannot represent (none when the
// first already computes in double). Made on the thread's first call.
struct ThreadEngines {
    std::unique_ptr<PairHMM::Engine> first;
    std::unique_ptr<PairHMM::Engine> fallback;
};
thread_local ThreadEngines threadEngines;

// The haplotypes' indices in byte order, a prefix before the longer; the
// order in which consecutive haplotypes share the most columns.
void sortHaplotypes(const std::vector<Allele>& haplotypes, std::vector<int>& order) {
    // The vector is reused between calls on a thread, so it is resized and refilled before
    // sorting.
    order.resize(haplotypes.size());
    for (size_t h = 0; h < order.size(); ++h) order[h] = int(h);
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        const Allele& x = haplotypes[a];
        const Allele& y = haplotypes[b];
        const int c = memcmp(x.bases, y.bases, size_t(std::min(x.length, y.length)));
        return c != 0 ? c < 0 : x.length < y.length;
    });
}

std::string unknownEngineMessage(const std::string& name) {
    std::string known;
    for (const std::string& n : PairHMM::engineNames()) known += (known.empty() ? "" : ", ") + n;
    return "phmm=" + name + " names no pair-HMM engine: use one of " + known;
}

struct EngineKind {
    const char* name;
    PairHMM::Engine* (*make)();
};
template <class E>
PairHMM::Engine* make() {
    return new E();
}
// The first letter carries meaning: initThreadEngines replaces it with d to find the double engine
// of the same kind, so a float entry needs a double entry whose name is otherwise equal.
const EngineKind kEngines[] = {
    {"drh", make<EngineRH<double>>},
    {"dhr", make<EngineHR<double>>},
    {"frh", make<EngineRH<float>>},
    {"fhr", make<EngineHR<float>>},
    {"drhsse", make<EngineRHSSE<double>>},
    {"dhrsse", make<EngineHRSSE<double>>},
    {"frhsse", make<EngineRHSSE<float>>},
    {"fhrsse", make<EngineHRSSE<float>>},
    {"drhavx", make<EngineRHAVX<double>>},
    {"dhravx", make<EngineHRAVX<double>>},
    {"frhavx", make<EngineRHAVX<float>>},
    {"fhravx", make<EngineHRAVX<float>>},
};

}  // namespace

PairHMM::PairHMM(int indelGOP, int indelGCP) {
    // Checked before the model is allocated, because a constructor that throws does not run the
    // destructor and the model would leak.
    checkEngineChoice();
    model = new IndelModel(indelGOP, indelGCP);
}

PairHMM::PairHMM(PcrIndelModel pcrIndelModel) {
    checkEngineChoice();
    model = new HaploModel(pcrIndelModel);
}

PairHMM::PairHMM(PcrIndelModel pcrIndelModel, int normalSample) {
    checkEngineChoice();
    model = new TumorNormalModel(pcrIndelModel, normalSample);
}

PairHMM::~PairHMM() { delete model; }

bool PairHMM::setParam(const std::map<std::string, double>& params) { return model->setParam(params); }

const char* PairHMM::defaultEngineName() {
    if (PairHMMCpu::hasAVX()) return "fhravx";
    if (PairHMMCpu::hasSSE41()) return "frhsse";
    return "frh";
}

std::string PairHMM::engineName() {
    const char* name = getenv("phmm");
    return name ? name : defaultEngineName();
}

// The caller owns the engine returned.
PairHMM::Engine* PairHMM::makeEngine(const char* name) {
    if (!name) return nullptr;
    for (const EngineKind& k : kEngines)
        if (!strcmp(name, k.name)) return k.make();
    return nullptr;
}

const std::vector<std::string>& PairHMM::engineNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (const EngineKind& k : kEngines) v.push_back(k.name);
        return v;
    }();
    return names;
}

void PairHMM::checkEngineChoice() {
    std::string name = engineName();
    // Building an engine and discarding it also brings out the exception for a missing instruction
    // set, which a comparison of names would not.
    std::unique_ptr<Engine> probe(makeEngine(name.c_str()));
    if (!probe) throw std::runtime_error(unknownEngineMessage(name));
}

void PairHMM::initThreadEngines() {
    ThreadEngines& t = threadEngines;
    // An existing pair is kept, so a later change of "phmm" has no effect on this thread until
    // resetThreadEngines.
    if (t.first) return;
    std::string name = engineName();
    std::unique_ptr<Engine> first(makeEngine(name.c_str()));
    if (!first) throw std::runtime_error(unknownEngineMessage(name));
    // The name fhravx becomes dhravx, while a name that already starts with d gets no fallback.
    if (name[0] != 'd') {
        name[0] = 'd';
        t.fallback.reset(makeEngine(name.c_str()));
    }
    // Stored last: if making the fallback throws, first is still empty and the next call tries
    // again instead of running without a fallback.
    t.first = std::move(first);
}

void PairHMM::resetThreadEngines() {
    threadEngines.first.reset();
    threadEngines.fallback.reset();
}

void PairHMM::computeLikelihoods(const std::vector<ReadClip>& reads, const std::vector<Allele>& haplotypes,
                                 double* out, unsigned begin, unsigned end, int debug) const {
    if (begin >= end || haplotypes.empty()) return;
    const size_t H = haplotypes.size();
    thread_local std::vector<int> order;
    sortHaplotypes(haplotypes, order);

    // Sized for every read of the range, also those left out below.
    int maxRead = 0, maxHap = 0, refIndex = -1;
    for (unsigned a = begin; a < end; ++a) maxRead = std::max(maxRead, reads[a].readEnd - reads[a].readBeg);
    for (size_t h = 0; h < H; ++h) {
        maxHap = std::max(maxHap, haplotypes[h].length);
        // The last reference haplotype wins, and -1 tells finishRead that there is none.
        if (haplotypes[h].trailingRef != 0) refIndex = int(h);
    }

    initThreadEngines();
    Engine& first = *threadEngines.first;
    Engine* fallback = threadEngines.fallback.get();
    const int scratchBytes = model->paddedLength(maxRead);
    first.resize(maxRead, maxHap, scratchBytes);

    for (unsigned a = begin; a < end; ++a) {
        // Indexed by the read's place in the whole array, not in the range, so threads given
        // disjoint ranges write disjoint rows.
        double* row = out + a * H;
        if (std::isnan(row[0])) continue;
        const ReadClip& clip = reads[a];
        // With 4 haplotypes, debug 10 means pair 9, which is read 2 and haplotype 1.
        const bool debugRead = debug < 0 || (debug > 0 && a == unsigned(debug - 1) / H);
        const int n = clip.readEnd - clip.readBeg;
        const char* bases = clip.read->sequence() + clip.readBeg;
        model->prepareRead(clip, first, debugRead);
        // The sorted order serves the engine's reuse of columns; results still go to row[h], in
        // the caller's order.
        for (int h : order) {
            const Allele& hap = haplotypes[h];
            if (debug < 0 || (debug > 0 && size_t(debug - 1) == a * H + size_t(h))) {
                fprintf(stderr, "%s\t", hap.trailingRef != 0 ? "REF" : "HAP");
                fwrite(hap.bases, 1, size_t(hap.length), stderr);
                fputc('\n', stderr);
            }
            double w = first.compute(n, bases, hap.length, hap.bases, debugRead);
            // A score of -70 is computed again in double, one of -50 is kept. The fallback holds
            // its own sizes and read parameters, so both are set before it computes.
            if (w < kDoubleFallbackThreshold && fallback) {
                fallback->resize(maxRead, maxHap, scratchBytes);
                model->prepareRead(clip, *fallback, debugRead);
                w = fallback->compute(n, bases, hap.length, hap.bases, debugRead);
            }
            row[h] = w;
        }
        // Called once the row is complete, since the model receives the whole row and the
        // reference's index.
        model->finishRead(clip, row, int(H), refIndex);
    }
}
