// The three window stages of TNsnv: coverage counts and candidate
// positions, initial tumour LODs, and per-candidate pileups.
#include <algorithm>
#include <cstring>

#include "algo/onco/tnsnv.h"
#include "readdata/read.h"
#include "readdata/vcfcache.h"


namespace tnsnv {

// Sets [s, e) to the part of the read inside [rb, re), which may come out empty (s >= e);
// forBlocks then visits nothing. The fragment trim needs both mates mapped, on opposite strands,
// and a size of at most 100. A forward read at 1000 with isize 80 gets e capped at 1081, while a
// reverse read loses what lies before its mate's start.
void usableSpan(const Read* read, int64_t rb, int64_t re, int64_t& s, int64_t& e) {
    s = std::max<int64_t>(rb, read->pos);
    e = std::min<int64_t>(re, read->end);
    const uint16_t f = read->flag;
    const int64_t t = read->isize;
    // Mates of a short fragment read through into each other's adapter:
    // only the fragment itself is counted.
    if ((f & 0x1) && !(f & 0xc) && bool(f & 0x10) != bool(f & 0x20) && t != 0 && (t < 0 ? -t : t) <= 100) {
        const int64_t at = t < 0 ? -t : t;
        if (f & 0x10) {
            if (read->end > int64_t(read->matePos) + 1) s = std::max<int64_t>(s, read->matePos);
        } else if (read->pos <= int64_t(read->matePos) + t) {
            e = std::min<int64_t>(e, read->pos + at + 1);
        }
    }
}

// Fills marks with one byte per read base: 1 near a deletion, 2 near an insertion, 0 elsewhere.
// Each call overwrites the marks of the read before.
void indelProximity(const Read* read, std::vector<uint8_t>& marks) {
    const int n = read->seqLen;
    marks.assign(size_t(n > 0 ? n : 0), 0);
    int o = 0;
    for (int i = 0; i < read->nCigar; i++) {
        const uint32_t op = bamrec_cigar_at(read->cigar, i);
        const uint32_t code = op & 0xf, len = op >> 4;
        if (code == 1 || code == 2) {
            const uint8_t mark = code == 2 ? 1 : 2;
            // The window is five bases either side of the read offset where the operation starts,
            // whatever its length. In 20M3D30M, o is 20 and offsets 15 to 25 get mark 1. A base
            // already marked keeps its mark, so of two close indels the earlier one wins.
            const int from = std::max(0, o - 5), to = std::min(n, o + 6);
            for (int k = from; k < to; k++)
                if (!marks[size_t(k)]) marks[size_t(k)] = mark;
        }
        // Only operations that consume read bases move o. A deletion, skip or hard clip leaves it
        // in place; advancing there would shift later marks off their bases.
        if (code == 0 || code == 1 || code == 4 || code == 7 || code == 8) o += int(len);
    }
}

// Chooses which mate speaks for a position: 1 for the first, 2 for the second, 0 for neither, so
// that a fragment counts once at most. The mates are not interchangeable: ties and some deletion
// cases depend on their order.
int pickMate(int rBase, int rQual, bool rDel, int mBase, int mQual, bool mDel, int refCode, bool resolve) {
    const bool rHas = rBase < 4, mHas = mBase < 4;
    if (rHas && mHas) {
        if (rBase == mBase) return rQual >= mQual ? 1 : 2;
        if (!resolve) return 0;
        // Disagreeing mates resolve to one that differs from the reference. With reference C,
        // first T and second C this returns 1; if both differ, as with T and G, it returns 2.
        // Without resolve the position is dropped.
        return mBase == refCode ? 1 : 2;
    }
    if (rHas) return mDel ? 0 : 1;
    // A base in the second mate beats a deletion in the first only when resolve is set and the
    // base is not the reference. Where the first mate has neither, the second is taken.
    if (mHas) return (!rDel || (resolve && mBase != refCode)) ? 2 : 0;
    return 0;
}

}  // namespace tnsnv

namespace {

bool hasIndel(const Read* read) {
    for (int i = 0; i < read->nCigar; i++) {
        const uint32_t code = bamrec_cigar_at(read->cigar, i) & 0xf;
        if (code == 1 || code == 2) return true;
    }
    return false;
}

// Calls f(kind, refBegin, refEnd, readBegin) for the aligned and deletion
// blocks of read inside [s, e). Aligned blocks stop at the read's last base:
// a read stored without bases ("*") still has a CIGAR.
template <class F>
void forBlocks(const Read* read, int64_t s, int64_t e, F f) {
    if (s >= e) return;
    Read::BlockIter it;
    read->beginBlocks(it, Locus(s), Locus(e), Read::kBlockAligned | Read::kBlockDeletion);
    while (read->nextBlock(it)) {
        int64_t end = int64_t(it.refPos);
        if (it.kind == Read::kBlockAligned)
            end = std::min(end, int64_t(it.blockRefBeg) + read->seqLen - int64_t(it.blockReadBeg));
        if (end > int64_t(it.blockRefBeg) || it.kind != Read::kBlockAligned)
            f(it.kind, int64_t(it.blockRefBeg), end, int64_t(it.blockReadBeg));
    }
}

// Whether [pos, end) of a read holds a survivor of the cumulative counts c.
bool holdsSurvivor(const std::vector<int32_t>& c, const Read* read, int64_t wb, int64_t we) {
    // c[i] is the number of survivors before offset i, so the two entries differ exactly when one
    // lies between them. Clamping keeps a read that overhangs the window inside c, which needs one
    // entry more than the window has positions.
    const int64_t s = std::clamp<int64_t>(read->pos, wb, we), e = std::clamp<int64_t>(read->end, wb, we);
    return c[size_t(s - wb)] != c[size_t(e - wb)];
}

// The per-position layout of one read of an overlapping pair.
struct MateLayout {
    std::vector<uint8_t> code, qual, del;
    void reset(size_t n) {
        code.assign(n, 4);
        qual.assign(n, 0);
        del.assign(n, 0);
    }
};

}  // namespace

void TNsnv::Engine::countBase(tnsnv::SiteRecord& site, bool tumor, int code, int q) {
    if (code > 3) return;
    if (tumor) {
        site.tumorCount[code] += q >= param.minBaseQual;
        site.tumorQ20 += q > 19;
    } else {
        site.normalDepth += q >= param.minBaseQual;
        site.normalQ20 += q > 19;
    }
}

// Flags the site at a line's start only; a line that begins before the window leaves no mark even
// if it reaches in. Of several lines at one start, the last one's id or record stays.
void TNsnv::Engine::markEvents() {
    auto mark = [&](const std::vector<const VcfLine*>& lines, uint8_t flag, const char* what) {
        for (const VcfLine* line : lines) {
            if (int64_t(line->start) < wb || int64_t(line->start) >= we) continue;
            tnsnv::SiteRecord& s = sites[size_t(line->start - wb)];
            s.flags |= flag;
            if (flag == tnsnv::kSiteDbsnp) s.dbsnpId = line->id();
            if (flag == tnsnv::kSitePon) s.ponRecord = line;
            if (s.debugLevel & 1) fprintf(stderr, "%s event %s:%u-%u\n", what, line->chrom(), line->start, line->end);
        }
    };
    mark(dbsnpLines, tnsnv::kSiteDbsnp, "dbsnp");
    mark(cosmicLines, tnsnv::kSiteCosmic, "cosmic");
    mark(ponLines, tnsnv::kSitePon, "pon");
}

void TNsnv::Engine::stage1Reads() {
    for (const Read* read : singles) {
        int64_t s, e;
        tnsnv::usableSpan(read, wb, we, s, e);
        const bool tumor = isTumor(read);
        const bool counts = read->mapq > 0;
        const char* seq = read->sequence();
        forBlocks(read, s, e, [&](uint32_t kind, int64_t b, int64_t eb, int64_t rb) {
            for (int64_t p = b; p < eb; p++) {
                tnsnv::SiteRecord& site = sites[size_t(p - wb)];
                // Set for reads of mapq 0 and for deletions too, although they add no counts.
                // selectCandidates writes a position to the wiggle output by this flag, even at
                // depth zero.
                site.flags |= tnsnv::kSiteHasReads;
                if (kind != Read::kBlockAligned || !counts) continue;
                const int64_t off = rb + (p - b);
                countBase(site, tumor, tnsnv::kBaseCode[uint8_t(seq[off])], read->quals[off]);
            }
        });
    }
}

namespace {
// Lays out one mate inside [s, e) of the window; positions relative to lo.
void layOut(const Read* read, int64_t s, int64_t e, int64_t lo, MateLayout& m, std::vector<tnsnv::SiteRecord>* sites,
            int64_t wb) {
    const char* seq = read->sequence();
    forBlocks(read, s, e, [&](uint32_t kind, int64_t b, int64_t eb, int64_t rb) {
        for (int64_t p = b; p < eb; p++) {
            if (sites) (*sites)[size_t(p - wb)].flags |= tnsnv::kSiteHasReads;
            const size_t i = size_t(p - lo);
            if (kind == Read::kBlockAligned) {
                const int64_t off = rb + (p - b);
                m.code[i] = tnsnv::kBaseCode[uint8_t(seq[off])];
                m.qual[i] = read->quals[off];
            } else {
                m.del[i] = 1;
            }
        }
    });
}

// Lays out both mates of a pair over their common span [lo, hi) of the
// window [wb, we); false when the span is empty.
bool layOutPair(const Read* R, const Read* M, int64_t wb, int64_t we, MateLayout& r, MateLayout& m,
                std::vector<tnsnv::SiteRecord>* sites, int64_t& lo, int64_t& hi) {
    // The span runs from the earlier start to the later end, so stretches covered by one mate
    // alone are laid out too.
    lo = std::max<int64_t>(wb, std::min(R->pos, M->pos));
    hi = std::min<int64_t>(we, std::max(R->end, M->end));
    if (lo >= hi) return false;
    r.reset(size_t(hi - lo));
    m.reset(size_t(hi - lo));
    int64_t s, e;
    tnsnv::usableSpan(R, wb, we, s, e);
    layOut(R, s, e, lo, r, sites, wb);
    tnsnv::usableSpan(M, wb, we, s, e);
    layOut(M, s, e, lo, m, sites, wb);
    return true;
}
}  // namespace

void TNsnv::Engine::stage1Pairs() {
    MateLayout r, m;
    for (auto it = pairs.begin(); it != pairs.end();) {
        const Read* R = *it++;
        if (it == pairs.end()) break;
        const Read* M = *it++;
        int64_t lo, hi;
        if (!layOutPair(R, M, wb, we, r, m, &sites, lo, hi)) continue;
        const bool tumor = isTumor(R);
        // For the normal only the depth is counted, so a disagreement is always resolved and the
        // position can still count once. In the tumour the choice changes the allele counts, and
        // detectPon decides.
        const bool resolve = tumor ? param.detectPon : true;
        for (int64_t p = lo; p < hi; p++) {
            const size_t i = size_t(p - lo);
            tnsnv::SiteRecord& site = sites[size_t(p - wb)];
            const int refCode = tnsnv::kBaseCode[uint8_t(site.refLetter)];
            const int pick =
                tnsnv::pickMate(r.code[i], r.qual[i], r.del[i], m.code[i], m.qual[i], m.del[i], refCode, resolve);
            // The pick is made before mapping quality is looked at: if the picked mate has mapq 0,
            // the position adds nothing and the other mate is not tried.
            if (pick == 1 && R->mapq > 0) countBase(site, tumor, r.code[i], r.qual[i]);
            if (pick == 2 && M->mapq > 0) countBase(site, tumor, m.code[i], m.qual[i]);
        }
    }
}

// Turns the first-stage counts into alternate fractions and keeps positions with an allele worth
// scoring. The event flags and the counts of singles and pairs must be complete by then.
void TNsnv::Engine::selectCandidates() {
    const size_t n = sites.size();
    const bool haveNormal = !snv->normalSample.empty();
    survivors1.clear();
    for (size_t i = 0; i < n; i++) {
        if (reject[i]) continue;
        tnsnv::SiteRecord& s = sites[i];
        s.tumorDepth = s.tumorCount[0] + s.tumorCount[1] + s.tumorCount[2] + s.tumorCount[3];
        const bool tumorCovered = s.tumorDepth >= 14;
        // A site whose low two flag bits show dbsnp alone needs a normal depth of 19 instead of 8.
        // Coverage is flagged and reported here but rejects no position.
        const bool germline = (s.flags & 3) == tnsnv::kSiteDbsnp;
        const bool normalCovered = s.normalDepth >= (germline ? 19u : 8u);
        const bool covered = tumorCovered && (!haveNormal || normalCovered);
        if (covered) s.flags |= tnsnv::kSiteCovered;
        if (s.debugLevel > 0)
            fprintf(stderr,
                    "tumor_final_depth=%d normal_final_depth=%d isTumorCovered=%c isNormalCovered=%c "
                    "isGermline=%c noNormal=%c covered=%c\n",
                    int(s.tumorDepth), int(s.normalDepth), tumorCovered ? 't' : 'f', normalCovered ? 't' : 'f',
                    germline ? 't' : 'f', haveNormal ? 'f' : 't', covered ? 't' : 'f');
        if (s.flags & tnsnv::kSiteHasReads) writeWiggle(s);
        const int r = tnsnv::kBaseCode[uint8_t(s.refLetter)];
        // Later steps skip an allele whose state is not zero, which is how the reference base
        // stays out of the LOD sums.
        s.state[r] = tnsnv::kStateRef;
        bool alive = false;
        for (int a = 0; a < 4; a++) {
            if (a == r) continue;
            // The other two alternates are left out of the denominator: 3 alternate, 57 reference
            // and 4 other bases give 3 / 60 = 0.05. With neither base present the fraction is 0.
            const uint64_t both = s.tumorCount[a] + s.tumorCount[r];
            s.fraction[a] = both ? double(s.tumorCount[a]) / double(both) : 0;
            if (s.fraction[a] < param.minTumorAlleleFrac && !param.outAllLocus) s.state[a] = tnsnv::kStateLowFraction;
            alive = alive || s.state[a] == 0;
        }
        if (!alive) reject[i] = 2;
        else survivors1.push_back(wb + int64_t(i));
    }
    // The window end closes the list as a sentinel. The loops that start from lower_bound test
    // only *p against the end of a block or pair, which never passes we, so without it they would
    // run off the vector.
    survivors1.push_back(we);
    c1.assign(n + 1, 0);
    for (size_t i = 0; i < n; i++) c1[i + 1] = c1[i] + (reject[i] == 0);
}

namespace {
// Adds the initial-LOD terms of base b (quality q) at a site.
void addInitLod(tnsnv::SiteRecord& s, int b, int q) {
    const int r = tnsnv::kBaseCode[uint8_t(s.refLetter)];
    for (int a = 0; a < 4; a++) {
        if (s.state[a] != 0) continue;
        // Each base adds its log-likelihood at the observed fraction minus that under the
        // reference-only model, so the sum is the allele's LOD. The fraction must be final before
        // the first base is added, or the terms would belong to different models.
        s.initLod[a] += tnsnv::alleleFractionLogLikelihood(r, a, b, q, s.fraction[a]) - tnsnv::gTables.t0[r][a][b][q];
    }
}
}  // namespace

void TNsnv::Engine::stage2Reads() {
    for (const Read* read : singles) {
        if (!isTumor(read) || read->mapq == 0 || !holdsSurvivor(c1, read, wb, we)) continue;
        int64_t s, e;
        tnsnv::usableSpan(read, wb, we, s, e);
        const char* seq = read->sequence();
        forBlocks(read, s, e, [&](uint32_t kind, int64_t b, int64_t eb, int64_t rb) {
            if (kind != Read::kBlockAligned) return;
            for (auto p = std::lower_bound(survivors1.begin(), survivors1.end(), b); *p < eb; ++p) {
                const int64_t off = rb + (*p - b);
                const int code = tnsnv::kBaseCode[uint8_t(seq[off])];
                const int q = read->quals[off];
                // These limits, with the mapq test above, match those of the first stage, so the
                // LOD is summed over the same bases the fraction came from.
                if (code > 3 || q < param.minBaseQual) continue;
                addInitLod(sites[size_t(*p - wb)], code, q);
            }
        });
    }
}

void TNsnv::Engine::stage2Pairs() {
    MateLayout r, m;
    for (auto it = pairs.begin(); it != pairs.end();) {
        const Read* R = *it++;
        if (it == pairs.end()) break;
        const Read* M = *it++;
        if (!isTumor(R)) continue;
        if (!holdsSurvivor(c1, R, wb, we) && !holdsSurvivor(c1, M, wb, we)) continue;
        int64_t lo, hi;
        if (!layOutPair(R, M, wb, we, r, m, nullptr, lo, hi)) continue;
        for (auto p = std::lower_bound(survivors1.begin(), survivors1.end(), lo); *p < hi; ++p) {
            const size_t i = size_t(*p - lo);
            tnsnv::SiteRecord& site = sites[size_t(*p - wb)];
            if (reject[size_t(*p - wb)]) continue;
            const int refCode = tnsnv::kBaseCode[uint8_t(site.refLetter)];
            // The resolve argument equals the one stage1Pairs uses for the tumour; if they
            // differed, fraction and LOD would rest on different picks.
            const int pick =
                tnsnv::pickMate(r.code[i], r.qual[i], r.del[i], m.code[i], m.qual[i], m.del[i], refCode, param.detectPon);
            const Read* picked = pick == 1 ? R : M;
            const MateLayout& l = pick == 1 ? r : m;
            if (!pick || picked->mapq == 0 || l.qual[i] < param.minBaseQual) continue;
            addInitLod(site, l.code[i], l.qual[i]);
        }
    }
}

void TNsnv::Engine::pruneCandidates() {
    const size_t n = sites.size();
    survivors2.clear();
    for (size_t k = 0; k + 1 < survivors1.size(); k++) {
        const size_t i = size_t(survivors1[k] - wb);
        if (reject[i]) continue;
        tnsnv::SiteRecord& s = sites[i];
        bool alive = false;
        for (int a = 0; a < 4; a++) {
            if (s.state[a] != 0) continue;
            if (s.initLod[a] < param.minInitTumorLod && !param.outAllLocus) s.state[a] = tnsnv::kStateLowLod;
            alive = alive || s.state[a] == 0;
        }
        // With outAllLocus a position stays even when no allele is left. survivors2 and the zeros
        // in reject must stay in step, because buildPileups uses c2 as an index into the
        // survivors.
        if (!alive && !param.outAllLocus) reject[i] = 4;
        else survivors2.push_back(survivors1[k]);
    }
    survivors2.push_back(we);
    c2.assign(n + 1, 0);
    for (size_t i = 0; i < n; i++) c2[i + 1] = c2[i] + (reject[i] == 0);
}

// Judges the read as a whole: an XT tag of M, no stored bases, too large a soft-clipped share, or
// too high a sum of mismatch qualities. A bad read still enters the pileups, without kPeGoodRead.
bool TNsnv::Engine::isBadRead(const Read* read) const {
    if (const BAMRead* bam = dynamic_cast<const BAMRead*>(read))
        if (bam_aux_char(bam_aux_find(&bam->record, "XT")) == 'M') return true;
    if (read->seqLen == 0) return true;
    int64_t clipped = 0, total = 0;
    for (int i = 0; i < read->nCigar; i++) {
        const uint32_t op = bamrec_cigar_at(read->cigar, i);
        // The total takes in every CIGAR operation, deletions included, so 30S60M10D gives a
        // clipped share of 30 / 100 = 0.3.
        total += op >> 4;
        if ((op & 0xf) == 4) clipped += op >> 4;
    }
    if (total > 0 && float(clipped) / float(total) >= param.maxReadClipFrac) return true;
    const char* seq = read->sequence();
    const int64_t refEnd = refBegin + int64_t(refBases.size());
    int64_t refPos = read->pos, readPos = 0, sum = 0;
    for (int i = 0; i < read->nCigar; i++) {
        const uint32_t op = bamrec_cigar_at(read->cigar, i);
        const uint32_t code = op & 0xf;
        const int64_t len = op >> 4;
        if (code == 0 || code == 7 || code == 8) {
            if (refPos >= refBegin)
                for (int64_t k = 0; k < len && refPos + k < refEnd && readPos + k < read->seqLen; k++)
                    if (seq[readPos + k] != refAt(refPos + k)) sum += read->quals[readPos + k];
            refPos += len;
            readPos += len;
        } else if (code == 2 || code == 3) {
            refPos += len;
        } else if (code == 1 || code == 4) {
            readPos += len;
        }
    }
    return sum > param.mismatchQualSum;
}

void TNsnv::Engine::buildPileups() {
    const size_t count = survivors2.size() - 1;
    if (tumorPileups.size() < count) {
        tumorPileups.resize(count);
        normalPileups.resize(count);
    }
    for (size_t k = 0; k < count; k++) {
        for (tnsnv::Pileup* p : {&tumorPileups[k], &normalPileups[k]}) {
            // clear keeps the storage, so a pileup grown past 4000 elements is swapped with an
            // empty one to give the memory back before 1000 are reserved.
            if (p->capacity() > 4 * 1000) tnsnv::Pileup().swap(*p);
            p->clear();
            p->reserve(1000);
        }
    }
    auto addRead = [&](const Read* read) {
        if (!holdsSurvivor(c2, read, wb, we)) return;
        const bool tumor = isTumor(read);
        const bool bad = isBadRead(read);
        // marks is refilled only for tumour reads with an indel and otherwise holds those of an
        // earlier read, so it may be used only when nearIndel is true.
        const bool nearIndel = tumor && hasIndel(read);
        if (nearIndel) tnsnv::indelProximity(read, marks);
        uint32_t common = (tumor ? uint32_t(tnsnv::kPeTumor) : 0u) |
                          ((read->flag & 0x10) ? uint32_t(tnsnv::kPeReverse) : uint32_t(tnsnv::kPeForward)) |
                          (read->mapq > 0 ? uint32_t(tnsnv::kPeMapq) : 0u) | (bad ? 0u : uint32_t(tnsnv::kPeGoodRead));
        int64_t s, e;
        tnsnv::usableSpan(read, wb, we, s, e);
        const char* seq = read->sequence();
        forBlocks(read, s, e, [&](uint32_t kind, int64_t b, int64_t eb, int64_t rb) {
            for (auto p = std::lower_bound(survivors2.begin(), survivors2.end(), b); *p < eb; ++p) {
                // The number of survivors before a position is also its rank in survivors2, and so
                // the index of its pileup.
                const size_t k = size_t(c2[size_t(*p - wb)]);
                tnsnv::Pileup& pileup = tumor ? tumorPileups[k] : normalPileups[k];
                if (kind == Read::kBlockAligned) {
                    const int64_t off = rb + (*p - b);
                    const int code = tnsnv::kBaseCode[uint8_t(seq[off])];
                    if (code > 3) continue;
                    const int q = read->quals[off];
                    uint32_t flags = common | tnsnv::kPeBase | (q >= param.minBaseQual ? uint32_t(tnsnv::kPeQual) : 0u);
                    if (nearIndel && size_t(off) < marks.size()) {
                        if (marks[size_t(off)] == 1) flags |= tnsnv::kPeNearDel;
                        if (marks[size_t(off)] == 2) flags |= tnsnv::kPeNearIns;
                    }
                    pileup.push_back({flags, tnsnv::gTables.error[q], read, uint8_t(code), uint8_t(q)});
                } else {
                    // A deletion carries neither kPeBase nor kPeQual, so masks that ask for either
                    // pass over it; its base 0 would otherwise read as A. The error 1e-6 is that
                    // of quality 60.
                    pileup.push_back({common, 1e-6, read, 0, 60});
                }
            }
        });
    };
    for (const Read* read : singles) addRead(read);
    // Both mates of a pair are added without pickMate, so a position they share can get two
    // elements from one fragment.
    for (const Read* read : pairs) addRead(read);
}
