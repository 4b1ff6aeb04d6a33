// Pair-HMM engine throughput (Google Benchmark): 150-base reads against 32
// haplotypes of a region of 250 to 600 bases, as the haplotype callers
// score them, for every engine this processor runs, with the haplotypes in
// the front end's sorted order and unsorted. The counter "cells" counts
// nominal cells (read length x haplotype length per pair), so sorted/unsorted
// is the gain from reusing shared columns; "computed" the cells the engines
// actually compute. "fresh" scores every pair from scratch: the cell loops
// alone. Build and run with bench/pairhmm.sh.
#include <benchmark/benchmark.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/vcall/pairhmm.h"
#include "algo/vcall/pairhmm_engine.h"
#include "algo/vcall/pairhmm_models.h"
#include "readdata/read.h"
#include "readdata/readclip.h"

namespace {

std::string randomBases(std::mt19937& rng, size_t n) {
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

// A read owning its bases and qualities.
struct BenchRead : Read {
    std::string bases;
    std::vector<uint8_t> q;
    BenchRead(std::string b, std::vector<uint8_t> qs) : bases(std::move(b)), q(std::move(qs)) {
        name = "r";
        seqCache = bases.data();
        quals = q.data();
        seqLen = int32_t(bases.size());
        mapq = 60;
    }
};

// One active region: 32 haplotypes (the reference and 31 with one to three
// small events) and 24 reads of 150 bases drawn from them with 1% errors.
struct Batch {
    std::vector<std::string> haps;
    std::vector<std::unique_ptr<BenchRead>> reads;
    std::vector<ReadClip> clips;
    double nominalCells = 0;

    Batch(std::mt19937& rng, size_t length) {
        const std::string ref = randomBases(rng, length);
        haps.push_back(ref);
        while (haps.size() < 32) {
            std::string h = ref;
            const int events = 1 + int(rng() % 3);
            for (int e = 0; e < events; ++e) {
                const size_t at = 20 + rng() % (h.size() - 40);
                switch (rng() % 3) {
                case 0: h[at] = "ACGT"[rng() % 4]; break;
                case 1: h.insert(at, randomBases(rng, 1 + rng() % 6)); break;
                default: h.erase(at, 1 + rng() % 6); break;
                }
            }
            haps.push_back(h);
        }
        for (int k = 0; k < 24; ++k) {
            const std::string& src = haps[rng() % haps.size()];
            std::string b = src.substr(rng() % (src.size() - 150), 150);
            for (char& c : b)
                if (rng() % 100 == 0) c = "ACGT"[rng() % 4];
            std::vector<uint8_t> q(150);
            for (uint8_t& x : q) x = uint8_t(20 + rng() % 21);
            reads.push_back(std::make_unique<BenchRead>(b, q));
            ReadClip clip;
            clip.read = reads.back().get();
            clip.readBeg = 0;
            clip.readEnd = 150;
            clips.push_back(clip);
        }
        for (const std::string& h : haps) nominalCells += 150.0 * double(h.size()) * double(reads.size());
    }
};

const std::vector<Batch>& batches() {
    static const std::vector<Batch> all = [] {
        std::mt19937 rng(2024);
        std::vector<Batch> v;
        for (size_t len : {250, 320, 400, 480, 550, 600}) v.emplace_back(rng, len);
        return v;
    }();
    return all;
}

// One read position's qualities as the model hands them to an engine.
struct Quals {
    uint8_t base, ins, del, gcp;
};
using ReadQuals = std::vector<Quals>;

// An engine that only keeps what it is loaded with.
struct Recorder : PairHMM::Engine {
    ReadQuals positions;
    void initRow(int readLength, int i, uint8_t b, uint8_t ins, uint8_t del, uint8_t gcp) override {
        positions.resize(size_t(readLength));
        positions[size_t(i)] = Quals{b, ins, del, gcp};
    }
    double compute(int, const char*, int, const char*, bool) override { return 0; }
};

void load(PairHMM::Engine& e, const ReadQuals& pos) {
    for (size_t i = 0; i < pos.size(); ++i)
        e.initRow(int(pos.size()), int(i), pos[i].base, pos[i].ins, pos[i].del, pos[i].gcp);
}

// Cells the engines compute for one read against haplotypes in this order:
// each haplotype recomputes the read length times the columns it shares
// with neither the previous haplotype's forward prefix nor its backward
// suffix (the split of the engines).
double computedCells(int n, const std::vector<const std::string*>& order) {
    double cells = 0;
    const std::string* prev = nullptr;
    int forward = 0, backward = 0;
    for (const std::string* h : order) {
        const int m = int(h->size());
        int b = 0, o = 0;
        if (prev) {
            const int pl = int(prev->size());
            while (b < std::min(m, forward) && (*h)[b] == (*prev)[b]) ++b;
            while (o < std::min(m, backward) && (*h)[m - 1 - o] == (*prev)[pl - 1 - o]) ++o;
        }
        if (b + o < m) {
            forward = b + (m - b - o + 1) / 2;
            backward = m - forward;
        } else {
            forward = b;
            backward = o;
        }
        cells += double(n) * ((forward - b) + (backward - o));
        prev = h;
    }
    return cells;
}

enum class Order { sorted, unsorted, fresh };
const char* const kOrderNames[] = {"sorted", "unsorted", "fresh"};

// The front end's loop for one engine, without the double fallback, with
// the haplotypes sorted as the front end sorts them, unsorted, or each
// scored fresh (the read loaded again before every haplotype, so nothing is
// reused: every cell is computed, which shows the cell loops alone).
// With flushToZero the pass runs with the processor's flush-to-zero mode
// set, as the vector engines run their kernels: a scalar float engine
// without it computes the many tiny values far from a read's path as
// subnormals, which some processors (Intel's) take ten times longer over,
// so its plain rows alone would make every vector engine look ten times
// faster there.
void scoreBatches(benchmark::State& state, const char* engineName, Order mode, bool flushToZero) {
    std::unique_ptr<PairHMM::Engine> engine(PairHMM::makeEngine(engineName));
    HaploModel model(PcrIndelModel::CONSERVATIVE);
    std::vector<std::vector<const std::string*>> orders;
    double cells = 0, computed = 0;
    for (const Batch& b : batches()) {
        std::vector<const std::string*> order;
        for (const std::string& h : b.haps) order.push_back(&h);
        if (mode == Order::sorted)
            std::sort(order.begin(), order.end(), [](const std::string* x, const std::string* y) {
                const int c = memcmp(x->data(), y->data(), std::min(x->size(), y->size()));
                return c != 0 ? c < 0 : x->size() < y->size();
            });
        orders.push_back(order);
        cells += b.nominalCells;
        computed += mode == Order::fresh ? b.nominalCells : computedCells(150, order) * double(b.reads.size());
    }
    // What the model hands the engine for each read, to load it again cheaply.
    std::vector<std::vector<ReadQuals>> loaded;
    for (const Batch& b : batches()) {
        loaded.emplace_back();
        for (const ReadClip& clip : b.clips) {
            Recorder r;
            r.resize(150, 1, model.paddedLength(150));
            model.prepareRead(clip, r, false);
            loaded.back().push_back(r.positions);
        }
    }
    double sink = 0;
    // A repetition times one pass (bench/pairhmm.sh): the engine's buffers
    // are made for the longest haplotype and touched once before it, so
    // that no pass pays for their allocation and first use.
    const std::string* longest = &batches()[0].haps[0];
    for (const Batch& b : batches())
        for (const std::string& h : b.haps)
            if (h.size() > longest->size()) longest = &h;
    engine->resize(150, int(longest->size()), model.paddedLength(150));
    model.prepareRead(batches()[0].clips[0], *engine, false);
    sink += engine->compute(150, batches()[0].clips[0].read->sequence(), int(longest->size()), longest->data(), false);
    const unsigned savedCsr = _mm_getcsr();
    if (flushToZero) _mm_setcsr(savedCsr | _MM_FLUSH_ZERO_ON);
    for (auto _ : state) {
        for (size_t k = 0; k < batches().size(); ++k) {
            const Batch& b = batches()[k];
            int maxHap = 0;
            for (const std::string& h : b.haps) maxHap = std::max(maxHap, int(h.size()));
            engine->resize(150, maxHap, model.paddedLength(150));
            for (size_t a = 0; a < b.clips.size(); ++a) {
                const ReadClip& clip = b.clips[a];
                if (mode != Order::fresh) model.prepareRead(clip, *engine, false);
                for (const std::string* h : orders[k]) {
                    if (mode == Order::fresh) load(*engine, loaded[k][a]);
                    sink += engine->compute(150, clip.read->sequence(), int(h->size()), h->data(), false);
                }
            }
        }
    }
    _mm_setcsr(savedCsr);
    benchmark::DoNotOptimize(sink);
    state.counters["cells"] = benchmark::Counter(cells, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["computed"] = benchmark::Counter(computed, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    for (const std::string& name : PairHMM::engineNames()) {
        try {
            std::unique_ptr<PairHMM::Engine> probe(PairHMM::makeEngine(name.c_str()));
        } catch (const std::exception&) {
            continue;  // not on this processor
        }
        // The scalar float engines run a second time under flush-to-zero.
        const bool scalarFloat = name == "frh" || name == "fhr";
        for (bool ftz : {false, true}) {
            if (ftz && !scalarFloat) continue;
            for (Order mode : {Order::sorted, Order::unsorted, Order::fresh}) {
                const std::string label = name + (ftz ? "+ftz" : "") + "/" + kOrderNames[int(mode)];
                const char* engine = name.c_str();  // the list lives as long as the program
                benchmark::RegisterBenchmark(label.c_str(), [engine, mode, ftz](benchmark::State& s) {
                    scoreBatches(s, engine, mode, ftz);
                })->Unit(benchmark::kMillisecond);
            }
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
