// phmm_check: the pair-HMM front end on the reads of one region, for tests
// and benches (the layer has no command of its own in the driver).
//
//   phmm_check [--model indel|none|hostile|aggressive|conservative] [--naive]
//              [--param name=value,...] [--debug N] [--stats]
//              sample.bam chrA:100001-100400 haps.fa
//   phmm_check --list-engines
//
// Prints, per read overlapping the region (its part inside the region), the
// read name and one log10 likelihood per haplotype of haps.fa, tab-separated
// ("%.12g"). The first record of haps.fa is the reference haplotype. The
// engine is the one the environment variable "phmm" names, as in the driver.
// --naive prints the same from the plain recursion in long double instead
// (pairhmm_naive.h); --stats prints, on standard error, how many cells the
// float engine left to the double one. --list-engines prints the engines
// this processor runs.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/vcall/pairhmm.h"
#include "algo/vcall/pairhmm_engine.h"
#include "algo/vcall/pairhmm_models.h"
#include "algo/vcall/pairhmm_naive.h"
#include "readdata/bamhandle.h"
#include "readdata/readcache.h"
#include "readdata/readclip.h"
#include "readdata/variant.h"

namespace {

const char* const kUsage =
    "Usage: phmm_check [--model indel|none|hostile|aggressive|conservative] [--naive]\n"
    "                  [--param name=value,...] [--debug N] [--stats] sample.bam contig:begin-end haps.fa\n";

// Unmapped, secondary, failing QC, duplicate, supplementary.
constexpr uint32_t kReadMask = 0x4 | 0x100 | 0x200 | 0x400 | 0x800;

struct Options {
    std::string model = "conservative";
    bool naive = false;
    bool stats = false;
    int debug = 0;
    std::map<std::string, double> params;
    std::string bam, region, haps;
};

// Ends the process with status 1, so callers need no return after it and can rely on the condition
// they checked.
[[noreturn]] void fail(const std::string& message) {
    fprintf(stderr, "phmm_check: %s\n", message.c_str());
    exit(1);
}

// Splits name=value pairs at commas. Each needs a name and a value that strtod reads to its end; a
// repeated name keeps its last value. On false, out may already hold the earlier pairs.
bool parseParams(const char* text, std::map<std::string, double>& out) {
    std::string s(text);
    size_t at = 0;
    // The bound is inclusive so that an empty last item is seen: "a=1," has length 4, the second
    // round starts at 4, finds no '=' and returns false. After "a=1,b=2", at becomes 8, past the
    // length of 7, and the loop ends.
    while (at <= s.size()) {
        size_t comma = s.find(',', at);
        if (comma == std::string::npos) comma = s.size();
        const std::string item = s.substr(at, comma - at);
        const size_t eq = item.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == item.size()) return false;
        char* end = nullptr;
        const std::string value = item.substr(eq + 1);
        const double v = strtod(value.c_str(), &end);
        if (*end) return false;
        out[item.substr(0, eq)] = v;
        at = comma + 1;
    }
    return true;
}

// Options and the three file arguments may come in any order; bad usage ends the process here, so
// main gets a complete set.
Options parseOptions(int argc, char** argv) {
    Options o;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) fail(a + " needs a value");
            return argv[++i];
        };
        // Acts at once and exits, so no files are needed and later arguments are not looked at. An
        // engine counts as runnable if makeEngine does not throw for it.
        if (a == "--list-engines") {
            // The engines this processor runs, one a line.
            for (const std::string& name : PairHMM::engineNames()) {
                try {
                    std::unique_ptr<PairHMM::Engine> e(PairHMM::makeEngine(name.c_str()));
                    printf("%s\n", name.c_str());
                } catch (const std::exception&) {
                }
            }
            exit(0);
        } else if (a == "--model") o.model = value();
        else if (a == "--naive") o.naive = true;
        else if (a == "--stats") o.stats = true;
        else if (a == "--debug") o.debug = atoi(value());
        else if (a == "--param") {
            // value() has already advanced i, so argv[i] in the message is the rejected text and
            // not the option.
            if (!parseParams(value(), o.params)) fail(std::string("invalid --param ") + argv[i]);
        } else if (a.size() > 1 && a[0] == '-') {
            fprintf(stderr, "%s", kUsage);
            fail("unknown option " + a);
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 3) {
        fprintf(stderr, "%s", kUsage);
        exit(1);
    }
    o.bam = positional[0];
    o.region = positional[1];
    o.haps = positional[2];
    return o;
}

// The caller owns the result. "indel" is tested first because it selects a different constructor;
// the other names go through parsePcrIndelModel.
PairHMM* makePairHMM(const std::string& model) {
    if (model == "indel") return new PairHMM(45, 10);
    PcrIndelModel pcr;
    if (!parsePcrIndelModel(model.c_str(), pcr)) fail("unknown model " + model);
    return new PairHMM(pcr);
}

// FASTA records in file order; names only for messages.
std::vector<std::string> readFasta(const std::string& path) {
    // Lines of one record are joined, a trailing carriage return is dropped, and anything before
    // the first '>' is ignored. The result has at least one sequence and none is empty, which lets
    // main use the first as the reference.
    std::ifstream in(path);
    if (!in) fail("cannot open " + path);
    std::vector<std::string> seqs;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] == '>')
            seqs.emplace_back();
        else if (!seqs.empty())
            seqs.back() += line;
    }
    if (seqs.empty()) fail("no sequence in " + path);
    for (const std::string& s : seqs)
        if (s.empty()) fail("empty sequence in " + path);
    return seqs;
}

// Turns a 1-based inclusive region into a 0-based half-open one: 100001-100400 becomes [100000,
// 100400). The last colon separates the contig, and the dash is looked for behind it, so contig
// names may contain both characters. Text that is no number reads as 0 and fails the check on b.
void parseRegion(const std::string& text, std::string& contig, Locus& begin, Locus& end) {
    const size_t colon = text.rfind(':'), dash = text.find('-', colon == std::string::npos ? 0 : colon);
    if (colon == std::string::npos || dash == std::string::npos) fail("bad region " + text);
    contig = text.substr(0, colon);
    const long b = atol(text.substr(colon + 1, dash - colon - 1).c_str());
    const long e = atol(text.substr(dash + 1).c_str());
    if (b < 1 || e < b) fail("bad region " + text);
    begin = Locus(b - 1);
    end = Locus(e);
}

}  // namespace

// Loads haplotypes and reads, fills one table of likelihoods by either the plain recursion or the
// chosen engine, and prints it. Both ways share the clips, the model and the table layout, so
// their outputs can be compared line by line.
int main(int argc, char** argv) {
    const Options o = parseOptions(argc, argv);
    try {
        std::unique_ptr<PairHMM> hmm(makePairHMM(o.model));
        if (!o.params.empty() && !hmm->setParam(o.params)) fail("invalid --param");

        const std::vector<std::string> hapSeqs = readFasta(o.haps);
        std::vector<Allele> haps;
        // The alleles are built from pointers into hapSeqs, which therefore stays const and lives
        // as long as haps.
        for (const std::string& s : hapSeqs) haps.push_back(Allele{s.data(), int32_t(s.size()), 0});
        haps[0].trailingRef = 1;

        std::string contig;
        Locus begin, end;
        parseRegion(o.region, contig, begin, end);
        std::unique_ptr<BAMHandle> input(openBamHandle(o.bam.c_str(), nullptr, true));
        // The cache is given a plain pointer; declared after input, it is destroyed before it.
        ReadCache cache({input.get()});
        if (!cache.setContig(contig.c_str())) fail("no contig " + contig + " in " + o.bam);
        cache.advance(begin, end);
        std::list<Read*> reads;
        cache.getReads(begin, end, kReadMask, reads);
        std::vector<ReadClip> clips;
        std::vector<int> mates;
        collectReadClips(begin, end, reads, clips, mates);
        // Drops reads without a base inside the region. Erasing shifts the later clips, so it
        // comes before the mates are linked and before the table is sized.
        std::erase_if(clips, [](const ReadClip& c) { return c.readEnd <= c.readBeg; });
        linkMateClips(clips);

        const size_t H = haps.size();
        // One row per clip and one column per haplotype: with 3 haplotypes, clip 2 and haplotype 1
        // are at index 7.
        std::vector<double> out(clips.size() * H, 0.0);
        if (o.naive) {
            // The recorder stands in for an engine: prepareRead fills it with the model's values
            // for the read, and the recursion then runs on these for each haplotype. finishRead
            // gets the whole row, so it has to wait until all columns are filled.
            for (size_t a = 0; a < clips.size(); ++a) {
                const ReadClip& clip = clips[a];
                const int n = clip.readEnd - clip.readBeg;
                naivehmm::RecordingHmm e;
                e.resize(n, 1, hmm->model->paddedLength(n));
                hmm->model->prepareRead(clip, e, false);
                for (size_t h = 0; h < H; ++h)
                    out[a * H + h] = naivehmm::log10Likelihood(e.positions, clip.read->sequence() + clip.readBeg, n,
                                                               haps[h].bases, haps[h].length);
                hmm->model->finishRead(clip, out.data() + a * H, int(H), 0);
            }
        } else {
            hmm->computeLikelihoods(clips, haps, out.data(), 0, unsigned(clips.size()), o.debug);
        }
        for (size_t a = 0; a < clips.size(); ++a) {
            printf("%s", clips[a].read->name);
            for (size_t h = 0; h < H; ++h) printf("\t%.12g", out[a * H + h]);
            printf("\n");
        }

        if (o.stats) {
            // What the front end hands to the double engine: float results
            // below the threshold, computed here once more the same way.
            std::string name = PairHMM::engineName();
            std::unique_ptr<PairHMM::Engine> first(PairHMM::makeEngine(name.c_str()));
            long cells = 0, fallbacks = 0, readsWithFallback = 0;
            int maxRead = 0, maxHap = 0;
            // The engine is sized once for the longest clip and haplotype, so one buffer serves
            // every pair below.
            for (const ReadClip& c : clips) maxRead = std::max(maxRead, c.readEnd - c.readBeg);
            for (const Allele& h : haps) maxHap = std::max(maxHap, h.length);
            first->resize(maxRead, maxHap, hmm->model->paddedLength(maxRead));
            for (const ReadClip& clip : clips) {
                hmm->model->prepareRead(clip, *first, false);
                long before = fallbacks;
                for (const Allele& h : haps) {
                    ++cells;
                    const double w = first->compute(clip.readEnd - clip.readBeg, clip.read->sequence() + clip.readBeg,
                                                    h.length, h.bases, false);
                    // An engine whose name begins with 'd' counts as the double one and has no
                    // fallback.
                    if (name[0] != 'd' && w < PairHMM::kDoubleFallbackThreshold) ++fallbacks;
                }
                // Adds 0 or 1, so a read counts once however many of its cells fell back: two of
                // three haplotypes below the threshold add 2 to the cells and 1 to the reads.
                readsWithFallback += fallbacks > before;
            }
            // Standard error keeps the table on standard output free of this line.
            fprintf(stderr, "stats\treads %zu\tcells %ld\tfallback cells %ld\tfallback reads %ld\n", clips.size(), cells,
                    fallbacks, readsWithFallback);
        }
    } catch (const std::exception& e) {
        fail(e.what());
    }
    return 0;
}
