// Base alignment quality: Li's banded glocal pair-HMM, forward and backward
// with per-row scaling, over the band cells only (qualcalbaq_kernel.h).
// This unit holds the model, the baseline two-lane kernel and the choice of
// kernel; qualcalbaq_avx.cpp holds the four-lane one.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "algo/readproc/qualcalbaq_kernel.h"
#include "algo/readproc/qualcalcounts.h"
#include "algo/vcall/pairhmm_vector.h"

// Turns base qualities into emission probabilities and sends alignments to a kernel the processor
// can run. The entry points without a lane count settle on four or two lanes at first use, then
// call the variants that take the count. Both kernels write a state and a quality per query base
// into the caller's arrays, or return false with those arrays untouched when the band exceeds
// kMaxBaqCells.
BaqModel::BaqModel() {
    for (int q = 0; q < qualcal::kQualityCount; ++q) {
        double p = std::pow(10.0, -std::max(q, minQuality) / 10.0);
        // The error is shared among the three other bases: an effective quality of 20 gives p =
        // 0.01, a match of 0.99 and about 0.0033 per mismatch.
        mismatch[q] = 0.33333333333 * p;
        match[q] = 1.0 - p;
    }
}

// In qualcalbaq_avx.cpp, built for AVX; called only where it runs.
bool baqAlignAvx(const BaqModel& model, const char* reference, int m, const char* query, const uint8_t* quals, int l,
                 int* state, uint8_t* baq, BaqScratch& scratch);

bool baqAlignReadsAvx(const BaqModel& model, int m, int l, const BaqRead* reads, int count, BaqScratch& scratch);

bool baqLanesAvailable(int lanes) {
    static const bool avx = PairHMMCpu::hasAVX();
    return lanes == 2 || (lanes == 4 && avx);
}

bool baqAlignLanes(int lanes, const BaqModel& model, const char* reference, int m, const char* query,
                   const uint8_t* quals, int l, int* state, uint8_t* baq, BaqScratch& scratch) {
    // The repeated check keeps an explicit request for four lanes off processors without AVX.
    if (lanes == 4 && baqLanesAvailable(4))
        return baqAlignAvx(model, reference, m, query, quals, l, state, baq, scratch);
    return baqKernel<2>(model, reference, m, query, quals, l, state, baq, scratch);
}

bool baqAlign(const BaqModel& model, const char* reference, int m, const char* query, const uint8_t* quals, int l,
              int* state, uint8_t* baq, BaqScratch& scratch) {
    static const int lanes = baqLanesAvailable(4) ? 4 : 2;
    return baqAlignLanes(lanes, model, reference, m, query, quals, l, state, baq, scratch);
}

int baqReadLanes() {
    static const int lanes = baqLanesAvailable(4) ? 4 : 2;
    return lanes;
}

bool baqAlignReadsLanes(int lanes, const BaqModel& model, int m, int l, const BaqRead* reads, int count,
                        BaqScratch& scratch) {
    for (int from = 0; from < count; from += lanes) {
        // The last group may be short: with four lanes, 10 reads go as 4, 4 and 2.
        const int n = count - from < lanes ? count - from : lanes;
        const bool done = lanes == 4 && baqLanesAvailable(4)
                              ? baqAlignReadsAvx(model, m, l, reads + from, n, scratch)
                              : baqKernelReads<2>(model, m, l, reads + from, n, scratch);
        // The band size depends only on m, l and the model, so a refusal comes at the first group,
        // before any read has results.
        if (!done) return false;
    }
    return true;
}

bool baqAlignReads(const BaqModel& model, int m, int l, const BaqRead* reads, int count, BaqScratch& scratch) {
    return baqAlignReadsLanes(baqReadLanes(), model, m, l, reads, count, scratch);
}
