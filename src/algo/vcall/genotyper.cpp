/*
 * Parses the caller's options, then calls variants window by window from the reads stacked over
 * each reference base. The constructor checks the inputs and builds one likelihood table and one
 * pair-HMM, which the engines share through pointers copied with Param. For each window an engine
 * takes the given sites if there are any, fetches the reference, gathers the reads, sums table
 * rows per sample and position, and only then walks the positions in ascending order. A SNP site
 * picks its ALTs from each sample's best genotype or from the given file, reduces the four-base
 * row to those alleles and hands them to computeQual and annotateAndWrite.
 */
#include "algo/vcall/genotyper.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "driver/fastareader.h"
#include "driver/optiontable.h"
#include "algo/vcall/pairhmm.h"
#include "driver/phasetimer.h"
#include "readdata/read.h"
#include "readdata/readcache.h"
#include "readdata/resourcecontigs.h"
#include "readdata/vcfcache.h"

namespace {

// Each option is offered to parseCallerOption first, so the constructor's own chain handles only
// what that call did not take. The null entry ends the table.
const OptionSpec kGenotyperOptions[] = {
    {"annotation", 1, 0, "Annotations to include, or exclude using '!' prefix"},
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"var_type", 1, 0, "Variant type to call: snp, indel or both (default: snp)"},
    {"call_conf", 1, 0, "Call confidence level (default: 30)"},
    {"emit_conf", 1, 0, "Emit confidence level (default: 30)"},
    {"emit_mode", 1, 0, "Emit mode: variant, confident or all (default: variant)"},
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 17)"},
    {"ploidy", 1, 0, "Sample ploidy (default: 2)"},
    {"given", 1, 0, "Call only the variants given in a vcf file"},
    {nullptr, 0, 0, nullptr},
};

const char kGenotyperUsage[] =
    "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
    "         --algo %s [algo_options] output.vcf[.gz]\n\n";

// The read filter of the pileup: unmapped, secondary, failing, duplicate.
constexpr uint32_t kReadMask = 0x704;

// The order must match kBaseCode (A 0, C 1, G 2, T 3). Discovered ALTs point into this array
// instead of owning their base, which is why it has static storage.
const char kBases[] = "ACGT";
constexpr int64_t kMaxPloidy = 50;

// Only N is skipped before a site is tried; the other ambiguity codes are turned away by the base
// code test in callSnpSite.
bool isRefN(char c) { return c == 'N' || c == 'n'; }

// Adds the base of code c to the site's ALTs unless an equal one is there.
void addAlleleOnce(std::vector<Allele>& alleles, int c) {
    // Several samples may propose the same base. The comparison is by base and not by pointer, and
    // ALTs keep the order in which the samples first showed them.
    for (const Allele& a : alleles)
        if (a.length == 1 && a.bases[0] == kBases[c]) return;
    alleles.push_back(Allele{kBases + c, 1, 0});
}

// round(-10 (v - m)) x -0.1, halves away from zero.
double toTenths(double v, double m) { return std::round(-10.0 * (v - m)) * -0.1; }

}  // namespace

REGISTER_ALGO(Genotyper);

Genotyper::Genotyper(DriverContext* ctx, int argc, char** argv) : VariantCallAlgo(ctx, argc, argv) {
    addCommandLineHeader(argc, argv);
    OptionTable table;
    table.addTable(kGenotyperOptions);
    if (helpMode()) {
        // Help ends construction here, with no output set, the lookup not initialised and indelHmm
        // still null, which the destructor's delete accepts.
        modes |= 1u << 31;
        printAlgoHelp(kGenotyperUsage, name.c_str(), &table);
        return;
    }
    std::vector<std::string> annotations;
    std::string option;
    const char* arg = nullptr;
    while (nextOption(table, argc, argv, option, arg)) {
        if (parseCallerOption(option, arg, false)) continue;
        if (option == "annotation") {
            splitAnnotationOption(arg, annotations);
        } else if (option == "var_type") {
            // The value is a bit mask of kSnp and kIndel, so 3 means both. Names match in either
            // case, and a plain number is taken too, its range being checked further down.
            if (strcasecmp(arg, "SNP") == 0)
                param.varType = 1;
            else if (strcasecmp(arg, "INDEL") == 0)
                param.varType = 2;
            else if (strcasecmp(arg, "BOTH") == 0)
                param.varType = 3;
            else if (!parseNumber(arg, param.varType))
                param.varType = 0;  // refused below, after the output and inputs
        } else if (option == "min_base_qual") {
            int64_t v = -1;
            if (!parseNumber(arg, v) || v < 0 || v > 255)
                throw std::invalid_argument(name + ": invalid min_base_qual " + arg);
            param.minBaseQual = int(v);
        } else if (option == "ploidy") {
            int64_t v = 0;
            // The tables hold every genotype over four bases for the ploidy: past
            // 50 they would not fit in memory.
            if (!parseNumber(arg, v) || v < 1 || v > kMaxPloidy)
                throw std::invalid_argument(name + ": invalid ploidy " + arg);
            param.ploidy = int(v);
        } else if (option == "given") {
            givenPath = arg;
        }
    }
    // Once nextOption has run out, optind is the index of the first word that is not an option;
    // exactly one such word, the output path, must remain.
    const int words = argc - optind;
    if (words < 1) throw std::invalid_argument(name + ": missing output file");
    if (words > 1) throw std::invalid_argument(name + ": extra argument after output");
    outputPath = argv[optind];
    // The reference is tested before the reads, so a run lacking both gets a single message that
    // names both.
    if (!ctx || !ctx->reference)
        throw std::invalid_argument(name + (ctx && ctx->reads ? ": missing reference" : ": missing reference and bam input"));
    if (!ctx->reads) throw std::invalid_argument(name + ": missing bam input");
    if (param.varType < 1 || param.varType > 3) throw std::invalid_argument(name + ": invalid variant type");
    if (!givenPath.empty()) {
        givenAlleles = new VCFCache(givenPath.c_str());
        std::vector<Contig> contigs;
        std::map<std::string, int> byName;
        ctx->reference->getContigs(contigs, byName);
        if (!givenAlleles->checkContigs(contigs, byName, false))
            throw std::invalid_argument(name + ": contigs in vcf " + givenPath + " are not compatible with the reference");
        // The records of the missing contigs are counted per contig below.
        checkResourceVcf("--given", givenPath, *givenAlleles, contigs, ResourceVcfRule::kRequired, false);
        givenAlleles->warnSkippedContigs(byName, name);
    }

    applyAnnotationOptions(annotations);
    recordFiles();
    // Made also when indels are not called.
    indelHmm = new PairHMM(45, 10);
    // The table depends on the final base quality and ploidy, so it is made after all options are
    // read. The pointers must be in param before any engine is created, because an engine copies
    // param once in its constructor. They point at this object's members, which therefore have to
    // outlive the engines.
    lookup.init(param.minBaseQual, param.ploidy);
    param.lookup = &lookup;
    param.indelHmm = indelHmm;
}

Genotyper::~Genotyper() { delete indelHmm; }

void Genotyper::finish() {
    VariantCallAlgo::finish();
    const int64_t n = givenRefMismatches.count();
    if (n > 0)
        fprintf(stderr, "Warning: %s: %ld given record%s skipped: REF differs from the reference, first %s\n",
                name.c_str(), long(n), n == 1 ? "" : "s", givenRefMismatches.first().c_str());
}

Algo::Engine* Genotyper::createEngine(DriverContext* threadContext) { return new Engine(threadContext, this); }

// Param is copied by value: changing the owner's param later does not reach an existing engine,
// while the lookup and the pair-HMM stay shared.
Genotyper::Engine::Engine(DriverContext* threadContext, Genotyper* owner)
    : VariantCallAlgo::Engine(threadContext, owner), Param(owner->param) {
    samples.resize(header->samples.size());
    for (GenotypeLikelihoods& g : samples) g.ploidy = ploidy;
    // One count per base, used as the key that finds a genotype's place in a four-base row when
    // the ploidy is above two.
    scratch.counts.assign(4, 0);
}

// rows is released with free, so it has to come from the malloc family and not from new.
Genotyper::Engine::~Engine() { free(rows); }

Algo::Result* Genotyper::Engine::finishShard() {
    // Sites are called only in the shard that holds them: a deletion from
    // this shard must not hide the next shard's calls inside it.
    claimNothingPastShardEnd();
    return VariantCallAlgo::Engine::finishShard();
}

void Genotyper::Engine::processReads(uint32_t b, uint32_t e) {
    // Set before loadGivenAlleles narrows e and before any early return, so it holds the end of
    // the window as it was asked for.
    begin = e;
    if (givenAlleles && !loadGivenAlleles(b, e)) return;
    winBegin = b;
    // Sized before e is cut to the end of the contig, so the rows and counts cover at least every
    // position visited below.
    resetWindow(e - b);
    {
        PHASE_TIMER_SCOPE(fetchRef, "fetch_ref");
        // Indel haplotypes are scored up to 200 bases either side of a site, so the fetch reaches
        // that far beyond the window. With b at 1000 and e at 1300 it asks for 800 to 1500; with b
        // at 150 it starts at 0.
        const uint32_t pad = (varType & kIndel) ? 200 : 0;
        refBegin = b > pad ? b - pad : 0;
        // Added in 64 bits, since e plus the padding could wrap near the top of the 32-bit range.
        const uint64_t want = uint64_t(e) + pad;
        refBuffer.resize(size_t(want - refBegin));
        int n = context->reference->fetch(context->shard.contig, refBegin, uint32_t(std::min<uint64_t>(want, UINT32_MAX)),
                                          refBuffer.data());
        // A failed fetch loses every call of the window: the run fails.
        if (n < 0)
            throw std::runtime_error(algo->name + ": failed to fetch the reference of " + context->shard.contig);
        // Nothing was fetched at or after b, so there is no reference base to call against.
        if (n == 0 || refBegin + uint32_t(n) <= b) return;
        refEnd = refBegin + uint32_t(n);
        e = std::min(e, refEnd);
        // Points into refBuffer, as do the REF alleles made from it, so the buffer must not be
        // resized again until the window is done.
        windowRef = refBuffer.data() + (b - refBegin);
    }
    // Cleared even without a dbSNP file, so that no line of an earlier window remains.
    dbsnpLines.clear();
    if (dbsnp) {
        PHASE_TIMER_SCOPE(fetchDb, "fetch_db");
        dbsnp->load(b, e);
        dbsnp->fetch(b, e, dbsnpLines);
    }
    reads.clear();
    {
        PHASE_TIMER_SCOPE(fetch, "fetch");
        context->reads->getReads(b, e, kReadMask | maskExtension, reads);
    }
    // Without reads only the mode that writes every site still has records to make.
    if (reads.empty() && emitMode != kEmitAll) return;
    // With a given file indelSites is already filled, and the search would begin by clearing it.
    if ((varType & kIndel) && !givenAlleles) {
        PHASE_TIMER_SCOPE(indel, "calc_indel");
        findIndelCandidates(reads, b, e);
    }
    if ((varType & kSnp) && (!givenAlleles || !snpSites.empty())) {
        if (ploidy == 2) {
            // Mates are paired on a copy, so that reads still holds the whole pileup for the indel
            // sites and the annotations below.
            singles = reads;
            pairs.clear();
            {
                PHASE_TIMER_SCOPE(overlaps, "find_overlaps");
                pairOverlappingMates(singles, pairs);
            }
            PHASE_TIMER_SCOPE(snp, "calc_snp");
            addReads(singles, b, e);
            addMatePairs(pairs, b, e);
        } else {
            PHASE_TIMER_SCOPE(snp, "calc_snp");
            addReads(reads, b, e);
        }
    }
    PHASE_TIMER_SCOPE(variant, "variant");
    for (uint32_t p = b; p < e; p++) {
        if (givenAlleles && refOnlySites.count(p)) {
            if (emitMode == kEmitAll) writeNoCall(p, reads, nullptr);
            continue;
        }
        if ((varType & kSnp) && !isRefN(windowRef[p - b])) {
            auto given = givenAlleles ? snpSites.find(p) : snpSites.end();
            if (!givenAlleles || given != snpSites.end()) {
                const PileCount& c = counts[p - b];
                // A base is called only where deletions make up at most 5% of depth plus
                // deletions: 98 bases and 2 deletions pass (5 >= 2), 90 and 10 do not (5 < 10).
                // Emitting all sites without a given file bypasses the test.
                if ((emitMode == kEmitAll && !givenAlleles) || (c.depth > 0 && 0.05 * (c.depth + c.deletions) >= c.deletions))
                    callSnpSite(p, b, e, reads);
                else if (emitMode == kEmitAll)
                    writeNoCall(p, reads, &given->second);
            }
        }
        if ((varType & kIndel) && indelSites.count(p)) callIndelSite(p, b, e, reads);
    }
}

void Genotyper::Engine::writeNoCall(uint32_t p, const std::list<Read*>& pileup, const std::vector<SitePair>* given) {
    refAllele = Allele{windowRef + (p - winBegin), 1, 0};
    alleles.clear();
    if (given)
        for (const SitePair& s : *given) alleles.push_back(s.alt);
    // Empty likelihoods mark a sample without data; together with the NAN quality they make this a
    // record without a call.
    for (GenotypeLikelihoods& g : samples) g.log10Likelihoods.clear();
    annotateAndWrite(int(p), &refAllele, &alleles, &samples, &pileup, NAN, nullptr, nullptr);
}

void Genotyper::Engine::callSnpSite(uint32_t p, uint32_t b, uint32_t, const std::list<Read*>& pileup) {
    const uint32_t x = p - b;
    const char refBase = windowRef[x];
    const int r = kBaseCode[(uint8_t)refBase];
    // An ambiguity code has no row over the four bases.
    if (r > 3) return;
    refAllele = Allele{windowRef + x, 1, 0};
    alleles.clear();
    const int width = lookup->width;
    const int nGenotypes = lookup->genotypes;
    bool anyData = false;
    if (givenAlleles) {
        // The given ALTs, in file order; a sample with any non-zero entry
        // has data.
        // An ALT that is not a base (N) has no row over the four bases: it
        // is passed over, and the site is called on the others; it cost
        // them their call when it was listed beside them.
        for (const SitePair& s : snpSites[p])
            if (kBaseCode[(uint8_t)toupper(s.alt.bases[0])] <= 3) alleles.push_back(s.alt);
        if (alleles.empty()) return;
        for (size_t s = 0; s < samples.size(); s++) {
            GenotypeLikelihoods& g = samples[s];
            g.log10Likelihoods.clear();
            const double* row = rowAt(int(s), x);
            bool data = false;
            for (int k = 0; k < width && !data; k++) data = row[k] != 0;
            // The zero only marks the sample as having data and is the amount subtracted later;
            // the true maximum is taken once the values for the given alleles are known.
            if (data) g.log10Likelihoods.push_back(0.0), anyData = true;
        }
        if (!anyData) {
            if (emitMode == kEmitAll) writeNoCall(p, pileup, &snpSites[p]);
            return;
        }
    }
    for (size_t s = 0; s < samples.size() && !givenAlleles; s++) {
        GenotypeLikelihoods& g = samples[s];
        g.log10Likelihoods.clear();
        const double* row = rowAt(int(s), x);
        bool data = false;
        for (int k = 0; k < width && !data; k++) data = row[k] != 0;
        if (!data) continue;
        anyData = true;
        double best;
        if (ploidy == 2) {
            // Genotype hi/lo sits at hi * (hi + 1) / 2 + lo, so homozygous G (code 2) is at 5.
            // Starting there with a strict comparison lets the reference win ties.
            int bestIndex = r * (r + 1) / 2 + r;
            best = row[bestIndex];
            for (int k = 0; k < 10; k++)
                if (row[k] > best) best = row[bestIndex = k];
            // Undoes the triangular index. For 7, hi stops at 3 because 6 <= 7 < 10, and lo is 7 -
            // 6 = 1, giving C/T; over a reference C only T is added.
            int hi = 0;
            while ((hi + 1) * (hi + 2) / 2 <= bestIndex) hi++;
            const int lo = bestIndex - hi * (hi + 1) / 2;
            if (lo != r) addAlleleOnce(alleles, lo);
            if (hi != lo && hi != r) addAlleleOnce(alleles, hi);
        } else if (ploidy == 1) {
            int bestCode = r;
            best = row[r];
            for (int c = 0; c < 4; c++)
                if (row[c] > best) best = row[bestCode = c];
            if (bestCode != r) addAlleleOnce(alleles, bestCode);
        } else {
            // Here the search does not start from the reference, so a tie goes to the lowest
            // index, and a row with nothing above minus infinity yields no ALT.
            int bestIndex = -1;
            best = -INFINITY;
            for (int k = 0; k < nGenotypes; k++)
                if (row[k] > best) best = row[bestIndex = k];
            if (bestIndex >= 0)
                for (int c = 0; c < 4; c++)
                    if (c != r && lookup->baseCounts[size_t(bestIndex)][size_t(c)] > 0) addAlleleOnce(alleles, c);
        }
        if (!std::isnan(best)) g.log10Likelihoods.push_back(best);
    }
    if (alleles.empty()) {
        if (emitMode == kEmitVariant) return;
        if (!anyData) {
            if (emitMode == kEmitAll) writeNoCall(p, pileup, nullptr);
            return;
        }
        // Every sample with data looks like the reference, but a quality needs an alternative to
        // compare with, so one arbitrary other base stands in as ALT.
        alleles.push_back(Allele{refBase == 'A' ? "C" : "A", 1, 0});
    }

    // Genotype likelihoods over REF and the ALTs, relative to the best.
    const size_t nAlts = alleles.size();
    codes.assign(nAlts + 1, r);
    for (size_t a = 0; a < nAlts; a++) codes[a + 1] = kBaseCode[(uint8_t)toupper(alleles[a].bases[0])];
    for (size_t s = 0; s < samples.size(); s++) {
        GenotypeLikelihoods& g = samples[s];
        if (g.log10Likelihoods.empty()) continue;
        const double best = g.log10Likelihoods[0];
        g.log10Likelihoods.clear();
        const double* row = rowAt(int(s), x);
        if (ploidy == 2) {
            for (size_t i = 0; i <= nAlts; i++) {
                for (size_t j = 0; j <= i; j++) {
                    // Allele numbers follow the record while the row follows base codes, so the
                    // larger code must come first. For REF G and ALT A, genotype 0/1 has codes 2
                    // and 0 and reads row[3].
                    const int m = std::max(codes[i], codes[j]), n = std::min(codes[i], codes[j]);
                    g.log10Likelihoods.push_back(row[m * (m + 1) / 2 + n] - best);
                }
            }
        } else if (ploidy == 1) {
            for (size_t i = 0; i <= nAlts; i++) g.log10Likelihoods.push_back(row[codes[i]] - best);
        } else {
            GenotypeIndex site(int(nAlts), ploidy);
            g.log10Likelihoods.reserve(size_t(GenotypeIndex::genotypeCount(int(nAlts) + 1, ploidy)));
            for (; site.index >= 0; site.next()) {
                scratch.counts.assign(4, 0);
                // Turns copies per allele into copies per base: with three copies, REF G twice and
                // ALT A once become {1, 0, 2, 0}. recalc must then run before scratch.index is
                // read.
                for (size_t a = 0; a <= nAlts; a++) scratch.counts[size_t(codes[a])] += site.counts[a];
                scratch.recalc();
                g.log10Likelihoods.push_back(row[scratch.index] - best);
            }
        }
        // Without a given file the values are relative to the best already.
        const double m = givenAlleles ? *std::max_element(g.log10Likelihoods.begin(), g.log10Likelihoods.end()) : 0.0;
        // A value 1.234 below the best becomes 12.34, is rounded to 12 and stored as -1.2, so
        // every likelihood is a whole number of Phred units.
        for (double& v : g.log10Likelihoods) v = toTenths(v, m);
    }
    double qual = NAN;
    if (computeQual(alleles, samples, qual, emitMode, true, callConf, emitConf) == 0) return;
    annotateAndWrite(int(p), &refAllele, &alleles, &samples, &pileup, qual, nullptr, nullptr);
}
