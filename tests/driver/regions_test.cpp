#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/algo.h"
#include "driver/driveroptions.h"
#include "driver/regions.h"

namespace {
struct Built {
    bool ok;
    std::string regions;  // "contig:begin-end" per region
    std::string pieces;   // "contig:begin-end@region" per shard region
    std::string log;
    std::string err;
};

ContigIntervalMap lociMap(const std::vector<std::tuple<const char*, uint32_t, uint32_t>>& loci) {
    ContigIntervalMap m;
    for (auto& [c, b, e] : loci) m[c].push_back(Interval{nullptr, b, e});
    for (auto& [name, ivs] : m)
        for (Interval& iv : ivs) iv.contig = name.c_str();
    return m;
}

Built build(const ContigIntervalMap& intervals, const ContigIntervalMap& shardLoci, bool algoWantsNoCoor,
            int skipNoCoor = 0) {
    std::vector<Contig> contigs = {{"chr1", 0, 1000}, {"chr2", 0, 500}, {"chr3", 0, 0}};
    std::map<std::string, int> index = {{"chr1", 0}, {"chr2", 1}, {"chr3", 2}};
    DriverOptions o;
    o.intervalMap = intervals;
    o.shardLoci = shardLoci;
    o.skipNoCoor = skipNoCoor;
    DriverContext ctx;
    std::string name = "ShardRecorder", flag = "--no-coor", out = "/dev/null";
    std::vector<char*> argv = {name.data(), out.data()};
    if (algoWantsNoCoor) argv.insert(argv.begin() + 1, flag.data());
    Algo* algo = findAlgo(name)->create(&ctx, int(argv.size()), argv.data());
    RegionLists lists;
    Built b;
    testing::internal::CaptureStderr();
    b.ok = buildRegionLists(contigs, index, o, {algo}, lists, b.log);
    b.err = testing::internal::GetCapturedStderr();
    delete algo;
    for (const Interval& r : lists.regions)
        b.regions += std::string(r.contig) + ":" + std::to_string(r.begin) + "-" + std::to_string(r.end) + " ";
    for (const Shard& s : lists.shardRegions) {
        b.pieces += std::string(s.contig) + ":" + std::to_string(s.begin) + "-" + std::to_string(s.end) + "@" +
                    std::to_string(s.region) + " ";
        EXPECT_EQ(s.source, &lists.regions[size_t(s.region)]);
    }
    EXPECT_EQ(contigs.back().name == std::string(kNoCoorName), algoWantsNoCoor && !skipNoCoor);
    return b;
}
}  // namespace

TEST(RegionLists, Cases) {
    const uint32_t whole = kWholeContigEnd;
    struct Case {
        const char* what;
        ContigIntervalMap intervals, loci;
        bool noCoor;
        int skip;
        Built expected;
    };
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
