#include "algo/assembler/readthreading.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <stdexcept>
#include <string_view>

#include "algo/assembler/dangling.h"
#include "algo/assembler/graphops.h"
#include "algo/assembler/simplify.h"
#include "algo/assembler/stagetimer.h"
#include "driver/logger.h"
#include "driver/phasetimer.h"
#include "readdata/bamheader.h"
#include "readdata/readclip.h"

namespace {
Logger threadingLogger("HCAssembler");

// A failure inside one k-mer size or graph skips only that one; running out
// of memory is no such failure (skipping would drop calls and still succeed),
// so the handlers let std::bad_alloc through.
void logError(const char* what) { threadingLogger.engine->log(kLogError, what, threadingLogger.tag); }

// A graph with a cycle cannot give paths: depth-first along out-edges from
// every unvisited vertex, a back edge is a cycle. The graph is fresh from
// the builder, which leaves every vertex white.
bool hasCycle(const KmerGraph& g) {
    // Kept per thread: a region searches a graph per k-mer size.
    thread_local std::vector<std::pair<KmerVertex, size_t>> stack;
    stack.clear();
    for (KmerVertex root = g.firstVertex(); root; root = root->next) {
        if (root->color != GRAPH::kWhite) continue;
        root->color = GRAPH::kGray;
        stack.push_back({root, 0});
        while (!stack.empty()) {
            auto& [v, next] = stack.back();
            if (next < v->out.size()) {
                KmerVertex t = v->out[next++]->target;
                if (t->color == GRAPH::kGray) return true;
                if (t->color == GRAPH::kWhite) {
                    t->color = GRAPH::kGray;
                    stack.push_back({t, 0});
                }
            } else {
                v->color = GRAPH::kBlack;
                stack.pop_back();
            }
        }
    }
    return false;
}

std::string stageName(const char* pattern, const Haplotype& ref, int k) {
    char buf[1024];
    snprintf(buf, sizeof buf, pattern, ref.location.toString().c_str(), k);
    return buf;
}

// The names of the clean-up's dumps start with it.
std::string seqDumpPrefix(const SeqGraph& g) { return "sequenceGraph." + std::to_string(g.kmerSize) + "."; }

// Every candidate's CIGAR must cover the whole window, at least 30 bases,
// without N.
bool acceptable(bool computed, const Cigar& c, int refLength) {
    if (!computed || c.empty()) return false;
    for (const CigarItem& e : c)
        if (e.op == CigarOperator::N) return false;
    const int covered = c.getReferenceLength();
    return covered >= 30 && covered == refLength;
}
// The batch aligner's block outlives its assembler: one is made per region,
// and a fresh block of tens of megabytes per region costs page faults.
struct SpareWorkspace {
    void* block = nullptr;
    uint32_t size = 0;
    ~SpareWorkspace() { free(block); }
};
thread_local SpareWorkspace spareWorkspace;
}  // namespace

ReadThreadingAssembler::~ReadThreadingAssembler() {
    if (alignWorkspaceSize > spareWorkspace.size) {
        std::swap(alignWorkspace, spareWorkspace.block);
        std::swap(alignWorkspaceSize, spareWorkspace.size);
    }
    free(alignWorkspace);
}

void ReadThreadingAssembler::dumpKmerGraph(const KmerGraph& graph, const std::string& name) const {
    ::dumpKmerGraph(stderr, graph, name, pruneFactor);
}

void ReadThreadingAssembler::dumpSeqGraph(const SeqGraph& graph, const std::string& name) const {
    ::dumpSeqGraph(stderr, graph, name, pruneFactor);
}

KmerGraphInput* ReadThreadingAssembler::addReads(const std::vector<ReadClip>& clips, const Haplotype& ref,
                                                 const std::vector<Haplotype*>& givenAlleles, FILE* debug) {
    PHASE_TIMER_SCOPE(timer, "\"assemble_addRead\"");
    const int minK = kmerSizes.empty() ? 0 : *std::min_element(kmerSizes.begin(), kmerSizes.end());
    auto input = std::make_unique<KmerGraphInput>(minK, minKmerBaseQual);
    input->pending.reserve(clips.size() + givenAlleles.size() + 1);
    input->addSequence("ref", "XXX_UNNAMED_XXX", ref.bases, 0, int(ref.length), 1, true);
    for (size_t i = 0; i < givenAlleles.size(); ++i)
        input->addSequence("activeAllele" + std::to_string(i), "XXX_UNNAMED_XXX", givenAlleles[i]->bases, 0,
                           int(givenAlleles[i]->length), 1000, false);
    if (debug) fprintf(debug, "sorted read clips : \n");
    for (size_t i = 0; i < clips.size(); ++i) {
        const ReadClip& clip = clips[i];
        const int n = clip.readEnd - clip.readBeg;
        if (n <= 0) continue;
        // Sized to the clip: mates overlapping far into long reads fit.
        if (qualBuffer_.size() < size_t(n)) qualBuffer_.resize(size_t(n));
        const uint8_t* quals = getClipQuals(qualBuffer_.data(), clip);
        const Read& read = *clip.read;
        if (debug) {
            const char* group = read.readGroup && read.readGroup->id ? read.readGroup->id : "";
            std::string line = std::string(group) + " " + std::to_string(i) + ":" + std::to_string(clip.refBeg + 1) +
                               ":" + (read.name ? read.name : "") + "\n" +
                               std::string(read.sequence() + clip.readBeg, size_t(n)) + " Q:";
            for (int j = 0; j < n; ++j) line += char(quals[j] + 33);
            line += "\n";
            fputs(line.c_str(), debug);
        }
        input->addRead(read, clip.readBeg, clip.readEnd, quals);
    }
    return input.release();
}

AssemblyResult* ReadThreadingAssembler::buildGraphForKmerSize(KmerGraphInput* input, const Haplotype& ref, int k,
                                                              bool allowLowComplexity, bool allowRepeatedRef) {
    if (uint64_t(ref.length) < uint64_t(int64_t(k))) return new AssemblyResult(0, nullptr);
    if (k == 0) throw std::runtime_error("bad minkKmerSize");
    KmerTable table;
    KmerGraphBuilder builder(k, singleSampleCapacity, &table, input, allowRepeatedRef, !recoverDangling);
    builder.skipIdsAfterRefRepeats = true;  // the table goes with a refused graph
    StageTimer stages;
    STAGE_TIMER_BEGIN(stages, "\"assemble_buildGraph\"");
    std::unique_ptr<KmerGraph> graph = builder.buildGraph(&kmerVertexIdCounter, debugLevel);
    if (graph && dumping())
        dumpKmerGraph(*graph, stageName("%s-sequenceGraph.%d.0.0.raw_readthreading_graph.dot", ref, k));
    bool failed = !graph;
    STAGE_TIMER_BEGIN(stages, "\"assemble_kg_op1\"");
    if (!failed) failed = hasCycle(*graph);
    if (!failed && !allowLowComplexity && table.kmerCount >= 1) {
        int64_t repeated = 0, unique = 0;
        for (int32_t c : builder.repeatCounts) repeated += c != 0;
        for (KmerVertex v : builder.uniqueVertex) unique += v != nullptr;
        failed = unique < 4 * repeated;
    }
    if (!failed) {
        if (pruneFactor > 0) pruneLowWeightChains(*graph, pruneFactor);
        if (dumping()) dumpKmerGraph(*graph, stageName("%s-sequenceGraph.%d.0.0.pruneLowWeightChains.dot", ref, k));
    }
    STAGE_TIMER_BEGIN(stages, "\"assemble_kg_op2\"");
    if (!failed && recoverDangling) {
        DanglingRecovery recovery(-1, &table, graph.get());
        recovery.recoverDanglingTails(pruneFactor, minDanglingLength);
        if (dumping()) dumpKmerGraph(*graph, stageName("%s-sequenceGraph.%d.0.0.recoverDanglingTails.dot", ref, k));
        recovery.recoverDanglingHeads(pruneFactor, minDanglingLength);
        if (dumping()) dumpKmerGraph(*graph, stageName("%s-sequenceGraph.%d.0.0.recoverDanglingHeads.dot", ref, k));
    }
    STAGE_TIMER_BEGIN(stages, "\"assemble_kg_op3\"");
    if (failed) return nullptr;
    if (keepOnlyRefConnected) {
        keepRefConnectedVertices(*graph);
        if (dumping()) dumpKmerGraph(*graph, stageName("%s-sequenceGraph.%d.0.1.cleaned_readthreading_graph.dot", ref, k));
    }
    STAGE_TIMER_BEGIN(stages, "\"assemble_sg_create\"");
    // Without dumps of the steps in between, the graph is built trimmed and
    // zipped at once.
    std::unique_ptr<SeqGraph> seq;
    if (!dumping() && !skipSeqGraphCleanup) seq = makeZippedSequenceGraph(*graph, &seqVertexIdCounter);
    const bool zipped = seq != nullptr;
    if (!zipped) seq = makeSequenceGraph(*graph, &seqVertexIdCounter);
    graph.reset();  // the k-mer graph points into the table: it goes first
    if (dumping()) dumpSeqGraph(*seq, stageName("%s-sequenceGraph.%d.0.1.initial_seqgraph.dot", ref, k));
    if (skipSeqGraphCleanup) return new AssemblyResult(2, std::move(seq));
    STAGE_TIMER_BEGIN(stages, "\"assemble_sg_clean\"");
    int status;
    if (zipped) {
        status = tidyZippedGraph(*seq);
    } else {
        if (dumping()) dumpSeqGraph(*seq, stageName("%s-sequenceGraph.%d.0.2.initial_seqgraph.dot", ref, k));
        trimNonRefEnds(*seq);
        status = tidySequenceGraph(*seq);
    }
    return new AssemblyResult(status, std::move(seq));
}

int ReadThreadingAssembler::tidySequenceGraph(SeqGraph& g) {
    if (dumping()) dumpSeqGraph(g, seqDumpPrefix(g) + "1.dot");
    zipChains(g);
    return tidyZippedGraph(g);
}

int ReadThreadingAssembler::tidyZippedGraph(SeqGraph& g) {
    const std::string P = seqDumpPrefix(g);
    auto dump = [&](const char* suffix) {
        if (dumping()) dumpSeqGraph(g, P + suffix);
    };
    dump("2.zipped.dot");
    g.removeSingletonOrphanVertices();
    dump("3.removeSingletonOrphanVertices.dot");
    if (SeqVertex source = g.referenceSource()) {
        // Whatever is not connected to the reference source in either
        // direction goes.
        g.clearVertexColors();
        std::vector<SeqVertex> stack;
        stack.reserve(std::max<size_t>(1, g.vertexCount() / 2));
        stack.push_back(source);
        source->color = GRAPH::kBlack;
        while (!stack.empty()) {
            SeqVertex v = stack.back();
            stack.pop_back();
            for (auto* list : {&v->out, &v->in})
                for (SeqEdge e : *list) {
                    SeqVertex w = e->source == v ? e->target : e->source;
                    if (w->color == GRAPH::kWhite) {
                        w->color = GRAPH::kBlack;
                        stack.push_back(w);
                    }
                }
        }
        for (SeqVertex v = g.firstVertex(); v;) {
            SeqVertex n = v->next;
            if (v->color != GRAPH::kBlack) g.removeVertex(v);
            v = n;
        }
    } else {
        while (g.firstVertex()) g.removeVertex(g.firstVertex());
    }
    dump("3.pruned.dot");
    simplifyGraph(dumping(), g, P + "1_", INT_MAX, pruneFactor);
    dump("4.merged.dot");
    if (!g.referenceSource() || !g.referenceSink()) return 1;
    keepRefConnectedVertices(g);
    simplifyGraph(dumping(), g, P + "2_", INT_MAX, pruneFactor);
    if (g.vertexCount() == 1) {
        SeqVertex only = g.firstVertex();
        SeqVertex empty = g.addVertex();
        empty->id = g.nextId();
        g.addOrUpdateEdge(only, empty, GRAPH::SimpleEdge(0, true));
    }
    dump("5.final.dot");
    return 2;
}

void ReadThreadingAssembler::buildGraphs(KmerGraphInput* input, const Haplotype& ref,
                                         std::vector<AssemblyResult*>& out) {
    auto attempt = [&](int k, bool allowLowComplexity, bool allowRepeats) {
        try {
            if (AssemblyResult* r = buildGraphForKmerSize(input, ref, k, allowLowComplexity, allowRepeats)) {
                out.push_back(r);
                return true;
            }
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            logError(e.what());
        }
        return false;
    };
    for (int k : kmerSizes) attempt(k, noKmerSizeRetry, allowRepeatedRefKmers);
    if (!out.empty() || noKmerSizeRetry || kmerSizes.empty()) return;
    const int largest = *std::max_element(kmerSizes.begin(), kmerSizes.end());
    for (int i = 1; i <= 6; ++i) {
        const bool last = i == 6;
        if (attempt(largest + 10 * i, last, last || allowRepeatedRefKmers)) return;
    }
}

void ReadThreadingAssembler::checkGraph(const SeqGraph& g, const Haplotype& ref) const {
    SeqVertex source = g.referenceSource();
    if (!source) throw std::runtime_error("reference source vertex is NULL_Vertex");
    SeqVertex sink = g.referenceSink();
    if (!sink) throw std::runtime_error("reference sink vertex is NULL_Vertex");
    std::string path = source->sequence;
    size_t steps = 0;
    for (SeqVertex v = source; v != sink && ++steps <= g.vertexCount();) {
        SeqVertex next = nullptr;
        for (SeqEdge e : v->out)
            if (e->isRef) {
                next = e->target;
                break;
            }
        if (!next) break;
        path += next->sequence;
        v = next;
    }
    // Compared as C strings over the reference's length: a shorter path differs.
    if (strncmp(path.c_str(), std::string(ref.bases, ref.length).c_str(), ref.length) != 0)
        throw std::runtime_error("Mismatch between the reference haplotype and the reference path. for graph "
                                 "SeqBaseGraph_kmerSize=" +
                                 std::to_string(g.kmerSize) + "_ graph = " + path +
                                 " haplotype = " + std::string(ref.bases, ref.length));
}

void ReadThreadingAssembler::assemble(KmerGraphInput* input, const Haplotype& ref, AssemblyResultSet& set) {
    set.add(&ref);
    std::vector<AssemblyResult*> results;
    // The results the set did not take are ours to delete, also when
    // something escapes.
    struct Unrecorded {
        std::vector<AssemblyResult*>& results;
        AssemblyResultSet& set;
        ~Unrecorded() {
            for (AssemblyResult* r : results) {
                auto it = set.results.find(r->kmerSize());
                if (it == set.results.end() || it->second != r) delete r;
            }
        }
    } release{results, set};
    StageTimer stages;
    STAGE_TIMER_BEGIN(stages, "\"assemble\"");
    buildGraphs(input, ref, results);
    std::vector<SeqGraph*> graphs;
    std::map<SeqGraph*, AssemblyResult*> byGraph;
    STAGE_TIMER_BEGIN(stages, "\"checkGraph\"");
    for (AssemblyResult* r : results) {
        if (r->status != 2) continue;
        try {
            checkGraph(*r->graph, ref);
            graphs.push_back(r->graph.get());
            byGraph[r->graph.get()] = r;
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            logError(e.what());
        }
    }
    STAGE_TIMER_BEGIN(stages, "\"findHaplotype\"");
    collectHaplotypes(graphs, ref, byGraph, set);
}

void ReadThreadingAssembler::collectHaplotypes(const std::vector<SeqGraph*>& graphs, const Haplotype& ref,
                                               const std::map<SeqGraph*, AssemblyResult*>& results,
                                               AssemblyResultSet& set) {
    if (int(ref.length) == 0) {
        if (threadingLogger.enabled(kLogWarn)) threadingLogger.log(kLogWarn, "Warning in Smith-Waterman: zero ref length");
        return;
    }
    for (SeqGraph* g : graphs) {
        try {
            std::vector<Path> paths;
            searchBestPaths(*g, maxPathsPerGraph, paths, dumping());
            AssemblyResult* result = results.at(g);
            PHASE_TIMER_SCOPE(timer, "\"assemble_computecigar\"");
            addHaplotypesFromPaths(result, paths, set, ref.location, ref.bases, int(ref.length));
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            logError(e.what());
        }
    }
}

void ReadThreadingAssembler::addHaplotypesFromPaths(AssemblyResult* result, const std::vector<Path>& paths,
                                                    AssemblyResultSet& set, const GenomeLoc& refLocation,
                                                    const char* refBases, int refLength) {
    std::vector<std::unique_ptr<Haplotype>> candidates;
    std::set<std::string_view> seen;
    size_t longest = 0;
    for (const Path& p : paths) {
        if (set.contains(p.bases.data(), p.bases.size()) || !seen.insert(p.bases).second) continue;
        auto h = std::make_unique<Haplotype>(p.bases.data(), p.bases.size(), refLocation, p.isRef);
        h->score = p.score;
        if (p.isRef) {
            h->cigar.add(refLength, CigarOperator::M);
            set.add(h.get(), result);
            continue;
        }
        longest = std::max(longest, size_t(h->length));
        candidates.push_back(std::move(h));
    }
    if (int(candidates.size()) <= maxSeparateHaplotypes) {
        for (auto& h : candidates) {
            bool ok = CigarUtils::computeCigar(refBases, refLength, h->bases, int(h->length), h->cigar);
            if (acceptable(ok, h->cigar, refLength)) set.add(h.get(), result);
        }
        return;
    }
    // Many candidates: sorted so that neighbours share long prefixes, and
    // aligned in one workspace that keeps the rows they share.
    SWWorkspace ws;
    if (!alignWorkspace && spareWorkspace.block) {
        std::swap(alignWorkspace, spareWorkspace.block);
        std::swap(alignWorkspaceSize, spareWorkspace.size);
    }
    CigarUtils::prepareWorkspace(alignWorkspace, alignWorkspaceSize, refLength, int(longest), ws);
    if (candidates.size() > 2)
        std::sort(candidates.begin(), candidates.end(),
                  [](const auto& a, const auto& b) { return haplotypeBasesLess(*a, *b); });
    const int P = int(CigarUtils::swPad.size());
    int prevE = 0, prevC = 1;
    for (size_t i = 0; i < candidates.size(); ++i) {
        Haplotype& h = *candidates[i];
        const int len = int(h.length);
        int e = 0, c = 0, m = 0, d = len + 2 * P;
        if (i + 1 < candidates.size()) {
            const Haplotype& next = *candidates[i + 1];
            const int nlen = int(next.length);
            int prefix = 0;
            while (prefix < std::min(len, nlen) && h.bases[prefix] == next.bases[prefix]) ++prefix;
            e = P + prefix;
            const int cap = std::max(0, std::min(len - 1, nlen - 1) - e);
            int suffix = 0;
            while (suffix < cap && h.bases[len - 1 - suffix] == next.bases[nlen - 1 - suffix]) ++suffix;
            c = P + suffix;
            m = c > 2 ? c : 0;
            d = len + 2 * P - m;
        }
        bool ok = CigarUtils::computeCigarIncremental(refBases, refLength, h.bases, len, prevE, d, prevC, m,
                                                      int(longest), h.cigar, ws);
        if (acceptable(ok, h.cigar, refLength)) {
            set.add(&h, result);
            prevE = e;
            prevC = c;
        } else {
            prevE = 0;
            prevC = 1;
        }
    }
}
