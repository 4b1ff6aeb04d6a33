// The end of every called site: the record with its FORMAT fields, the
// annotations, the LowQual filter and the dbSNP ID, written after the open
// reference block is closed.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "algo/vcall/variantcallalgo.h"
#include "driver/phasetimer.h"
#include "readdata/read.h"
#include "readdata/readcache.h"
#include "readdata/numbertext.h"
#include "readdata/readclip.h"
#include "readdata/vcfcache.h"

namespace {

// (int) round(-10 x likelihood), saturated: a likelihood of -infinity is
// the largest PL rather than an undefined conversion.
int64_t phredOf(double likelihood) {
    double v = std::round(-10.0 * likelihood);
    // NaN fails the ordinary comparisons and would otherwise reach the integer cast, so it is
    // tested by itself.
    if (std::isnan(v) || v >= double(INT_MAX)) return INT_MAX;
    if (v <= double(INT_MIN)) return INT_MIN;
    return int64_t(v);
}

void noCallText(std::string& gt, int ploidy) {
    gt.clear();
    for (int i = 0; i < ploidy; i++) gt += i ? "/." : ".";
}

// The row holds one value for REF and then one per ALT. Without all, ALTs of length 0 are passed
// over but keep their index. A tie keeps the earlier allele and gives margin 0, a lone candidate
// gives an infinite margin, and a row starting with NaN returns -1 with margin untouched.
int bestIndex(const std::vector<Allele>& alts, const double* row, double& margin, bool all) {
    if (std::isnan(row[0])) return -1;
    int best = 0;
    double top = row[0], second = -INFINITY;
    for (size_t i = 1; i <= alts.size(); i++) {
        if (!all && alts[i - 1].length == 0) continue;
        double v = row[i];
        if (v > top) {
            second = top;
            top = v;
            best = int(i);
        } else if (v > second) {
            second = v;
        }
    }
    margin = top - second;
    return best;
}

}  // namespace

// A symbolic allele becomes the looked-up entry with length 1, so sameBases compares it by a
// single byte instead of by its text.
Allele siteColumnAllele(const char* text, int length) {
    if (length > 2 && text[0] == '<' && text[length - 1] == '>') return Allele{lookupSymbolicAllele(text, length), 1, 0};
    return Allele{text, length, 0};
}

bool sameBases(const Allele& a, const Allele& b) {
    return a.length == b.length && a.length > 0 && memcmp(a.bases, b.bases, size_t(a.length)) == 0;
}

// Bit 1 stands for a one-base substitution, bit 2 for a length change and bit 4 for a longer
// substitution of equal length: REF AT with ALTs GT and A gives 6. Dropped ALTs and ALTs equal to
// REF add nothing, so 0 means no variation is left.
int variantTypeMask(const Allele& ref, const std::vector<Allele>& alts) {
    int mask = 0;
    for (const Allele& a : alts) {
        if (a.length <= 0) continue;
        if (a.length != ref.length)
            mask |= 2;
        else if (memcmp(a.bases, ref.bases, size_t(a.length)) != 0)
            mask |= a.length == 1 ? 1 : 4;
    }
    return mask;
}

int bestAlleleIndex(const std::vector<Allele>& alts, const double* row, double& margin) {
    return bestIndex(alts, row, margin, false);
}

int bestAlleleIndexAll(const std::vector<Allele>& alts, const double* row, double& margin) {
    return bestIndex(alts, row, margin, true);
}

// Narrows [begin, end) to the aligned span and, for short fragments, to the part inside the
// fragment. Only mapped pairs on opposite strands qualify. A reverse read loses what lies before
// its mate's start, and a forward read what lies past pos + |isize| + 1: with pos 1000, end 1100,
// matePos 1000 and isize 60, end becomes 1061.
void trimToFragmentEnd(const Read& read, uint32_t& begin, uint32_t& end) {
    if (begin < uint32_t(read.pos)) begin = uint32_t(read.pos);
    if (end > uint32_t(read.end)) end = uint32_t(read.end);
    const uint16_t f = read.flag;
    const bool pairedMapped = (f & 0x1) && !(f & 0x4) && !(f & 0x8);
    const bool opposite = ((f >> 4) & 1) != ((f >> 5) & 1);
    if (read.isize == 0 || read.isize > 100 || !pairedMapped || !opposite) return;
    if (f & 0x10) {
        if (int64_t(read.end) > int64_t(read.matePos) + 1 && begin < uint32_t(read.matePos))
            begin = uint32_t(read.matePos);
    } else if (int64_t(read.pos) <= int64_t(read.matePos) + read.isize) {
        int64_t fragmentEnd = int64_t(read.pos) + std::abs(int64_t(read.isize)) + 1;
        if (int64_t(end) > fragmentEnd) end = uint32_t(fragmentEnd);
    }
}

// Maps a reference position to an offset in the read, or -1 when no block of the wanted kinds
// covers it. An aligned block at read base 10 and reference 500 puts position 503 at offset 13. A
// deletion answers with the base before it, which is again -1 when no base precedes it.
int readOffsetAt(const Read& read, uint32_t begin, uint32_t end, uint32_t pos, int kindMask) {
    trimToFragmentEnd(read, begin, end);
    if (pos < begin || pos >= end) return -1;
    Read::BlockIter it;
    read.beginBlocks(it, pos, pos + 1, kindMask);
    while (read.nextBlock(it)) {
        if (it.blockRefBeg > pos) break;
        if (it.refPos <= pos) continue;  // an insertion before pos
        // A read stored without bases ("*") keeps its CIGAR: an offset past
        // its last base has no base or quality to read.
        const int64_t o = it.kind == Read::kBlockDeletion ? int64_t(it.blockReadBeg) - 1
                                                          : int64_t(it.blockReadBeg) + (pos - it.blockRefBeg);
        return o < read.seqLen ? int(o) : -1;
    }
    return -1;
}

// ---------------------------------------------------------------------------
// AnnotationContext

void AnnotationContext::init(int p, const Allele* r, const std::vector<Allele>* a,
                             std::vector<GenotypeLikelihoods>* gls, const std::list<Read*>* pile, double q,
                             const std::vector<ReadClip>* clips, const double* likelihoods,
                             const AlleleCountResult* ac, int mode, const VcfHeader* h, const DriverContext* c,
                             const AnnotationFields* fields) {
    pos = p;
    ref = r;
    // The object is reused from site to site, so without this pileupOf and readsOf would return
    // the previous site's reads.
    gathered = false;
    alts = a;
    genotypeLikelihoods = gls;
    pileup = pile;
    qual = q;
    reads = clips;
    readAlleleLikelihoods = likelihoods;
    acResult = ac;
    emitMode = mode;
    header = h;
    ctx = c;
    enabled = fields;
    bestGenotypeCounts.clear();
    // Both stay NaN unless addFormatFields finds a sample with a GQ, and the deviation needs two
    // of them.
    gqMean = gqStdDev = NAN;
    static const std::vector<Allele> none;
    typeMask = variantTypeMask(*ref, alts ? *alts : none);
}

void AnnotationContext::toVariantContext(VariantContext& record) const {
    record.chrom = ctx && ctx->shard.contig ? ctx->shard.contig : "";
    record.pos = pos;
    record.end = pos + ref->length;
    record.ref = *ref;
    record.alts.clear();
    if (alts)
        for (const Allele& a : *alts)
            if (a.length > 0) record.alts.push_back(a);
    record.qual = qual;
}

// Sorts the evidence by sample on first demand, which is why a const method fills these lists.
// They only grow, so they can be longer than the header's sample list. Reads of an unknown sample
// are left out.
void AnnotationContext::gatherBySample() const {
    const size_t n = header ? header->samples.size() : 0;
    if (samplePileups.size() < n) samplePileups.resize(n);
    if (sampleReads.size() < n) sampleReads.resize(n);
    for (size_t s = 0; s < n; s++) {
        samplePileups[s].clear();
        sampleReads[s].clear();
    }
    if (pileup) {
        const uint32_t at = uint32_t(pos);
        for (const Read* r : *pileup) {
            // The pileup has to be ordered by start, since the first read beyond the site ends the
            // scan.
            if (uint32_t(r->pos) > at) break;
            const int32_t s = sampleOf(*r);
            if (s >= 0 && size_t(s) < n && uint32_t(r->end) > at) samplePileups[size_t(s)].push_back(r);
        }
    }
    if (reads) {
        for (size_t k = 0; k < reads->size(); k++) {
            // The index is kept instead of the read, because it also selects the row in
            // readAlleleLikelihoods.
            const Read* r = (*reads)[k].read;
            const int32_t s = r ? sampleOf(*r) : -1;
            if (s >= 0 && size_t(s) < n) sampleReads[size_t(s)].push_back(k);
        }
    }
    gathered = true;
}

const std::vector<const Read*>& AnnotationContext::pileupOf(size_t s) const {
    if (!gathered) gatherBySample();
    return samplePileups[s];
}

const std::vector<size_t>& AnnotationContext::readsOf(size_t s) const {
    if (!gathered) gatherBySample();
    return sampleReads[s];
}

// Works in two passes over the samples: the first writes PL, GT and GQ from the genotype
// likelihoods, the second AD, DP and SB from the reads. A sample that turns out to be a no-call
// has its likelihoods cleared in the caller's vector, and that is how the second pass knows to
// skip it.
void AnnotationContext::addFormatFields(VariantContext& record) {
    const std::vector<std::string>& samples = header->samples;
    const size_t nAlts = alts ? alts->size() : 0;
    // Emptied rather than replaced, keeping each sample's storage.
    bestGenotypeCounts.resize(samples.size());
    for (std::vector<int>& counts : bestGenotypeCounts) counts.clear();
    static thread_local std::vector<int64_t> pls;
    static thread_local std::vector<int> plValues;
    std::string gt;
    double gqSum = 0, gqSquares = 0;
    int gqCount = 0;
    const bool evidence = pileup || reads;

    for (size_t s = 0; s < samples.size() && genotypeLikelihoods && s < genotypeLikelihoods->size(); s++) {
        GenotypeLikelihoods& gl = (*genotypeLikelihoods)[s];
        const char* name = samples[s].c_str();
        if (gl.log10Likelihoods.empty()) {
            noCallText(gt, gl.ploidy);
            record.addFormat(name, "GT", "%s", gt.c_str());
            continue;
        }
        GenotypeIndex g(int(nAlts), gl.ploidy);
        pls.clear();
        int64_t lowest = INT64_MAX, second = INT64_MAX, sum = 0;
        for (; g.index >= 0 && size_t(g.index) < gl.log10Likelihoods.size(); g.next()) {
            bool dropped = false;
            // Genotypes with a dropped ALT are left out, so that the PLs match the ALTs
            // toVariantContext writes. Dropping one of two ALTs leaves a diploid sample 3 of its 6
            // genotypes.
            for (size_t a = 0; a < nAlts && !dropped; a++) dropped = g.counts[a + 1] > 0 && (*alts)[a].length == 0;
            if (dropped) continue;
            int64_t pl = phredOf(gl.log10Likelihoods[size_t(g.index)]);
            pls.push_back(pl);
            sum += pl;
            if (pl < lowest) {
                second = lowest;
                lowest = pl;
                bestGenotypeCounts[s] = g.counts;
            } else if (pl < second) {
                second = pl;
            }
        }
        const int64_t n = int64_t(pls.size());
        // Once genotypes were dropped, the lowest remaining PL need not be 0, so the sum is taken
        // relative to it. Remaining PLs of 20, 20 and 20 then sum to 0: nothing tells the
        // genotypes apart, and the sample becomes a no-call.
        if (n < int64_t(gl.log10Likelihoods.size())) sum -= n * lowest;
        if (sum <= 0 && typeMask != 0) {
            gl.log10Likelihoods.clear();
            noCallText(gt, gl.ploidy);
            record.addFormat(name, "GT", "%s", gt.c_str());
            continue;
        }
        if (sum > 0 && typeMask != 0 && (n <= 100 || (gl.ploidy == 2 && evidence))) {
            plValues.clear();
            for (int64_t pl : pls) plValues.push_back(int(std::min<int64_t>(pl - lowest, INT_MAX)));
            record.addFormat(name, "PL", plValues.data(), plValues.size());
        }
        gt.clear();
        const std::vector<int>& best = bestGenotypeCounts[s];
        unsigned number = 0;
        for (size_t a = 0; a < best.size(); a++) {
            // Dropped ALTs take no number, so GT refers to the written ALT list. With the first of
            // two ALTs dropped, counts {1,0,1} build /0/1, and the leading slash is cut off below.
            if (a > 0 && (*alts)[a - 1].length == 0) continue;
            if (best[a] > 0) {
                char piece[24];
                piece[0] = '/';
                const size_t length = size_t(formatInteger(piece + 1, int64_t(number)) - piece);
                for (int c = 0; c < best[a]; c++) gt.append(piece, length);
            }
            number++;
        }
        record.addFormat(name, "GT", "%s", gt.empty() ? "" : gt.c_str() + 1);
        if (typeMask != 0) {
            // A tie for the best genotype gives 0. The written GQ is capped at 99, while the mean
            // and deviation use the uncapped value.
            int64_t G = second - lowest;
            record.addFormat(name, "GQ", int(std::min<int64_t>(G, 99)));
            gqSum += double(G);
            gqSquares += double(G) * double(G);
            gqCount++;
        }
    }
    if (gqCount > 0) {
        gqMean = gqSum / gqCount;
        // This is the sample deviation: values 30 and 50 have mean 40, squares 3400 less 40 x 80
        // leave 200, and the result is about 14.1.
        if (gqCount > 1) gqStdDev = std::sqrt((gqSquares - gqMean * gqSum) / (gqCount - 1));
    }

    // AD and DP from the evidence.
    static thread_local std::vector<int> ad;
    ad.assign(nAlts + 1, 0);
    int alleleOf[256];
    // Without read likelihoods a read supports an allele by its one base at the site, so alleles
    // are looked up by their first base and other bases stay at -1.
    if (pileup && !reads) {
        for (int& x : alleleOf) x = -1;
        alleleOf[(unsigned char)ref->bases[0]] = 0;
        for (size_t i = 0; i < nAlts; i++)
            if ((*alts)[i].length > 0) alleleOf[(unsigned char)(*alts)[i].bases[0]] = int(i + 1);
    }
    static const std::vector<Allele> none;
    const std::vector<Allele>& alleles = alts ? *alts : none;
    for (size_t s = 0; s < samples.size() && genotypeLikelihoods && s < genotypeLikelihoods->size(); s++) {
        GenotypeLikelihoods& gl = (*genotypeLikelihoods)[s];
        if (gl.log10Likelihoods.empty()) continue;
        const char* name = samples[s].c_str();
        if (!evidence) {
            const VariantContext::Values& pgt = record.getFormat(name, "PGT");
            const std::vector<int>& best = bestGenotypeCounts[s];
            bool homAlt = false;
            for (size_t a = 1; a < best.size(); a++) homAlt = homAlt || (best[a] == 2 && alleles[a - 1].length > 0);
            // With no reads to count, the only change is to a phase already in the record: a
            // diploid sample with two copies of one kept ALT gets 1|1.
            if (!pgt.empty() && gl.ploidy == 2 && !best.empty() && best[0] == 0 && homAlt) {
                record.eraseFormat(name, "PGT");
                record.addFormat(name, "PGT", "%s", "1|1");
            }
            continue;
        }
        std::fill(ad.begin(), ad.end(), 0);
        int dp = 0;
        int sb[4] = {0, 0, 0, 0};
        const uint32_t at = uint32_t(pos);
        if (!reads) {
            for (const Read* r : pileupOf(s)) {
                int o = readOffsetAt(*r, 0, UINT32_MAX, at, Read::kBlockAligned);
                if (o < 0) continue;
                unsigned char base = (unsigned char)r->sequence()[o];
                // A base that matches no allele still counts in DP, so DP can exceed the sum of
                // AD.
                if (alleleOf[base] >= 0) ad[size_t(alleleOf[base])]++;
                if (base == 'A' || base == 'C' || base == 'G' || base == 'T') dp++;
            }
        } else {
            const size_t width = nAlts + 1;
            for (size_t k : readsOf(s)) {
                const ReadClip& clip = (*reads)[k];
                const double* row = readAlleleLikelihoods + k * width;
                // DP depends on the evidence. With a pileup, a diploid sample counts each of its
                // reads and other ploidies count those with a plain base at the site; without one,
                // only reads that clearly prefer an allele count.
                if (pileup && gl.ploidy != 2) {
                    int o = readOffsetAt(*clip.read, 0, UINT32_MAX, at, Read::kBlockAligned);
                    if (o >= 0) {
                        char base = clip.read->sequence()[o];
                        if (base == 'A' || base == 'C' || base == 'G' || base == 'T') dp++;
                    }
                    double margin = 0;
                    int b = bestAlleleIndex(alleles, row, margin);
                    if (b >= 0 && margin > 0.2) ad[size_t(b)]++;
                    continue;
                }
                if (pileup) dp++;
                double margin = 0;
                int b = bestAlleleIndex(alleles, row, margin);
                // Written as a negation so that a NaN margin, from a row of only -infinity, is
                // turned away too.
                if (b < 0 || !(margin > 0.2)) continue;
                ad[size_t(b)]++;
                if (!pileup) dp++;
                if (emitMode == kEmitGVCF) {
                    // SB ranks the dropped ALTs as well, so a read that fits one of them best
                    // counts for neither side. The four counts are REF forward, REF reverse, ALT
                    // forward and ALT reverse.
                    int all = bestAlleleIndexAll(alleles, row, margin);
                    if (all >= 0 && margin > 0.2) {
                        const int reverse = (clip.read->flag & 0x10) ? 1 : 0;
                        if (all == 0)
                            sb[reverse]++;
                        else if (alleles[size_t(all) - 1].length > 0)
                            sb[2 + reverse]++;
                    }
                }
            }
            if (emitMode == kEmitGVCF) record.addFormat(name, "SB", sb, 4);
        }
        if (typeMask != 0) {
            // The kept alleles' counts, moved down over the dropped ones.
            size_t kept = 1;
            // Moving down in place works because kept never passes a + 1: with the first ALT
            // dropped, {5,0,7} becomes {5,7}.
            for (size_t a = 0; a < nAlts; a++)
                if (alleles[a].length > 0) ad[kept++] = ad[a + 1];
            record.addFormat(name, "AD", ad.data(), kept);
        }
        record.addFormat(name, "DP", dp);
    }
}

// ---------------------------------------------------------------------------
// Writing a site

void VariantCallAlgo::Engine::annotateDbsnp(int pos) {
    // The lines must be ordered by start and the sites must come in ascending order, since entries
    // behind pos are set to null for good. Lines at pos itself stay for another record there, and
    // the first match supplies the ID.
    for (const VcfLine*& line : dbsnpLines) {
        if (!line) continue;
        if (line->start > uint32_t(pos)) break;
        if (line->start < uint32_t(pos)) {
            line = nullptr;
            continue;
        }
        if (!lineHasAlleles(*line, record.ref, record.alts.data(), record.alts.size())) continue;
        record.id = line->id();
        record.setInfoFlag("DB", true);
        return;
    }
}

// REF must match exactly, but one ALT in common is enough: a line with ALT G,T matches a record
// whose only ALT is T.
bool lineHasAlleles(const VcfLine& line, const Allele& ref, const Allele* alts, size_t n) {
    if (!sameBases(siteColumnAllele(line.ref(), int(strlen(line.ref()))), ref)) return false;
    for (const char* alt = line.alt();;) {
        const char* comma = strchr(alt, ',');
        const int length = comma ? int(comma - alt) : int(strlen(alt));
        const Allele a = siteColumnAllele(alt, length);
        for (size_t i = 0; i < n; i++)
            if (sameBases(a, alts[i])) return true;
        if (!comma) return false;
        alt = comma + 1;
    }
}

void VariantCallAlgo::Engine::annotateAndWrite(int pos, const Allele* ref, std::vector<Allele>* alts,
                                               std::vector<GenotypeLikelihoods>* gls,
                                               const std::list<Read*>* pileup, double qual,
                                               const std::vector<ReadClip>* reads,
                                               const double* readAlleleLikelihoods) {
    // Kept per thread, so that its per-sample lists keep their storage.
    static thread_local AnnotationContext site;
    // The order below matters: toVariantContext sets the alleles, addFormatFields adds the
    // genotype counts and GQ statistics to the context, and the annotators run with both in place.
    // annotateDbsnp compares the record's own REF and ALTs, so it also has to come after them.
    site.init(pos, ref, alts, gls, pileup, qual, reads, readAlleleLikelihoods, &acResult, emitMode, header, context,
              enabledFields);
    {
        PHASE_TIMER_SCOPE(annotate, "annotate");
        site.toVariantContext(record);
        site.addFormatFields(record);
        for (const Annotator* a : *activeAnnotators) a->annotate(record, site);
    }
    if (callConf > qual) record.addFilter("LowQual");
    annotateDbsnp(pos);
    writeCalledRecord(record);
    // The record is reused, and toVariantContext resets only its position, alleles and quality;
    // the ID, filters and fields have to go here.
    record.clear();
}

void VariantCallAlgo::Engine::writeCalledRecord(VariantContext& site) {
    if (uint32_t(site.pos) >= clipEnd) closeOutput();
    // (A block before clipBegin is dropped, and the part then begins here.)
    if (!currentBlock.empty()) flushGQBlock();
    // Taking the first-block slot at this record keeps flushGQBlock from holding back a later
    // block as though it opened the shard.
    if (firstBlock.start == UINT32_MAX && !outsideClip(uint32_t(site.pos))) firstBlock.reset(uint32_t(site.pos));
    writeRecord(site);
    // Leaving end below start marks the record's span as covered. After a record at 100 to 103,
    // addRefConfidenceRun raises end to 103 and skips reference positions before it, so no block
    // overlaps the record.
    currentBlock.end = uint32_t(site.pos);
    currentBlock.start = uint32_t(site.end);
}
