// Genotyper indel candidates from reads, site alleles and given pairs.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "algo/vcall/genotyper.h"
#include "driver/fastareader.h"
#include "driver/optiontable.h"
#include "readdata/readcache.h"
#include "vcalltestutil.h"

namespace {

// A Genotyper calling indels over a random 2000-base contig, whose reads the
// tests build from the reference with the events they want.
struct IndelSite {
    std::string dir = std::string(TEST_BINARY_DIR) + "/genotyper_indels";
    std::string ref;
    std::unique_ptr<FastaReader> fasta;
    std::unique_ptr<ReadCache> cache;
    DriverContext ctx = testContext();
    std::unique_ptr<Genotyper> algo;
    std::deque<TestRead> store;
    std::list<Read*> reads;
    std::deque<ReadGroup> groups = testReadGroups(1);
    std::unique_ptr<RecordingEngine<Genotyper::Engine>> engine;

    explicit IndelSite(std::vector<const char*> args = {}) {
        EXPECT_EQ(system(("mkdir -p " + dir).c_str()), 0);
        std::mt19937 rng(11);
        for (int i = 0; i < 2000; i++) ref += "ACGT"[rng() % 4];
        writeTestFasta(dir + "/ref.fa", ref);
        fasta = std::make_unique<FastaReader>((dir + "/ref.fa").c_str());
        cache = std::make_unique<ReadCache>(std::vector<BAMHandle*>());
        ctx.reference = fasta.get();
        ctx.reads = cache.get();
        args.insert(args.begin(), {"Genotyper", "--var_type", "indel"});
        args.push_back("out.vcf");
        resetOptionParser();
        algo = std::make_unique<Genotyper>(&ctx, int(args.size()), const_cast<char**>(args.data()));
        algo->header.addSample("S1");
        algo->requestedAnnotations.clear();
        algo->init();
        engine = std::make_unique<RecordingEngine<Genotyper::Engine>>(&ctx, algo.get());
        engine->beginShard();
        engine->refBegin = 0;
        engine->refEnd = 2000;
        engine->refBuffer.assign(ref.begin(), ref.end());
        engine->winBegin = 0;
        engine->windowRef = engine->refBuffer.data();
        engine->resetWindow(2000);
    }
    // A 100-base read from start; with a deletion of del bases or the
    // insertion ins after the anchor (start + 50).
    void read(uint32_t start, int del = 0, const std::string& ins = "", bool insAtEnd = false) {
        std::string name = "r" + std::to_string(store.size());
        const uint32_t anchor = start + 50;
        if (insAtEnd) {
            std::string seq = ref.substr(start, 51) + ins;
            store.emplace_back(name, int32_t(start), "51M" + std::to_string(ins.size()) + "I", seq, 30, 0, 60, &groups[0]);
        } else if (del > 0) {
            std::string seq = ref.substr(start, 51) + ref.substr(anchor + 1 + del, 49);
            store.emplace_back(name, int32_t(start), "51M" + std::to_string(del) + "D49M", seq, 30, 0, 60, &groups[0]);
        } else if (!ins.empty()) {
            std::string seq = ref.substr(start, 51) + ins + ref.substr(anchor + 1, 49 - ins.size());
            store.emplace_back(name, int32_t(start),
                               "51M" + std::to_string(ins.size()) + "I" + std::to_string(49 - ins.size()) + "M", seq,
                               30, 0, 60, &groups[0]);
        } else {
            store.emplace_back(name, int32_t(start), "100M", ref.substr(start, 100), 30, 0, 60, &groups[0]);
        }
        reads.push_back(&store.back());
    }
    void sortReads() {
        reads.sort([](const Read* a, const Read* b) { return a->pos < b->pos; });
    }
    // anchor: "REF>ALT" of each candidate.
    std::map<uint32_t, std::vector<std::string>> candidates() {
        sortReads();
        engine->findIndelCandidates(reads, 0, 2000);
        std::map<uint32_t, std::vector<std::string>> out;
        for (auto& [anchor, list] : engine->indelSites)
            for (auto& pair : list)
                out[anchor].push_back(std::string(pair.ref.bases, size_t(pair.ref.length)) + ">" +
                                      std::string(pair.alt.bases, size_t(pair.alt.length)));
        return out;
    }
};

TEST(GenotyperIndels, SupportAndCoverage) {
    {
        IndelSite s;
        for (int i = 0; i < 4; i++) s.read(300, 3);  // anchor 350
        for (int i = 0; i < 6; i++) s.read(310 + i);
        EXPECT_TRUE(s.candidates().empty());  // 4 reads are not enough
    }
    {
        // 5 of 20 reads at the anchor: a quarter is enough.
        IndelSite s;
        for (int i = 0; i < 5; i++) s.read(300, 3);
        for (int i = 0; i < 15; i++) s.read(260 + i);
        auto c = s.candidates();
        ASSERT_EQ(c.count(350), 1u);
        EXPECT_EQ(c[350], (std::vector<std::string>{s.ref.substr(351, 3) + ">"}));
    }
    {
        // 5 of 21 reads: below a quarter.
        IndelSite s;
        for (int i = 0; i < 5; i++) s.read(300, 2);
        for (int i = 0; i < 16; i++) s.read(260 + i);
        EXPECT_TRUE(s.candidates().empty());
    }
    {
        // Within 80 bases of the contig start: never.
        IndelSite s;
        for (int i = 0; i < 8; i++) s.read(20, 2);  // anchor 70
        EXPECT_TRUE(s.candidates().empty());
    }
}

TEST(GenotyperIndels, InsertionsCutShortByTheReadEnd) {
    IndelSite s;
    for (int i = 0; i < 3; i++) s.read(400, 0, "ACGTA");
    for (int i = 0; i < 3; i++) s.read(400, 0, "AC", true);  // the read ends inside it
    for (int i = 0; i < 3; i++) s.read(400, 0, "TT");
    auto c = s.candidates();
    // The cut ones count for ACGTA (3 + 3); TT has 3 and is dropped.
    EXPECT_EQ(c[450], (std::vector<std::string>{">ACGTA"}));
}

TEST(GenotyperIndels, SiteAllelesShareTheAnchorBase) {
    IndelSite s({"--emit_conf", "0", "--call_conf", "0"});
    for (int i = 0; i < 6; i++) s.read(600, 3);  // anchor 650
    for (int i = 0; i < 6; i++) s.read(600, 0, "GG");
    for (int i = 0; i < 8; i++) s.read(590 - i * 2);
    s.sortReads();
    auto c = s.candidates();
    ASSERT_EQ(c[650].size(), 2u);
    s.engine->callIndelSite(650, 0, 2000, s.reads);
    ASSERT_EQ(s.engine->records.size(), 1u);
    std::stringstream in(s.engine->records[0]);
    std::string chrom, pos, id, refText, alts;
    in >> chrom >> pos >> id >> refText >> alts;
    EXPECT_EQ(pos, "651");
    EXPECT_EQ(refText, s.ref.substr(650, 4));  // the anchor and the 3 deleted bases
    std::string del = s.ref.substr(650, 1), ins = s.ref.substr(650, 1) + "GG" + s.ref.substr(651, 3);
    // Sorted by haplotype bases.
    std::set<std::string> got;
    std::stringstream list(alts);
    for (std::string a; std::getline(list, a, ',');) got.insert(a);
    EXPECT_EQ(got, (std::set<std::string>{del, ins}));
}

TEST(GenotyperIndels, GivenPairPastTheReferenceGivesNothing) {
    IndelSite s;
    for (int i = 0; i < 6; i++) s.read(1890);
    s.sortReads();
    const std::string tail = s.ref.substr(1995, 5);
    s.engine->indelSites[1995].push_back(
        Genotyper::SitePair{Allele{s.engine->refBuffer.data() + 1995, 6, 0}, Allele{tail.data(), 1, 0}, false});
    s.engine->callIndelSite(1995, 0, 2000, s.reads);
    EXPECT_TRUE(s.engine->records.empty());
}

TEST(GenotyperIndels, ReadsWithEmptyWindowsKeepZeros) {
    // A given deletion of 400 bases leaves no room for the scoring window of
    // any read: each read keeps a row of zeros instead of ending the site,
    // so in emit mode all the site still gives its record.
    IndelSite s({"--emit_mode", "all"});
    for (int i = 0; i < 6; i++) s.read(920 + uint32_t(i) * 10);
    s.sortReads();
    s.engine->indelSites[1000].push_back(Genotyper::SitePair{Allele{s.engine->refBuffer.data() + 1000, 401, 0},
                                                             Allele{s.engine->refBuffer.data() + 1000, 1, 0}, false});
    s.engine->callIndelSite(1000, 0, 2000, s.reads);
    ASSERT_EQ(s.engine->clips.size(), 6u);
    ASSERT_EQ(s.engine->matrix.size(), 12u);
    for (double v : s.engine->matrix) EXPECT_EQ(v, 0.0);
    ASSERT_EQ(s.engine->records.size(), 1u);
    std::stringstream in(s.engine->records[0]);
    std::string chrom, pos, id, refText;
    in >> chrom >> pos >> id >> refText;
    EXPECT_EQ(pos, "1001");
    EXPECT_EQ(refText, s.ref.substr(1000, 401));
}

}  // namespace
