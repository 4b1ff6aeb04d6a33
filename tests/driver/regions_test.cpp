/*
 * Exercises buildRegionLists by turning the lists it fills into short strings and comparing these
 * with tables of expected text. One helper runs it over three small contigs with a registered algo
 * and also captures the run log and stderr; the other uses a single contig and a local algo with a
 * whole-shard reach, and prints each piece beside the bounds of its walk. Interval maps for both
 * come from one shared builder. Both helpers also check that each shard region points back into
 * the region list it was cut from.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/algo.h"
#include "driver/driveroptions.h"
#include "driver/regions.h"

namespace {
// Holds both what build() returns and the expected side of a table case, so the braces in the
// table follow this field order. Each entry in regions and pieces ends with a space, the last one
// too.
struct Built {
    bool ok;
    std::string regions;  // "contig:begin-end" per region
    std::string pieces;   // "contig:begin-end@region" per shard region
    // The text buildRegionLists puts in its log argument; err is what it wrote to stderr
    // meanwhile.
    std::string log;
    std::string err;
};

ContigIntervalMap lociMap(const std::vector<std::tuple<const char*, uint32_t, uint32_t>>& loci) {
    ContigIntervalMap m;
    for (auto& [c, b, e] : loci) m[c].push_back(Interval{nullptr, b, e});
    // The name is taken from the map's own key once the entries exist, so the pointer lasts only
    // as long as that key. Intervals keep the order given, unsorted and possibly overlapping.
    for (auto& [name, ivs] : m)
        for (Interval& iv : ivs) iv.contig = name.c_str();
    return m;
}

Built build(const ContigIntervalMap& intervals, const ContigIntervalMap& shardLoci, bool algoWantsNoCoor,
            int skipNoCoor = 0) {
    // chr3 has length zero on purpose: it must still yield a 0-0 region and piece. The index must
    // give each name's position in this vector.
    std::vector<Contig> contigs = {{"chr1", 0, 1000}, {"chr2", 0, 500}, {"chr3", 0, 0}};
    std::map<std::string, int> index = {{"chr1", 0}, {"chr2", 1}, {"chr3", 2}};
    DriverOptions o;
    o.intervalMap = intervals;
    o.shardLoci = shardLoci;
    o.skipNoCoor = skipNoCoor;
    DriverContext ctx;
    // Named strings because argv needs writable char pointers, which stay valid only while these
    // locals live.
    std::string name = "ShardRecorder", flag = "--no-coor", out = "/dev/null";
    std::vector<char*> argv = {name.data(), out.data()};
    if (algoWantsNoCoor) argv.insert(argv.begin() + 1, flag.data());
    Algo* algo = findAlgo(name)->create(&ctx, int(argv.size()), argv.data());
    RegionLists lists;
    Built b;
    // Capturing starts after the algo is created, so err holds only what buildRegionLists prints.
    testing::internal::CaptureStderr();
    b.ok = buildRegionLists(contigs, index, o, {algo}, lists, b.log);
    b.err = testing::internal::GetCapturedStderr();
    delete algo;
    for (const Interval& r : lists.regions)
        b.regions += std::string(r.contig) + ":" + std::to_string(r.begin) + "-" + std::to_string(r.end) + " ";
    for (const Shard& s : lists.shardRegions) {
        b.pieces += std::string(s.contig) + ":" + std::to_string(s.begin) + "-" + std::to_string(s.end) + "@" +
                    std::to_string(s.region) + " ";
        // Compares addresses: source must be the element of lists.regions itself, not an equal
        // copy, and region its index there.
        EXPECT_EQ(s.source, &lists.regions[size_t(s.region)]);
    }
    // The extra contig must be last in contigs exactly when the algo wants it and it isn't
    // skipped, even if the intervals leave it out: the chr2, chr1, chrX case gets the contig but
    // no region for it.
    EXPECT_EQ(contigs.back().name == std::string(kNoCoorName), algoWantsNoCoor && !skipNoCoor);
    return b;
}
}  // namespace

TEST(RegionLists, Cases) {
    // As an end it is clipped to the contig's length: chr1 from 900 becomes 900-1000, which with
    // chr2:10-20 makes 110 bases.
    const uint32_t whole = kWholeContigEnd;
    struct Case {
        const char* what;
        ContigIntervalMap intervals, loci;
        bool noCoor;
        int skip;
        Built expected;
    };
    // The log counts regions but adds up the bases of the pieces: loci 0-100 and 90-120 join into
    // 0-120, which with 200-300 gives 3 intervals and 220 bases. Intervals that match no contig
    // make the call fail, while shard loci that match none succeed with no pieces and an empty
    // log.
    std::vector<Case> cases = {
        {"whole genome", {}, {}, false, 0,
         {true, "chr1:0-1000 chr2:0-500 chr3:0-0 ", "chr1:0-1000@0 chr2:0-500@1 chr3:0-0@2 ",
          "contig: 3 intervals 1500 bases\n", ""}},
        {"reads without coordinates wanted", {}, {}, true, 0,
         {true, "chr1:0-1000 chr2:0-500 chr3:0-0 NO_COOR:0-0 ",
          "chr1:0-1000@0 chr2:0-500@1 chr3:0-0@2 NO_COOR:0-0@3 ", "contig: 4 intervals 1500 bases\n", ""}},
        {"intervals in reference order, clipped", lociMap({{"chr2", 10, 20}, {"chr1", 900, whole}, {"chrX", 0, 5}}),
         {}, true, 0,
         {true, "chr1:900-1000 chr2:10-20 ", "chr1:900-1000@0 chr2:10-20@1 ", "contig: 2 intervals 110 bases\n",
          "Unknown contig chrX, ignored\n"}},
        {"NO_COOR named and wanted", lociMap({{"NO_COOR", 0, whole}, {"chr2", 0, 5}}), {}, true, 0,
         {true, "chr2:0-5 NO_COOR:0-0 ", "chr2:0-5@0 NO_COOR:0-0@1 ", "contig: 2 intervals 5 bases\n", ""}},
        {"NO_COOR named but skipped", lociMap({{"NO_COOR", 0, whole}, {"chr2", 0, 5}}), {}, true, 1,
         {true, "chr2:0-5 ", "chr2:0-5@0 ", "contig: 1 intervals 5 bases\n", "Unknown contig NO_COOR, ignored\n"}},
        {"only unknown contigs", lociMap({{"chrY", 0, 5}, {"chrZ", 1, 2}}), {}, false, 0,
         {false, "", "", "", "Unknown contig chrY, ignored\nUnknown contig chrZ, ignored\nEmpty input intervals\n"}},
        {"shard loci cut a region in pieces", {}, lociMap({{"chr1", 200, 300}, {"chr1", 0, 100}, {"chr1", 90, 120}}),
         false, 0,
         {true, "chr1:0-1000 chr2:0-500 chr3:0-0 ", "chr1:0-120@0 chr1:200-300@0 ",
          "contig: 3 intervals 220 bases\n", ""}},
        {"a locus across two regions of one contig",
         lociMap({{"chr1", 0, 100}, {"chr1", 200, 300}, {"NO_COOR", 0, whole}}),
         lociMap({{"chr1", 50, 250}, {"NO_COOR", 0, whole}}), true, 0,
         {true, "chr1:0-100 chr1:200-300 NO_COOR:0-0 ", "chr1:50-100@0 chr1:200-250@1 NO_COOR:0-0@2 ",
          "contig: 3 intervals 100 bases\n", ""}},
        {"shard loci meeting no region", {}, lociMap({{"chrQ", 0, 10}}), false, 0,
         {true, "chr1:0-1000 chr2:0-500 chr3:0-0 ", "", "", "Unknown contig chrQ, ignored\n"}},
    };
    for (const Case& c : cases) {
        Built b = build(c.intervals, c.loci, c.noCoor, c.skip);
        EXPECT_EQ(b.ok, c.expected.ok) << c.what;
        EXPECT_EQ(b.regions, c.expected.regions) << c.what;
        EXPECT_EQ(b.pieces, c.expected.pieces) << c.what;
        EXPECT_EQ(b.log, c.expected.log) << c.what;
        EXPECT_EQ(b.err, c.expected.err) << c.what;
    }
}

namespace {
// An algo whose engines walk the whole run's shards.
class WalkingAlgo : public Algo {
public:
    explicit WalkingAlgo(DriverContext* ctx) : Algo(ctx, 0, nullptr) {}
    void merge(const Shard*, Result*) override {}
    // Building the lists needs no engine, so null is enough here.
    Engine* createEngine(DriverContext*) override { return nullptr; }
    uint32_t wholeShardReach() const override { return 10; }
};

// "begin-end/walkBegin-walkEnd" per shard region of chr1 [0, 1000) cut at
// the loci, whole-run shards of 400.
std::string walkedPieces(const std::vector<std::pair<uint32_t, uint32_t>>& loci, std::string* log) {
    std::vector<Contig> contigs = {{"chr1", 0, 1000}};
    std::map<std::string, int> index = {{"chr1", 0}};
    DriverOptions o;
    // Puts the whole-run shard boundaries of chr1 at 0, 400, 800 and 1000.
    o.shardLength = 400;
    o.skipNoCoor = 1;
    std::vector<std::tuple<const char*, uint32_t, uint32_t>> spec;
    for (auto [b, e] : loci) spec.emplace_back("chr1", b, e);
    o.shardLoci = lociMap(spec);
    DriverContext ctx;
    WalkingAlgo algo(&ctx);
    RegionLists lists;
    std::string runLog;
    // Success is expected even when the locus shrinks to nothing and no piece results.
    EXPECT_TRUE(buildRegionLists(contigs, index, o, {&algo}, lists, runLog));
    if (log) *log = runLog;
    std::string out;
    for (const Shard& s : lists.shardRegions) {
        // The first pair is the piece itself, the second the whole-run shard around it: locus
        // 500-600 gives 500-600/400-800.
        out += std::to_string(s.begin) + "-" + std::to_string(s.end) + "/" + std::to_string(walkBeginOf(s)) + "-" +
               std::to_string(walkEndOf(s)) + " ";
        EXPECT_EQ(s.source, &lists.regions[0]);
    }
    return out;
}
}  // namespace

// Loci are cut on the whole run's shards; a bound within the reach (10) of
// a shard boundary, or of the region's end, moves onto it.
TEST(RegionLists, LociOnWholeRunShards) {
    // Each locus is a run of its own ("|" between them).
    struct Case {
        const char* what;
        // A bound moves only when nearer than 10: 405 and 791 go to 400 and 800, while 410 and
        // 790, exactly 10 away, stay. A bound shared by two runs moves alike in both, so their
        // pieces still meet without gap or overlap.
        std::vector<std::pair<uint32_t, uint32_t>> loci;
        const char* pieces;
    } cases[] = {
        {"the whole contig", {{0, 1000}}, "0-400/0-400 400-800/400-800 800-1000/800-1000 |"},
        {"a bound inside a shard", {{0, 250}, {250, 1000}},
         "0-250/0-400 |250-400/0-400 400-800/400-800 800-1000/800-1000 |"},
        {"bounds within reach move", {{0, 405}, {405, 791}, {791, 995}, {995, 1000}},
         "0-400/0-400 |400-800/400-800 |800-1000/800-1000 ||"},
        {"bounds just out of reach stay", {{410, 790}}, "410-790/400-800 |"},
        {"a piece inside one shard", {{500, 600}}, "500-600/400-800 |"},
        {"a piece that moves to nothing", {{395, 405}}, "|"},
    };
    for (const Case& c : cases) {
        std::string pieces;
        // The bar follows every run, so one with no pieces leaves a bare bar: 995-1000 moves to
        // 1000-1000 and the text ends in two.
        for (const auto& locus : c.loci) pieces += walkedPieces({locus}, nullptr) + "|";
        EXPECT_EQ(pieces, c.pieces) << c.what;
    }
    std::string log;
    walkedPieces({{250, 405}}, &log);
    // Bases are counted after the move: 405 becomes 400, giving 150 rather than 155.
    EXPECT_EQ(log, "contig: 1 intervals 150 bases\n");
}
