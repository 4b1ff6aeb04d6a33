// The joint-genotyping engine: per window, each input's lines are fetched
// once; per position, one line per input is chosen, the alleles merged, the
// samples' data carried over, and the site called and written.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "algo/vcall/gvcftyper.h"
#include "driver/fastareader.h"
#include "driver/phasetimer.h"
#include "readdata/vcfcache.h"

// Turns windows of reference positions into output records. processReads loads the bases and the
// inputs' lines of a window and hands ascending positions to evaluate, which picks a line per
// input with slotAt, merges and limits the alleles, maps the samples' data onto them, and then
// computes the quality and fills the record. Slots, events, merged alleles and likelihoods are
// scratch reused from position to position, so each must be reset before its next use. The engine
// reads through its own copies of the owner's caches, whose contig beginShard sets before a window
// is loaded.
GVCFtyper::Engine::Engine(DriverContext* threadContext, GVCFtyper* algo)
    : VariantCallAlgo::Engine(threadContext, algo),
      maxAltAlleles(&algo->maxAltAlleles),
      sampleMaps(algo->sampleMaps),
      owner(algo) {
    // Room is reserved first so that push_back cannot fail between the new and the storing of its
    // pointer. The destructor does not run for a half-built engine, so the catch block frees the
    // copies already made.
    inputs.reserve(algo->inputs.size());
    try {
        for (VCFCache* c : algo->inputs) inputs.push_back(new VCFCache(*c));
    } catch (...) {
        for (VCFCache* c : inputs) delete c;
        throw;
    }
    const size_t n = inputs.size();
    likelihoods.resize(header->samples.size());
    attrs.resize(header->samples.size());
    lines.resize(n);
    cursors.assign(n, 0);
    slots.assign(n, nullptr);
    events.resize(n);
    depths.assign(n, 0);
}

GVCFtyper::Engine::~Engine() {
    for (VCFCache* c : inputs) delete c;
}

void GVCFtyper::Engine::beginShard() {
    VariantCallAlgo::Engine::beginShard();
    for (VCFCache* c : inputs) c->setContig(context->shard.contig);
}

Algo::Result* GVCFtyper::Engine::finishShard() {
    // Every position is evaluated by the shard that holds it.
    claimNothingPastShardEnd();
    return VariantCallAlgo::Engine::finishShard();
}

// A line starting at p wins over one that reaches p from further left. Calls must come with
// ascending p within a window, because lines that ended are struck from the list for good.
const VcfLine* GVCFtyper::Engine::slotAt(size_t i, uint32_t p) {
    std::vector<const VcfLine*>& list = lines[i];
    size_t& cursor = cursors[i];
    const VcfLine* candidate = nullptr;
    const VcfLine* exact = nullptr;
    bool leading = true;
    for (size_t k = cursor; k < list.size(); k++) {
        const VcfLine* l = list[k];
        if (l && l->end <= p) {
            list[k] = nullptr;
            l = nullptr;
        }
        if (!l) {
            if (leading) cursor = k + 1;
            continue;
        }
        leading = false;
        if (!candidate) candidate = l;
        if (!exact && l->start == p) exact = l;
        if (l->start > p) break;
    }
    if (exact) return exact;
    if (candidate && candidate->start <= p) return candidate;
    return nullptr;
}

void GVCFtyper::Engine::processReads(uint32_t b, uint32_t e) {
    begin = e;
    const char* contig = context->shard.contig;
    int n = 0;
    {
        PHASE_TIMER_SCOPE(fetchRef, "fetch_ref");
        refBuffer.resize(size_t(e - b) + 1);
        n = context->reference->fetch(contig, b, e, refBuffer.data());
        // The reader has said why; a window without reference would be
        // missing from the output without a word.
        if (n < 0)
            throw std::runtime_error(algo->name + ": failed to read the reference at " + contig + ":" +
                                     std::to_string(uint64_t(b) + 1) + "-" + std::to_string(e));
        if (n < 1) return;
    }
    // The window shrinks to the n bases obtained, so evaluate never looks up a reference base
    // beyond them.
    windowBegin = b;
    windowEnd = b + uint32_t(n);
    {
        PHASE_TIMER_SCOPE(fetchDb, "fetch_db");
        if (dbsnp) {
            dbsnpLines.clear();
            dbsnp->load(windowBegin, windowEnd);
            dbsnp->fetch(windowBegin, windowEnd, dbsnpLines);
        }
    }
    thread_local std::vector<uint32_t> starts;
    {
        PHASE_TIMER_SCOPE(fetchVc, "fetch_vc");
        starts.clear();
        for (size_t i = 0; i < inputs.size(); i++) {
            lines[i].clear();
            cursors[i] = 0;
            inputs[i]->load(windowBegin, windowEnd);
            inputs[i]->fetch(windowBegin, windowEnd, lines[i]);
            // A line reaching in from before the window is still fetched for its coverage, but its
            // start is no position of this window.
            if (emitMode == kEmitVariant)
                for (const VcfLine* l : lines[i])
                    if (l->start >= windowBegin) starts.push_back(l->start);
        }
    }
    PHASE_TIMER_SCOPE(call, "call");
    if (emitMode == kEmitVariant) {
        // Only positions where some line starts can be evaluated; the slot
        // walk gives the same lines when the others are passed over.
        std::sort(starts.begin(), starts.end());
        starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
        for (uint32_t p : starts) evaluate(p);
    } else {
        for (uint32_t p = windowBegin; p < windowEnd; p++) evaluate(p);
    }
}

void GVCFtyper::Engine::evaluate(uint32_t p) {
    int nStart = 0, nCover = 0;
    for (size_t i = 0; i < inputs.size(); i++) {
        const VcfLine* l = slotAt(i, p);
        slots[i] = l;
        if (!l) continue;
        nStart += l->start == p;
        nCover += l->start <= p && p < l->end;
    }
    // A variant needs a record starting here; the other modes are content with one that covers p.
    if ((nStart == 0 && emitMode == kEmitVariant) || nCover == 0) return;

    // Parsing is repeated at each position because merging and limiting overwrite the alleles'
    // lengths and indexes. A null line is the mark for an input to be skipped; the event's other
    // fields may then be stale.
    for (size_t i = 0; i < inputs.size(); i++) {
        if (slots[i])
            events[i].parse(slots[i], owner->inputPaths[i].c_str());
        else
            events[i].line = nullptr;
    }
    if (!merged.merge(events, p, refBuffer.data() + (p - windowBegin), emitMode == kEmitVariant)) return;

    const int limit = *maxAltAlleles;
    // A limit of 0 means no limit. Dropping alleles renumbers them, so it has to happen before any
    // sample data is laid out over the merged list.
    if (limit != 0 && size_t(limit) < merged.alts.size()) {
        sums.assign(merged.alts.size() + 1, 0);
        for (size_t i = 0; i < inputs.size(); i++)
            if (events[i].line) sumLikelihoods(events[i], sampleMaps[i], sums, scratch);
        limitAlleles(merged.alts, events, sums, limit);
    }

    // An empty likelihood list later means that the sample has no data here and gets no FORMAT
    // values.
    for (GenotypeLikelihoods& g : likelihoods) {
        g.log10Likelihoods.clear();
        g.ploidy = 2;
    }
    for (GenotypeAttr& a : attrs) a.clear();
    const int nMerged = int(merged.alts.size());
    for (size_t i = 0; i < inputs.size(); i++)
        if (events[i].line)
            mergeGenotypes(events[i], sampleMaps[i], nMerged, alleleMap, scratch, likelihoods, attrs,
                           &owner->alleleKeys);

    double qual = 0;
    const int r = computeQual(merged.alts, likelihoods, qual, emitMode, merged.snp, callConf, emitConf);
    if (r == 0) return;
    int nonStar = 0;
    const int trim = commonSuffix(merged.ref, merged.alts, nonStar);
    if (nonStar == 0 && r > 0) return;

    const std::vector<std::string>& samples = header->samples;
    thread_local std::string kept;
    for (size_t i = 0; i < inputs.size(); i++) {
        depths[i] = 0;
        if (!events[i].line) continue;
        for (int out : sampleMaps[i]) {
            if (out < 0 || size_t(out) >= likelihoods.size() || likelihoods[size_t(out)].log10Likelihoods.empty())
                continue;
            const GenotypeAttr& a = attrs[size_t(out)];
            const char* name = samples[size_t(out)].c_str();
            // Without AD the whole depth is credited to REF: DP 30 with two ALTs gives 30,0,0.
            record.addFormat(name, "AD", a.ad.empty() ? a.dp : a.ad[0]);
            for (int k = 0; k < nMerged; k++)
                if (merged.alts[size_t(k)].length > 0)
                    record.addFormat(name, "AD", a.ad.empty() ? 0 : a.ad[size_t(k) + 1]);
            record.addFormat(name, "DP", a.dp);
            for (size_t k = 0; k < a.other.size(); k++) {
                const auto& [key, value] = a.other[k];
                if (!a.otherNumber[k]) {
                    record.addFormat(name, key.c_str(), "%s", value.c_str());
                    continue;
                }
                // The stored value still runs over all merged alleles, so the items of ALTs with
                // length 0 are taken out now to match the written ALT column.
                keptAlleleValues(value, a.otherNumber[k], a.ploidy, merged.alts, kept);
                record.addFormat(name, key.c_str(), "%s", kept.c_str());
            }
            depths[i] += a.dp;
        }
    }
    for (size_t i = 0; i < inputs.size(); i++) {
        if (!events[i].line) continue;
        int64_t depth = depths[i];
        gatherInfo(events[i], events[i].startsAt(p), depth, variantAttr, &owner->alleleInfoKeys);
        // -1 says that the record's own INFO DP was taken; adding the samples' sum as well would
        // count the input twice.
        if (depth != -1) {
            VariantAttrEntry& dp = variantAttr["DP"];
            if (dp.values.empty()) dp.isInteger = true;
            dp.values.push_back(double(depth));
        }
    }
    annotateAttributes(variantAttr, record);

    if (merged.referenceOnly && r == -1) {
        bool kept = false;
        for (GenotypeLikelihoods& g : likelihoods) {
            if (g.log10Likelihoods.empty()) continue;
            double sum = 0;
            for (double v : g.log10Likelihoods) sum += v;
            // Likelihoods that are practically flat say nothing about the genotype: PL 0,0,0 sums
            // to 0 and is cleared, while PL 0,1,0 sums to -0.1 and stays.
            if (sum > -0.09)
                g.log10Likelihoods.clear();
            else
                kept = true;
        }
        if (!kept) {
            if (emitMode != kEmitAll) {
                // FORMAT and INFO values were already added above, so the record must be emptied
                // before leaving.
                record.clear();
                return;
            }
            qual = NAN;
        }
    }

    // The cut comes last, as lengths alone change: ATT to GTT with trim 2 becomes A to G.
    merged.ref.length -= trim;
    for (Allele& a : merged.alts) {
        if (a.length <= 0 || a.isSymbolic()) continue;
        a.length -= trim;
        a.trailingRef = 0;
    }
    annotateAndWrite(int(p), &merged.ref, &merged.alts, &likelihoods, nullptr, qual, nullptr, nullptr);
}
