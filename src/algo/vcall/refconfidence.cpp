// gVCF reference confidence: positions whose GQ falls into one band join
// one block; a closed block becomes one <NON_REF> record. The first block a
// shard closes is held back for the writer, which joins it with the block
// the previous shard left open.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "algo/vcall/variantcallalgo.h"
#include "readdata/iohandle.h"
#include "readdata/numbertext.h"
#include "readdata/vcfwriter.h"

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

// phredLikelihood of the rare values (negative, huge or nan): rounded by
// the library, saturated at the int limit. Out of line, so that the usual
// path is inlined where a position takes its PLs.
__attribute__((noinline)) int roundedPhred(double v) {
    v = std::round(v);
    if (std::isnan(v) || v >= double(INT_MAX)) return INT_MAX;
    if (v <= double(INT_MIN)) return INT_MIN;
    return int(v);
}

// round(10 x (best - likelihood)), saturated at the int limit. The usual
// values, in [0, INT_MAX), are rounded half up by hand (the integer part
// and the fraction are exact there), sparing a library call per value.
inline int phredLikelihood(double best, double likelihood) {
    const double v = 10.0 * (best - likelihood);
    if (v >= 0 && v < double(INT_MAX)) {
        const int i = int(v);
        return v - double(i) >= 0.5 ? i + 1 : i;
    }
    return roundedPhred(v);
}

// A REF byte as records write it: upper case, N for anything but A, C, G, T.
char refByte(char c) {
    switch (c) {
    case 'A': case 'a': return 'A';
    case 'C': case 'c': return 'C';
    case 'G': case 'g': return 'G';
    case 'T': case 't': return 'T';
    default: return 'N';
    }
}

char* putText(char* out, const char* text, size_t n) {
    memcpy(out, text, n);
    return out + n;
}

template <size_t N>
char* putText(char* out, const char (&text)[N]) {
    return putText(out, text, N - 1);
}

// The depth of rank mid in sorted order and the smallest depth, from the
// runs of the block's depths. Depths of a block mostly lie near each other:
// counted over their range when it is short (only that many counters
// cleared; blocks are a few runs on average), else sorted (which reorders
// the runs).
void selectDepths(RunList<int32_t>& dp, size_t mid, int32_t& median, int32_t& lowest) {
    using Run = RunList<int32_t>::Run;
    constexpr int64_t kWindow = 512;
    constexpr size_t kFew = 12;
    const std::vector<Run>& runs = dp.runs();
    if (runs.size() <= kFew) {
        // Most blocks: sorting a copy costs less than two passes and the
        // counters.
        Run sorted[kFew];
        for (size_t i = 0; i < runs.size(); i++) {
            const Run x = runs[i];
            size_t j = i;
            for (; j > 0 && sorted[j - 1].value > x.value; j--) sorted[j] = sorted[j - 1];
            sorted[j] = x;
        }
        lowest = RunList<int32_t>::valueAt(sorted, sorted + runs.size(), 0);
        median = RunList<int32_t>::valueAt(sorted, sorted + runs.size(), mid);
        return;
    }
    int32_t low = runs[0].value, high = runs[0].value;
    for (const Run& r : runs) {
        low = std::min(low, r.value);
        high = std::max(high, r.value);
    }
    lowest = low;
    if (int64_t(high) - int64_t(low) >= kWindow) {
        dp.sort();
        median = dp.at(mid);
        return;
    }
    size_t counts[kWindow];
    const size_t span = size_t(int64_t(high) - int64_t(low)) + 1;
    std::fill(counts, counts + span, size_t(0));
    for (const Run& r : runs) counts[size_t(int64_t(r.value) - int64_t(low))] += r.count;
    size_t seen = 0;
    for (size_t i = 0;; i++) {
        seen += counts[i];
        if (seen > mid || i + 1 == span) {
            median = int32_t(int64_t(low) + int64_t(i));
            return;
        }
    }
}

}  // namespace

std::string_view gvcfBlockLine(std::string& buffer, GQBlock& b, const char* contig,
                               const std::vector<std::string>& samples) {
    const size_t n = b.end - b.start;
    const size_t mid = std::min(n / 2, b.dp.size() - 1);
    int32_t medianDp, minDp;
    selectDepths(b.dp, mid, medianDp, minDp);
    int lowest = INT_MAX, second = INT_MAX;
    for (int32_t pl : b.minPL) {
        if (pl <= lowest) {
            second = lowest;
            lowest = pl;
        } else if (pl < second) {
            second = pl;
        }
    }
    const size_t contigLength = strlen(contig);
    // The buffer only grows: a block line every few bases would otherwise
    // clear its bytes each time.
    const size_t room = contigLength + 128 + 14 * b.minPL.size() + 4 * samples.size();
    if (buffer.size() < room) buffer.resize(room);
    char* const line = buffer.data();
    char* p = line;
    if (contigLength) p = putText(p, contig, contigLength);
    else *p++ = '.';
    *p++ = '\t';
    p = formatInteger(p, int64_t(int32_t(b.start)) + 1);
    p = putText(p, "\t.\t");
    *p++ = refByte(b.bases.front());
    p = putText(p, "\t<NON_REF>\t.\t.\tEND=");
    p = formatInteger(p, int(b.end));
    if (!samples.empty()) {
        p = putText(p, "\tGT:DP:GQ:MIN_DP:PL\t");
        for (size_t k = 1; k < b.minPL.size(); k++) p = k > 1 ? putText(p, "/0") : putText(p, "0");
        *p++ = ':';
        p = formatInteger(p, medianDp);
        *p++ = ':';
        p = formatInteger(p, int(std::min<int64_t>(99, int64_t(second) - lowest)));
        *p++ = ':';
        p = formatInteger(p, minDp);
        *p++ = ':';
        for (size_t k = 0; k < b.minPL.size(); k++) {
            if (k) *p++ = ',';
            p = formatInteger(p, b.minPL[k]);
        }
        for (size_t s = 1; s < samples.size(); s++) p = putText(p, "\t./.");
    }
    *p++ = '\n';
    return std::string_view(line, size_t(p - line));
}

void VariantCallAlgo::Engine::addRefConfidence(uint32_t begin, uint32_t end, const char* refBases,
                                               const int* depths, const double* likelihoods, int ploidy) {
    for (const uint32_t cut : {clipBegin, clipEnd}) {
        if (cut <= begin || cut >= end) continue;
        addRefConfidenceRun(begin, cut, refBases, depths, likelihoods, ploidy);
        const uint32_t n = cut - begin;
        refBases += n;
        depths += n;
        likelihoods += size_t(n) * size_t(ploidy + 1);
        begin = cut;
        GQBlock& b = currentBlock;
        if (b.end != cut || b.start >= cut) continue;  // a record covers the cut
        // The block goes on past the cut in its band, from the cut on.
        if (cut == clipEnd) closeOutput();
        const int32_t lo = b.lo, hi = b.hi;
        b.reset(cut);
        b.lo = lo;
        b.hi = hi;
    }
    addRefConfidenceRun(begin, end, refBases, depths, likelihoods, ploidy);
}

void VariantCallAlgo::Engine::addRefConfidenceRun(uint32_t begin, uint32_t end, const char* refBases,
                                                  const int* depths, const double* likelihoods, int ploidy) {
    // Output that starts at clipEnd ends the part's output.
    if (begin >= clipEnd && end > std::max(currentBlock.end, currentBlock.start)) closeOutput();
    GQBlock& b = currentBlock;
    if (b.end < b.start) b.end = b.start;
    if (end <= b.end) return;
    const int n = ploidy + 1;
    if (!gqBandTable) {
        // The first band bound above each GQ (the bounds ascend).
        const std::vector<int>& bands = *gqBands;
        for (int gq = 0; gq < 100; gq++) {
            const size_t i = size_t(std::upper_bound(bands.begin(), bands.end(), gq) - bands.begin());
            gqBandHigh[gq] = i < bands.size() ? bands[i] : INT_MAX;
            gqBandLow[gq] = i == 0 ? 0 : bands[i - 1];
        }
        gqBandTable = true;
    }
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
    // The diploid width written out (the compiler keeps loops of three);
    // the same comparisons in the same order as for any width. A diploid
    // row with the same bits as the one before has its GQ and PLs already:
    // neighbouring positions often share their likelihoods.
    auto positions = [&](auto fixedWidth) {
        constexpr int N = decltype(fixedWidth)::value;
        uint64_t lastRow[3] = {0, 0, 0};
        int lastGQ = 0;
        bool haveLast = false;
        for (uint32_t x = begin; x < end; x++, refBases++, depths++, likelihoods += n) {
            if constexpr (N == 3) {
                // A run of rows with the bits of the one before: their GQ
                // stays in the open band and their PLs are already in the
                // block's minimum, so only the per-position lists grow.
                if (haveLast) {
                    uint32_t k = 0;
                    while (x + k < end && memcmp(likelihoods + size_t(k) * 3, lastRow, sizeof lastRow) == 0) k++;
                    if (k) {
                        b.gq.append(lastGQ, k);
                        b.dp.append(depths, k);
                        b.bases.append(refBases, k);
                        x += k, refBases += k, depths += k, likelihoods += size_t(k) * 3;
                        if (x == end) break;
                    }
                }
                memcpy(lastRow, likelihoods, sizeof lastRow);
            }
            double best = -INFINITY;
            double second = -INFINITY;
            auto take = [&](double l) {
                if (l > best) {
                    second = best;
                    best = l;
                } else if (l > second) {
                    second = l;
                }
            };
            if constexpr (N == 3) {
                take(likelihoods[0]);
                take(likelihoods[1]);
                take(likelihoods[2]);
            } else {
                for (int k = 0; k < n; k++) take(likelihoods[k]);
            }
            if (n == 1) second = best;
            const int gq = genotypeQuality(best, second);
            // lo <= gq < hi in one unsigned test (no band: lo == hi).
            if (uint32_t(gq) - uint32_t(b.lo) >= uint32_t(b.hi) - uint32_t(b.lo)) {
                b.end = x;
                if (b.start < x) flushGQBlock();
                b.hi = gqBandHigh[gq];
                b.lo = gqBandLow[gq];
                b.start = x;
            }
            b.gq.push_back(gq);
            b.dp.push_back(*depths);
            if (b.minPL.empty()) b.minPL.assign(size_t(n), INT_MAX);
            int32_t* minPL = b.minPL.data();
            if constexpr (N == 3) {
                minPL[0] = std::min(minPL[0], phredLikelihood(best, likelihoods[0]));
                minPL[1] = std::min(minPL[1], phredLikelihood(best, likelihoods[1]));
                minPL[2] = std::min(minPL[2], phredLikelihood(best, likelihoods[2]));
                lastGQ = gq;
                haveLast = true;
            } else {
                for (int k = 0; k < n; k++) minPL[k] = std::min(minPL[k], phredLikelihood(best, likelihoods[k]));
            }
            b.bases.push_back(*refBases);
        }
    };
    if (n == 3) positions(std::integral_constant<int, 3>());
    else positions(std::integral_constant<int, 0>());
    b.end = end;
}

void VariantCallAlgo::Engine::flushGQBlock() {
    const uint32_t at = currentBlock.end;
    if (outputClosed || (clipBegin > 0 && at <= clipBegin)) {
        currentBlock.reset(at);  // outside the shard's clip
        return;
    }
    if (firstBlock.start == UINT32_MAX) {
        std::swap(firstBlock, currentBlock);
    } else if (!holdingRecords() && !header->samples.empty() && !currentBlock.dp.empty() &&
               !currentBlock.bases.empty() && !currentBlock.minPL.empty()) {
        if (shardWriter) {
            thread_local std::string buffer;
            const std::string_view line = gvcfBlockLine(buffer, currentBlock, context->shard.contig, header->samples);
            IOHandle* out = shardWriter->output();
            // A throwing write fails the shard, which then needs no entry; a
            // failed one still gets its entry, as a record line's does.
            out->write(line.data(), line.size());
            shardWriter->addIndexEntry(currentBlock.start, currentBlock.end);
            if (out->error_code()) failPartWrite(out);
        }
    } else {
        VariantContext::fromGQBlock(currentBlock, context->shard.contig, header->samples.front().c_str(),
                                    blockRecord);
        writeRecord(blockRecord);
    }
    currentBlock.reset(at);
}
