// The stratifiers and the eight evaluators of VariantEvaluator: each counts
// pairs into one counters object per stratum and prints them as a table.
#include <cstdio>
#include <cstring>
#include <utility>

#include "algo/vqsr/varianteval.h"
#include "readdata/vcfcache.h"

using Evaluation = VariantEvaluator::Evaluation;
using Evaluator = VariantEvaluator::Evaluator;
using Stratifier = VariantEvaluator::Stratifier;

// ---------------------------------------------------------------- helpers

bool filterPasses(const VcfLine& line) {
    // An empty filter text or a lone dot means that no filter was applied, and it passes just as
    // PASS does; any other text fails.
    const char* f = line.filter();
    return !*f || strcmp(f, ".") == 0 || strcmp(f, "PASS") == 0;
}

// Returns one class per tab-separated sample column, in column order: 0 no call, 1 homozygous
// reference, 2 homozygous for an alternate, 3 two different alleles, -1 for a genotype it can't
// read. "0/1:35", "1|1:20" and "./." give 3, 2 and 0. The callers rely on these numbers.
std::vector<int> genotypeClasses(const VcfLine& line) {
    std::vector<int> classes;
    const char* p = line.samples();
    for (;;) {
        const char* tab = strchr(p, '\t');
        int cls = -1;
        // Tested before the numeric parse, which needs digits on both sides of the separator. A
        // half call such as "./1" fails both tests and stays -1.
        if (p[0] == '.' && (p[1] == '/' || p[1] == '|') && p[2] == '.') {
            cls = 0;
        } else {
            int a, b;
            char sep;
            // The separator is checked as well as the count of three, since a haploid "1:35" also
            // scans as number, character, number and must not pass for a genotype.
            if (sscanf(p, "%d%c%d", &a, &sep, &b) == 3 && (sep == '/' || sep == '|'))
                cls = a == b ? (a != 0 ? 2 : 1) : 3;
        }
        classes.push_back(cls);
        // The last column has no tab after it, so the class is pushed before this test; the list
        // therefore has at least one element.
        if (!tab) break;
        p = tab + 1;
    }
    return classes;
}

// Puts the reference at index 0 and the alternates after it in ALT order, which is why callers
// that want alternates start at 1. Splits the ALT text at its commas, so "G,<DEL>" yields the
// reference, G and the symbolic allele.
std::vector<Allele> alleleList(const EvalSite& site) {
    std::vector<Allele> list{site.ref};
    const char* p = site.line->alt();
    for (;;) {
        const char* comma = strchr(p, ',');
        size_t length = comma ? size_t(comma - p) : strlen(p);
        // A symbolic allele gets length 1 whatever the length of its name: "<DEL>" has five
        // characters but counts as one base in any length difference taken later.
        if (length > 2 && p[0] == '<' && p[length - 1] == '>')
            list.push_back(Allele{lookupSymbolicAllele(p, int(length)), 1, 0});
        else if (length == 1 && p[0] == '.')
            list.push_back(Allele{p, 1, 0});
        else
            list.push_back(Allele{p, int32_t(length), 0});
        if (!comma) break;
        p = comma + 1;
    }
    return list;
}

// Tells whether each allele of a, the reference included, also occurs in b. With several
// alternates the order of the arguments matters: A to G is found within A to G,T, but A to G,T is
// not found within A to G.
bool sameAlleles(const EvalSite& a, const EvalSite& b) {
    // With one alternate on each side the stored alleles are enough, so the ALT text need not be
    // split. Reference and alternate may be exchanged between the two sites and still match.
    if (a.altCount == 1 && b.altCount == 1)
        return (a.ref == b.ref || a.ref == b.alt) && (a.alt == b.ref || a.alt == b.alt);
    std::vector<Allele> mine = alleleList(a), theirs = alleleList(b);
    for (const Allele& x : mine) {
        bool found = false;
        for (const Allele& y : theirs) found = found || x == y;
        if (!found) return false;
    }
    return true;
}

// True for A/G and C/T in either direction, upper case only. The evaluators count whatever gives
// false here as a transversion, so they first make sure that the site is a SNP.
bool isTransition(char alt, char ref) {
    return (alt == 'G' && ref == 'A') || (alt == 'A' && ref == 'G') || (alt == 'T' && ref == 'C') ||
           (alt == 'C' && ref == 'T');
}

namespace {

// A quotient whose zero divisor counts as 1.
double ratio(double a, double b) { return a / (b == 0 ? 1 : b); }

// The evaluator's counters object, made zeroed on first use.
template <class C>
C& counters(Evaluation*& slot) {
    // A slot stays null until its evaluator first has something to count. The cast is unchecked,
    // so a slot must stay with the evaluator class that filled it.
    if (!slot) slot = new C();
    return *static_cast<C*>(slot);
}

// Counters that are a plain array of N integers, merged field by field.
template <class T, size_t N>
struct ArrayCounters : Evaluation {
    // The initializer zeroes the whole array, so a fresh object can be counted into, or merged, at
    // once.
    T v[N] = {};
};

// Adds from into into and leaves from unchanged. Both slots must be non-null and hold a C. As
// every field is a plain sum, the order in which partial results are merged doesn't change the
// totals.
template <class C>
void addArrays(Evaluation*& into, Evaluation*& from) {
    C& a = *static_cast<C*>(into);
    const C& b = *static_cast<const C*>(from);
    for (size_t k = 0; k < sizeof a.v / sizeof a.v[0]; k++) a.v[k] += b.v[k];
}

// A null line marks a side of the pair that has no record; the evaluators ask this before they
// read that side's alleles or genotypes.
bool hasEval(const SitePair& p) { return p.eval.line != nullptr; }
bool hasComp(const SitePair& p) { return p.comp.line != nullptr; }

// ---------------------------------------------------------------- stratifiers

class NamedStates : public Stratifier {
public:
    // Keeps the pointers and copies nothing, so the name and the list of states must outlive the
    // stratifier. The flag chooses which side's track selects the state.
    NamedStates(const char* n, const std::vector<std::string>* s, bool comp) : n_(n), s_(s), comp_(comp) {}
    const char* name() const override { return n_; }
    const std::vector<std::string>& states() const override { return *s_; }
    // The track number is the index of the state. A negative or too large track selects no state
    // at all, so the flags are then all false.
    void assign(const SitePair& pair, std::vector<bool>& selected) const override {
        selected.assign(s_->size(), false);
        int32_t t = comp_ ? pair.comp.track : pair.eval.track;
        if (t >= 0 && size_t(t) < selected.size()) selected[size_t(t)] = true;
    }

private:
    const char* n_;
    const std::vector<std::string>* s_;
    bool comp_;
};

const std::vector<std::string> kJexlStates = {"none"};
const std::vector<std::string> kNoveltyStates = {"all", "known", "novel"};

// A stratifier with a single state that every pair falls into, so it adds a column to the
// stratification without splitting the counts.
class JexlExpression : public Stratifier {
public:
    const char* name() const override { return "JexlExpression"; }
    const std::vector<std::string>& states() const override { return kJexlStates; }
    void assign(const SitePair&, std::vector<bool>& selected) const override { selected.assign(1, true); }
};

class Novelty : public Stratifier {
public:
    explicit Novelty(const std::set<int32_t>* known) : known_(known) {}
    const char* name() const override { return "Novelty"; }
    const std::vector<std::string>& states() const override { return kNoveltyStates; }
    // Each pair belongs to "all" and to exactly one of "known" and "novel".
    void assign(const SitePair& pair, std::vector<bool>& selected) const override {
        selected.assign(3, true);
        // Known needs a record on both sides and a comparison track from the known set. A pair
        // with a comparison record alone is therefore novel.
        bool known = hasEval(pair) && hasComp(pair) && known_->count(pair.comp.track);
        // Clears the state that does not apply: a known pair loses index 2, "novel", and any other
        // loses index 1, "known". The indexes follow the order of kNoveltyStates.
        selected[known ? 2 : 1] = false;
    }

private:
    const std::set<int32_t>* known_;
};

// ---------------------------------------------------------------- evaluators

class CompOverlap : public Evaluator {
    struct C : ArrayCounters<uint64_t, 3> {};  // nEval, atComp, concordant

public:
    const char* name() const override { return "CompOverlap"; }
    const char* description() const override { return "The overlap between eval and comp sites"; }
    void update(Evaluation*& slot, const SitePair& p) const override {
        // Comparison records without an evaluated one don't enter these counts, so the rates are
        // shares of the evaluated sites.
        if (!hasEval(p)) return;
        C& c = counters<C>(slot);
        c.v[0]++;
        // A comparison record that fails its filter is treated as absent, and the evaluated site
        // then ends up among the novel ones.
        if (hasComp(p) && filterPasses(*p.comp.line)) {
            c.v[1]++;
            if (sameAlleles(p.eval, p.comp)) c.v[2]++;
        }
    }
    void merge(Evaluation*& into, Evaluation*& from) const override { addArrays<C>(into, from); }
    // The order here must match the order in which printRow writes its values. printRow carries
    // its own formats, so a column added or moved has to be changed in both places.
    const std::vector<ColumnSpec>& columns() const override {
        static const std::vector<ColumnSpec> cols = {{"nEvalVariants", "%d"}, {"novelSites", "%d"},
                                                     {"nVariantsAtComp", "%d"}, {"compRate", "%.2f"},
                                                     {"nConcordant", "%d"}, {"concordantRate", "%.2f"}};
        return cols;
    }
    void printRow(FILE* f, const Evaluation* e, unsigned) const override {
        const uint64_t* v = static_cast<const C*>(e)->v;
        // The subtraction can't wrap, because update raises v[1] only after v[0]. With 200
        // evaluated, 150 at a comparison site and 120 concordant, the row reads 200, 50, 150,
        // 75.00, 120, 80.00.
        fprintf(f, "\t%llu\t%llu\t%llu\t%.2f\t%llu\t%.2f", (unsigned long long)v[0], (unsigned long long)(v[0] - v[1]),
                (unsigned long long)v[1], ratio(double(v[1]), double(v[0])) * 100, (unsigned long long)v[2],
                ratio(double(v[2]), double(v[1])) * 100);
    }
};

class CountVariants : public Evaluator {
    // Indexes into the counter array, with kCount as its size; a new counter must go before
    // kCount.
    enum { called, ref, variant, snp, mnp, insertion, deletion, symbolic, mixed, complex, nocall, het, homref,
           homvar, singleton, homderived, kCount };
    struct C : ArrayCounters<uint64_t, kCount> {};

public:
    // Holds a pointer rather than a value, since the number of loci is read when the row is
    // printed. It must be final by then and stay alive until then.
    explicit CountVariants(const uint64_t* loci) : loci_(loci) {}
    const char* name() const override { return "CountVariants"; }
    const char* description() const override { return "Counts different classes of variants in the sample"; }
    void update(Evaluation*& slot, const SitePair& p) const override {
        if (!hasEval(p)) return;
        uint64_t* v = counters<C>(slot).v;
        int altCopies = 0;
        // Besides the per-class counts this sums the alternate copies, two for a homozygote and
        // one for a heterozygote, for the singleton test below. Unreadable genotypes, class -1,
        // are counted nowhere.
        for (int cls : genotypeClasses(*p.eval.line)) {
            if (cls == 0) v[nocall]++;
            else if (cls == 1) v[homref]++;
            else if (cls == 2) v[homvar]++, altCopies += 2;
            else if (cls == 3) v[het]++, altCopies += 1;
        }
        v[called]++;
        const EvalSite& s = p.eval;
        // Type 0 is a reference site, 1 a SNP, 2 an indel, 4 an MNP and 8 symbolic; any other
        // value counts as mixed. Reference and symbolic sites are not added to the variant total.
        switch (s.type) {
        case 0: v[ref]++; break;
        case 1:
            v[variant]++, v[snp]++;
            // One copy in all means a single heterozygous sample and no homozygous one.
            if (altCopies == 1) v[singleton]++;
            break;
        case 2:
            v[variant]++;
            // A simple indel has one alternate, shares its first base with the reference and has
            // one side that is just that base. A to ATG is an insertion, ATG to A a deletion, and
            // ATG to AT is complex, as is every multiallelic indel.
            if (s.ref.length >= 1 && s.alt.length >= 1 && s.ref.bases[0] == s.alt.bases[0] && s.altCount == 1) {
                if (s.ref.length == 1) v[insertion]++;
                else if (s.alt.length == 1) v[deletion]++;
                else v[complex]++;
            } else {
                v[complex]++;
            }
            break;
        case 4:
            v[variant]++, v[mnp]++;
            if (altCopies == 1) v[singleton]++;
            break;
        case 8: v[symbolic]++; break;
        default: v[variant]++, v[mixed]++;
        }
    }
    void merge(Evaluation*& into, Evaluation*& from) const override { addArrays<C>(into, from); }
    const std::vector<ColumnSpec>& columns() const override {
        static const std::vector<ColumnSpec> cols = {
            {"nProcessedLoci", "%d"}, {"nCalledLoci", "%d"}, {"nRefLoci", "%d"}, {"nVariantLoci", "%d"},
            {"variantRate", "%.8f"}, {"variantRatePerBp", "%.8f"}, {"nSNPs", "%d"}, {"nMNPs", "%d"},
            {"nInsertions", "%d"}, {"nDeletions", "%d"}, {"nComplex", "%d"}, {"nSymbolic", "%d"},
            {"nMixed", "%d"}, {"nNoCalls", "%d"}, {"nHets", "%d"}, {"nHomRef", "%d"}, {"nHomVar", "%d"},
            {"nSingletons", "%d"}, {"nHomDerived", "%d"}, {"heterozygosity", "%.2e"},
            {"heterozygosityPerBp", "%.2f"}, {"hetHomRatio", "%.2f"}, {"indelRate", "%.2e"},
            {"indelRatePerBp", "%.2f"}, {"insertionDeletionRatio", "%.2f"}};
        return cols;
    }
    void printRow(FILE* f, const Evaluation* e, unsigned) const override {
        const uint64_t* v = static_cast<const C*>(e)->v;
        double P = double(*loci_);
        auto u = [](uint64_t x) { return (unsigned long long)x; };
        // Complex indels count towards the indel rate but not towards the insertion to deletion
        // ratio.
        double indels = double(v[insertion] + v[deletion] + v[complex]);
        // The per-base figures are the inverse of the rates: 3,000 variants in 3,000,000 loci
        // print as 0.00100000 and 1000.00000000.
        fprintf(f, "\t%llu\t%llu\t%llu\t%llu\t%.8f\t%.8f", u(*loci_), u(v[called]), u(v[ref]), u(v[variant]),
                ratio(double(v[variant]), P), ratio(P, double(v[variant])));
        // Listed in column order, which differs from the enum: complex comes before symbolic here.
        for (int k : {snp, mnp, insertion, deletion, complex, symbolic, mixed, nocall, het, homref, homvar, singleton,
                      homderived})
            fprintf(f, "\t%llu", u(v[k]));
        fprintf(f, "\t%.2e\t%.2f\t%.2f\t%.2e\t%.2f\t%.2f", ratio(double(v[het]), P), ratio(P, double(v[het])),
                ratio(double(v[het]), double(v[homvar])), ratio(indels, P), ratio(P, indels),
                ratio(double(v[insertion]), double(v[deletion])));
    }

private:
    const uint64_t* loci_;
};

class IndelLengthHistogram : public Evaluator {
    struct C : ArrayCounters<int32_t, 21> {};  // bin of difference d at d + 10; bin 10: the total

public:
    const char* name() const override { return "IndelLengthHistogram"; }
    const char* description() const override { return "Indel length histogram"; }
    void update(Evaluation*& slot, const SitePair& p) const override {
        if (!hasEval(p)) return;
        const EvalSite& s = p.eval;
        // All tests come before the counters are made, so a stratum without a fitting indel keeps
        // a null slot.
        if (s.type != 2 || s.altCount != 1 || s.ref.length < 1 || s.alt.length < 1) return;
        // Takes only simple insertions and deletions, anchored on a shared first base with one
        // allele of length 1, since only for these is the length difference the full size of the
        // event.
        if (s.ref.bases[0] != s.alt.bases[0] || (s.ref.length != 1 && s.alt.length != 1)) return;
        int d = s.alt.length - s.ref.length;
        // Differences beyond 10 either way would fall outside the 21 bins, and a difference of 0
        // would land in bin 10, which holds the total.
        if (d == 0 || d > 10 || d < -10) return;
        int32_t* v = counters<C>(slot).v;
        // ATG to A has a difference of -2 and goes to bin 8; A to ATG has 2 and goes to bin 12.
        v[d + 10]++;
        v[10]++;
    }
    void merge(Evaluation*& into, Evaluation*& from) const override { addArrays<C>(into, from); }
    const std::vector<ColumnSpec>& columns() const override {
        static const std::vector<ColumnSpec> cols = {{"Length", "%d"}, {"Freq", "%.2f"}};
        return cols;
    }
    // One row for each length from -10 to -1 and from 1 to 10; length 0 has no row.
    int32_t rowCount() const override { return 20; }
    void printRow(FILE* f, const Evaluation* e, unsigned row) const override {
        const int32_t* v = static_cast<const C*>(e)->v;
        // Skips length 0: row 0 is -10, row 9 is -1, row 10 is 1 and row 19 is 10. The frequency
        // is that bin's share of the total, as a fraction and not a percentage.
        int length = row < 10 ? int(row) - 10 : int(row) - 9;
        fprintf(f, "\t%d\t%.2f", length, ratio(double(v[length + 10]), double(v[10])));
    }
};

class IndelSummary : public Evaluator {
    // ins1 to ins3 and del1 to del3 must stay consecutive and in this order, because classify
    // computes its index from the first of each group.
    enum { snps, singletonSnps, indels, singletonIndels, goldMatches, indelSites, multiallelicSites, novelIndels,
           insertions, deletions, largeDeletions, largeInsertions, frameshifting, inFrame, snpHets, snpHomVars,
           indelHets, indelHomVars, ins1, ins2, ins3, del1, del2, del3, kCount };
    struct C : ArrayCounters<int32_t, kCount> {};

    // Counts one alternate by its length minus the reference length. A difference of 2 goes to
    // insertions and ins2, -3 to deletions and del3, and -12 to deletions and largeDeletions. A
    // difference of 0 changes nothing.
    static void classify(int32_t* v, int d) {
        if (d > 0) {
            v[insertions]++;
            if (d > 10) v[largeInsertions]++;
            if (d <= 3) v[ins1 + d - 1]++;
        } else if (d < 0) {
            v[deletions]++;
            if (d < -10) v[largeDeletions]++;
            if (d >= -3) v[del1 - d - 1]++;
        }
    }

public:
    const char* name() const override { return "IndelSummary"; }
    const char* description() const override { return "Evaluation summary for indels"; }
    void update(Evaluation*& slot, const SitePair& p) const override {
        if (!hasEval(p)) return;
        // Made before the type test, so any evaluated record creates the counters, and a stratum
        // without SNPs or indels holds zeros rather than a null slot.
        int32_t* v = counters<C>(slot).v;
        const EvalSite& s = p.eval;
        if (s.type != 1 && s.type != 2) return;
        int h = 0, hv = 0;
        for (int cls : genotypeClasses(*s.line)) {
            if (cls == 3) h++;
            if (cls == 2) hv++;
        }
        // Exactly one heterozygous sample and no sample homozygous for an alternate.
        bool singleton = hv == 0 && h == 1;
        if (s.type == 1) {
            // SNPs are counted by alternate allele: a site with A to G,T adds 2.
            v[snps] += s.altCount;
            v[snpHets] += h;
            v[snpHomVars] += hv;
            if (singleton) v[singletonSnps]++;
            return;
        }
        v[indelSites]++;
        v[indelHets] += h;
        v[indelHomVars] += hv;
        int b;
        if (s.altCount == 1) {
            classify(v, s.alt.length - s.ref.length);
            b = 1;
        } else {
            v[multiallelicSites]++;
            std::vector<Allele> alleles = alleleList(s);
            // Each alternate is classified on its own, so ATG to A,ATGTT adds one deletion and one
            // insertion of two bases. Index 0 is the reference and is skipped.
            for (size_t k = 1; k < alleles.size(); k++) classify(v, alleles[k].length - s.ref.length);
            b = s.altCount;
        }
        // b is the number of alternates, so indels are counted by allele while indelSites above is
        // counted by site. The multiallelic percentage divides by the sites.
        v[indels] += b;
        if (singleton) v[singletonIndels] += b;
        // Novelty goes by the presence of a comparison record alone: without one, all alternates
        // of the site count as novel.
        if (!hasComp(p)) v[novelIndels] += b;
    }
    void merge(Evaluation*& into, Evaluation*& from) const override { addArrays<C>(into, from); }
    const std::vector<ColumnSpec>& columns() const override {
        static const std::vector<ColumnSpec> cols = {
            {"n_SNPs", "%d"}, {"n_singleton_SNPs", "%d"}, {"n_indels", "%d"}, {"n_singleton_indels", "%d"},
            {"n_indels_matching_gold_standard", "%d"}, {"gold_standard_matching_rate", "%s"},
            {"n_multiallelic_indel_sites", "%s"}, {"percent_of_sites_with_more_than_2_alleles", "%s"},
            {"SNP_to_indel_ratio", "%s"}, {"SNP_to_indel_ratio_for_singletons", "%s"}, {"n_novel_indels", "%d"},
            {"indel_novelty_rate", "%s"}, {"n_insertions", "%s"}, {"n_deletions", "%s"},
            {"insertion_to_deletion_ratio", "%s"}, {"n_large_deletions", "%s"}, {"n_large_insertions", "%s"},
            {"insertion_to_deletion_ratio_for_large_indels", "%s"}, {"n_coding_indels_frameshifting", "%s"},
            {"n_coding_indels_in_frame", "%s"}, {"frameshift_rate_for_coding_indels", "%s"},
            {"SNP_het_to_hom_ratio", "%s"}, {"indel_het_to_hom_ratio", "%s"},
            {"ratio_of_1_and_2_to_3_bp_insertions", "%s"}, {"ratio_of_1_and_2_to_3_bp_deletions", "%s"}};
        return cols;
    }
    void printRow(FILE* f, const Evaluation* e, unsigned) const override {
        const int32_t* v = static_cast<const C*>(e)->v;
        auto r = [](int32_t a, int32_t b) { return ratio(double(a), double(b)); };
        // A zero divisor counts as 1, so a ratio without a denominator prints its numerator: 5
        // insertions and no deletions give 5.00. The arguments follow the order of the columns.
        fprintf(f, "\t%d\t%d\t%d\t%d\t%d\t%.2f\t%d\t%.2f\t%.2f\t%.2f\t%d\t%.2f\t%d\t%d\t%.2f\t%d\t%d\t%.2f\t%d\t%d\t%.2f"
                   "\t%.2f\t%.2f\t%.2f\t%.2f",
                v[snps], v[singletonSnps], v[indels], v[singletonIndels], v[goldMatches],
                r(v[goldMatches], v[indels]) * 100, v[multiallelicSites], r(v[multiallelicSites], v[indelSites]) * 100,
                r(v[snps], v[indels]), r(v[singletonSnps], v[singletonIndels]), v[novelIndels],
                r(v[novelIndels], v[indels]) * 100, v[insertions], v[deletions], r(v[insertions], v[deletions]),
                v[largeDeletions], v[largeInsertions], r(v[largeInsertions], v[largeDeletions]), v[frameshifting],
                v[inFrame], r(v[frameshifting], v[frameshifting] + v[inFrame]) * 100, r(v[snpHets], v[snpHomVars]),
                r(v[indelHets], v[indelHomVars]), r(v[ins1] + v[ins2], v[ins3]), r(v[del1] + v[del2], v[del3]));
    }
};

class MultiallelicSummary : public Evaluator {
    enum { snps, multiSnps, indels, multiIndels, ti, tv, knownPartial, knownComplete, kCount };
    struct C : ArrayCounters<int32_t, kCount> {};

public:
    explicit MultiallelicSummary(const uint64_t* loci) : loci_(loci) {}
    const char* name() const override { return "MultiallelicSummary"; }
    const char* description() const override { return "Evaluation summary for multi-allelic variants"; }
    void update(Evaluation*& slot, const SitePair& p) const override {
        if (!hasEval(p)) return;
        const EvalSite& s = p.eval;
        // Tested before the counters are made, so sites of other types don't create an object
        // here.
        if (s.type != 1 && s.type != 2) return;
        int32_t* v = counters<C>(slot).v;
        v[s.type == 1 ? snps : indels]++;
        // Sites with one alternate count in the totals that the multiallelic ratios are divided
        // by, and in nothing else.
        if (s.altCount == 1) return;
        if (s.type == 2) {
            v[multiIndels]++;
            return;
        }
        v[multiSnps]++;
        std::vector<Allele> alleles = alleleList(s);
        // Each alternate of a multiallelic SNP adds one to either ti or tv, so A to G,T adds one
        // to each.
        for (size_t k = 1; k < alleles.size(); k++) v[isTransition(alleles[k].bases[0], s.ref.bases[0]) ? ti : tv]++;
        if (!hasComp(p)) return;
        std::vector<Allele> theirs = alleleList(p.comp);
        size_t found = 0;
        // Counts the evaluated alternates that the comparison site also has; the references are
        // not compared. The break keeps an alternate from counting twice when the comparison lists
        // it twice.
        for (size_t k = 1; k < alleles.size(); k++)
            for (size_t m = 1; m < theirs.size(); m++)
                if (alleles[k] == theirs[m]) {
                    found++;
                    break;
                }
        // All alternates found is complete, some is partial, none is neither. G,T against G alone
        // is partial; G,T against G,T,C is complete, since extra comparison alleles don't matter.
        if (found == alleles.size() - 1) v[knownComplete]++;
        else if (found > 0) v[knownPartial]++;
    }
    void merge(Evaluation*& into, Evaluation*& from) const override { addArrays<C>(into, from); }
    const std::vector<ColumnSpec>& columns() const override {
        static const std::vector<ColumnSpec> cols = {
            {"nProcessedLoci", "%d"}, {"nSNPs", "%d"}, {"nMultiSNPs", "%d"}, {"processedMultiSnpRatio", "%.5f"},
            {"variantMultiSnpRatio", "%.3f"}, {"nIndels", "%d"}, {"nMultiIndels", "%d"},
            {"processedMultiIndelRatio", "%.5f"}, {"variantMultiIndelRatio", "%.3f"}, {"nTi", "%d"}, {"nTv", "%d"},
            {"TiTvRatio", "%.2f"}, {"knownSNPsPartial", "%d"}, {"knownSNPsComplete", "%d"},
            {"SNPNoveltyRate", "%s"}};
        return cols;
    }
    void printRow(FILE* f, const Evaluation* e, unsigned) const override {
        const int32_t* v = static_cast<const C*>(e)->v;
        double P = double(*loci_);
        // The last value is the percentage of multiallelic SNPs with no matching alternate: 10
        // sites with 2 partial and 3 complete give 50.00. Without such sites it is 100.00.
        fprintf(f, "\t%llu\t%d\t%d\t%.5f\t%.3f\t%d\t%d\t%.5f\t%.3f\t%d\t%d\t%.2f\t%d\t%d\t%.2f",
                (unsigned long long)*loci_, v[snps], v[multiSnps], ratio(v[multiSnps], P),
                ratio(v[multiSnps], v[snps]), v[indels], v[multiIndels], ratio(v[multiIndels], P),
                ratio(v[multiIndels], v[indels]), v[ti], v[tv], ratio(v[ti], v[tv]), v[knownPartial],
                v[knownComplete], 100 - ratio(v[knownPartial] + v[knownComplete], v[multiSnps]) * 100);
    }

private:
    const uint64_t* loci_;
};

class TiTvVariantEvaluator : public Evaluator {
    enum { ti, tv, tiComp, tvComp, tiDerived, tvDerived, kCount };
    struct C : ArrayCounters<uint64_t, kCount> {};

    // The line is tested first because either side of the pair may be absent.
    static bool biallelicSnp(const EvalSite& s) { return s.line && s.type == 1 && s.altCount == 1; }

public:
    const char* name() const override { return "TiTvVariantEvaluator"; }
    const char* description() const override { return "Ti/Tv Variant Evaluator"; }
    void update(Evaluation*& slot, const SitePair& p) const override {
        // The two sides are judged separately, so a pair that has only a comparison record still
        // counts towards the comparison columns.
        bool e = biallelicSnp(p.eval), c = biallelicSnp(p.comp);
        if (!e && !c) return;
        uint64_t* v = counters<C>(slot).v;
        if (e) v[isTransition(p.eval.alt.bases[0], p.eval.ref.bases[0]) ? ti : tv]++;
        if (c) v[isTransition(p.comp.alt.bases[0], p.comp.ref.bases[0]) ? tiComp : tvComp]++;
    }
    void merge(Evaluation*& into, Evaluation*& from) const override { addArrays<C>(into, from); }
    const std::vector<ColumnSpec>& columns() const override {
        static const std::vector<ColumnSpec> cols = {
            {"nTi", "%d"},          {"nTv", "%d"},        {"tiTvRatio", "%.2f"},
            {"nTiInComp", "%d"},    {"nTvInComp", "%d"},  {"TiTvRatioStandard", "%.2f"},
            {"nTiDerived", "%d"},   {"nTvDerived", "%d"}, {"tiTvDerivedRatio", "%.2f"}};
        return cols;
    }
    void printRow(FILE* f, const Evaluation* e, unsigned) const override {
        const uint64_t* v = static_cast<const C*>(e)->v;
        // Each step prints a transition count, the transversion count beside it and their ratio.
        // This needs the enum to keep each ti directly before its tv.
        for (int k = 0; k < kCount; k += 2)
            fprintf(f, "\t%llu\t%llu\t%.2f", (unsigned long long)v[k], (unsigned long long)v[k + 1],
                    ratio(double(v[k]), double(v[k + 1])));
    }
};

class ValidationReport : public Evaluator {
    // Sixteen cells, four evaluation classes for each of the four comparison classes, with the
    // classes numbered by classOf.
    struct C : ArrayCounters<int32_t, 16> {};  // [comparison class][evaluation class]

    // Returns 0 for an absent or reference record, 1 for a filtered one, 2 when no sample carries
    // an alternate and 3 when at least one does. The filter is tested before the genotypes, so a
    // filtered record is 1 whatever its samples show.
    static int classOf(const EvalSite& s) {
        if (!s.line || s.type == 0) return 0;
        if (!filterPasses(*s.line)) return 1;
        // A record without sample data counts as polymorphic. This must come before the loop,
        // which would find no carrier in it and fall through to 2.
        if (!*s.line->samples()) return 3;
        for (int cls : genotypeClasses(*s.line))
            if (cls == 2 || cls == 3) return 3;
        return 2;
    }

public:
    const char* name() const override { return "ValidationReport"; }
    const char* description() const override {
        return "Assess site accuracy and sensitivity of callset against follow-up validation assay";
    }
    void update(Evaluation*& slot, const SitePair& p) const override {
        // The comparison set is the reference for this table, so sites without a comparison record
        // are left out; an absent evaluated record is class 0.
        if (!hasComp(p)) return;
        // Comparison class times 4 plus evaluation class: a polymorphic comparison site that was
        // filtered in the evaluation goes to cell 3 * 4 + 1 = 13.
        counters<C>(slot).v[classOf(p.comp) * 4 + classOf(p.eval)]++;
    }
    void merge(Evaluation*& into, Evaluation*& from) const override { addArrays<C>(into, from); }
    const std::vector<ColumnSpec>& columns() const override {
        static const std::vector<ColumnSpec> cols = {
            {"nComp", "%d"}, {"TP", "%d"}, {"FP", "%d"}, {"FN", "%d"}, {"TN", "%d"}, {"sensitivity", "%.2f"},
            {"specificity", "%.2f"}, {"PPV", "%.2f"}, {"FDR", "%.2f"}, {"CompMonoEvalNoCall", "%d"},
            {"CompMonoEvalFiltered", "%d"}, {"CompMonoEvalMono", "%d"}, {"CompMonoEvalPoly", "%d"},
            {"CompPolyEvalNoCall", "%d"}, {"CompPolyEvalFiltered", "%d"}, {"CompPolyEvalMono", "%d"},
            {"CompPolyEvalPoly", "%d"}, {"CompFiltered", "%d"}, {"nDifferentAlleleSites", "%d"}};
        return cols;
    }
    void printRow(FILE* f, const Evaluation* e, unsigned) const override {
        const int32_t* m = static_cast<const C*>(e)->v;
        // Sums one comparison class over all evaluation classes.
        auto row = [&](int r) { return m[r * 4] + m[r * 4 + 1] + m[r * 4 + 2] + m[r * 4 + 3]; };
        int total = row(0) + row(1) + row(2) + row(3);
        // Cell 15 is polymorphic on both sides, the true positives; cell 11 is polymorphic in the
        // evaluation but monomorphic in the comparison, the false positives. False negatives are
        // the rest of row 3, so they include absent and filtered calls.
        int r2 = row(2), r3 = row(3), tp = m[15], fp = m[11];
        // The tests for less than 1 avoid dividing by zero and print 100, or 0 for the FDR. With
        // r3 = 50, tp = 45, r2 = 20 and fp = 5 the four values are 90, 75, 90 and 10.
        double sensitivity = r3 < 1 ? 100 : tp * 100.0 / r3;
        double specificity = r2 < 1 ? 100 : (r2 - fp) * 100.0 / r2;
        double ppv = tp + fp < 1 ? 100 : tp * 100.0 / (tp + fp);
        double fdr = tp + fp < 1 ? 0 : 100 - tp * 100.0 / (tp + fp);
        fprintf(f, "\t%d\t%d\t%d\t%d\t%d\t%.2f\t%.2f\t%.2f\t%.2f", total, tp, fp, r3 - tp, r2 - fp, sensitivity,
                specificity, ppv, fdr);
        // Rows 2 and 3 cell by cell, in the order of the CompMono and CompPoly columns.
        for (int k = 8; k < 16; k++) fprintf(f, "\t%d", m[k]);
        fprintf(f, "\t%d\t%d", row(1), 0);
    }
};

class VariantSummary : public Evaluator {
    struct Entry {
        int32_t count = 0, inComp = 0, ti = 0, tv = 0, dp = 0;
    };
    // Entries 0..2: the sites of the SNP, indel and SV groups; sample s
    // owns 3 (s + 1) + group.
    struct C : Evaluation {
        // Starts with the three site entries, so printing works out zero samples until update has
        // made room for some.
        std::vector<Entry> entries = std::vector<Entry>(3);
    };

public:
    explicit VariantSummary(const uint64_t* loci) : loci_(loci) {}
    const char* name() const override { return "VariantSummary"; }
    const char* description() const override { return "1000 Genomes Phase I summary of variants table"; }
    void update(Evaluation*& slot, const SitePair& p) const override {
        if (!hasEval(p)) return;
        const EvalSite& s = p.eval;
        if (s.type != 1 && s.type != 2 && s.type != 8) return;
        C& c = counters<C>(slot);
        // Group 0 holds SNPs, 1 indels and 2 structural variants. Symbolic sites go straight to
        // group 2.
        int group = s.type == 1 ? 0 : 2;
        if (s.type == 2) {
            group = 1;
            // An indel more than 50 bases longer or shorter than the reference is a structural
            // variant; exactly 50 is still an indel. One such alternate moves the whole site to
            // group 2.
            auto large = [&](const Allele& a) { return std::abs(a.length - s.ref.length) > 50; };
            if (s.altCount == 1) {
                if (large(s.alt)) group = 2;
            } else {
                std::vector<Allele> alleles = alleleList(s);
                for (size_t k = 1; k < alleles.size(); k++)
                    if (large(alleles[k])) group = 2;
            }
        }
        std::vector<int> classes = genotypeClasses(*s.line);
        // Two samples need 3 * (2 + 1) = 9 entries. The vector only grows, and its new entries
        // start at zero.
        size_t need = 3 * (classes.size() + 1);
        if (c.entries.size() < need) c.entries.resize(need);
        // -1 leaves the transition counts alone, 1 is a transition and 0 a transversion. Only SNPs
        // with one alternate get a value other than -1.
        int d = -1;
        if (group == 0 && s.altCount == 1) d = isTransition(s.alt.bases[0], s.ref.bases[0]) ? 1 : 0;
        auto add = [&](Entry& e) {
            if (d >= 0) {
                e.ti += d;
                e.tv += 1 - d;
            }
        };
        // Taken after the resize above, which may move the entries and would leave an earlier
        // reference dangling.
        Entry& site = c.entries[size_t(group)];
        site.count++;
        if (hasComp(p)) site.inComp++;
        add(site);
        // The format text belongs to the whole record, so it is searched once and not for each
        // sample.
        bool dp = strstr(s.line->format(), "DP") != nullptr;
        for (size_t k = 0; k < classes.size(); k++) {
            if (classes[k] == 0 || classes[k] == 1) continue;
            // The + 1 skips the three site entries: an indel in the second sample, k = 1, goes to
            // entry 3 * 2 + 1 = 7.
            Entry& e = c.entries[3 * (k + 1) + size_t(group)];
            e.count++;
            if (dp) e.dp++;
            add(e);
        }
    }
    void merge(Evaluation*& into, Evaluation*& from) const override {
        // Partial results may have seen different numbers of samples. Exchanging the caller's two
        // pointers makes into the longer one, so the loop stays within both vectors, and each slot
        // still holds one object.
        if (static_cast<C*>(from)->entries.size() > static_cast<C*>(into)->entries.size()) std::swap(into, from);
        std::vector<Entry>& a = static_cast<C*>(into)->entries;
        const std::vector<Entry>& b = static_cast<C*>(from)->entries;
        for (size_t k = 0; k < b.size(); k++) {
            a[k].count += b[k].count;
            a[k].inComp += b[k].inComp;
            a[k].ti += b[k].ti;
            a[k].tv += b[k].tv;
            a[k].dp += b[k].dp;
        }
    }
    const std::vector<ColumnSpec>& columns() const override {
        static const std::vector<ColumnSpec> cols = {
            {"nSamples", "%d"},           {"nProcessedLoci", "%d"},     {"nSNPs", "%d"},
            {"TiTvRatio", "%.2f"},        {"SNPNoveltyRate", "%s"},     {"nSNPsPerSample", "%d"},
            {"TiTvRatioPerSample", "%.2f"}, {"SNPDPPerSample", "%.1f"}, {"nIndels", "%d"},
            {"IndelNoveltyRate", "%s"},   {"nIndelsPerSample", "%d"},   {"IndelDPPerSample", "%.1f"},
            {"nSVs", "%d"},               {"SVNoveltyRate", "%s"},      {"nSVsPerSample", "%d"}};
        return cols;
    }
    void printRow(FILE* f, const Evaluation* e, unsigned) const override {
        const std::vector<Entry>& v = static_cast<const C*>(e)->entries;
        // Undoes the layout of the entries: 9 of them mean 9 / 3 - 1 = 2 samples.
        int S = int(v.size() / 3) - 1;
        // Keeps the per-sample means defined when there are no samples; the sums are then 0 as
        // well.
        int divisor = S == 0 ? 1 : S;
        // Adds one field over all samples for a group, in 64 bits because the sum of many 32-bit
        // counts may not fit in 32.
        auto perSample = [&](int group, int Entry::*field) {
            int64_t sum = 0;
            for (int s = 0; s < S; s++) sum += v[size_t(3 * (s + 1) + group)].*field;
            return sum;
        };
        // The percentage of a group's sites without a comparison record. A group without sites
        // gives 100.
        auto novelty = [&](int group) {
            return 100 - ratio(v[size_t(group)].inComp, v[size_t(group)].count) * 100;
        };
        // Averages the ratios of the samples instead of dividing the sums: 10/5 and 9/3 give 2.50,
        // where the sums 19/8 would give 2.38.
        double titvPerSample = 0;
        for (int s = 0; s < S; s++) {
            const Entry& x = v[size_t(3 * (s + 1))];
            titvPerSample += ratio(x.ti, x.tv);
        }
        // Counts per sample are divided as integers and lose their fraction, while the DP means
        // keep it: 7 over 2 samples prints as 3 in the one and 3.5 in the other.
        fprintf(f, "\t%d\t%llu\t%d\t%.2f\t%.2f\t%d\t%.2f\t%.1f", S, (unsigned long long)*loci_, v[0].count,
                ratio(v[0].ti, v[0].tv), novelty(0), int(perSample(0, &Entry::count) / divisor),
                titvPerSample / divisor, double(perSample(0, &Entry::dp)) / divisor);
        fprintf(f, "\t%d\t%.2f\t%d\t%.1f", v[1].count, novelty(1), int(perSample(1, &Entry::count) / divisor),
                double(perSample(1, &Entry::dp)) / divisor);
        fprintf(f, "\t%d\t%.2f\t%d", v[2].count, novelty(2), int(perSample(2, &Entry::count) / divisor));
    }

private:
    const uint64_t* loci_;
};

}  // namespace

// Hands over new objects that the caller must delete. They keep the pointers passed in, so the
// lists and the set must outlive them. The known tracks are numbers in the same numbering as
// compNames, since both are matched against the comparison track.
std::vector<Stratifier*> makeStratifiers(const std::vector<std::string>* compNames,
                                         const std::vector<std::string>* evalNames,
                                         const std::set<int32_t>* knownTracks) {
    return {new NamedStates("CompRod", compNames, true), new NamedStates("EvalRod", evalNames, false),
            new JexlExpression, new Novelty(knownTracks)};
}

// The caller owns these objects too. Three of them keep the pointer to the locus count and read it
// only when they print, so the count may still grow while pairs are being counted.
std::vector<Evaluator*> makeEvaluators(const uint64_t* processedLoci) {
    return {new CompOverlap,       new CountVariants(processedLoci),       new IndelLengthHistogram,
            new IndelSummary,      new MultiallelicSummary(processedLoci), new TiTvVariantEvaluator,
            new ValidationReport,  new VariantSummary(processedLoci)};
}
