// The per-sample evidence of a somatic record (orientation counts, quality
// sums, allele depths, rank sums), its tandem-repeat fields, and its dbSNP,
// COSMIC and panel-of-normals lookups.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "algo/onco/somatic.h"
#include "algo/vcall/annotationstats.h"
#include "algo/vcall/annotator.h"
#include "readdata/read.h"
#include "readdata/vcfcache.h"

namespace {

// The read's best allele when it stands out by more than 0.2 (the row's
// best two, 1e-6 ties to the lower index), else -1.
int informativeBest(const double* row, int width) {
    int best, second;
    bestTwoAlleles(row, width, best, second);
    // Without a runner-up there is no margin to test, so the best index is passed on as it is,
    // negative if there is none.
    if (best < 0 || second < 0) return best;
    // A row of -1.0 and -1.1 has a margin of 0.1 and gives -1; a row of -1.0 and -4.0 gives 0.
    return row[best] - row[second] > 0.2 ? best : -1;
}

// The reads of one column that the record's fields count: overlapping the
// called record, with likelihoods, and for the tumour a mapping quality
// 1..254 where mapqRange asks for it.
template <class F>
void forRecordReads(const SomaticRecordEvidence& ev, int sample, bool mapqRange, F f) {
    const SomaticReads& reads = *ev.reads;
    for (size_t i = 0; i < reads.size(); i++) {
        if (reads.samples[i] != sample || !((*ev.status)[i] & CLIP_ALLELE_PASS_OVERLAP_CALL)) continue;
        const double* row = ev.locus->row(i);
        // A NaN in the first column marks a row without likelihoods. It has to go before f runs,
        // because comparisons with NaN are false and would hide it.
        if (std::isnan(row[0])) continue;
        const Read& r = *reads.clip(i).read;
        if (mapqRange && (r.mapq < 1 || r.mapq > 254)) continue;
        f(i, r, row);
    }
}

// Distance to the nearer read end, counted from 0: in a read of 100 bases, offset 3 gives 3 and
// offset 97 gives 2.
int positionValue(int o, int length) { return o < length / 2 ? o : length - o - 1; }

// Bases from text[0] that repeat unit from phase, up to limit.
int followsUnit(const char* text, int limit, const std::string& unit, int phase) {
    // The unit must not be empty, since its size is the divisor below. With unit CA and phase 1,
    // the text ACAG matches A, C, A and stops at G, giving 3: the result counts bases, not whole
    // units.
    const int P = int(unit.size());
    int n = 0;
    while (n < limit && text[n] == unit[size_t((phase + n) % P)]) n++;
    return n;
}

}  // namespace

void addStrandOrientationCounts(VariantContext& record, const SomaticRecordEvidence& ev, int sample,
                                const char* name, bool normal) {
    // Column 0 of a likelihood row is the reference, so the alternate numbered calledAlt sits one
    // column further on.
    const int width = int(ev.locus->width()), called = ev.calledAlt + 1;
    int altF1R2 = 0, altF2R1 = 0, refF1R2 = 0, refF2R1 = 0;
    forRecordReads(ev, sample, !normal, [&](size_t, const Read& r, const double* row) {
        // Pair orientation has no meaning for an unpaired read, so such reads enter none of the
        // four counts.
        if (!(r.flag & 0x1)) return;
        const int best = informativeBest(row, width);
        // Drops reads that favour another alternate as well as uninformative ones, whose best is
        // -1.
        if (best != 0 && best != called) return;
        // True when exactly one of "reverse strand" (0x10) and "first in pair" (0x40) is set: a
        // forward first read or a reverse second read. A reverse first read has both bits and a
        // forward second read has neither, so both count as F2R1.
        const bool f1r2 = (((r.flag & 0x10) != 0) ^ ((r.flag & 0x40) != 0));
        if (best == 0)
            (f1r2 ? refF1R2 : refF2R1)++;
        else
            (f1r2 ? altF1R2 : altF2R1)++;
    });
    record.addFormat(name, "ALT_F1R2", altF1R2);
    record.addFormat(name, "ALT_F2R1", altF2R1);
    record.addFormat(name, "REF_F1R2", refF1R2);
    record.addFormat(name, "REF_F2R1", refF2R1);
    const int total = altF1R2 + altF2R1;
    // The total guards the division below, and the length tests limit the fraction to single-base
    // substitutions.
    if (total > 0 && record.ref.length == 1 && !record.alts.empty() && record.alts[0].length == 1) {
        // An oxidised G reads as T on the strand it sits on: the ALT reads
        // of the orientation that sequenced that strand.
        const char b = record.ref.bases[0];
        // With 3 ALT reads in F1R2 and 1 in F2R1, a reference C gives 1/4 = 0.250 and a reference
        // G gives 3/4 = 0.750.
        const int oxo = (b == 'A' || b == 'C') ? altF2R1 : altF1R2;
        record.addFormat(name, "FOXOG", "%.3f", double(oxo) / double(total));
    } else {
        record.addFormat(name, "FOXOG", "%s", ".");
    }
}

// Adds up one base quality per informative read and returns the alternate's sum, which
// addSampleAnnotations keeps for the normal sample.
int addQualitySums(VariantContext& record, const SomaticRecordEvidence& ev, int sample, const char* name,
                   bool normal) {
    const int width = int(ev.locus->width()), called = ev.calledAlt + 1;
    int sums[2] = {0, 0};
    forRecordReads(ev, sample, !normal, [&](size_t, const Read& r, const double* row) {
        const int best = informativeBest(row, width);
        if (best != 0 && best != called) return;
        // A read that ends at or before the record's first base has nothing to add.
        if (!(record.pos < r.end)) return;
        int rb = 0, re = 0;
        // The bound on rb protects the quality lookup below. One quality is taken at rb, however
        // long the allele is.
        if (!r.getAlignment(Locus(record.pos), Locus(record.end), rb, re) || rb >= r.seqLen) return;
        sums[best == 0 ? 0 : 1] += r.qualities()[rb];
    });
    record.addFormat(name, "QSS", "%d,%d", sums[0], sums[1]);
    return sums[1];
}

// Compares the called alternate with the reference alone, unlike the counts built on
// informativeBest. For a row of -5, -2, -1 with column 1 called, the read counts as ALT here
// although column 2 is its best allele. The tumour's mapping-quality range is not applied either,
// so AD can exceed the other counts.
int addAlleleDepths(VariantContext& record, const SomaticRecordEvidence& ev, int sample, const char* name) {
    const size_t called = size_t(ev.calledAlt) + 1;
    int ref = 0, alt = 0;
    forRecordReads(ev, sample, false, [&](size_t, const Read&, const double* row) {
        if (row[0] - row[called] > 0.2) ref++;
        if (row[called] - row[0] > 0.2) alt++;
    });
    record.addFormat(name, "AD", "%d,%d", ref, alt);
    return alt;
}

// Splits the informative reads into group 0 (reference) and group 1 (called alternate) and
// compares the groups by rank-sum tests. The two means need no such comparison: the end distance
// is taken over both groups, the neighbouring quality over ALT reads.
void addSampleRankSums(VariantContext& record, const SomaticRecordEvidence& ev, int sample, const char* name,
                       bool normal) {
    const int width = int(ev.locus->width()), called = ev.calledAlt + 1;
    std::vector<double> baseQ[2], mapQ[2], readPos[2], clipping[2];
    double endDistSum = 0, nbqSum = 0;
    int endDistCount = 0, nbqCount = 0;
    const uint32_t pos = uint32_t(record.pos);
    forRecordReads(ev, sample, !normal, [&](size_t i, const Read& r, const double* row) {
        const int best = informativeBest(row, width);
        if (best != 0 && best != called) return;
        const int g = best == 0 ? 0 : 1;
        // Block deletions are accepted too, so a read that deletes this position still gets an
        // offset; a negative result means the read has no usable place here.
        const int o = readOffsetAt(r, 0, UINT32_MAX, pos, Read::kBlockAligned | Read::kBlockDeletion);
        if (o >= 0) {
            const uint8_t* q = r.qualities();
            const int L = r.seqLen;
            baseQ[g].push_back(q[o]);
            mapQ[g].push_back(r.mapq);
            readPos[g].push_back(positionValue(o, L));
            endDistSum += positionValue(o, L);
            endDistCount++;
            // Takes up to 11 bases around the offset, cut at the read's ends: offset 2 in a read
            // of 100 covers indices 0 to 7, so 8 bases. The mean is per base, so reads with a cut
            // window weigh less.
            if (g == 1)
                for (int k = std::max(o - 5, 0); k <= std::min(o + 5, L - 1); k++) nbqSum += q[k], nbqCount++;
        }
        const ReadClip& c = ev.reads->clip(i);
        // The read bases lying outside the clip. This is pushed even when the read has no offset
        // at the position, so this group can be larger than the other three.
        clipping[g].push_back(r.seqLen - (c.readEnd - c.readBeg));
    });
    const char* keys[] = {"BaseQRankSumPS", "ClippingRankSumPS", "MQRankSumPS", "ReadPosRankSumPS"};
    const double values[] = {rankSumTest(baseQ[1], baseQ[0]), rankSumTest(clipping[1], clipping[0]),
                             rankSumTest(mapQ[1], mapQ[0]), rankSumTest(readPos[1], readPos[0])};
    // A test that yields NaN leaves its field out instead of printing it.
    for (int k = 0; k < 4; k++)
        if (!std::isnan(values[k])) record.addFormat(name, keys[k], "%.3f", values[k]);
    if (endDistCount > 0) record.addFormat(name, "ReadPosEndDistPS", "%.3f", endDistSum / endDistCount);
    if (nbqCount > 0) record.addFormat(name, "NBQPS", "%.3f", nbqSum / nbqCount);
}

// Finds the shortest unit that fills the whole length without remainder: CACACA gives 2, but CACAC
// gives 5 because 2 does not divide 5. A length of 0 gives 0.
int findRepeatUnit(const char* bases, int length) {
    for (int i = 1; i <= length / 2; i++) {
        if (length % i) continue;
        bool periodic = true;
        for (int j = 0; j + i < length && periodic; j++) periodic = bases[j] == bases[j + i];
        if (periodic) return i;
    }
    return length;
}

// Counts how often the inserted or deleted unit stands in the reference and in the alternate, both
// counts including the tract that follows. The first base of each allele is taken as the shared
// anchor and left out, so R and S are the lengths behind it.
TandemRepeat tandemRepeat(uint32_t pos, const Allele& ref, const Allele& alt, const char* window,
                          uint32_t windowLength, uint32_t windowStart) {
    TandemRepeat out;
    if (ref.length == alt.length || ref.length < 1 || alt.length < 1) return out;
    const int R = ref.length - 1, S = alt.length - 1;
    // The longer allele holds the changed bases: for G to GCACA the text CACA gives the unit CA.
    const Allele& changed = ref.length < alt.length ? alt : ref;
    const int P = findRepeatUnit(changed.bases + 1, changed.length - 1);
    if (P <= 0) return out;
    const std::string unit(changed.bases + 1, size_t(P));
    const int rPer = R <= 0 ? 0 : followsUnit(ref.bases + 1, R, unit, 0);
    const int aPer = S <= 0 ? 0 : followsUnit(alt.bases + 1, S, unit, 0);
    // The reference from the base after the record's first one.
    const uint64_t from = uint64_t(pos) + 1;
    // The sums are 64-bit so that positions near the top of the 32-bit range do not wrap. Outside
    // the window the limit becomes 0 and no base is read.
    const bool inside = from >= windowStart && from <= uint64_t(windowStart) + windowLength;
    const char* tractText = inside ? window + (from - windowStart) : window;
    const int tractLimit = inside ? int(uint64_t(windowStart) + windowLength - from) : 0;
    auto tract = [&](int phase) { return followsUnit(tractText, tractLimit, unit, phase); };
    int base;
    // The tract starts right behind the anchor and so already holds the reference allele's own R
    // bases; subtracting R / P stops them counting twice. For GCA to G before a tract CACACA,
    // refCount is (2 + 6) / 2 - 1 = 3 and altCount is 6 / 2 - 1 = 2.
    if (rPer == R) {
        out.refCount = (R + tract(R % P)) / P - R / P;
        base = R / P;
    } else {
        out.refCount = 0;
        base = rPer / P;
    }
    // An alternate made wholly of the unit runs on into the tract; otherwise its own leading match
    // is all that counts. For G to GCACA before CACACA this is 6 + 4 = 10 bases, so 5 units
    // against the reference's 3.
    const int altCount = aPer == S ? tract(S % P) + S : aPer;
    out.altCount = altCount / P - base;
    // A change with no copy of its unit next to it ends with a reference count of 0 and is not
    // reported as a repeat.
    if (out.refCount != 0 && out.altCount != 0) {
        out.unitLength = P;
        out.unit = unit;
    }
    return out;
}

void addSampleAnnotations(VariantContext& record, const SomaticRecordEvidence& ev, const Allele& locusRef,
                          const char* window, uint32_t windowLength, uint32_t windowStart, SomaticSiteInfo& info) {
    const SomaticReads& reads = *ev.reads;
    const char* tumor = reads.tumorName.c_str();
    addStrandOrientationCounts(record, ev, reads.tumor, tumor, false);
    addQualitySums(record, ev, reads.tumor, tumor, false);
    addAlleleDepths(record, ev, reads.tumor, tumor);
    // calledAlt numbers the alternates from 0 here, without the shift used for likelihood columns.
    info.repeat = tandemRepeat(uint32_t(record.pos), locusRef, ev.locus->alts[size_t(ev.calledAlt)], window,
                               windowLength, windowStart);
    if (info.repeat.unitLength > 0) {
        record.addInfo("RU", "%s", info.repeat.unit.c_str());
        record.setInfoFlag("STR", true);
        record.addInfo("RPA", "%d,%d", info.repeat.refCount, info.repeat.altCount);
    }
    if (ev.perSampleRankSums) addSampleRankSums(record, ev, reads.tumor, tumor, false);
    // Cleared before the early return, so a tumour-only record does not keep values from an
    // earlier use of info.
    info.normalAltQualSum = info.normalAltCount = 0;
    if (!reads.hasNormal()) return;
    const char* normal = reads.normalName.c_str();
    addStrandOrientationCounts(record, ev, reads.normal, normal, true);
    info.normalAltQualSum = addQualitySums(record, ev, reads.normal, normal, true);
    info.normalAltCount = addAlleleDepths(record, ev, reads.normal, normal);
    if (ev.perSampleRankSums) addSampleRankSums(record, ev, reads.normal, normal, true);
}

// ---------------------------------------------------------------------------
// Known-site lookups

bool hasRecordAt(const VCFCache* cache, uint32_t pos, std::vector<const VcfLine*>& lines) {
    // The fetch can also return records that began earlier and reach over pos, so the start is
    // compared again. The caller's lines vector is scratch space and is overwritten.
    if (!cache) return false;
    lines.clear();
    cache->fetch(pos, pos + 1, lines);
    for (const VcfLine* l : lines)
        if (l->start == pos) return true;
    return false;
}

// Looser than hasRecordAt: a deletion that began before pos and spans it counts as well.
bool hasRecordOver(const VCFCache* cache, uint32_t pos, std::vector<const VcfLine*>& lines) {
    if (!cache) return false;
    lines.clear();
    cache->fetch(pos, pos + 1, lines);
    return !lines.empty();
}

// Goes by position alone, without comparing alleles: a site in dbSNP is at risk unless some COSMIC
// file has a record starting there. The first COSMIC hit ends the lookups.
bool isGermlineAtRisk(const VCFCache* dbsnp, const std::vector<VCFCache*>& cosmic, uint32_t pos,
                      std::vector<const VcfLine*>& lines, bool trace) {
    const bool inDbsnp = hasRecordAt(dbsnp, pos, lines);
    bool inCosmic = false;
    for (const VCFCache* c : cosmic) inCosmic = inCosmic || hasRecordAt(c, pos, lines);
    const bool risk = inDbsnp && !inCosmic;
    if (trace)
        fprintf(stderr, "dbsnp %c cosmic %c germlineAtRisk %c\n", inDbsnp ? 't' : 'f', inCosmic ? 't' : 'f',
                risk ? 't' : 'f');
    return risk;
}

void annotateDbsnpId(const VCFCache* dbsnp, uint32_t pos, VariantContext& record, const Allele& ref,
                     const Allele& alt, std::vector<const VcfLine*>& lines) {
    if (!dbsnp) return;
    lines.clear();
    dbsnp->fetch(pos, pos + 1, lines);
    for (const VcfLine* line : lines) {
        // Stopping here relies on the lines coming in order of start.
        if (line->start > pos) break;
        if (line->start < pos) continue;
        // Unlike the risk test, the ID needs matching alleles; the first matching line wins.
        if (!lineHasAlleles(*line, ref, &alt, 1)) continue;
        record.id = line->id();
        record.setInfoFlag("DB", true);
        return;
    }
}
