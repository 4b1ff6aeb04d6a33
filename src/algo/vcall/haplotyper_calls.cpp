// Region calling: candidate sites from the haplotypes' differences with the
// reference, every read scored against every haplotype (pair-HMM chunks on
// the pool), reads realigned to their best haplotypes, then per site the
// alleles, the reads' allele likelihoods, the ALT cap, the genotype
// likelihoods, QUAL and the record; in gvcf mode the reference confidence
// around the calls, and with phasing the region's records held back until
// the phaser has marked them.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "algo/assembler/haplotype.h"
#include "algo/vcall/haplotyper.h"
#include "algo/vcall/pairhmm.h"
#include "algo/vcall/phaser.h"
#include "algo/vcall/realignedread.h"
#include "driver/logspacemath.h"
#include "driver/phasetimer.h"
#include "driver/thread_coop.h"
#include "readdata/bamheader.h"
#include "readdata/readcache.h"

namespace {

// Log10 of zero: the starting value for maxima and for sums in log space.
constexpr double kCallsNegInf = -std::numeric_limits<double>::infinity();

// An empty sequence passes; N and lower-case bases do not.
bool basesAreACGT(const char* bases, int length) {
    for (int i = 0; i < length; ++i) {
        const char c = bases[i];
        if (c != 'A' && c != 'C' && c != 'G' && c != 'T') return false;
    }
    return true;
}

// A NaN with its sign bit set: the read is left out of scoring but still
// counted by depth-like annotations.
double excludedMark() { return std::copysign(std::numeric_limits<double>::quiet_NaN(), -1.0); }

// A NaN mark in the first cell of each read left out of scoring: too
// short a clip, too low a mapping quality, or its mate on another contig.
void markExcluded(const std::vector<ReadClip>& clips, size_t H, int minMapQual, std::vector<double>& out) {
    // Just the first cell of a read's row is marked, and later steps test that cell alone. H must
    // be at least 1, which calcRegion ensures by insisting on a reference haplotype.
    for (size_t a = 0; a < clips.size(); ++a) {
        const ReadClip& c = clips[a];
        if (c.readEnd - c.readBeg < 10 || c.read->mapq < minMapQual || (c.read->extFlags & kExtMateOtherContig))
            out[a * H] = excludedMark();
    }
}

// Whether a region's C x H read-haplotype pairs are scored in one piece,
// not split into chunks for the pool.
bool scoredInOnePiece(int chunkSize, size_t C, size_t H) {
    // The product is taken in 64 bits. With a chunk size of 1000 and 20 haplotypes, 50 reads are
    // scored in one piece and 51 are split.
    return chunkSize < 1 || uint64_t(chunkSize) >= uint64_t(C) * H;
}

// The third field carries the reference flag here, whereas for site alleles it holds the length of
// the shared reference tail.
Allele haplotypeAllele(const Haplotype* h) { return Allele{h->bases, int32_t(h->length), h->isRef ? 1 : 0}; }

}  // namespace

// Fills the rows of reads begin to end in a matrix shared with other chunks. Concurrent calls must
// therefore get separate read ranges, and the clips and haplotypes must not change meanwhile.
void pairhmmChunk(const PairHMM* hmm, const std::vector<ReadClip>* clips, const std::vector<Allele>* haplotypes,
                  double* likelihoods, unsigned begin, unsigned end, int debug) {
    PHASE_TIMER_SCOPE(phmmTimer, "pairhmm");
    hmm->computeLikelihoods(*clips, *haplotypes, likelihoods, begin, end, debug);
}

// Does the clipping, and for small regions the scoring, ahead of calcRegion, which swaps the
// results in according to scoredClips and scoredLikelihoods. The clip and mark settings must match
// those in calcRegion and scoreReads, or results would depend on which path ran. Regions with
// debug flags are left to the engine, which prints them.
void Haplotyper::AssemblyTask::score() {
    if (!pairHMM || haplotypes.empty() || dbglocFlags(callable) != 0) return;
    {
        PHASE_TIMER_SCOPE(clipTimer, "clip_region");
        makeReadClips(extended.begin, extended.end, uint8_t(param->minBaseQual), reads, regionClips,
                      param->trimSoftClip != 0);
        linkMateClips(regionClips);
    }
    // Set even when scoring is skipped below: calcRegion then takes over the clips and computes
    // the likelihoods itself.
    scoredClips = true;
    // The worker splits larger regions into chunks for the pool.
    const size_t C = regionClips.size(), H = haplotypes.size();
    if (C == 0 || !scoredInOnePiece(param->phmmChunkSize, C, H)) return;
    std::vector<Allele> alleles;
    alleles.reserve(H);
    for (const Haplotype* h : haplotypes) alleles.push_back(haplotypeAllele(h));
    likelihoods.assign(C * H, 0.0);
    markExcluded(regionClips, H, param->minMapQual, likelihoods);
    pairhmmChunk(pairHMM, &regionClips, &alleles, likelihoods.data(), 0, unsigned(C), 0);
    scoredLikelihoods = true;
}

// Collects each haplotype's differences from the reference by start position, and lists the
// haplotypes as alleles in the same order. The index i thus names both the haplotype of a
// SiteAllele and its column in the likelihood matrix.
void Haplotyper::Engine::buildVariants(const std::vector<const Haplotype*>& haplotypes, const Haplotype& ref) {
    PHASE_TIMER_SCOPE(buildTimer, "build_variants");
    sites.clear();
    haplotypeAlleles.clear();
    EventMap events;
    for (size_t i = 0; i < haplotypes.size(); ++i) {
        const Haplotype* hap = haplotypes[i];
        events.clear();
        hap->computeEvents(ref, events);
        // Reset for each haplotype, so that the merge below cannot join events of two haplotypes.
        int64_t previous = -1;
        for (const HaplotypeEvent& e : events) {
            const int refOffset = e.location.begin - ref.location.begin;
            const int refLength = e.location.end - e.location.begin;
            const char* refBases = ref.bases + refOffset;
            const char* altBases = e.haplotype->bases + e.offset;
            // Events reaching outside the reference haplotype are dropped, as their reference
            // bases could not be read.
            if (refOffset < 0 || uint64_t(refOffset + refLength) > ref.length) continue;
            if (!basesAreACGT(refBases, refLength) || !basesAreACGT(altBases, e.alleleLength)) continue;
            std::vector<SiteAllele>& site = sites[uint32_t(e.location.begin)];
            // Two events of one haplotype at the same start become one entry with the larger
            // lengths: lengths 1/1 followed by 1/3 give 1/3. The base pointers and the mark of the
            // first event are kept.
            if (previous == e.location.begin && !site.empty()) {
                SiteAllele& last = site.back();
                last.refLength = std::max(last.refLength, refLength);
                last.altLength = std::max(last.altLength, e.alleleLength);
            } else {
                site.push_back(SiteAllele{int(i), refBases, refLength, altBases, e.alleleLength,
                                          e.type != HaplotypeEvent::SNP ? 1 : 0});
            }
            previous = e.location.begin;
        }
        haplotypeAlleles.push_back(haplotypeAllele(hap));
    }
}

void Haplotyper::Engine::scoreReads(const Interval& callable, int flags) {
    const size_t C = clips.size(), H = haplotypeAlleles.size();
    readHapLikelihoods.assign(C * H, 0.0);
    // The marks must be in place before scoring, so that computeLikelihoods finds them in the
    // matrix it is given.
    markExcluded(clips, H, minMapQual, readHapLikelihoods);
    if (flags & 8)
        fprintf(stderr, "+%s:%u-%u R%luxH%lu\n", callable.contig, callable.begin, callable.end, (unsigned long)C,
                (unsigned long)H);
    if (C == 0 || H == 0) return;
    const int debug = (flags & 8) ? -1 : 0;
    thread_coop* pool = context->pool;
    if (!scoredInOnePiece(phmmChunkSize, C, H) && pool) {
        // Reads per chunk, rounded up: a chunk size of 1000 with 30 haplotypes gives 34 reads, or
        // 1020 pairs. Rounding up also keeps the count at 1 or more when there are more haplotypes
        // than the chunk size.
        const unsigned perChunk = unsigned((uint64_t(phmmChunkSize) + H - 1) / H);
        const PairHMM* hmm = pairHMM;
        const std::vector<ReadClip>* c = &clips;
        const std::vector<Allele>* h = &haplotypeAlleles;
        double* out = readHapLikelihoods.data();
        if (flags & 8)
            fprintf(stderr, "CHUNK %s:%u-%u R%luxH%lu split into %lu chunks\n", callable.contig, callable.begin,
                    callable.end, (unsigned long)C, (unsigned long)H, (unsigned long)((C + perChunk - 1) / perChunk));
        // The chunks write straight into readHapLikelihoods through captured pointers, each to its
        // own rows, so no result has to be merged afterwards.
        runChunks(pool, unsigned(C), perChunk,
                  [hmm, c, h, out, debug](unsigned b, unsigned e) { pairhmmChunk(hmm, c, h, out, b, e, debug); });
    } else {
        pairhmmChunk(pairHMM, &clips, &haplotypeAlleles, readHapLikelihoods.data(), 0, unsigned(C), debug);
    }
}

void Haplotyper::Engine::realignReads(const std::vector<const Haplotype*>& haplotypes, const Haplotype* ref,
                                      int flags) {
    // Starts as a copy of clips with the same indices. That lets calcRegion tell a replaced read
    // from an original by comparing the two lists.
    realigned = clips;
    const unsigned C = unsigned(realigned.size());
    thread_coop* pool = context->pool;
    // Up to 200 reads are realigned on this thread; above that, chunks of 200 go to the pool and
    // each works on its own range of realigned.
    if (C > 200 && pool) {
        std::vector<ReadClip>* out = &realigned;
        const std::vector<double>* L = &readHapLikelihoods;
        const std::vector<Allele>* alleles = &haplotypeAlleles;
        const std::vector<const Haplotype*>* haps = &haplotypes;
        runChunks(pool, C, 200, [haps, alleles, L, ref, out, flags](unsigned b, unsigned e) {
            realignReadChunk(*haps, *alleles, *L, ref, *out, b, e, flags);
        });
    } else {
        realignReadChunk(haplotypes, haplotypeAlleles, readHapLikelihoods, ref, realigned, 0, C, flags);
    }
}

// Runs a region from haplotypes to records: sites first, then clips, likelihoods and realignment,
// and last callSites. Each step leaves its result in engine members that the next one reads, so
// the order is fixed. Work done ahead by an AssemblyTask is swapped in rather than repeated.
void Haplotyper::Engine::calcRegion(const Interval& active, const Interval& callable, const Interval& extended,
                                    const std::list<const Haplotype*>& haplotypeList,
                                    std::vector<ReadClip>& regionClips, const std::list<Read*>& reads,
                                    AssemblyTask* scored) {
    std::vector<const Haplotype*> haplotypes(haplotypeList.begin(), haplotypeList.end());
    const Haplotype* ref = nullptr;
    for (const Haplotype* h : haplotypes)
        if (h->isRef) {
            ref = h;
            break;
        }
    // Events and site positions are measured against the reference haplotype, so a list without
    // one cannot be called.
    if (!ref) throw std::runtime_error("ref != 0");
    buildVariants(haplotypes, *ref);
    if (scored && scored->scoredClips) {
        clips.swap(scored->regionClips);
    } else {
        PHASE_TIMER_SCOPE(clipTimer, "clip_region");
        makeReadClips(extended.begin, extended.end, uint8_t(minBaseQual), reads, clips, trimSoftClip != 0);
        linkMateClips(clips);
    }
    const int flags = dbglocFlags(callable);
    // Ready-made likelihoods fit only the clips they were computed from, as row a belongs to clip
    // a; score() sets this flag after it has set scoredClips.
    if (scored && scored->scoredLikelihoods)
        readHapLikelihoods.swap(scored->likelihoods);
    else
        scoreReads(callable, flags);
    realignReads(haplotypes, ref, flags);
    if (flags & 16) {
        for (const Haplotype* h : haplotypes) {
            fprintf(stderr, "%s\t%d\t%lu\t%s\t", h->isRef ? "REF" : "HAP", h->location.begin + 1,
                    (unsigned long)h->length, CigarUtils::cigarString(h->cigar).c_str());
            fwrite(h->bases, 1, h->length, stderr);
            fputc('\n', stderr);
        }
        const size_t H = haplotypeAlleles.size();
        for (size_t a = 0; a < realigned.size(); ++a) {
            const double* row = readHapLikelihoods.data() + a * H;
            // Reads left out of scoring have no likelihoods to print.
            if (std::isnan(row[0])) continue;
            const ReadClip& c = realigned[a];
            fprintf(stderr, "%s\t%u\t%d\t%s", c.read->name, c.refBeg + 1, c.readEnd - c.readBeg,
                    cigarToString(*c.read).c_str());
            for (size_t h = 0; h < H; ++h) fprintf(stderr, "\t%f", row[h]);
            fputc('\n', stderr);
        }
    }
    // Cleans up on return and on a throw from callSites alike, so that a failed region leaves
    // neither realigned reads behind nor the record buffer switched on.
    struct Release {
        Engine& e;
        ~Release() {
            // Deletes just the reads that realignment put in place of the originals; where both
            // lists hold the same pointer, the read is not the engine's to delete. Until then
            // clips must stay index for index as it was when realigned was copied.
            for (size_t i = 0; i < e.realigned.size(); ++i)
                if (i >= e.clips.size() || e.realigned[i].read != e.clips[i].read) delete e.realigned[i].read;
            e.realigned.clear();
            e.recordBufferOn = false;
        }
    } release{*this};
    {
        PHASE_TIMER_SCOPE(callTimer, "call_region");
        callSites(active, callable, extended, regionClips, reads);
    }
}

// ---------------------------------------------------------------------------
// Sites

int buildSiteAlleles(const std::vector<SiteAllele>& entries, size_t haplotypeCount, bool gvcf,
                     std::vector<char>& buffer, std::vector<Allele>& alts,
                     std::vector<std::vector<int>>& alleleHaplotypes, bool& allSnp) {
    // U is the longest reference span among the entries, and shorter ones are extended with
    // reference bases to that span so that one REF serves all ALTs. If a deletion ACG>A shares its
    // start with a SNP A>T, U is 3 and the SNP becomes TCG with a trailing reference length of 2.
    int U = 0;
    for (const SiteAllele& sa : entries) U = std::max(U, sa.refLength);
    alts.clear();
    alleleHaplotypes.assign(1, std::vector<int>());
    allSnp = true;
    std::vector<bool> seen(haplotypeCount, false);
    for (const SiteAllele& sa : entries) {
        if (sa.refLength != 1 || sa.altLength != 1) allSnp = false;
        Allele alt{sa.alt, sa.altLength, 0};
        // An entry that already spans U and has no mark can point at the haplotype's own bases;
        // others need a rebuilt copy.
        if (sa.refLength < U || sa.mark) {
            const size_t at = buffer.size();
            const size_t need = size_t(sa.altLength + U - sa.refLength);
            // Sized for the whole region before the first site: never moves.
            if (at + need > buffer.capacity()) throw std::logic_error("paddedAlleleBuffer too small");
            buffer.resize(at + need);
            char* out = buffer.data() + at;
            // A marked entry, one that began as something other than a SNP, takes its first base
            // from the reference; a SNP keeps its own.
            out[0] = sa.mark ? sa.ref[0] : sa.alt[0];
            if (sa.altLength > 1) memcpy(out + 1, sa.alt + 1, size_t(sa.altLength - 1));
            if (U > sa.refLength) memcpy(out + sa.altLength, sa.ref + sa.refLength, size_t(U - sa.refLength));
            alt = Allele{out, int32_t(need), U - sa.refLength};
        }
        size_t k = 0;
        // Haplotypes whose extended bases agree share one ALT. Slot 0 of alleleHaplotypes is the
        // reference, hence the k + 1.
        for (; k < alts.size(); ++k)
            if (alts[k].length == alt.length && memcmp(alts[k].bases, alt.bases, size_t(alt.length)) == 0) break;
        if (k == alts.size()) {
            alts.push_back(alt);
            alleleHaplotypes.push_back(std::vector<int>{sa.haplotype});
        } else {
            alleleHaplotypes[k + 1].push_back(sa.haplotype);
        }
        if (size_t(sa.haplotype) < seen.size()) seen[size_t(sa.haplotype)] = true;
    }
    // A haplotype without an entry at this site counts as carrying the reference allele.
    for (size_t h = 0; h < seen.size(); ++h)
        if (!seen[h]) alleleHaplotypes[0].push_back(int(h));
    // The non-reference allele goes last and has no haplotypes; siteReadLikelihoods derives its
    // values from the other alleles.
    if (gvcf) {
        alts.push_back(nonRefAllele);
        alleleHaplotypes.push_back(std::vector<int>());
    }
    return U;
}

// Adds up what buildSiteAlleles will append for the sites in range, so its condition and size
// formula must stay in step with that function. For ACG>A and A>T at one start the sum is 1 + 3 =
// 4 bytes.
size_t rebuiltAlleleBytes(const CandidateSite& sites, uint32_t begin, uint32_t end) {
    size_t bytes = 0;
    for (const auto& [pos, entries] : sites) {
        if (pos < begin || pos >= end) continue;
        int U = 0;
        for (const SiteAllele& sa : entries) U = std::max(U, sa.refLength);
        for (const SiteAllele& sa : entries)
            if (sa.refLength < U || sa.mark) bytes += size_t(U + sa.altLength - sa.refLength);
    }
    return bytes;
}

void capSiteAlleles(size_t maxAlts, const std::vector<double>& totals, size_t readCount, std::vector<double>& rows,
                    std::vector<Allele>& alts, std::vector<std::vector<int>>& alleleHaplotypes) {
    const size_t A = alts.size(), M = maxAlts;
    if (A <= M) return;
    std::vector<double> sorted(totals.begin(), totals.begin() + ptrdiff_t(A + 1));
    std::sort(sorted.begin(), sorted.end());
    // With A + 1 totals, the one at A - M is the lowest that still fits among the best M + 1, and
    // slots counts how many ties at that value may stay. For A = 4, M = 2 and totals 0, -5, -9,
    // -7, -3, T is -5 with one slot, so alleles 0, 1 and 4 are kept.
    const double T = sorted[A - M];
    size_t slots = 0;
    for (size_t r = A - M; r <= A; ++r)
        if (sorted[r] == T) ++slots;
    // The reference is kept whatever its total.
    std::vector<size_t> keep{0};
    for (size_t k = 1; k <= A; ++k) {
        const double t = totals[k];
        if (t > T || (t == T && slots > 0)) {
            if (t == T) --slots;
            keep.push_back(k);
        }
    }
    // If the reference did not rank among the best M + 1, the loop can collect one allele too
    // many, and the last is cut.
    if (keep.size() > M + 1) keep.resize(M + 1);
    const size_t W = A + 1, W2 = keep.size();
    // The rows are narrowed in place. W2 is at most W and keep[j] is at least j, so going forward
    // no cell is overwritten before it has been read.
    for (size_t m = 0; m < readCount; ++m) {
        const double* in = rows.data() + m * W;
        double* out = rows.data() + m * W2;
        for (size_t j = 0; j < W2; ++j) out[j] = in[keep[j]];
    }
    rows.resize(readCount * W2);
    std::vector<Allele> keptAlts;
    std::vector<std::vector<int>> keptHaps{alleleHaplotypes[0]};
    // keep counts the reference as 0 while alts does not, hence the - 1 for alts alone.
    for (size_t j = 1; j < W2; ++j) {
        keptAlts.push_back(alts[keep[j] - 1]);
        keptHaps.push_back(alleleHaplotypes[keep[j]]);
    }
    alts.swap(keptAlts);
    alleleHaplotypes.swap(keptHaps);
}

// For one sample, a read's likelihood under a genotype is the average of its allele likelihoods
// weighted by copy number, and these are added up over the reads in log10. The output is relative
// to the best genotype, and a sample without usable reads gets all zeros.
void siteGenotypeLikelihoods(const double* rows, size_t readCount, size_t width, int ploidy, const int* readSamples,
                             int sample, std::vector<double>& out) {
    const int P = ploidy;
    const size_t W = width;
    const double log10P = LogSpaceMath::log10Cached(P);
    const double log10Two = LogSpaceMath::log10Cached(2);
    const size_t G = size_t(GenotypeIndex::genotypeCount(int(W), P));
    out.assign(G, 0.0);
    double* gl = out.data();
    std::vector<int> c(W, 0);
    for (size_t m = 0; m < readCount; ++m) {
        const double* w = rows + m * W;
        // The first cell decides for the whole row, and either kind of NaN leaves the read out.
        if (std::isnan(w[0]) || readSamples[m] != sample) continue;
        if (P == 2) {
            size_t index = 0;
            // Diploid shortcut in the same genotype order as the general loop: 0/0, 0/1, 1/1, 0/2,
            // 1/2, 2/2.
            for (size_t a2 = 0; a2 < W; ++a2)
                for (size_t a1 = 0; a1 <= a2; ++a1) gl[index++] += LogSpaceMath::approxLog10Sum(w[a2], w[a1]) - log10Two;
            continue;
        }
        std::fill(c.begin(), c.end(), 0);
        // c holds the copies of each allele, starting with all on the reference. For ploidy 2 and
        // three alleles it runs through 200, 110, 020, 101, 011, 002, the order in which gl is
        // indexed.
        c[0] = P;
        for (size_t index = 0; index < G; ++index) {
            double sum = kCallsNegInf;
            for (size_t k = 0; k < W; ++k)
                if (c[k] > 0) sum = LogSpaceMath::approxLog10Sum(sum, LogSpaceMath::log10Cached(c[k]) + w[k]);
            gl[index] += sum - log10P;
            if (c[0] >= 1) {
                if (W < 2) break;
                c[0]--;
                c[1]++;
                continue;
            }
            size_t k = 1;
            while (k < W && c[k] < 1) ++k;
            // All copies sit on the last allele, so the enumeration is complete.
            if (k + 1 >= W) break;
            // Carry step: one copy moves from the lowest occupied allele to the next, and the rest
            // return to the reference. From 020 this gives 101.
            c[0] = c[k] - 1;
            c[k] = 0;
            c[k + 1]++;
        }
    }
    double best = kCallsNegInf;
    for (size_t i = 0; i < G; ++i) best = std::max(best, gl[i]);
    // Rounds to steps of 0.1 below the best, as the activity profile does, so the best genotype
    // becomes 0.
    for (size_t i = 0; i < G; ++i) gl[i] = std::round((gl[i] - best) * -10.0) * -0.1;
}

int trimSharedTail(std::vector<Allele>& alts, int U, bool passedOnly) {
    // Starting at U - 1 leaves REF at least one base. The smallest trailing length among the ALTs
    // then limits the cut: if TCG with tail 2 is the sole ALT left and U is 3, t is 2, the ALT
    // becomes T and REF has length 1.
    int t = U - 1;
    bool anyAlt = false;
    for (const Allele& a : alts) {
        if (isNonRefAllele(a)) continue;
        anyAlt = true;
        // With passedOnly, an ALT of length 0 has no say in how much is cut.
        if (passedOnly && a.length == 0) continue;
        t = std::min(t, a.trailingRef);
    }
    // With no ALT besides the non-reference allele, REF is a single base.
    if (!anyAlt) return 1;
    for (Allele& a : alts) {
        if (isNonRefAllele(a) || a.length == 0) continue;
        a.length -= t;
        a.trailingRef = 0;
    }
    return U - t;
}

// Reduces each read's haplotype likelihoods to one value per allele, the best among the haplotypes
// carrying it, and sums them per allele for the cap. A plain NaN row means the read is too far
// from the site, while a row copied from a sign-marked NaN means it was left out of scoring.
void Haplotyper::Engine::siteReadLikelihoods(uint32_t pos, int U) {
    const size_t A = alts.size(), W = A + 1, C = realigned.size(), H = haplotypeAlleles.size();
    const bool gvcf = emitMode == kEmitGVCF;
    readAlleleLikelihoods.assign(C * W, 0.0);
    alleleTotals.assign(W, 0.0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (size_t m = 0; m < C; ++m) {
        const ReadClip& c = realigned[m];
        const double* L = readHapLikelihoods.data() + m * H;
        double* out = readAlleleLikelihoods.data() + m * W;
        const uint32_t readLength = uint32_t(c.read->seqLen);
        // The clip's span is widened by the read bases cut off at either end, plus 2 bases of
        // slack. With refBeg 100, readBeg 10 and U 1, the first position accepted is 88. The terms
        // are arranged as sums so that the unsigned values do not go below zero.
        const bool near = c.refBeg < pos + 2 + uint32_t(c.readBeg) + uint32_t(U) &&
                          pos < c.refEnd + 2 + readLength - uint32_t(c.readEnd);
        if (!near) {
            std::fill_n(out, W, nan);
            continue;
        }
        if (std::isnan(L[0])) {
            std::fill_n(out, W, L[0]);
            continue;
        }
        for (size_t l = 0; l < W; ++l) {
            if (gvcf && l == A) continue;
            double best = kCallsNegInf;
            for (int h : alleleHaplotypes[l]) best = std::max(best, L[h]);
            out[l] = best;
            alleleTotals[l] += best;
        }
        // The non-reference allele gets the read's second-best value: from -2, -5 and -9 it takes
        // -5, so it does not outscore the read's best allele.
        if (gvcf) {
            double top = kCallsNegInf, second = kCallsNegInf;
            for (size_t l = 0; l < A; ++l) {
                const double v = out[l];
                if (v > top) {
                    second = top;
                    top = v;
                } else if (v > second) {
                    second = v;
                }
            }
            out[A] = second;
        }
    }
    // The reference and non-reference alleles are ranked by a total of 0 instead of their sums
    // when capSiteAlleles compares totals.
    alleleTotals[0] = 0;
    if (gvcf) alleleTotals[A] = 0;
}

void Haplotyper::Engine::callSites(const Interval& active, const Interval& callable, const Interval& extended,
                                   std::vector<ReadClip>& regionClips, const std::list<Read*>& reads) {
    const bool gvcf = emitMode == kEmitGVCF;
    // The rebuilt ALTs of the whole region; held-back records point here.
    const size_t padded = rebuiltAlleleBytes(sites, callable.begin, callable.end);
    paddedAlleleBuffer.clear();
    paddedAlleleBuffer.reserve(std::max<size_t>(padded, 1024));
    std::unique_ptr<Phaser> phaser;
    if (phasing) {
        recordBufferOn = true;
        phaser.reset(new BuggyPhaser(&haplotypeAlleles, &recordBuffer));
    }
    // First position of the active region not yet covered by output. While it equals active.begin
    // no record has been written, and the test further down uses that to compute the reference
    // confidence once.
    uint32_t next = active.begin;
    const char* refAt = refBuffer.data();
    clipSamples.resize(realigned.size());
    for (size_t m = 0; m < realigned.size(); ++m) clipSamples[m] = readSample(*realigned[m].read);
    for (const auto& [pos, entries] : sites) {
        if (pos < callable.begin || pos >= callable.end) continue;
        // REF bases come from refBuffer, so a site outside the stretch it holds cannot be written.
        if (pos < refBegin || pos >= refEnd) continue;
        bool allSnp = true;
        const int U = buildSiteAlleles(entries, haplotypeAlleles.size(), gvcf, paddedAlleleBuffer, alts,
                                       alleleHaplotypes, allSnp);
        // The order matters: the cap needs the totals computed here, and the genotypes are
        // computed on the narrowed rows.
        siteReadLikelihoods(pos, U);
        capSiteAlleles(size_t(maxAltAlleles), alleleTotals, realigned.size(), readAlleleLikelihoods, alts,
                       alleleHaplotypes);
        for (int s = 0; s < sampleCount; ++s) {
            // Set anew because activityFromLikelihoods uses the same sample slots with a ploidy of
            // at least 2.
            samples[size_t(s)].ploidy = ploidy;
            siteGenotypeLikelihoods(readAlleleLikelihoods.data(), realigned.size(), alts.size() + 1, ploidy,
                                    clipSamples.data(), s, samples[size_t(s)].log10Likelihoods);
        }
        double qual = 0;
        const int n = computeQual(alts, samples, qual, emitMode, allSnp, callConf, emitConf);
        // No record is written and next stays put, so in gvcf mode the site falls into the
        // following reference stretch.
        if (n == 0) continue;
        if (gvcf) {
            // Put off until the first record, then done once for the whole active region. The
            // flanks before and after the callable part use clips cut from the region's reads, and
            // the middle uses the clips that were scored. Indices count from active.begin in all
            // three calls.
            if (next == active.begin) {
                PHASE_TIMER_SCOPE(inactiveTimer, "calc_inactive");
                const uint32_t contigEnd = contigLength;
                resetRefConfidence(active.end - active.begin);
                const uint32_t lo = active.begin > 100 ? active.begin - 100 : 0;
                const uint32_t hi = uint32_t(std::min<uint64_t>(uint64_t(callable.begin) + 100, contigEnd));
                const uint32_t lo2 = callable.end > 100 ? callable.end - 100 : 0;
                const uint32_t hi2 = uint32_t(std::min<uint64_t>(uint64_t(active.end) + 100, contigEnd));
                // The clips of both sides from one pass over the region's reads.
                makeReadClipsOfTwoWindows(lo, hi, lo2, hi2, uint8_t(minBaseQual), reads, scratchClips,
                                          scratchClipsAfter, trimSoftClip != 0);
                linkMateClips(scratchClips);
                linkMateClips(scratchClipsAfter);
                computeRefConfidence(active.begin, callable.begin, active.begin, hi, scratchClips);
                computeRefConfidence(callable.begin, callable.end, active.begin, extended.end, clips);
                computeRefConfidence(callable.end, active.end, active.begin, hi2, scratchClipsAfter);
                scratchClips.clear();
                scratchClipsAfter.clear();
            }
            // Fills the gap since the last record; there is none when the previous REF already
            // reaches pos.
            if (next < pos)
                addRefConfidence(next, pos, refAt + (next - refBegin), refDepth + (next - active.begin),
                                 refLikelihoods + size_t(next - active.begin) * size_t(ploidy + 1), ploidy);
        }
        // Reads within the margin count for the genotypes, not for the
        // annotations.
        const size_t W = alts.size() + 1;
        // Same reach as in siteReadLikelihoods without the 2-base slack: with refBeg 100, readBeg
        // 10 and U 1, a site at 88 or 89 loses the read here. It must come after the genotypes and
        // computeQual, which still count it.
        for (size_t m = 0; m < realigned.size(); ++m) {
            const ReadClip& c = realigned[m];
            const uint32_t readLength = uint32_t(c.read->seqLen);
            if (pos + uint32_t(c.readBeg) + uint32_t(U) <= c.refBeg ||
                c.refEnd + readLength - uint32_t(c.readEnd) <= pos)
                readAlleleLikelihoods[m * W] = std::numeric_limits<double>::quiet_NaN();
        }
        // Trimming waits until QUAL is known and the cap is applied, because a dropped ALT may
        // have been the one that needed the longer REF.
        const Allele refAllele{refAt + (pos - refBegin), trimSharedTail(alts, U, n > 0), 0};
        annotateAndWrite(int(pos), &refAllele, &alts, &samples, nullptr, qual, &realigned,
                         readAlleleLikelihoods.data());
        next = pos + uint32_t(refAllele.length);
        // Sites without a record were skipped above, so the phaser is told of written sites alone,
        // and after their record has joined the buffer.
        if (phaser) phaser->addSite(alts, alleleHaplotypes);
    }
    if (phaser) {
        phaser->finish(header->samples.empty() ? "" : header->samples.front().c_str());
        phaser.reset();
    }
    if (recordBufferOn) {
        // Must be off before the loop, or writeRecord would append to the very buffer being
        // walked.
        recordBufferOn = false;
        for (VariantContext& record : recordBuffer) writeRecord(record);
        recordBuffer.clear();
        // The held block records point at these bases, so they go after the last record has been
        // written.
        heldBlockBases.clear();
    }
    if (gvcf) {
        // No record was written, so the whole active region is treated as one stretch using the
        // region's own clips.
        if (next == active.begin) {
            PHASE_TIMER_SCOPE(inactiveTimer, "calc_inactive");
            resetRefConfidence(active.end - active.begin);
            computeRefConfidence(active.begin, active.end, active.begin,
                                 uint32_t(std::min<uint64_t>(uint64_t(active.end) + 100, contigLength)), regionClips);
        }
        // Reference bases are held only up to refEnd, so the closing stretch must not run past it.
        const uint32_t stop = std::min(active.end, refEnd);
        if (next < stop)
            addRefConfidence(next, stop, refAt + (next - refBegin), refDepth + (next - active.begin),
                             refLikelihoods + size_t(next - active.begin) * size_t(ploidy + 1), ploidy);
    }
}
