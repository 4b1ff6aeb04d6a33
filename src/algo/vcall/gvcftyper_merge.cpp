// Allele merging, the allele limit, the carrying of every input's sample
// data over to the merged alleles, and the INFO values of a joint site.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "algo/vcall/gvcftyper.h"
#include "readdata/vcfheader.h"
#include "readdata/vcfcache.h"

namespace {

// Brings the events of one position to a common allele list and moves their numbers over to it.
// AlleleMerge::merge marks each record allele for the later steps: a positive merged index, 0 for
// <NON_REF>, or -1, where a length above 0 means a spanning deletion and length 0 an allele out of
// play. sumLikelihoods and limitAlleles may shrink the list and renumber the marks, so they come
// before mergeGenotypes, which inverts the marks into a map from merged to record allele.
// Separately, gatherInfo collects INFO values per key, and annotateAttributes reduces them to one
// value and empties the lists.
constexpr char kNonRefCode = 14;
constexpr char kStarDelCode = 4;

bool isNonRef(const Allele& a) { return a.isSymbolic() && a.bases[0] == kNonRefCode; }
// The length test comes first, so an allele that was dropped by setting its length to 0 no longer
// counts as a star.
bool isStar(const Allele& a) { return a.length == 1 && a.bases[0] == '*'; }

// Splits [s, e) at sep into views.
void splitView(const char* s, const char* e, char sep, std::vector<std::string_view>& out) {
    // The views point into the source text and live only as long as it does. Empty items are kept,
    // so empty text gives one empty view and positions stay aligned with the keys.
    out.clear();
    for (;;) {
        const char* x = static_cast<const char*>(memchr(s, sep, size_t(e - s)));
        if (!x) {
            out.emplace_back(s, size_t(e - s));
            return;
        }
        out.emplace_back(s, size_t(x - s));
        s = x + 1;
    }
}

// The positions of the keys the genotype merge reads in a FORMAT column.
struct FormatKeys {
    int gt = -1, pl = -1, ad = -1, dp = -1, minDp = -1;
    // The first key that is not a VCF name, -1 when none: keys other than
    // the merged ones are copied to the output, which it would make unreadable.
    int invalid = -1;
    // Views into the line's FORMAT column, valid only while that line is; find must run again for
    // each line.
    std::vector<std::string_view> keys;

    void find(const char* format) {
        gt = pl = ad = dp = minDp = invalid = -1;
        splitView(format, format + strlen(format), ':', keys);
        for (size_t k = 0; k < keys.size(); k++) {
            const std::string_view key = keys[k];
            if (invalid < 0 && !isVcfFormatKey(key)) invalid = int(k);
            int* at = key == "GT" ? &gt : key == "PL" ? &pl : key == "AD" ? &ad : key == "DP" ? &dp
                    : key == "MIN_DP" ? &minDp : nullptr;
            // On a repeated key the first position wins.
            if (at && *at < 0) *at = int(k);
        }
    }
    // FORMAT keys kept as text: all but PL, AD, DP, GT and GQ.
    bool isOther(size_t k) const {
        // MIN_DP is not in this list: it feeds the sample's depth and is also copied out as text.
        const std::string_view key = keys[k];
        return key != "PL" && key != "AD" && key != "DP" && key != "GT" && key != "GQ";
    }
};

// Calls f(column, values) for every sample column of a line, values being the
// column's ":"-separated views.
template <class F>
void forEachSample(const VcfLine& line, F f) {
    // One buffer serves all columns, so the views handed to f hold only for that call.
    thread_local std::vector<std::string_view> values;
    const char* s = line.samples();
    const char* end = s + strlen(s);
    // A line without sample columns calls f not once, rather than once with an empty value.
    if (s == end) return;
    size_t c = 0;
    for (;;) {
        const char* tab = static_cast<const char*>(memchr(s, '\t', size_t(end - s)));
        const char* e = tab ? tab : end;
        splitView(s, e, ':', values);
        f(c++, values);
        if (!tab) return;
        s = tab + 1;
    }
}

[[noreturn]] void inputError(const GvcfEvent& event, const std::string& what) {
    // Positions are held 0-based and reported 1-based; widening first keeps the + 1 from wrapping.
    // The event must have a line.
    throw std::runtime_error("GVCFtyper: " + what + " in input file " + std::string(event.path ? event.path : "") +
                             " at " + event.line->chrom() + ":" + std::to_string(uint64_t(event.line->start) + 1));
}

// The PL list of a sample must hold one value per genotype of its ploidy over
// the record's alleles.
void checkPLCount(const GvcfEvent& event, size_t count, int ploidy) {
    // A diploid sample over REF and two ALTs needs 6 values. Passing this check is what lets
    // callers index the list by genotype without further bounds tests.
    const int64_t want = GenotypeIndex::genotypeCount(int(event.alts.size()) + 1, ploidy);
    if (int64_t(count) != want)
        inputError(event, "PL count " + std::to_string(count) + " does not match ploidy " + std::to_string(ploidy) +
                              " and " + std::to_string(event.alts.size()) + " ALT alleles");
}

// Index of the homozygous genotype of record allele j.
size_t homozygousIndex(int j, int ploidy) { return size_t(GenotypeIndex::genotypeCount(j + 1, ploidy) - 1); }

// The spanning allele of the record whose homozygous genotype has the lowest
// PL (the first on ties); 1-based.
int bestSpanning(const GvcfEvent& event, const std::vector<int>& pl, int ploidy) {
    // Returns 0 when the record has no spanning allele, which as a map entry means REF.
    int best = 0;
    for (size_t j = 0; j < event.alts.size(); j++) {
        if (event.index[j] != -1 || event.alts[j].length <= 0) continue;
        // The genotypes over alleles 0 to j come first in VCF order and end with j homozygous, so
        // its index is their count less one: for a diploid and j = 2, 6 - 1 = 5.
        size_t at = homozygousIndex(int(j + 1), ploidy);
        if (at >= pl.size()) continue;
        if (best == 0 || pl[at] < pl[homozygousIndex(best, ploidy)]) best = int(j + 1);
    }
    return best;
}

// A count above 1 means the one merged "*" has several candidates in this record, and callers then
// choose by each sample's PL instead of taking the first.
int spanningCount(const GvcfEvent& event) {
    int n = 0;
    for (size_t j = 0; j < event.alts.size(); j++) n += event.index[j] == -1 && event.alts[j].length > 0;
    return n;
}

// Each genotype of the merged alleles in VCF order, as the record's genotype
// the alleles map to through alleleMap (merged allele -> record allele):
// emit(record genotype index, lacking), lacking when the genotype holds a
// merged allele the record has nothing for (mapped to 0).
template <class Emit>
void forEachMappedGenotype(int nAlt, int nMerged, int ploidy, const std::vector<int>& alleleMap, Emit&& emit) {
    // REF also maps to 0, but that is a true match, so only merged ALTs can be lacking.
    const auto lacks = [&](int m) { return m > 0 && alleleMap[size_t(m)] == 0; };
    if (ploidy == 2) {
        for (int b = 0; b <= nMerged; b++)
            for (int a = 0; a <= b; a++) {
                const int x = alleleMap[size_t(a)], y = alleleMap[size_t(b)];
                // The mapping can reverse the order of the two alleles, while the index formula
                // needs the smaller one as lo. If merged 1 and 2 map to record 2 and 1, genotype
                // 1/2 gives lo 1, hi 2 and index 2 * 3 / 2 + 1 = 4.
                const int lo = std::min(x, y), hi = std::max(x, y);
                emit(hi * (hi + 1) / 2 + lo, lacks(a) || lacks(b));
            }
        return;
    }
    thread_local GenotypeIndex merged, record;
    // Other ploidies have no short formula here, so the merged genotypes are walked as counts per
    // allele and the record's index is recomputed from its own counts.
    merged = GenotypeIndex(nMerged, ploidy);
    record = GenotypeIndex(nAlt, ploidy);
    for (; merged.index >= 0; merged.next()) {
        std::fill(record.counts.begin(), record.counts.end(), 0);
        bool lacking = false;
        for (int m = 0; m <= nMerged; m++) {
            if (merged.counts[size_t(m)] == 0) continue;
            lacking = lacking || lacks(m);
            // Counts are added, not set, since several merged alleles may map to one record
            // allele. With ploidy 3, one REF and two different ALTs that both stand on <NON_REF>
            // give one REF and two <NON_REF>.
            record.counts[size_t(alleleMap[size_t(m)])] += merged.counts[size_t(m)];
        }
        record.recalc();
        emit(record.index, lacking);
    }
}

// A record's value of an allele key carried over to the merged alleles
// through alleleMap (merged allele -> record allele): for 'R' one item per
// merged allele, REF first; for 'A' one per merged ALT; for 'G' one per
// genotype of the merged alleles. A merged allele the record has nothing for
// (not carried, no <NON_REF> to stand for it) gets ".", and so does a
// genotype holding it. A count that does not fit the record gives ".".
void remapAlleleValues(std::string_view v, char number, int nAlt, int nMerged, int ploidy,
                       const std::vector<int>& alleleMap, std::string& out) {
    thread_local std::vector<std::string_view> items;
    splitView(v.data(), v.data() + v.size(), ',', items);
    out.clear();
    const auto lacks = [&](int m) { return m > 0 && alleleMap[size_t(m)] == 0; };
    size_t written = 0;
    const auto append = [&](std::string_view item) {
        if (written++) out += ',';
        out += item;
    };
    if (number == 'R' || number == 'A') {
        const int first = number == 'R' ? 0 : 1;
        // An 'R' list has nAlt + 1 items and an 'A' list nAlt, which lacks the REF item and is
        // therefore read one place lower.
        if (int(items.size()) != nAlt + 1 - first) {
            out = ".";
            return;
        }
        // Testing for a lacking allele first also keeps an 'A' lookup from reaching index -1. For
        // record ALTs T,<NON_REF> and merged ALTs C,T the map is 0,2,1, so the 'R' value 10,5,1
        // becomes 10,1,5.
        for (int m = first; m <= nMerged; m++) append(lacks(m) ? "." : items[size_t(alleleMap[size_t(m)] - first)]);
        return;
    }
    // A genotype list can only be read with the ploidy known, so a sample whose GT gave none gets
    // "." here.
    if (ploidy <= 0 || int64_t(items.size()) != GenotypeIndex::genotypeCount(nAlt + 1, ploidy)) {
        out = ".";
        return;
    }
    forEachMappedGenotype(nAlt, nMerged, ploidy, alleleMap, [&](int index, bool lacking) {
        append(lacking ? "." : items[size_t(index)]);
    });
}

bool isDigits(std::string_view v) {
    // A sign, a decimal point or an exponent fails the test, so "-5" does not count as an integer;
    // empty text passes.
    for (char c : v)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Events and value lists

bool GvcfEvent::startsAt(uint32_t p) const { return line && line->start == p; }

namespace {
// Bases are case-insensitive in VCF: a gVCF written in lower case must merge
// with one in upper case, not bring each allele twice. The engine owns its
// copy of the line text, so the letters are raised in place. Only items of
// letters alone are bases: symbolic IDs and breakends keep their spelling.
void raiseBases(char* s) {
    for (;;) {
        char* e = s;
        bool letters = true;
        // One character that is no letter exempts the whole item: in "a,<non_ref>" only the first
        // item is raised.
        for (; *e && *e != ','; e++) letters = letters && ((*e >= 'a' && *e <= 'z') || (*e >= 'A' && *e <= 'Z'));
        if (letters)
            for (char* c = s; c < e; c++)
                if (*c >= 'a') *c = char(*c - ('a' - 'A'));
        if (!*e) return;
        s = e + 1;
    }
}
}  // namespace

// The event's bases point into the line's text and are valid as long as the line is. Both lists
// are rebuilt from scratch, which undoes the lengths and indexes a previous position's merge left
// behind.
void GvcfEvent::parse(const VcfLine* l, const char* inputPath) {
    line = l;
    path = inputPath;
    raiseBases(l->text + l->offsets[VcfLine::kRef]);
    raiseBases(l->text + l->offsets[VcfLine::kAlt]);
    refBases = l->ref();
    refLength = int(strlen(refBases));
    alts.clear();
    index.clear();
    const char* s = l->alt();
    // A record without ALT leaves both lists empty but keeps its line, so it still takes part with
    // its depth and its hom-ref data.
    if (strcmp(s, ".") == 0 || !*s) return;
    for (;;) {
        const char* comma = strchr(s, ',');
        const int n = comma ? int(comma - s) : int(strlen(s));
        // "<*>" is the other common spelling of the unobserved allele
        // (VCF 4.2 on); it carries the same likelihoods as <NON_REF>.
        if (n == 3 && memcmp(s, "<*>", 3) == 0)
            alts.push_back(nonRefAllele);
        else if (n > 2 && s[0] == '<' && s[n - 1] == '>')
            alts.push_back(Allele{lookupSymbolicAllele(s, n), 1, 0});
        else
            alts.push_back(Allele{s, n, 0});
        // One entry per ALT keeps the two lists parallel; merge overwrites the 0 with the allele's
        // real mark.
        index.push_back(0);
        if (!comma) return;
        s = comma + 1;
    }
}

namespace {
void parseList(const char* text, int length, char sep, char sep2, std::vector<int>& out) {
    out.clear();
    const char* end = text + length;
    const char* s = text;
    if (length <= 0) return;
    for (;;) {
        // strtol knows nothing of length and stops at the first character that is no digit, such
        // as the separator. An item "." reads as 0 but still counts, so "./." yields two items and
        // hence ploidy 2.
        out.push_back(int(strtol(s, nullptr, 10)));
        const char* next = nullptr;
        for (const char* x = s; x < end; x++)
            if (*x == sep || *x == sep2) {
                next = x;
                break;
            }
        if (!next) return;
        s = next + 1;
    }
}
}  // namespace

void parseCommaList(const char* text, int length, std::vector<int>& out) { parseList(text, length, ',', ',', out); }

void parseSlashList(const char* text, int length, std::vector<int>& out) { parseList(text, length, '/', '|', out); }

// ---------------------------------------------------------------------------
// Allele merging

bool AlleleMerge::merge(std::vector<GvcfEvent>& events, uint32_t p, const char* refBase, bool variantMode) {
    // The reference base stands in as REF until a record starting at p brings a longer text;
    // records reaching in from the left have no say in it.
    ref = Allele{refBase, 1, 0};
    alts.clear();
    snp = false;
    referenceOnly = false;
    maxRefLen = 0;
    for (const GvcfEvent& e : events)
        if (e.startsAt(p)) maxRefLen = std::max(maxRefLen, e.refLength);

    int spanning = 0;
    size_t extra = 0;
    bool extended = false;
    // This first pass classifies the alleles and adds up the storage that extended ones need. It
    // has to finish before any allele is built, since both the final REF and the size of text
    // depend on all events.
    for (GvcfEvent& e : events) {
        if (!e.line) continue;
        const bool starts = e.startsAt(p);
        for (Allele& a : e.alts) {
            if (isNonRef(a)) continue;
            if (a.isSymbolic()) {
                if (a.bases[0] != kStarDelCode) {
                    // A symbolic allele of another meaning cannot be
                    // genotyped against bases.
                    a.length = 0;
                    continue;
                }
                a = starAllele;
            }
            if (!starts) {
                // From a record that began earlier only a deletion matters at p: REF CTT with ALT
                // C spans it. An ALT at least as long as its REF is put out of play.
                if (a.length < e.refLength)
                    spanning++;
                else
                    a.length = 0;
                continue;
            }
            if (isStar(a)) {
                spanning++;
                continue;
            }
            if (e.refLength == maxRefLen) {
                ref = Allele{e.refBases, maxRefLen, 0};
            } else {
                // Room for the allele plus the REF bases its own record lacks.
                extra += size_t(a.length + maxRefLen - e.refLength);
                extended = true;
            }
        }
    }
    // Extended alleles take their tail from the longest REF, which must then
    // be the merged REF even when its own record brings only symbolic ones.
    if (extended && ref.length < maxRefLen)
        for (const GvcfEvent& e : events)
            if (e.startsAt(p) && e.refLength == maxRefLen) {
                ref = Allele{e.refBases, maxRefLen, 0};
                break;
            }

    // Sized once, before pointers into it are handed out: growing it later could move the storage
    // and leave alleles pointing at freed memory. The merged alleles therefore hold until the next
    // merge.
    text.resize(extra);
    size_t used = 0;
    for (GvcfEvent& e : events) {
        if (!e.line) continue;
        const bool starts = e.startsAt(p);
        for (size_t j = 0; j < e.alts.size(); j++) {
            const Allele& a = e.alts[j];
            if (isNonRef(a)) {
                e.index[j] = 0;
                continue;
            }
            // Both kinds get -1; the length left on the allele tells them apart, above 0 for a
            // spanning deletion and 0 for one out of play.
            if (!starts || isStar(a) || a.length <= 0) {
                e.index[j] = -1;
                continue;
            }
            Allele x = a;
            if (e.refLength < maxRefLen) {
                char* w = text.data() + used;
                memcpy(w, a.bases, size_t(a.length));
                // The tail of the longest REF is appended so that all alleles describe the same
                // stretch. A to G beside a REF of ATT becomes GTT, and then matches another
                // record's ATT to GTT in the search below.
                memcpy(w + a.length, ref.bases + e.refLength, size_t(maxRefLen - e.refLength));
                x = Allele{w, a.length + maxRefLen - e.refLength, 0};
                used += size_t(x.length);
            }
            size_t k = 0;
            // Alleles are the same only if length and bases agree; a match reuses the earlier
            // index, so the list keeps the order of first appearance without duplicates.
            while (k < alts.size() && !(alts[k].length == x.length && memcmp(alts[k].bases, x.bases, size_t(x.length)) == 0))
                k++;
            if (k == alts.size()) {
                alts.push_back(x);
                // An ALT as long as the merged REF is enough to set the flag, whatever else the
                // site holds.
                if (!snp && x.length == maxRefLen) snp = true;
            }
            e.index[j] = int(k + 1);
        }
    }
    if (spanning > 0) {
        // All spanning deletions share one "*", and it goes last. The later steps rely on this
        // when they address it as merged allele nMerged.
        alts.push_back(starAllele);
        if (!snp) snp = maxRefLen == 1;
    }
    if (alts.empty()) {
        if (variantMode) return false;
        // Outside variant mode <NON_REF> is put in as the sole ALT so that genotypes can still be
        // formed; referenceOnly tells evaluate that no real allele was found.
        alts.push_back(nonRefAllele);
        referenceOnly = true;
    }
    return true;
}

// ---------------------------------------------------------------------------
// The allele limit

void limitAlleles(std::vector<Allele>& mergedAlts, std::vector<GvcfEvent>& events, const std::vector<int>& sums,
                  int maxAlt) {
    const int n = int(mergedAlts.size());
    if (maxAlt <= 0 || maxAlt >= n) return;
    // REF's entry is left out: it is never dropped and must not take up one of the maxAlt places.
    std::vector<int> sorted(sums.begin() + 1, sums.end());
    std::partial_sort(sorted.begin(), sorted.begin() + maxAlt, sorted.end());
    // t is the weakest support still kept, and ties is how many alleles of exactly that support
    // fit. With sums 0,-50,-10,-10,-30 and maxAlt 3, t is -10 and ties is 1, so alleles 1, 2 and 4
    // stay and become 1, 2 and 3.
    const int t = sorted[size_t(maxAlt - 1)];
    int ties = int(std::count(sorted.begin(), sorted.begin() + maxAlt, t));
    std::vector<int> renumber(size_t(n) + 1, 0);  // 0: dropped
    int kept = 0;
    for (int k = 1; k <= n; k++) {
        const int s = sums[size_t(k)];
        if (s < t || (s == t && ties > 0)) {
            if (s == t) ties--;
            renumber[size_t(k)] = ++kept;
        }
    }
    // If present, "*" is the last merged allele, and since order is preserved it remains last when
    // kept.
    const bool starDropped = isStar(mergedAlts.back()) && renumber[size_t(n)] == 0;
    for (GvcfEvent& e : events) {
        if (!e.line) continue;
        for (size_t j = 0; j < e.alts.size(); j++) {
            int& k = e.index[j];
            if (k > 0) {
                if (renumber[size_t(k)] == 0) {
                    // Length 0 goes together with -1; with its length left, the allele would be
                    // read as a spanning deletion.
                    e.alts[j].length = 0;
                    k = -1;
                } else {
                    k = renumber[size_t(k)];
                }
            } else if (k == -1 && e.alts[j].length > 0 && starDropped) {
                // With "*" gone, a spanning allele that kept its length would be mapped to
                // whichever allele is now last.
                e.alts[j].length = 0;
            }
        }
    }
    size_t w = 0;
    // Moving forward in place works because w never passes the entry being read.
    for (int k = 1; k <= n; k++)
        if (renumber[size_t(k)] > 0) mergedAlts[w++] = mergedAlts[size_t(k - 1)];
    mergedAlts.resize(w);
}

void sumLikelihoods(const GvcfEvent& event, const std::vector<int>& sampleMap, std::vector<int>& sums,
                    std::vector<int>& scratch) {
    thread_local FormatKeys keys;
    keys.find(event.line->format());
    // GT supplies the ploidy needed to read PL, so a record lacking either key adds no support.
    if (keys.gt < 0 || keys.pl < 0) return;
    const int nMerged = int(sums.size()) - 1;
    const int nAlt = int(event.alts.size());
    thread_local std::vector<char> present;
    present.assign(size_t(nMerged) + 1, 0);
    for (int k : event.index)
        if (k > 0 && k <= nMerged) present[size_t(k)] = 1;
    int missing = 0;
    // The first merged allele that no index of this record names. It receives the support of
    // <NON_REF>, which cannot say which unseen allele it speaks for.
    for (int k = 1; k <= nMerged && !missing; k++)
        if (!present[size_t(k)]) missing = k;
    int chosen = 0;
    for (int j = 0; j < nAlt && !chosen; j++)
        if (event.index[size_t(j)] == -1 && event.alts[size_t(j)].length > 0) chosen = j + 1;
    const int spanning = spanningCount(event);

    thread_local std::vector<int> gt;
    thread_local GenotypeIndex g;
    forEachSample(*event.line, [&](size_t c, const std::vector<std::string_view>& values) {
        if (c >= sampleMap.size() || sampleMap[c] < 0) return;
        int ploidy = 0;
        scratch.clear();
        // GT has to come before PL in the column, as PL is read only once the ploidy is known.
        for (size_t k = 0; k < values.size() && k < keys.keys.size(); k++) {
            if (int(k) == keys.gt) {
                parseSlashList(values[k].data(), int(values[k].size()), gt);
                ploidy = int(gt.size());
            } else if (int(k) == keys.pl && ploidy > 0 && values[k] != ".") {
                parseCommaList(values[k].data(), int(values[k].size()), scratch);
            }
        }
        if (scratch.empty() || ploidy <= 0) return;
        checkPLCount(event, scratch.size(), ploidy);
        const std::vector<int>& pl = scratch;
        int pick = chosen;
        if (spanning > 1) pick = bestSpanning(event, pl, ploidy);
        // Starting at the hom-ref PL means that only genotypes more likely than hom-ref can win; a
        // sample that fits REF best adds nothing.
        int best = pl[0];
        g = GenotypeIndex(nAlt, ploidy);
        thread_local std::vector<int> bestCounts;
        bestCounts.clear();
        for (; g.index >= 0; g.next()) {
            bool qualifies = false, passOver = false;
            for (int j = 1; j <= nAlt; j++) {
                if (g.counts[size_t(j)] == 0) continue;
                const int k = event.index[size_t(j - 1)];
                // A genotype is considered when it holds a merged allele or the chosen spanning
                // one. One holding <NON_REF> also qualifies if some merged allele is missing from
                // the record; otherwise it is passed over entirely, even beside a known allele.
                if (k > 0 || (j == pick && nMerged > 0)) {
                    qualifies = true;
                } else if (k == 0) {
                    if (missing)
                        qualifies = true;
                    else
                        passOver = true;
                }
            }
            if (passOver || !qualifies) continue;
            if (pl[size_t(g.index)] < best) {
                best = pl[size_t(g.index)];
                bestCounts = g.counts;
            }
        }
        // Each allele of the winning genotype gets the full gain over hom-ref once, however many
        // copies it has. PL 50,0,60 adds 0 - 50 = -50 to the ALT, and more negative means stronger
        // support.
        for (int j = 1; j < int(bestCounts.size()); j++) {
            if (bestCounts[size_t(j)] == 0) continue;
            const int k = event.index[size_t(j - 1)];
            int target = 0;
            if (k > 0)
                target = k;
            else if (k == 0)
                target = missing;
            else if (j == pick && event.alts[size_t(j - 1)].length > 0)
                target = nMerged;
            if (target > 0) sums[size_t(target)] += best - pl[0];
        }
    });
}

void mergeGenotypes(const GvcfEvent& event, const std::vector<int>& sampleMap, int nMerged,
                    std::vector<int>& alleleMap, std::vector<int>& scratch,
                    std::vector<GenotypeLikelihoods>& likelihoods, std::vector<GenotypeAttr>& attrs,
                    const AlleleKeys* alleleKeys) {
    thread_local FormatKeys keys;
    keys.find(event.line->format());
    if (keys.invalid >= 0)
        inputError(event, "invalid FORMAT key '" + std::string(keys.keys[size_t(keys.invalid)]) + "'");
    const int nAlt = int(event.alts.size());
    thread_local std::vector<char> numbers;
    // The key kinds are the same for all samples of the line, so they are looked up once here; 0
    // marks a value to copy as text.
    numbers.assign(keys.keys.size(), 0);
    if (alleleKeys && !alleleKeys->empty())
        for (size_t k = 0; k < keys.keys.size(); k++) {
            const auto it = alleleKeys->find(keys.keys[k]);
            if (it != alleleKeys->end() && keys.isOther(k)) numbers[k] = it->second;
        }

    int nonref = 0;
    for (int j = 0; j < nAlt && !nonref; j++)
        if (event.index[size_t(j)] == 0 && isNonRef(event.alts[size_t(j)])) nonref = j + 1;
    // The map starts with every merged ALT standing on the record's <NON_REF>, or on REF (0) if it
    // has none, and the alleles it does carry then replace their entries. Record ALTs T,<NON_REF>
    // against merged C,T,* give 0,2,1,2.
    alleleMap.assign(size_t(nMerged) + 1, nonref);
    alleleMap[0] = 0;
    bool spanSet = false;
    for (int j = 1; j <= nAlt; j++) {
        const int k = event.index[size_t(j - 1)];
        if (k > 0 && k <= nMerged) {
            alleleMap[size_t(k)] = j;
        } else if (k == -1 && event.alts[size_t(j - 1)].length > 0 && !spanSet && nMerged > 0) {
            // -1 with a length occurs only while "*" is in the merged list, so nMerged is its
            // index. The first spanning allele is the default.
            alleleMap[size_t(nMerged)] = j;
            spanSet = true;
        }
    }
    const int spanning = spanningCount(event);

    thread_local std::vector<int> gt, ad;
    thread_local std::string remapped;
    forEachSample(*event.line, [&](size_t c, const std::vector<std::string_view>& values) {
        if (c >= sampleMap.size() || sampleMap[c] < 0) return;
        const size_t out = size_t(sampleMap[c]);
        if (out >= likelihoods.size()) return;
        GenotypeLikelihoods& gl = likelihoods[out];
        GenotypeAttr& attr = attrs[out];
        const size_t n = std::min(values.size(), keys.keys.size());
        int ploidy = 0;
        // The first pass settles ploidy, likelihoods and the map entry of "*"; AD and the other
        // keys need these and wait for the second pass, wherever they stand in FORMAT.
        for (size_t k = 0; k < n; k++) {
            const std::string_view v = values[k];
            if (int(k) == keys.gt) {
                parseSlashList(v.data(), int(v.size()), gt);
                ploidy = int(gt.size());
            } else if (int(k) == keys.pl) {
                parseCommaList(v.data(), int(v.size()), scratch);
                // A missing PL leaves the likelihoods as they were; if they are empty, evaluate
                // writes no FORMAT values for the sample.
                if (scratch.empty() || ploidy == 0 || v == ".") continue;
                checkPLCount(event, scratch.size(), ploidy);
                // Which deletion "*" stands for can differ between samples of one record, so the
                // shared map is adjusted for each PL before it is used.
                if (spanning > 1 && nMerged > 0) alleleMap[size_t(nMerged)] = bestSpanning(event, scratch, ploidy);
                gl.ploidy = ploidy;
                gl.log10Likelihoods.clear();
                // A merged allele the record lacks reads as <NON_REF> or REF.
                forEachMappedGenotype(nAlt, nMerged, ploidy, alleleMap, [&](int index, bool) {
                    // PL is -10 times log10 of the likelihood, so 30 becomes -3.0.
                    gl.log10Likelihoods.push_back(-0.1 * scratch[size_t(index)]);
                });
            } else if (int(k) == keys.dp) {
                attr.dp = v == "." ? 0 : int(strtol(v.data(), nullptr, 10));
            }
        }
        for (size_t k = 0; k < n; k++) {
            const std::string_view v = values[k];
            if (int(k) == keys.ad) {
                if (v == ".")
                    ad.assign(size_t(nAlt) + 1, 0);
                else
                    parseCommaList(v.data(), int(v.size()), ad);
                if (int(ad.size()) != nAlt + 1)
                    inputError(event, "AD count " + std::to_string(ad.size()) + " does not match " +
                                          std::to_string(nAlt) + " ALT alleles");
                attr.ad.resize(size_t(nMerged) + 1);
                // The count check above keeps each mapped index inside the list. A merged allele
                // that stands on <NON_REF> takes over its depth.
                for (int m = 0; m <= nMerged; m++) attr.ad[size_t(m)] = ad[size_t(alleleMap[size_t(m)])];
            } else if (int(k) == keys.minDp) {
                // Being in the second pass, MIN_DP replaces DP whatever their order in the column:
                // DP 35 with MIN_DP 28 gives 28.
                if (v != ".") attr.dp = int(strtol(v.data(), nullptr, 10));
            }
            if (keys.isOther(k) && v != ".") {
                const char number = numbers[k];
                if (number) remapAlleleValues(v, number, nAlt, nMerged, ploidy, alleleMap, remapped);
                attr.other.emplace_back(keys.keys[k], number ? std::string_view(remapped) : v);
                // Pushed along with other for each key, since evaluate reads the two lists by the
                // same index.
                attr.otherNumber.push_back(number);
            }
        }
        // Kept for evaluate, which needs it to pick genotypes out of 'G' values.
        attr.ploidy = ploidy;
    });
}

AlleleKeys findAlleleKeys(const VcfHeader& header, const char* type) {
    const bool format = strcmp(type, "FORMAT") == 0;
    AlleleKeys found;
    const auto it = header.definitions.find(type);
    if (it == header.definitions.end()) return found;
    for (const VcfHeader::Definition& d : it->second) {
        const char *number, *valueType, *description;
        // INFO leaves out only DP, as the remaining names are merged specially just as FORMAT
        // keys.
        const bool merged = d.id == "DP" || (format && (d.id == "PL" || d.id == "AD" || d.id == "GT" || d.id == "GQ"));
        if (merged ||
            !(format ? header.getFormatDefinition(d.id.c_str(), number, valueType, description)
                     : header.getInfoDefinition(d.id.c_str(), number, valueType, description)) ||
            !number)
            continue;
        // The Number must be exactly one of these letters; fixed counts and "." are not recorded,
        // so such FORMAT values are copied as text.
        if ((number[0] == 'R' || number[0] == 'A' || number[0] == 'G') && number[1] == 0) found[d.id] = number[0];
    }
    return found;
}

void keptAlleleValues(std::string_view value, char number, int ploidy, const std::vector<Allele>& alts,
                      std::string& out) {
    thread_local std::vector<std::string_view> items;
    thread_local GenotypeIndex g;
    splitView(value.data(), value.data() + value.size(), ',', items);
    out.clear();
    size_t written = 0;
    const auto append = [&](std::string_view item) {
        if (written++) out += ',';
        out += item;
    };
    const size_t nAlt = alts.size();
    if (number == 'R' || number == 'A') {
        const size_t first = number == 'R' ? 0 : 1;
        // A list that does not cover the merged alleles, such as the lone "." written for a
        // misfit, is passed on unchanged.
        if (items.size() != nAlt + 1 - first) {
            out = value;
            return;
        }
        for (size_t m = first; m <= nAlt; m++)
            if (m == 0 || alts[m - 1].length > 0) append(items[m - first]);
        // No ALT left (a reference-only site): an A key has no value.
        if (!written) out = ".";
        return;
    }
    if (ploidy <= 0 || int64_t(items.size()) != GenotypeIndex::genotypeCount(int(nAlt) + 1, ploidy)) {
        out = value;
        return;
    }
    for (g = GenotypeIndex(int(nAlt), ploidy); g.index >= 0; g.next()) {
        bool dropped = false;
        // One copy of a dropped ALT rules a genotype out, and the rest stay in VCF order. For a
        // diploid with two ALTs and the first dropped, items 0, 3 and 5 remain: 0/0, 0/2 and 2/2.
        for (size_t a = 0; a < nAlt && !dropped; a++) dropped = g.counts[a + 1] > 0 && alts[a].length <= 0;
        if (!dropped) append(items[size_t(g.index)]);
    }
}

// ---------------------------------------------------------------------------
// Trim and INFO values

int commonSuffix(const Allele& ref, const std::vector<Allele>& alts, int& nonStar) {
    // INT_MAX means that no ALT has been compared yet; if that is still so at the end, nothing is
    // trimmed.
    int trim = INT_MAX;
    nonStar = 0;
    for (const Allele& a : alts) {
        if (a.length <= 0) continue;
        if (!isStar(a)) nonStar++;
        // A symbolic allele counts for nonStar but has no bases to compare, so it does not hold
        // the trim back.
        if (a.isSymbolic()) continue;
        // One less than the shorter length, so that a base always remains. REF CAA with ALT CA has
        // limit 1 and trim 1, leaving CA and C; "*" has limit 0 and so stops all trimming.
        const int limit = std::min(a.length, ref.length) - 1;
        int k = 0;
        while (k < limit && a.bases[a.length - 1 - k] == ref.bases[ref.length - 1 - k]) k++;
        trim = std::min(trim, k);
    }
    return trim == INT_MAX ? 0 : trim;
}

void gatherInfo(const GvcfEvent& event, bool startsAtP, int64_t& depth, VariantAttr& attrs,
                const AlleleKeys* alleleKeys) {
    // Fields the annotators compute afresh from the joint genotypes; a median
    // of the inputs' values would come out beside theirs as a second value.
    static const std::string_view kSkipped[] = {"AC",  "AF",      "AN",        "MLEAC", "MLEAF", "END",
                                                "DB",  "ExcessHet", "GQ_MEAN", "GQ_STDDEV", "NCC"};
    const char* s = event.line->info();
    const char* end = s + strlen(s);
    while (s < end) {
        const char* semi = static_cast<const char*>(memchr(s, ';', size_t(end - s)));
        const char* e = semi ? semi : end;
        const char* eq = static_cast<const char*>(memchr(s, '=', size_t(e - s)));
        const std::string_view key(s, size_t((eq ? eq : e) - s));
        // Moved on before the checks below, so that each continue goes to the next entry; after
        // the last one s lies past end and the loop stops.
        s = e + 1;
        // A record that started further left describes its own site, so only its depth is taken at
        // p.
        bool wanted = startsAtP ? std::find(std::begin(kSkipped), std::end(kSkipped), key) == std::end(kSkipped)
                                : key == "DP";
        if (!wanted || !eq || eq + 1 >= e) continue;
        // One value per allele or genotype of this record: a median over
        // records of other alleles would not fit the joint record.
        if (alleleKeys && !alleleKeys->empty() && alleleKeys->count(key)) continue;
        // A median of the key's values goes to the output under its name.
        if (!isDefinableVcfName(key)) inputError(event, "invalid INFO key '" + std::string(key) + "'");
        // The copy ends the value with a null, which strtod needs to stop there; a list such as
        // 1,2 then leaves characters over and is skipped.
        const std::string text(eq + 1, e);
        char* stop = nullptr;
        const double v = strtod(text.c_str(), &stop);
        // strtod takes "nan" and "inf" too: such a value would reach the
        // output and leave the median's sort without an order.
        if (*stop || !std::isfinite(v)) continue;
        VariantAttrEntry& entry = attrs[std::string(key)];
        // annotateAttributes empties the values but keeps the entry, so the flag of an earlier
        // site must be reset with the first new value.
        if (entry.values.empty()) entry.isInteger = true;
        entry.values.push_back(v);
        // A single value that is not all digits makes the key's result a floating-point one.
        if (!isDigits(text)) entry.isInteger = false;
        // Set only once a usable number was stored, so an unreadable DP still lets the caller fall
        // back on the samples' sum.
        if (key == "DP") depth = -1;
    }
}

void annotateAttributes(VariantAttr& attrs, VariantContext& record) {
    for (auto& [key, entry] : attrs) {
        std::vector<double>& v = entry.values;
        // Keys of earlier sites stay in the map with no values and must not be written here.
        if (v.empty()) continue;
        if (key == "DP") {
            int64_t sum = 0;
            for (double x : v) sum += int64_t(x);
            // Summed in 64 bits and capped, so that very many deep inputs give INT_MAX instead of
            // overflowing.
            record.addInfo("DP", int(std::min<int64_t>(sum, INT_MAX)));
        } else if (key == "RAW_MQ") {
            double sum = 0;
            for (double x : v) sum += x;
            record.addInfo("RAW_MQ", sum);
        } else {
            std::sort(v.begin(), v.end());
            // For an even count this is the higher of the two middle values: 10,20,30,40 gives
            // index 2, that is 30. The result is therefore a value some input really had.
            const double m = v[v.size() / 2];
            if (entry.isInteger)
                record.addInfo(key.c_str(), int(m));
            else
                record.addInfo(key.c_str(), m);
        }
        // Without this the next site would count these values again.
        v.clear();
    }
}
