/*
 * Computes a read's 5' position and quality score, and turns a window's reads into text records
 * that describe each one to its distant mate. The writer sorts the window by duplicate key, so
 * that possible duplicates become neighbours, then filters and prints. The decoder splits such a
 * record back into numbers and a name inside the caller's buffer. It goes by field position and
 * count alone, so field order and name escaping must stay the same on both sides.
 */
#include "algo/dedup/scoreinfo.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/read.h"

const char kScoreInfoFormatChanged[] = "Dedup: score_info format changed. Please rerun algo LocusCollector.";
const char kScoreInfoCorrupted[] = "Dedup: score info fie is in incorrect format or corrupted";

void softClipLengths(const Read& read, int32_t& leading, int32_t& trailing) {
    // Walks the CIGAR inward from one end: 5H10S80M gives leading 10 and trailing 0. A read that
    // is nothing but 50S counts from both ends, 50 and 50, and an empty CIGAR gives 0 twice.
    auto clip = [&read](int from, int step) {
        int32_t total = 0;
        for (int i = from; i >= 0 && i < read.nCigar; i += step) {
            uint32_t c = bamrec_cigar_at(read.cigar, i);
            int op = bamrec_op(c);
            if (op == kBamCigarH) continue;
            if (op != kBamCigarS) break;
            total += int32_t(bamrec_oplen(c));
        }
        return total;
    };
    leading = clip(0, 1);
    trailing = clip(read.nCigar - 1, -1);
}

int32_t unclippedFivePrime(const Read& read, bool clip) {
    int32_t leading = 0, trailing = 0;
    if (clip) softClipLengths(read, leading, trailing);
    // A reverse read with end 180 and 10 trailing clipped bases gives 189; a forward one at 3 with
    // 10 leading bases gives -7.
    if (read.flag & 0x10) return read.end + trailing - 1;
    return read.pos - leading;
}

int32_t readScore(const Read& read) {
    const uint8_t* q = read.qualities();
    if (!q || read.seqLen <= 0 || read.qualitiesMissing()) return 0;
    // 16 qualities at a time with SSE2 (every x86-64 has it): keep those of
    // 15 and more (max(q, 15) == q), then sum the bytes.
    const int32_t n = read.seqLen;
    int32_t i = 0;
    uint64_t score = 0;
    const __m128i fifteen = _mm_set1_epi8(15), zero = _mm_setzero_si128();
    __m128i sums = zero;
    // The sum of absolute differences against zero adds each half's eight bytes into a 64-bit
    // lane, so bytes cannot overflow. The lanes are joined after the loop, and the last n % 16
    // qualities are added singly by the same rule: 14, 15 and 30 contribute 0 + 15 + 30 = 45.
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + i));
        __m128i keep = _mm_cmpeq_epi8(_mm_max_epu8(v, fifteen), v);
        sums = _mm_add_epi64(sums, _mm_sad_epu8(_mm_and_si128(v, keep), zero));
    }
    score = uint64_t(_mm_cvtsi128_si64(sums)) + uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    for (; i < n; i++) score += q[i] >= 15 ? q[i] : 0u;
    return int32_t(score);
}

namespace {
struct Candidate {
    const Read* read;
    int32_t fivePrime;
    int32_t mateTid;
    int32_t ordinal;
    uint8_t orientation;
};

bool sameKey(const Candidate& a, const Candidate& b) {
    return a.fivePrime == b.fivePrime && a.mateTid == b.mateTid && a.orientation == b.orientation;
}

// A read name may hold ';' (SAM allows it), the separator of the record's
// INFO fields: the name is written with ';' and '%' percent-encoded, as VCF
// encodes such characters, and decodeScoreInfo turns them back. Names
// without either character are written as they are.
const char* encodedName(const char* name, std::string& scratch) {
    // '%' needs encoding too, or a name that already holds the text %3B would come back with a
    // ';'. The name a;b%3B is written a%3Bb%253B. The result may point into scratch and lasts
    // until the next call that uses it.
    if (!strpbrk(name, ";%")) return name;
    scratch.clear();
    for (const char* p = name; *p; ++p) {
        if (*p == ';')
            scratch += "%3B";
        else if (*p == '%')
            scratch += "%25";
        else
            scratch += *p;
    }
    return scratch.c_str();
}

// Undoes encodedName in place.
void decodeName(char* name) {
    char* out = name;
    // Each escape shrinks from three bytes to one, so out never overtakes p. A decoded '%' is not
    // scanned again, which keeps %253B from turning into ';'.
    for (const char* p = name; *p;) {
        if (p[0] == '%' && p[1] == '3' && (p[2] == 'B' || p[2] == 'b')) {
            *out++ = ';';
            p += 3;
        } else if (p[0] == '%' && p[1] == '2' && p[2] == '5') {
            *out++ = '%';
            p += 3;
        } else {
            *out++ = *p++;
        }
    }
    *out = 0;
}
}  // namespace

bool writeScoreInfo(const std::vector<Contig>& contigs, int32_t begin, int32_t end, const std::list<Read*>& reads,
                    int32_t pairStartDistThr, int32_t scoreInfoReduce, FILE* out, int32_t fixmate) {
    std::vector<Candidate> candidates;
    candidates.reserve(reads.size());
    int32_t ordinal = 0;
    for (const Read* r : reads) {
        uint8_t orientation = uint8_t(((r->flag & 0x10) ? 1 : 0) | ((r->flag & 0x20) ? 2 : 0));
        // The ordinal counts from 1 in input order, before the sort and the filters, so reads that
        // get no record still use up a number.
        candidates.push_back({r, unclippedFivePrime(*r), r->mateTid, ++ordinal, orientation});
    }
    // The first three comparisons cover exactly the fields of sameKey, so equal keys lie side by
    // side and the reduction need only look at one neighbour on each side. Negative positions sort
    // last as unsigned values, which leaves equal ones adjacent. The ordinal settles ties, as
    // std::sort is not stable.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.fivePrime != b.fivePrime) return uint32_t(a.fivePrime) < uint32_t(b.fivePrime);
        if (a.orientation != b.orientation) return a.orientation < b.orientation;
        if (a.mateTid != b.mateTid) return a.mateTid < b.mateTid;
        return a.ordinal < b.ordinal;
    });

    const uint32_t mask = fixmate ? 0x900 : 0x90C;
    const bool reduce = !fixmate && scoreInfoReduce;
    bool ok = true;
    std::string scratch;
    for (size_t i = 0; i < candidates.size(); i++) {
        const Candidate& c = candidates[i];
        const Read& r = *c.read;
        if (!r.passes(mask) || !(r.flag & 0x1)) continue;
        // Mates placed on two different contigs skip the distance test. Otherwise, with a
        // threshold of 600, starts 1000 and 1599 are near and get no record, while 1000 and 1600
        // go on to the later tests.
        if (r.tid == r.mateTid || r.tid < 0 || r.mateTid < 0) {
            if (std::llabs(int64_t(r.pos) - int64_t(r.matePos)) < int64_t(pairStartDistThr)) continue;
        }
        if (r.pos < begin || r.pos >= end) continue;
        if (reduce && !((i > 0 && sameKey(candidates[i - 1], c)) ||
                        (i + 1 < candidates.size() && sameKey(candidates[i + 1], c))))
            continue;
        // No contig could name the record of an unplaced mate, and a record
        // filed before position 1 could never be looked up.
        if (r.mateTid < 0 || size_t(r.mateTid) >= contigs.size() || r.matePos < 0) continue;
        // Contig and POS are the mate's, INFO is this read's. Lines leave in order of the read's
        // own 5' position, so they are not sorted by their POS column. A failed write is
        // remembered but does not stop the loop.
        if (fprintf(out, "%s\t%u\t*\t*\t*\t*\t*\t%d;%d;%d;%d;%d;%s\n", contigs[size_t(r.mateTid)].name,
                    uint32_t(r.matePos) + 1, c.fivePrime, r.end, readScore(r),
                    int32_t(readFilterWord(r.extFlags, r.flag)), c.ordinal, encodedName(r.name, scratch)) < 0)
            ok = false;
    }
    return ok;
}

void decodeScoreInfo(const char* infoText, char* buffer, MateInfo& info, const char*& name) {
    size_t length = strlen(infoText);
    if (length >= size_t(kScoreInfoBufferSize)) throw std::runtime_error(kScoreInfoCorrupted);
    memcpy(buffer, infoText, length + 1);
    char* fields[7];
    int count = 0;
    char* p = buffer;
    for (;;) {
        char* semicolon = strchr(p, ';');
        // An empty piece after a final separator is no field.
        if (!semicolon && *p == 0 && count > 0) break;
        // Stops before an eighth piece could be stored past the end of fields.
        if (count == 7) {
            count++;
            break;
        }
        fields[count++] = p;
        if (!semicolon) break;
        *semicolon = 0;
        p = semicolon + 1;
    }
    // "1;2;3;4;5;" counts as five, its last piece being empty, and gets the message that asks for
    // a rerun; four or seven fields are reported as corrupted.
    if (count == 5) throw std::runtime_error(kScoreInfoFormatChanged);
    if (count != 6) throw std::runtime_error(kScoreInfoCorrupted);
    auto number = [](const char* text) { return int32_t(strtol(text, nullptr, 10)); };
    info.unclippedPos = number(fields[0]);
    info.end = number(fields[1]);
    info.score = number(fields[2]);
    info.flags = number(fields[3]);
    info.ordinal = number(fields[4]);
    decodeName(fields[5]);
    name = fields[5];
}
