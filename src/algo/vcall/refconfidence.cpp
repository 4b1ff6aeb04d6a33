// gVCF reference confidence: positions whose GQ falls into one band join
// one block; a closed block becomes one <NON_REF> record. The first block a
// shard closes is held back for the writer, which joins it with the block
// the previous shard left open.
#include <climits>
#include <cmath>

#include "algo/vcall/variantcallalgo.h"

namespace {

// GQ of one position: 10 x (best - second) truncated, at most 99. A
// second best of -infinity (no other genotype possible) is the highest
// confidence, not an undefined conversion.
int genotypeQuality(double best, double second) {
    double d = 10.0 * (best - second);
    if (std::isnan(d)) return 0;
    if (d >= 99.0) return 99;
    return int(d);
}

// round(10 x (best - likelihood)), saturated at the int limit.
int phredLikelihood(double best, double likelihood) {
    double v = std::round(10.0 * (best - likelihood));
    if (std::isnan(v) || v >= double(INT_MAX)) return INT_MAX;
    if (v <= double(INT_MIN)) return INT_MIN;
    return int(v);
}

}  // namespace

void VariantCallAlgo::Engine::addRefConfidence(uint32_t begin, uint32_t end, const char* refBases,
                                               const int* depths, const double* likelihoods, int ploidy) {
    GQBlock& b = currentBlock;
    if (b.end < b.start) b.end = b.start;
    if (end <= b.end) return;
    const int n = ploidy + 1;
    if (begin > b.end) {
        if (!b.empty()) flushGQBlock();
        b.start = begin;
    } else if (begin < b.end) {
        uint32_t skip = b.end - begin;
        refBases += skip;
        depths += skip;
        likelihoods += size_t(skip) * size_t(n);
        begin = b.end;
    }
    for (uint32_t x = begin; x < end; x++, refBases++, depths++, likelihoods += n) {
        double best = -INFINITY, second = -INFINITY;
        for (int k = 0; k < n; k++) {
            double l = likelihoods[k];
            if (l > best) {
                second = best;
                best = l;
            } else if (l > second) {
                second = l;
            }
        }
        if (n == 1) second = best;
        const int gq = genotypeQuality(best, second);
        if (gq < b.lo || gq >= b.hi) {
            b.end = x;
            if (b.start < x) flushGQBlock();
            const std::vector<int>& bands = *gqBands;
            size_t i = 0;
            while (i < bands.size() && bands[i] <= gq) i++;
            b.hi = i < bands.size() ? bands[i] : INT_MAX;
            b.lo = i == 0 ? 0 : bands[i - 1];
            b.start = x;
        }
        b.gq.push_back(gq);
        b.dp.push_back(*depths);
        if (b.minPL.empty()) b.minPL.assign(size_t(n), INT_MAX);
        for (int k = 0; k < n; k++) {
            int pl = phredLikelihood(best, likelihoods[k]);
            if (pl < b.minPL[size_t(k)]) b.minPL[size_t(k)] = pl;
        }
        b.bases.push_back(*refBases);
    }
    b.end = end;
}

void VariantCallAlgo::Engine::flushGQBlock() {
    const uint32_t at = currentBlock.end;
    if (firstBlock.start == UINT32_MAX) {
        std::swap(firstBlock, currentBlock);
    } else {
        VariantContext::fromGQBlock(currentBlock, context->shard.contig, header->samples.front().c_str(),
                                    blockRecord);
        writeRecord(blockRecord);
    }
    currentBlock.reset(at);
}
