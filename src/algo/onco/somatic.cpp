// The per-locus genotyping of the somatic haplotype caller: alleles of an
// event start, allele likelihoods per read, contamination downsampling,
// overlapping mates, tumour and normal LODs.
#include "algo/onco/somatic.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "driver/logspacemath.h"
#include "readdata/read.h"

namespace {

// NaN in the first column of a row marks a read without usable likelihoods. filterSomaticReads
// writes it into the haplotype matrix, collectLocusAlleles carries it into the allele matrix by
// leaving such rows unfilled, and the counting and LOD steps test only that column before they use
// a row.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Best and second index of a row with the first maximum winning ties.
void firstTwoMaxima(const double* row, size_t n, int& best, int& second) {
    best = second = -1;
    for (size_t a = 0; a < n; a++) {
        if (best < 0 || row[a] > row[best]) {
            second = best;
            best = int(a);
        } else if (second < 0 || row[a] > row[second]) {
            second = int(a);
        }
    }
}

// Gap in log10 units between the two best alleles. A row with one allele has nothing to compete
// with it, so it counts as infinitely informative, while an empty row gives 0 and fails the
// positive thresholds used here.
double margin(const double* row, int best, int second) {
    return best < 0 ? 0 : second < 0 ? INFINITY : row[best] - row[second];
}

// min(N - c1, N - 2 c2) over the two largest counts: how far the counts are
// from a single allele, or from two alleles in equal parts.
int mixtureScore(const std::vector<int>& c, int total) {
    // Counts {30, 10} give min(10, 20) = 10. A lone allele gives 0 through the first term and {20,
    // 20} gives 0 through the second, so both look unmixed. The result cannot be negative, because
    // the two largest counts never exceed the total.
    int c1 = 0, c2 = 0;
    for (int v : c) {
        if (v > c1) {
            c2 = c1;
            // A count equal to c1 falls through to the second branch, so two equal maxima fill
            // both c1 and c2.
            c1 = v;
        } else if (v > c2) {
            c2 = v;
        }
    }
    return std::min(total - c1, total - 2 * c2);
}

}  // namespace

void bestTwoAlleles(const double* row, int count, int& best, int& second) {
    best = second = -1;
    for (int i = 0; i < count; i++) {
        const double v = row[i];
        // The tolerance keeps rounding noise from deciding the order: for -2.0 followed by
        // -1.9999995 the first index stays best and the other becomes second. The value pushed out
        // of first place moves down to second.
        if (best < 0 || v > row[best] + 1e-6) {
            second = best;
            best = i;
        } else if (second < 0 || v > row[second] + 1e-6) {
            second = i;
        }
    }
}

// Keeps the pointer and caches one sample index per clip, so the vector must outlive this object,
// and any change to its reads calls for another assign. The sample names are not touched here.
void SomaticReads::assign(const std::vector<ReadClip>* regionClips, int tumorIndex, int normalIndex) {
    clips = regionClips;
    tumor = tumorIndex;
    normal = normalIndex;
    samples.resize(regionClips->size());
    for (size_t i = 0; i < regionClips->size(); i++) samples[i] = readSample(*(*regionClips)[i].read);
}

void printSomaticRead(FILE* out, const SomaticReads& reads, size_t i, bool withSample) {
    const ReadClip& c = reads.clip(i);
    fprintf(out, "%s\t%u\t%d\t%s", c.read->name, c.refBeg + 1, c.readEnd - c.readBeg, cigarToString(*c.read).c_str());
    if (withSample) fprintf(out, "\t%c", reads.isTumor(i) ? 'T' : 'N');
    fputc('\n', out);
}

void printSomaticRow(FILE* out, const char* label, const SomaticReads& reads, const SomaticLocus& locus, size_t i) {
    fputs(label, out);
    printSomaticRead(out, reads, i);
    for (size_t a = 0; a < locus.width(); a++) fprintf(out, "\t%f", locus.row(i)[a]);
    fputc('\n', out);
}

void printSomaticRows(const char* title, const SomaticReads& reads, const SomaticLocus& locus,
                      const std::vector<int>& status, int bits, int without) {
    fputs(title, stderr);
    for (int tumor = 1; tumor >= 0; tumor--)
        for (size_t i = 0; i < reads.size(); i++)
            if (reads.isTumor(i) == bool(tumor) && (status[i] & bits) == bits && !(status[i] & without))
                printSomaticRow(stderr, "", reads, locus, i);
}

// Runs first at each locus, since it rebuilds the alleles, resets the per-locus status bits and
// fills the likelihood rows that all later steps read. The locus keeps pointers into entries and
// into the ALT buffer, so both must stay unchanged while the locus is in use.
int collectLocusAlleles(uint32_t pos, const std::vector<SiteAllele>& entries, size_t haplotypeCount,
                        const SomaticReads& reads, const double* L, size_t H, std::vector<int>& status,
                        std::vector<char>& buffer, SomaticLocus& locus) {
    bool allSnp = true;
    locus.pos = pos;
    locus.maxRefLen =
        buildSiteAlleles(entries, haplotypeCount, false, buffer, locus.alts, locus.alleleHaplotypes, allSnp);
    locus.ref = nullptr;
    // Entries at one start can have REFs of different lengths. The first one as long as the
    // maximum supplies the REF text that the whole locus shares.
    for (const SiteAllele& sa : entries)
        if (sa.refLength == locus.maxRefLen) {
            locus.ref = sa.ref;
            break;
        }
    // Each haplotype has one event per start: an ALT's first haplotype
    // names the event that produced it first.
    locus.events.assign(locus.alts.size(), nullptr);
    // alleleHaplotypes has REF at index 0, hence the shift by one from ALT k.
    for (size_t k = 0; k < locus.alts.size(); k++)
        for (const SiteAllele& sa : entries)
            if (sa.haplotype == locus.alleleHaplotypes[k + 1].front()) {
                locus.events[k] = &sa;
                break;
            }
    locus.sortedAlleles.clear();
    locus.sortedAlleles.emplace_back(std::string(locus.ref, size_t(locus.maxRefLen)), 0);
    for (size_t k = 0; k < locus.alts.size(); k++)
        locus.sortedAlleles.emplace_back(std::string(locus.alts[k].bases, size_t(locus.alts[k].length)), int(k + 1));
    // Only the ALTs are sorted, so REF stays in front. The downsampling search walks this list and
    // keeps the first of equally good choices, so its ties are settled by allele text and not by
    // the order in which ALTs were found.
    std::sort(locus.sortedAlleles.begin() + 1, locus.sortedAlleles.end());

    const size_t W = locus.width(), C = reads.size();
    // Every row starts as NaN, so a read skipped below stays marked as unscored and no value from
    // the previous locus survives.
    locus.likelihoods.assign(C * W, kNaN);
    const uint32_t U = uint32_t(locus.maxRefLen);
    for (size_t i = 0; i < C; i++) {
        const ReadClip& c = reads.clip(i);
        int& st = status[i];
        // status is carried from locus to locus. Only the two read-level bits survive; a leftover
        // pass bit from the previous locus would otherwise let a read count here.
        st &= CLIP_PASS_BASE_FILTER | CLIP_PASS_MODEL;
        // The read with its clipped bases, against the locus widened by two
        // bases each side (unsigned: no subtraction).
        const uint32_t tail = uint32_t(c.read->seqLen - c.readEnd);
        // With pos 100, U 1 and five clipped leading bases, a read whose refBeg is 107 still
        // qualifies, as 107 < 108. At the other end, refEnd 96 with a tail of 3 qualifies, as 100
        // < 101.
        if (c.refBeg < pos + U + 2 + uint32_t(c.readBeg) && pos < c.refEnd + tail + 2) st |= CLIP_ALLELE;
        const int all = CLIP_PASS_BASE_FILTER | CLIP_PASS_MODEL | CLIP_ALLELE;
        const double* hap = L + i * H;
        // Reads that fail here may still carry CLIP_ALLELE, which markRecordReads relies on. H is
        // tested before hap[0] because with no haplotypes there is no row to look at.
        if ((st & all) != all || H == 0 || std::isnan(hap[0])) continue;
        double* out = locus.row(i);
        for (size_t a = 0; a < W; a++) {
            double best = -INFINITY;
            // A read supports an allele as well as it fits the best haplotype carrying that
            // allele. An allele without haplotypes would stay at minus infinity.
            for (int h : locus.alleleHaplotypes[a]) best = std::max(best, hap[h]);
            out[a] = best;
        }
    }
    return locus.maxRefLen;
}

// The lengths come from the event and not from the locus. If a SNV A to T shares its start with a
// deletion of REF ACG, its rebuilt ALT is TCG, but altLength 1 cuts it back to T.
void calledAlleles(const SomaticLocus& locus, size_t k, Allele& ref, Allele& alt) {
    const SiteAllele& event = *locus.events[k];
    ref = Allele{event.ref, event.refLength, 0};
    alt = Allele{locus.alts[k].bases, event.altLength, 0};
}

void markRecordReads(const SomaticReads& reads, std::vector<int>& status, int32_t pos, int32_t end) {
    for (size_t i = 0; i < reads.size(); i++) {
        const int st = status[i];
        // Leaves out just the reads that passed the base filter but failed the model. Reads
        // rejected by the base filter are let through.
        const bool scored = !(st & CLIP_PASS_BASE_FILTER) || (st & CLIP_PASS_MODEL);
        const Read& r = *reads.clip(i).read;
        // Uses the bounds of the whole alignment, not of the clip, and both intervals are
        // half-open, so a read that ends exactly at pos does not count.
        if ((st & CLIP_ALLELE) && scored && r.pos < end && r.end > pos) status[i] |= CLIP_ALLELE_PASS_OVERLAP_CALL;
    }
}

// ---------------------------------------------------------------------------
// Read selection

void contaminationDownsample(const SomaticReads& reads, std::vector<int>& status, int required, bool tumorSide,
                             double fraction, int mode, bool trace, const SomaticLocus& locus) {
    const int nRead = int(reads.size()), nAllele = int(locus.width());
    if (int(locus.likelihoods.size()) != nRead * nAllele)
        throw std::logic_error("(int)readLikelihoods.size() == nRead * nAllele");
    // The loops below add only CLIP_ALLELE_PASS to the status. As long as required does not
    // contain that bit, the first and the last pass select the same reads, and counts stays in
    // step with left.
    auto onSide = [&](size_t i) { return reads.isTumor(i) == tumorSide && (status[i] & required) == required; };
    std::vector<int> counts(size_t(nAllele), 0), bestOf(reads.size(), -1);
    int total = 0;
    for (size_t i = 0; i < reads.size(); i++) {
        if (!onSide(i)) continue;
        int best, second;
        bestTwoAlleles(locus.row(i), nAllele, best, second);
        // A read votes for an allele only if it beats the runner-up by more than 0.2 in log10, a
        // factor of about 1.6. Others keep bestOf at -1 and take no part in the removal.
        if (best >= 0 && margin(locus.row(i), best, second) > 0.2) {
            bestOf[i] = best;
            counts[size_t(best)]++;
            total++;
        }
    }
    // Truncation means small depths lose nothing: 40 informative reads at a fraction of 0.02 give
    // 0.8, hence 0.
    const int k = int(total * fraction);
    if (trace) {
        fprintf(stderr, "contaminationDownsampling for sample %s with frac %f nAllele=%d\n",
                (tumorSide ? reads.tumorName : reads.normalName).c_str(), fraction, nAllele);
        for (const auto& [text, a] : locus.sortedAlleles) {
            fprintf(stderr, "reads for allele %s%s", text.c_str(), a == 0 ? "*\n" : "\n");
            for (size_t i = 0; i < reads.size(); i++)
                if (bestOf[i] == a) printSomaticRead(stderr, reads, i, false);
        }
        fprintf(stderr, "totalValidRead %d numReadsToRemove %d\n", total, k);
    }
    std::vector<int> target = counts;
    if (k > 0) {
        int score = mixtureScore(counts, total);
        std::vector<int> c;
        // Tries taking all k reads from one allele, or k / 2 from each of two. With counts {30,
        // 10} and k = 4 the score starts at 10; {26, 10} leaves it at 10, {28, 8} gives 8 and {30,
        // 6} gives 6, so the last becomes the target. With k = 1 a pair loses nothing, as k / 2 is
        // 0.
        for (const auto& A : locus.sortedAlleles)
            for (const auto& B : locus.sortedAlleles) {
                const size_t a = size_t(A.second), b = size_t(B.second);
                c = counts;
                if (a == b) {
                    c[a] = std::max(counts[a] - k, 0);
                } else {
                    c[a] = std::max(counts[a] - k / 2, 0);
                    c[b] = std::max(counts[b] - k / 2, 0);
                }
                int n = total;
                // Clamping at 0 can remove fewer than k reads, so the new total is derived from
                // what was really taken.
                for (size_t x = 0; x < c.size(); x++) n -= counts[x] - c[x];
                const int s = mixtureScore(c, n);
                // Only a strict improvement replaces the target. If no choice lowers the score,
                // target stays equal to counts and no read is removed.
                if (s < score) {
                    score = s;
                    target = c;
                }
            }
        if (trace) {
            fprintf(stderr, "Allele:");
            for (const auto& [text, a] : locus.sortedAlleles) fprintf(stderr, "\t%s%s", text.c_str(), a == 0 ? "*" : "");
            fprintf(stderr, "\ncounts:");
            for (const auto& e : locus.sortedAlleles) fprintf(stderr, "\t%d", counts[size_t(e.second)]);
            fprintf(stderr, "\ntarget:");
            for (const auto& e : locus.sortedAlleles) fprintf(stderr, "\t%d", target[size_t(e.second)]);
            fprintf(stderr, "\n");
        }
    }
    std::vector<int> remove(counts.size(), 0), left = counts, seed(counts.size(), 0);
    for (size_t a = 0; a < remove.size(); a++) {
        remove[a] = counts[a] - target[a];
        // Wrapping 32-bit arithmetic, as the sequence is defined.
        seed[a] = int32_t(uint32_t(counts[a]) * 32719u + uint32_t(remove[a]));
    }
    std::vector<int> dropped(size_t(nAllele), 0);
    for (size_t i = 0; i < reads.size(); i++) {
        if (!onSide(i)) continue;
        const int a = bestOf[i];
        if (a < 0) {
            // Uninformative reads always pass, since they were not counted and belong to no
            // allele's quota.
            status[i] |= CLIP_ALLELE_PASS;
            continue;
        }
        const size_t x = size_t(a);
        if (mode == 0) {
            // The first remove[x] reads of the allele in clip order are dropped and the rest pass.
            if (dropped[x] < remove[x])
                dropped[x]++;
            else
                status[i] |= CLIP_ALLELE_PASS;
            continue;
        }
        // Draws without replacement: a read is dropped when its draw modulo the reads left falls
        // below the number still to remove. Once left equals remove every draw qualifies, so the
        // quota is always met. The reduced draw is also the next state, so the choice depends only
        // on counts, targets and read order and is reproducible.
        if (remove[x] > 0) {
            const int32_t h = int32_t(uint32_t(seed[x]) * 32719u + 32722u) % 32749;
            seed[x] = h % left[x];
            if (seed[x] < remove[x]) {
                remove[x]--;
                left[x]--;
                continue;
            }
        }
        // Must happen for each informative read, kept or dropped, because left is the divisor of
        // the next draw.
        left[x]--;
        status[i] |= CLIP_ALLELE_PASS;
    }
}

// Turns the reads that are scored at this locus into reads with CLIP_ALLELE_PASS, one side at a
// time. It needs the status bits as collectLocusAlleles leaves them, and a side whose fraction is
// not positive passes whole.
void applyContamination(const SomaticReads& reads, std::vector<int>& status, double tumorFraction,
                        double normalFraction, int mode, bool trace, const SomaticLocus& locus) {
    const int required = CLIP_PASS_BASE_FILTER | CLIP_PASS_MODEL | CLIP_ALLELE;
    for (int side = 0; side < 2; side++) {
        const bool tumor = side == 1;
        const double f = tumor ? tumorFraction : normalFraction;
        if (f > 0) {
            contaminationDownsample(reads, status, required, tumor, f, mode, trace, locus);
            continue;
        }
        for (size_t i = 0; i < reads.size(); i++)
            if (reads.isTumor(i) == tumor && (status[i] & required) == required) status[i] |= CLIP_ALLELE_PASS;
    }
    if (trace) {
        fprintf(stderr, "read filtered by contamination downsample\n");
        for (size_t i = 0; i < reads.size(); i++)
            if ((status[i] & required) == required && !(status[i] & CLIP_ALLELE_PASS)) printSomaticRead(stderr, reads, i);
    }
}

// Works on the reads left by applyContamination and decides which of them the LOD and normal
// counts may use. While it runs, mates doubles as a register of the passing reads already seen.
void removeOverlappingMates(uint32_t pos, const SomaticReads& reads, std::vector<int>& mates,
                            std::vector<int>& status, const SomaticLocus& locus, bool trace) {
    const size_t C = reads.size(), W = locus.width();
    // Keeps only links from a later read back to its earlier mate. This also clears the self links
    // that unpaired reads carry over from the previous locus.
    for (size_t i = 0; i < C; i++)
        if (mates[i] >= int(i)) mates[i] = -1;
    auto covers = [&](size_t i) { return reads.clip(i).refBeg <= pos && pos < reads.clip(i).refEnd; };
    for (size_t i = 0; i < C; i++) {
        if (!(status[i] & CLIP_ALLELE_PASS)) continue;
        // A read with CLIP_ALLELE_PASS must have a scored row, because the choice between mates
        // compares likelihoods.
        if (std::isnan(locus.row(i)[0])) throw std::logic_error("!std::isnan(*t)");
        status[i] |= CLIP_ALLELE_PASS_OVERLAP;
        const int j = mates[i];
        if (j < 0) {
            // A passing read without an earlier mate registers itself, so that its later mate can
            // find it through this slot.
            mates[i] = int(i);
            continue;
        }
        const int l = mates[size_t(j)];
        // An empty slot means that the earlier mate did not pass, so there is no conflict and this
        // read counts alone.
        if (l < 0) {
            mates[size_t(j)] = int(i);
            continue;
        }
        const size_t m = size_t(l);
        // Mates that do not both cover pos are separate evidence here, so both keep the bit.
        if (!(status[m] & CLIP_ALLELE_PASS) || !covers(i) || !covers(m)) continue;
        int bi, si, bl, sl;
        firstTwoMaxima(locus.row(i), W, bi, si);
        firstTwoMaxima(locus.row(m), W, bl, sl);
        const bool informative =
            margin(locus.row(i), bi, si) > 0.001 && margin(locus.row(m), bl, sl) > 0.001;
        if (informative && bi != bl) {
            // Informative mates that disagree cancel out in the tumour, so a contradictory
            // fragment supports nothing. In the normal the mate that favours an ALT stays, which
            // keeps any sign of an ALT in the normal visible to the later tests.
            if (reads.isTumor(i)) {
                status[i] &= ~CLIP_ALLELE_PASS_OVERLAP;
                status[m] &= ~CLIP_ALLELE_PASS_OVERLAP;
            } else if (bl != 0) {
                status[i] &= ~CLIP_ALLELE_PASS_OVERLAP;
            } else {
                status[m] &= ~CLIP_ALLELE_PASS_OVERLAP;
            }
        } else if (locus.row(i)[bi] < locus.row(m)[bl]) {
            status[i] &= ~CLIP_ALLELE_PASS_OVERLAP;
        } else {
            status[m] &= ~CLIP_ALLELE_PASS_OVERLAP;
        }
    }
    // For a pair j < i, whatever j held is overwritten when k reaches i, so j points to i again.
    // Unpaired passing reads end up linked to themselves, which users of mates have to allow for.
    for (size_t k = 0; k < C; k++)
        if (mates[k] >= 0) mates[size_t(mates[k])] = int(k);
    if (trace) {
        for (int tumor = 1; tumor >= 0; tumor--) {
            fprintf(stderr, "%s read filtered by overlapping reads\n", tumor ? "tumor" : "normal");
            for (size_t i = 0; i < C; i++)
                if (reads.isTumor(i) == bool(tumor) && (status[i] & CLIP_ALLELE_PASS) &&
                    !(status[i] & CLIP_ALLELE_PASS_OVERLAP))
                    printSomaticRead(stderr, reads, i);
        }
    }
}

// ---------------------------------------------------------------------------
// Tumour and normal evidence

void computeSomaticLod(const SomaticReads& reads, const std::vector<int>& status, const std::vector<int>& mates,
                       const SomaticLocus& locus, double minInitTumorLod, double minInitNormalLod, SomaticLod& out,
                       bool trace) {
    const size_t A = locus.alts.size(), W = A + 1, C = reads.size();
    auto counted = [&](size_t i) { return (status[i] & CLIP_ALLELE_PASS_OVERLAP) && !std::isnan(locus.row(i)[0]); };
    // Fractions: one REF counter shared by every ALT.
    int ref = 0;
    std::vector<int> alt(A, 0);
    for (size_t i = 0; i < C; i++) {
        if (!reads.isTumor(i) || !counted(i)) continue;
        const double* L = locus.row(i);
        for (size_t k = 0; k < A; k++) {
            // Reads that barely tell REF from this ALT are left out. Written as a negation, the
            // test also skips a NaN difference, such as that of two infinities.
            if (!(std::fabs(L[0] - L[k + 1]) >= 0.1)) continue;
            if (L[0] > L[k + 1])
                ref++;
            else
                alt[k]++;
        }
    }
    out.fraction.assign(A, 0.0);
    for (size_t k = 0; k < A; k++)
        if (ref + alt[k] >= 1) out.fraction[k] = double(alt[k]) / double(ref + alt[k]);

    out.tumorGL.assign(W, 0.0);
    out.normalGL.assign(W, 0.0);
    const double log2 = std::log10(2.0);
    for (size_t i = 0; i < C; i++) {
        if (!counted(i)) continue;
        const double* L = locus.row(i);
        if (reads.isTumor(i)) {
            out.tumorGL[0] += L[0];
            for (size_t k = 0; k < A; k++) {
                const double f = out.fraction[k];
                // Each read adds log10(f * 10^ALT + (1 - f) * 10^REF). With f = 0.25, ALT -1 and
                // REF -4 that is about -1.6, so the read raises the tumour LOD by 2.4. At f = 0
                // the mixture is REF itself, and the shortcut avoids log10(0).
                out.tumorGL[k + 1] +=
                    f == 0 ? L[0] : LogSpaceMath::approxLog10Sum(std::log10(f) + L[k + 1], std::log10(1 - f) + L[0]);
            }
            continue;
        }
        if (!reads.hasNormal()) continue;
        // A later mate that kept its likelihoods speaks for the pair.
        const int m = mates[i];
        const Read* mq = (m > int(i) && (status[size_t(m)] & CLIP_PASS_BASE_FILTER)) ? reads.clip(size_t(m)).read
                                                                                   : reads.clip(i).read;
        // filterSomaticReads lets normal reads in whatever their mapping quality, so those with
        // quality 0 are taken out of the normal likelihoods here. A self link fails m > i and
        // falls back to the read's own quality.
        if (mq->mapq == 0) continue;
        out.normalGL[0] += L[0];
        // The normal is tested against a fixed half-and-half mixture, as for a heterozygous
        // germline variant, not against the tumour fraction. A clear REF read therefore adds at
        // most log10(2), about 0.3, to the normal LOD, and ten add about 3.
        for (size_t k = 0; k < A; k++) out.normalGL[k + 1] += LogSpaceMath::approxLog10Sum(L[k + 1], L[0]) - log2;
    }
    out.tlod.assign(A, 0.0);
    out.nlod.assign(A, 0.0);
    out.numPass = 0;
    out.callAlt = -1;
    for (size_t k = 0; k < A; k++) {
        out.tlod[k] = out.tumorGL[k + 1] - out.tumorGL[0];
        if (reads.hasNormal()) out.nlod[k] = out.normalGL[0] - out.normalGL[k + 1];
        // Without a normal the tumour LOD decides alone and nlod stays 0.
        if (out.tlod[k] >= minInitTumorLod && (!reads.hasNormal() || out.nlod[k] >= minInitNormalLod)) {
            out.numPass++;
            out.callAlt = int(k);
        }
    }
    if (trace) {
        fprintf(stderr, "Calculated allelic fraction :");
        for (double f : out.fraction) fprintf(stderr, "\t%.6f", f);
        fprintf(stderr, "\nCalculated tumorGLs :");
        for (double g : out.tumorGL) fprintf(stderr, "\t%.6f", g);
        fprintf(stderr, "\nCalculated normalGLs :");
        for (double g : out.normalGL) fprintf(stderr, "\t%.6f", g);
        fprintf(stderr, "\n");
    }
}

// Depends on numPass and callAlt from computeSomaticLod. With no passing ALT or no normal, the
// counts and the fraction stay 0.
void countNormalAlleles(const SomaticReads& reads, const std::vector<int>& status, const SomaticLocus& locus,
                        SomaticLod& out, bool trace) {
    const size_t A = locus.alts.size(), W = A + 1, C = reads.size();
    out.normalRef = out.normalAlt = 0;
    out.normalFraction = 0;
    if (out.numPass == 0 || !reads.hasNormal()) return;
    for (size_t i = 0; i < C; i++) {
        if (!(status[i] & CLIP_ALLELE_PASS_OVERLAP) || std::isnan(locus.row(i)[0])) continue;
        if (reads.isTumor(i)) continue;
        const double* L = locus.row(i);
        for (size_t k = 0; k < A; k++) {
            if (!(std::fabs(L[0] - L[k + 1]) >= 0.1)) continue;
            if (L[0] > L[k + 1]) {
                // As with the tumour fractions, a REF read is counted once per ALT it clearly
                // loses to REF, whereas ALT reads count only for the called ALT.
                out.normalRef++;
            } else if (int(k) == out.callAlt) {
                out.normalAlt++;
                if (trace) {
                    const ReadClip& c = reads.clip(i);
                    fprintf(stderr, "normalAlt %s\t%u\t%d\t%s\t%c\n", c.read->name, c.refBeg + 1, c.readEnd - c.readBeg,
                            cigarToString(*c.read).c_str(), 'N');
                    for (size_t a = 0; a < W; a++) fprintf(stderr, "\t%f", L[a]);
                    fprintf(stderr, "\n");
                }
            }
        }
    }
    if (out.normalRef + out.normalAlt > 0)
        out.normalFraction = double(out.normalAlt) / double(out.normalRef + out.normalAlt);
    if (trace)
        fprintf(stderr, "normalRefCnt=%d normalAltCnt=%d normalF=%f\n", out.normalRef, out.normalAlt,
                out.normalFraction);
}

// ---------------------------------------------------------------------------
// Reads, records and regions

void filterSomaticReads(const SomaticReads& reads, int minMapq, std::vector<int>& status, double* L, size_t H) {
    for (size_t i = 0; i < reads.size(); i++) {
        const ReadClip& c = reads.clip(i);
        // At least 30 bases must remain after clipping, for tumour and normal alike. The mapping
        // quality and mate contig tests below spare the normal's reads.
        bool keep = c.readEnd - c.readBeg > 29;
        if (!(reads.hasNormal() && reads.samples[i] == reads.normal))
            keep = keep && c.read->mapq >= minMapq && !(c.read->extFlags & kExtMateOtherContig);
        if (keep)
            status[i] |= CLIP_PASS_BASE_FILTER;
        else if (H > 0)
            L[i * H] = kNaN;
    }
}

void addRecordFilters(SomaticSiteInfo& info, double tlod, bool ponHit, const SomaticFilterParam& p) {
    if (tlod < p.minTumorLod) info.filters.insert("t_lod_fstar");
    // At the default threshold of 0 this never fires, as a fraction is not below 0.
    if (p.filterTAltFrac > info.tumorFraction) info.filters.insert("low_t_alt_frac");
    // When a panel is being built, only the tumour LOD and fraction filters apply.
    if (p.detectPon) return;
    if (ponHit) info.filters.insert("panel_of_normals");
    // Count or fraction must reach its limit, and the quality sum must exceed its own. With the
    // defaults, two ALT reads with a sum of 60 are filtered, while three with a sum of 20 are not.
    if ((info.normalAltCount >= p.maxNormalAltCnt || info.normalFraction >= p.maxNormalAltFrac) &&
        info.normalAltQualSum > p.maxNormalAltQsum)
        info.filters.insert("alt_allele_in_normal");
    // Fires only for the loss of exactly one unit of two or more bases, such as CACACA becoming
    // CACA. Homopolymers are exempt.
    if (p.filterStrContraction && info.repeat.unitLength > 1 && info.repeat.refCount - info.repeat.altCount == 1)
        info.filters.insert("str_contraction");
}

// Runs once all records of a region have their own filters, because the event count and distances
// depend on the whole set. records and infos are parallel, so infos needs at least as many
// entries.
void finishRegionRecords(std::vector<VariantContext>& records, std::vector<SomaticSiteInfo>& infos,
                         bool detectPon) {
    const size_t n = records.size();
    int maxEd = 0, minEd = 0;
    if (n >= 2) {
        maxEd = INT_MIN;
        minEd = INT_MAX;
        // Distances are measured from the first record, not between neighbours: positions 100, 101
        // and 104 give a minimum of 1 and a maximum of 4, which counts as clustered.
        for (size_t i = 1; i < n; i++) {
            maxEd = std::max(maxEd, records[i].pos - records[0].pos);
            minEd = std::min(minEd, records[i].pos - records[0].pos);
        }
    }
    const bool clustered = n >= 2 && maxEd > 2;
    for (size_t i = 0; i < n; i++) {
        VariantContext& r = records[i];
        SomaticSiteInfo& info = infos[i];
        r.addInfo("ECNT", int(n));
        if (n == 1) {
            r.addInfo("MIN_ED", "%s", ".");
            r.addInfo("MAX_ED", "%s", ".");
        } else {
            r.addInfo("MIN_ED", minEd);
            r.addInfo("MAX_ED", maxEd);
        }
        if (!detectPon && n != 1) {
            // A record already filtered for ALT reads in the normal gets neither of these two
            // labels. Otherwise any normal ALT read is enough for the first, and three or more
            // events without one give the second. Exactly two events with a clean normal add
            // nothing here.
            if (!info.filters.count("alt_allele_in_normal")) {
                if (info.normalAltCount > 0)
                    info.filters.insert("multi_event_alt_allele_in_normal");
                else if (n != 2)
                    info.filters.insert("homologous_mapping_event");
            }
            if (clustered) info.filters.insert("clustered_events");
        }
        // The column is rebuilt from the set, so the filter names come out sorted and without
        // duplicates, and PASS appears only when the set is empty.
        r.filter.clear();
        for (const std::string& f : info.filters) r.addFilter(f.c_str());
        if (info.filters.empty()) r.addFilter("PASS");
    }
}
