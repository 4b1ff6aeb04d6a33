// The four-lane BAQ kernel. This unit alone is built for AVX (no fused
// multiply-add); baqAlign calls it only on processors that run it.
#include "algo/readproc/qualcalbaq_kernel.h"

bool baqAlignAvx(const BaqModel& model, const char* reference, int m, const char* query, const uint8_t* quals, int l,
                 int* state, uint8_t* baq, BaqScratch& scratch) {
    return baqKernel<4>(model, reference, m, query, quals, l, state, baq, scratch);
}

bool baqAlignReadsAvx(const BaqModel& model, int m, int l, const BaqRead* reads, int count, BaqScratch& scratch) {
    return baqKernelReads<4>(model, m, l, reads, count, scratch);
}
