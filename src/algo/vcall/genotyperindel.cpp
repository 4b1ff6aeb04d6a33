// Genotyper indels: candidates read from the reads' CIGARs (or from a given
// VCF), one haplotype per candidate over the fetched reference, every read
// around the site scored against each with the pair-HMM, and the site's
// genotype likelihoods and record.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstring>

#include "algo/vcall/genotyper.h"
#include "algo/vcall/pairhmm.h"
#include "driver/fastareader.h"
#include "driver/logspacemath.h"
#include "driver/phasetimer.h"
#include "readdata/bamheader.h"
#include "readdata/read.h"
#include "readdata/readclip.h"
#include "readdata/vcfcache.h"

namespace {

// Matches the padding processReads adds to its fetch, so a site's scoring window is cut short only
// where the contig ends.
constexpr uint32_t kScoringFlank = 200;
// Reference bases a candidate found in reads needs on both sides of its anchor.
constexpr uint32_t kAnchorMargin = 80;
// Counted per exact event over all samples, not per position.
constexpr int kMinSupport = 5;
constexpr uint8_t kClipQuality = 20;

// Upper case only. An empty string passes, and must, because a candidate from the reads has either
// an empty REF or an empty ALT.
bool isACGT(const std::string_view& s) {
    for (char c : s)
        if (c != 'A' && c != 'C' && c != 'G' && c != 'T') return false;
    return true;
}

// A VCF column text as an allele: "<...>" becomes its symbolic code.
Allele columnAllele(const char* text, int length) {
    if (length > 2 && text[0] == '<' && text[length - 1] == '>') return Allele{lookupSymbolicAllele(text, length), 1, 0};
    // The allele points into the record's text without copying it, so the fetched lines must stay
    // alive as long as the site maps are used.
    return Allele{text, length, 0};
}

// Accepts alleles spelled out in bases, in either case and with N. Symbolic alleles, the * allele,
// breakends and empty text do not spell a haplotype and are refused.
bool usableGivenAlt(const Allele& a) {
    if (a.length == 0 || a.isSymbolic()) return false;
    if (a.length == 1 && a.bases[0] == '*') return false;
    for (int i = 0; i < a.length; i++)
        if (!strchr("ACGTNacgtn", a.bases[i])) return false;
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Candidates from the reads

void Genotyper::Engine::findIndelCandidates(const std::list<Read*>& list, uint32_t b, uint32_t e) {
    indelSites.clear();
    const size_t n = e - b;
    coverage.assign(n, 0);
    indelStarts.assign(n, 0);
    insTotal.assign(n, 0);
    delTotal.assign(n, 0);
    events.clear();
    // Shifted so that ref[u] is the base at contig position u; only positions from refBegin up to
    // refEnd may be read through it.
    const char* ref = refBuffer.data() - refBegin;  // indexed by position
    const size_t nSamples = samples.size();
    if (windowReadsOf.size() < nSamples) windowReadsOf.resize(nSamples);
    for (size_t s = 0; s < nSamples; s++) windowReadsOf[s].clear();
    for (const Read* r : list) {
        const int32_t s = sampleOf(*r);
        // The minimum base quality also serves as the lowest mapping quality a read needs to
        // propose an indel.
        if (s >= 0 && size_t(s) < nSamples && r->mapq >= minBaseQual) windowReadsOf[size_t(s)].push_back(r);
    }
    for (size_t s = 0; s < nSamples; s++) {
        const std::vector<const Read*>& mine = windowReadsOf[s];
        if (mine.empty()) continue;
        // Both passes see the same reads and blocks.
        auto forBlocks = [&](auto&& onRead, auto&& onBlock) {
            for (const Read* r : mine) {
                uint32_t spanBegin = std::max(uint32_t(r->pos), b), spanEnd = uint32_t(r->end);
                trimToFragmentEnd(*r, spanBegin, spanEnd);
                onRead(spanBegin, spanEnd);
                Read::BlockIter it;
                r->beginBlocks(it, b, UINT32_MAX, Read::kBlockInsertion | Read::kBlockDeletion);
                while (r->nextBlock(it)) {
                    const uint32_t u = it.blockRefBeg;
                    // The event's anchor is u - 1. An event at u = b is anchored before this
                    // window, and one at the start of the read's span has no aligned base in front
                    // of it.
                    if (u <= b || u == spanBegin) continue;
                    // An event at u = e is still taken, as its anchor e - 1 is the last position
                    // of the window. For a window of 1000 to 2000, u = 2000 gives index 999.
                    if (u > e) break;
                    onBlock(*r, it, u, spanEnd);
                }
            }
        };
        // The first pass must finish for the whole sample before the second starts, because the
        // second compares the sample's final coverage with its final number of indel starts.
        forBlocks(
            [&](uint32_t from, uint32_t to) {
                to = std::min(to, e);
                if (from >= to) return;
                for (uint32_t q = from; q < to; q++) coverage[q - b]++;
                coveredSpans.emplace_back(from - b, to - b);
            },
            [&](const Read&, const Read::BlockIter&, uint32_t u, uint32_t) {
                // Only the first start at an index is noted, so each index is listed once for the
                // clearing below.
                if (indelStarts[u - 1 - b]++ == 0) startedAt.push_back(u - 1 - b);
            });
        forBlocks([](uint32_t, uint32_t) {},
                  [&](const Read& r, const Read::BlockIter& it, uint32_t u, uint32_t spanEnd) {
                      const size_t x = u - 1 - b;
                      const bool insertion = it.kind == Read::kBlockInsertion;
                      (insertion ? insTotal : delTotal)[x]++;
                      // Within one sample at least a quarter of the reads covering the anchor must
                      // start an indel there: at coverage 20, five starts pass and four do not.
                      if (0.25 * coverage[x] > indelStarts[x]) return;
                      EventSet& set = events[u - 1];
                      if (!insertion) {
                          // A deletion is keyed by the reference bases it removes, as a view into
                          // refBuffer, with an empty ALT.
                          set[{std::string_view(ref + u, it.refPos - u), std::string_view()}]++;
                          return;
                      }
                      // An insertion that directly follows a deletion is not made a candidate,
                      // though it has been counted in the totals.
                      if (it.prevKind == Read::kBlockDeletion) return;
                      // A read stored without bases ("*") does not say what it inserts.
                      if (int64_t(it.readPos) > r.seqLen) return;
                      // A view into the read's own sequence. It lives on as the ALT in indelSites,
                      // so the reads must be kept until the window's sites are called.
                      const std::string_view alt(r.sequence() + it.blockReadBeg, it.readPos - it.blockReadBeg);
                      if (u != spanEnd) {
                          set[{std::string_view(), alt}]++;
                          return;
                      }
                      // An insertion at the end of the read's span may be cut
                      // short: it supports the longer ones already seen.
                      bool gained = false;
                      // An empty REF sorts first, so all insertions precede the deletions and the
                      // loop can stop at the first deletion.
                      for (auto ev = set.begin(); ev != set.end() && ev->first.first.empty(); ++ev) {
                          const std::string_view& seen = ev->first.second;
                          if (seen.size() >= alt.size() && seen.compare(0, alt.size(), alt) == 0) {
                              ev->second++;
                              gained = true;
                          } else if (seen.size() < alt.size() && alt.compare(0, seen.size(), seen) == 0) {
                              // The new insertion extends a shorter one already seen and takes
                              // over its support: AC seen three times, then ACG at a span's end,
                              // leaves ACG with 4 and no AC. The erase ends the use of this
                              // iterator, so the walk returns at once.
                              const int count = ev->second + (gained ? 0 : 1);
                              set.erase(ev);
                              set[{std::string_view(), alt}] += count;
                              return;
                          }
                      }
                      if (!gained) set[{std::string_view(), alt}]++;
                  });
        // The next sample must start from zeros. The events and the insertion and deletion totals
        // are kept, so that support adds up over samples.
        for (const auto& [from, to] : coveredSpans) std::fill(coverage.begin() + from, coverage.begin() + to, 0);
        for (size_t x : startedAt) indelStarts[x] = 0;
        coveredSpans.clear();
        startedAt.clear();
    }
    for (auto& [anchor, set] : events) {
        const size_t x = anchor - b;
        // A cheap test of the position as a whole; the one below is per event. Three reads with
        // one insertion and three with another make a total of 6 and pass here, yet neither event
        // reaches the support of 5.
        if (!(insTotal[x] > 4 || delTotal[x] > 4)) continue;
        // The fetch runs 200 bases past the window, so the right-hand test takes effect only near
        // the end of the contig.
        if (anchor < kAnchorMargin || anchor + kAnchorMargin >= refEnd) continue;
        for (auto& [alleles, count] : set) {
            if (count < kMinSupport || !isACGT(alleles.first) || !isACGT(alleles.second)) continue;
            indelSites[anchor].push_back(SitePair{Allele{alleles.first.data(), int32_t(alleles.first.size()), 0},
                                                  Allele{alleles.second.data(), int32_t(alleles.second.size()), 0},
                                                  true});
        }
    }
    std::fill(insTotal.begin(), insTotal.end(), 0);
    std::fill(delTotal.begin(), delTotal.end(), 0);
}

// ---------------------------------------------------------------------------
// Given alleles

bool Genotyper::Engine::loadGivenAlleles(uint32_t& b, uint32_t& e) {
    indelSites.clear();
    snpSites.clear();
    refOnlySites.clear();
    givenLines.clear();
    // The alleles in the site maps may point into these copies, so the copies are dropped only
    // together with the maps.
    givenUpper.clear();
    // Bases compare with reads and the reference in upper case; VCF allows
    // either, so an allele with a lower-case base is read from a copy.
    auto upper = [&](Allele& a) {
        auto lower = [](char c) { return std::islower((unsigned char)c) != 0; };
        if (a.isSymbolic() || std::none_of(a.bases, a.bases + a.length, lower)) return;
        // A deque does not move its elements when it grows at the end, so pointers to earlier
        // copies stay valid; a vector of strings would break them.
        std::string& copy = givenUpper.emplace_back(a.bases, size_t(a.length));
        for (char& c : copy) c = char(std::toupper((unsigned char)c));
        a.bases = copy.data();
    };
    givenAlleles->load(b, e);
    givenAlleles->fetch(b, e, givenLines);
    // An empty range: hi stays 0 unless some record is taken, which is what the test after the
    // loop relies on.
    uint32_t lo = UINT32_MAX, hi = 0;
    std::vector<Allele> alts;
    for (const VcfLine* line : givenLines) {
        const char* filter = line->filter();
        // Only records that passed their filters, or were never filtered, are used.
        if (strcmp(filter, ".") != 0 && strcmp(filter, "PASS") != 0) continue;
        Allele ref = columnAllele(line->ref(), int(strlen(line->ref())));
        upper(ref);
        // Kept untrimmed, because the check against the reference starts at the record's own
        // position and covers its whole REF.
        const Allele givenRef = ref;
        alts.clear();
        const char* alt = line->alt();
        if (strcmp(alt, ".") != 0) {
            for (;;) {
                const char* comma = strchr(alt, ',');
                const int length = comma ? int(comma - alt) : int(strlen(alt));
                Allele a = columnAllele(alt, length);
                // Converted after it is stored, so that the element in alts gets the pointer to
                // the upper-case copy.
                if (usableGivenAlt(a)) upper(alts.emplace_back(a));
                if (!comma) break;
                alt = comma + 1;
            }
        }
        // An ALT that repeats REF or an earlier ALT names no new allele; kept,
        // it would appear twice in the record.
        auto same = [](const Allele& x, const Allele& y) {
            return x.length == y.length && std::memcmp(x.bases, y.bases, size_t(x.length)) == 0;
        };
        // Runs after the conversion to upper case, so alleles that differ only in case count as
        // repeats. The first of equal ALTs is kept.
        for (size_t i = 0; i < alts.size();) {
            const bool repeat = same(alts[i], ref) || std::any_of(alts.begin(), alts.begin() + long(i),
                                                                  [&](const Allele& a) { return same(a, alts[i]); });
            if (repeat)
                alts.erase(alts.begin() + long(i));
            else
                i++;
        }
        uint32_t pos = line->start;
        if (ref.length > 0 && !alts.empty()) {
            // Common suffix, then common prefix, never the whole of the
            // shorter allele of a pair.
            int suffix = INT_MAX;
            for (const Allele& a : alts) {
                // At least one base of each allele is left. REF CAA with ALT CA loses one suffix
                // base and becomes CA to C, still holding the base before the deletion.
                const int most = std::min(ref.length, a.length) - 1;
                int k = 0;
                while (k < most && ref.bases[ref.length - 1 - k] == a.bases[a.length - 1 - k]) k++;
                // All ALTs share one REF, so only what is common to every pair may be cut.
                suffix = std::min(suffix, k);
            }
            ref.length -= suffix;
            for (Allele& a : alts) a.length -= suffix;
            int prefix = INT_MAX;
            for (const Allele& a : alts) {
                const int most = std::min(ref.length, a.length) - 1;
                int k = 0;
                while (k < most && ref.bases[k] == a.bases[k]) k++;
                prefix = std::min(prefix, k);
            }
            ref.bases += prefix;
            ref.length -= prefix;
            for (Allele& a : alts) a.bases += prefix, a.length -= prefix;
            // Bases cut from the front move the site: CAG to CAT loses its first two bases and
            // becomes G to T two positions further on.
            pos += uint32_t(prefix);
        }
        // Lines are taken by their trimmed position, so that records come
        // out in order even when trimming moves one past the window's end.
        if (pos < b || pos >= e) continue;
        // A REF that is not the reference's (a record of another build, or
        // REF and ALT swapped) would be genotyped against other bases, and
        // an ALT equal to the reference base would come out as REF = ALT.
        if (!givenRefMatches(line->start, givenRef)) {
            // Positions are zero-based here, so one is added for the message. The cast holds
            // because Genotyper::createEngine passes the Genotyper itself as the owner.
            static_cast<Genotyper*>(caller)->givenRefMismatches.add(context->shard, line->start, [&] {
                return std::string(line->chrom()) + ":" + std::to_string(uint64_t(line->start) + 1) + " " +
                       line->ref();
            });
            continue;
        }
        // The window shrinks to the records taken, including those of a type that is not being
        // called.
        lo = std::min(lo, pos);
        hi = std::max(hi, pos + 1);
        // 1 is a SNP and 2 an indel. A record that mixes both has 3 and goes whole to the indel
        // sites, while one without usable ALTs falls under reference only.
        const int kind = ref.length > 0 ? variantTypeMask(ref, alts) : 0;
        auto add = [&](std::map<uint32_t, std::vector<SitePair>>& map) {
            std::vector<SitePair>& list = map[pos];
            // The first record at a position wins; later ones bound for the same map are ignored.
            if (!list.empty()) return;
            for (const Allele& a : alts) list.push_back(SitePair{ref, a, false});
        };
        if (kind == 0) {
            if (!refOnlySites.count(pos) && !snpSites.count(pos) && !indelSites.count(pos))
                refOnlySites[pos].push_back(SitePair{ref, Allele{}, false});
        } else if (kind == 1 && (varType & kSnp)) {
            add(snpSites);
        } else if ((kind & 2) && (varType & kIndel)) {
            add(indelSites);
        }
    }
    if (hi == 0) return false;
    // The caller's own bounds change here, so the reference, the reads and all offsets that follow
    // refer to the narrowed window.
    b = lo;
    e = hi;
    return !refOnlySites.empty() || !snpSites.empty() || !indelSites.empty();
}

bool Genotyper::Engine::givenRefMatches(uint32_t start, const Allele& ref) {
    if (ref.length <= 0 || ref.isSymbolic()) return false;
    givenRefBases.resize(size_t(ref.length));
    const int n = context->reference->fetch(context->shard.contig, start, start + uint32_t(ref.length),
                                            givenRefBases.data());
    // A REF that runs past the contig yields fewer bases than its length and counts as a mismatch,
    // as does a failed fetch. The comparison is byte for byte, hence the need for upper case.
    return n == ref.length && std::memcmp(givenRefBases.data(), ref.bases, size_t(n)) == 0;
}

// ---------------------------------------------------------------------------
// Scoring and calling one indel site

void Genotyper::Engine::callIndelSite(uint32_t p, uint32_t b, uint32_t, const std::list<Read*>& pileup) {
    // Builds a haplotype per allele, scores the covering reads against REF and each haplotype,
    // sums the scores into genotype likelihoods, and last trims the haplotypes to the ALTs of the
    // record.
    const std::vector<SitePair>& pairs = indelSites[p];
    // d: the largest change in length, the first on ties.
    int d = 0;
    for (const SitePair& s : pairs) {
        const int change = s.alt.length - s.ref.length;
        if (std::abs(change) > std::abs(d)) d = change;
    }
    const int absD = std::abs(d);
    // An event from reads starts one base after p, a given one at p itself. If one allele's REF
    // runs past the fetched bases the whole site is dropped; otherwise the unsigned tail length
    // below would wrap.
    for (const SitePair& s : pairs)
        if (uint64_t(p) + uint64_t(s.ref.length) + (s.fromReads ? 1 : 0) > refEnd) return;

    // Haplotypes over the fetched reference.
    const uint32_t refLength = refEnd - refBegin;
    // Reserved in full before any haplotype is written, as the alleles keep pointers into the
    // buffer and a later resize could move it. Each slot has room for the reference plus the ALT,
    // which is enough even when nothing is deleted.
    size_t bytes = 0;
    for (const SitePair& s : pairs) bytes += refLength + size_t(s.alt.length);
    hapBuffer.resize(bytes);
    haplotypes.clear();
    char* at = hapBuffer.data();
    for (const SitePair& s : pairs) {
        // The first base to be replaced. With p at 1000, refBegin at 800 and a two-base deletion
        // from reads, e is 1001, the head holds 201 bases and the tail resumes at 1003.
        const uint32_t e = p + (s.fromReads ? 1 : 0);
        const uint32_t head = e - refBegin, tail = refEnd - (e + uint32_t(s.ref.length));
        memcpy(at, refBuffer.data(), head);
        // A deletion found in reads has no ALT bases (and no pointer).
        if (s.alt.length > 0) memcpy(at + head, s.alt.bases, size_t(s.alt.length));
        memcpy(at + head + s.alt.length, refBuffer.data() + head + s.ref.length, tail);
        const int change = s.alt.length - s.ref.length;
        haplotypes.push_back(SiteHaplotype{Allele{at, int32_t(refLength) + change, 0}, change,
                                           int(s.ref.length) + (s.fromReads ? 1 : 0)});
        at += refLength + size_t(s.alt.length);
    }
    // Given alleles keep the order of their file. After the sort, haplotypes no longer line up
    // with pairs, so everything below goes by haplotypes alone.
    if (!givenAlleles)
        std::stable_sort(haplotypes.begin(), haplotypes.end(), [](const SiteHaplotype& x, const SiteHaplotype& y) {
            return std::string_view(x.allele.bases, size_t(x.allele.length)) <
                   std::string_view(y.allele.bases, size_t(y.allele.length));
        });
    // Columns per read in the matrix: REF first, then the haplotypes in their order.
    const size_t A = haplotypes.size() + 1;

    // The reads over the site, each scored in a window around it.
    clips.clear();
    matrix.clear();
    const uint32_t M = std::max(refBegin, p >= kScoringFlank ? p - kScoringFlank : 0);
    const uint32_t E0 = std::min(p + kScoringFlank + 1, refEnd);
    for (Read* r : pileup) {
        if (uint32_t(r->pos) > p || uint32_t(r->end) <= p || r->mapq < minBaseQual) continue;
        uint32_t spanBegin = std::max(uint32_t(r->pos), b), spanEnd = uint32_t(r->end);
        trimToFragmentEnd(*r, spanBegin, spanEnd);
        // Tested again because trimming may have removed p from a read whose alignment covers it.
        if (p < spanBegin || p >= spanEnd) continue;
        ReadClip whole;
        whole.read = r;
        whole.readBeg = 0;
        whole.readEnd = r->seqLen;
        whole.refBeg = spanBegin;
        whole.refEnd = spanEnd;
        // Clip k and matrix row k must stay paired, so both are added before any test that can
        // skip the scoring.
        clips.push_back(whole);
        matrix.resize(matrix.size() + A, 0.0);
        // Taken after the resize, which may move the matrix; the pointer serves this read only.
        double* row = matrix.data() + matrix.size() - A;
        ReadClip clip;
        // A read that cannot be clipped keeps equal zeros for all alleles, so it favours none of
        // them.
        if (M + 4 >= E0 || !r->computeClip(M + 4, E0 - 3, p, absD, kClipQuality, clip)) continue;
        // The window opens three bases before the clip, but not before the scoring window.
        const uint32_t W = std::max(M, clip.refBeg >= 3 ? clip.refBeg - 3 : 0);
        const int64_t span = clip.readEnd - clip.readBeg;
        int64_t E1 = std::min<int64_t>(int64_t(clip.refEnd) + 3, E0);
        if (E1 < int64_t(W) + span + 2) E1 = int64_t(W) + span;
        // The shortest haplotype may have absD fewer bases than the reference, so the end is
        // pulled in by that much to keep each column inside its haplotype.
        E1 = std::min<int64_t>(E1, int64_t(E0) - 1 - absD);
        // With p at 1000, a clip of 100 bases over 950 to 1050 and absD 3, W is 947 and E1 is
        // 1053, so L is 105.
        const int64_t L = E1 - int64_t(W) - 1;
        // A read whose window comes out empty keeps its row of zeros; the
        // site goes on with the others.
        if (L <= 0) continue;
        columns.clear();
        // All columns start at the same offset and have the same length, so alleles are compared
        // over equally long stretches. The last field is 1 for REF and 0 for the others.
        columns.push_back(Allele{refBuffer.data() + (W - refBegin), int32_t(L), 1});
        for (const SiteHaplotype& h : haplotypes)
            columns.push_back(Allele{h.allele.bases + (W - refBegin), int32_t(L), 0});
        // Reads are scored one at a time because each has its own window and therefore its own
        // columns.
        single.assign(1, clip);
        PHASE_TIMER_SCOPE(hmm, "pairhmm");
        indelHmm->computeLikelihoods(single, columns, row, 0, 1, 0);
    }

    // Genotype likelihoods per sample.
    const size_t nSamples = samples.size();
    if (clipsOf.size() < nSamples) clipsOf.resize(nSamples);
    for (size_t s = 0; s < nSamples; s++) clipsOf[s].clear();
    for (size_t k = 0; k < clips.size(); k++) {
        const int32_t s = sampleOf(*clips[k].read);
        // Reads of no known sample and reads whose REF score is NaN are left out of the
        // likelihoods, but they stay in clips and matrix.
        if (s >= 0 && size_t(s) < nSamples && !std::isnan(matrix[k * A])) clipsOf[size_t(s)].push_back(k);
    }
    bool anyData = false;
    static const double log10Two = std::log10(2.0);
    for (size_t s = 0; s < nSamples; s++) {
        GenotypeLikelihoods& g = samples[s];
        g.log10Likelihoods.clear();
        const bool has = !clipsOf[s].empty();
        auto reads = [&](auto&& f) {
            for (size_t k : clipsOf[s]) f(matrix.data() + k * A);
        };
        if (ploidy == 2) {
            g.log10Likelihoods.assign(A * (A + 1) / 2, 0.0);
            reads([&](const double* L) {
                size_t k = 0;
                for (size_t i = 0; i < A; i++)
                    for (size_t j = 0; j <= i; j++)
                        g.log10Likelihoods[k++] += LogSpaceMath::approxLog10Sum(L[j], L[i]) - log10Two;
            });
        } else if (ploidy == 1) {
            g.log10Likelihoods.assign(A, 0.0);
            reads([&](const double* L) {
                for (size_t i = 0; i < A; i++) g.log10Likelihoods[i] += L[i];
            });
        } else {
            const double log10Ploidy = LogSpaceMath::log10Cached(ploidy);
            g.log10Likelihoods.assign(size_t(GenotypeIndex::genotypeCount(int(A), ploidy)), 0.0);
            reads([&](const double* L) {
                // The constructor takes the number of ALTs, whereas genotypeCount above takes the
                // number of alleles, hence A - 1 here and A there.
                GenotypeIndex gi(int(A) - 1, ploidy);
                for (; gi.index >= 0; gi.next()) {
                    double sum = -INFINITY;
                    for (size_t a = 0; a < A; a++)
                        if (gi.counts[a] > 0)
                            sum = LogSpaceMath::approxLog10Sum(sum, L[a] + LogSpaceMath::log10Cached(gi.counts[a]));
                    g.log10Likelihoods[size_t(gi.index)] += sum - log10Ploidy;
                }
            });
        }
        if (!has) {
            // The zeros assigned above would look like equal support for every genotype; an empty
            // list says there is no data.
            g.log10Likelihoods.clear();
            continue;
        }
        anyData = true;
        const double m = *std::max_element(g.log10Likelihoods.begin(), g.log10Likelihoods.end());
        // The same scaling as at SNP sites: relative to the best genotype and rounded to whole
        // Phred units.
        for (double& v : g.log10Likelihoods) v = std::round(-10.0 * (v - m)) * -0.1;
    }

    alleles.clear();
    for (const SiteHaplotype& h : haplotypes) alleles.push_back(h.allele);
    double qual = NAN;
    // Stays -1 when computeQual is not run, which keeps every allele in the loop over REF's length
    // below.
    int called = -1;
    if (!anyData) {
        // Without data a record is written only for a given site when all sites are wanted, and
        // not where a given SNP at the same position has had its own turn.
        if (!(emitMode == kEmitAll && givenAlleles && !snpSites.count(p))) return;
        for (GenotypeLikelihoods& g : samples) g.log10Likelihoods.clear();
    } else {
        called = computeQual(alleles, samples, qual, emitMode, false, callConf, emitConf);
        if (called == 0) return;
    }
    // REF reaches over the longest deletion; every ALT shares its first base.
    // A given allele may also replace more reference bases than its length
    // change implies (CC>GGG): REF then covers all of them, so that each ALT
    // still spells its own haplotype.
    int refLen = 1;
    // An allele left with length 0 after computeQual does not stretch REF. Deletions of 2 and 5
    // bases give refLen 6, and the ALTs then have 4 and 1 bases.
    for (size_t k = 0; k < haplotypes.size(); k++)
        if (called <= 0 || alleles[k].length != 0)
            refLen = std::max({refLen, 1 - haplotypes[k].lengthChange, haplotypes[k].refSpan});
    refAllele = Allele{refBuffer.data() + (p - refBegin), refLen, 0};
    for (size_t k = 0; k < haplotypes.size(); k++) {
        if (alleles[k].length == 0) continue;
        // Haplotypes agree with the reference up to the event, so the offset of p is the same in
        // each. Going through hapBuffer.data() yields a pointer that may be written to.
        char* bases = hapBuffer.data() + (haplotypes[k].allele.bases - hapBuffer.data()) + (p - refBegin);
        // Scoring is done: the haplotype's bytes now only spell its ALT, whose
        // reference bases (anchor, bases after a shorter deletion) must read
        // as REF's do, N for an ambiguity code.
        spellAsRef(bases, haplotypes[k].lengthChange + refLen);
        alleles[k] = Allele{bases, haplotypes[k].lengthChange + refLen, 0};
    }
    // The clips and the matrix go along in step, one row of A scores per clip.
    annotateAndWrite(int(p), &refAllele, &alleles, &samples, &pileup, qual, &clips, matrix.data());
}
