// Index choice, the contig bookkeeping shared by both index kinds, and the
// in-memory behaviour of tabix and linear contig indexes (bins, linear
// entries, joins, trims, folds).
#include <gtest/gtest.h>

#include <map>
#include <random>

#include <memory>
#include <stdexcept>

#include "readdata/linearindex.h"
#include "readdata/tabix.h"
#include "vcftestutil.h"

using vcftest::TempDir;

TEST(GenomeIndexTest, CreateChoosesByExistingIndexThenByName) {
    TempDir dir;
    struct Case {
        const char* data;
        std::vector<const char*> existing;
        bool tabix;
    } cases[] = {
        {"out.vcf.gz", {}, true},
        {"out.vcf", {}, false},
        {"t.vcf", {"t.vcf.tbi"}, true},
        {"both.vcf.gz", {"both.vcf.gz.idx", "both.vcf.gz.tbi"}, false},
        {"calls.vcf.GZ", {}, false},
    };
    for (const Case& c : cases) {
        // The index files are created empty, so their presence alone has to settle the choice.
        for (const char* e : c.existing) vcftest::writeFile(dir.file(e), "");
        std::unique_ptr<GenomeIndex> idx(GenomeIndex::create(dir.file(c.data).c_str(), GenomeIndex::Options()));
        EXPECT_EQ(dynamic_cast<Tabix*>(idx.get()) != nullptr, c.tabix) << c.data;
        EXPECT_EQ(dynamic_cast<LinearIndex*>(idx.get()) != nullptr, !c.tabix) << c.data;
    }
}

// Runs the same steps on both kinds, because the contig list, the lookup and the record count must
// behave alike. chrX was never listed, so it lands third, behind the two known contigs.
TEST(GenomeIndexTest, ContigListFollowsSetContigsAndAddsUnlistedAtTheEnd) {
    for (int kind = 0; kind < 2; ++kind) {
        std::unique_ptr<GenomeIndex> idx(kind ? (GenomeIndex*)new Tabix(GenomeIndex::Options())
                                              : (GenomeIndex*)new LinearIndex(GenomeIndex::Options()));
        std::string names[] = {"chr1", "chr2"};
        std::vector<Contig> ref = {{names[0].c_str(), 0, 1000}, {names[1].c_str(), 0, 2000}};
        idx->setContigs(ref);
        names[0] = "clobbered";  // the index keeps its own copies of the names
        GenomeIndex::ContigIndex* ci = idx->newContigIndex("chrX");
        ci->add(10, 11, 100);
        ci->add(20, 21, 200);
        idx->addContigIndex(ci);
        GenomeIndex::ContigIndex* c2 = idx->newContigIndex("chr2");
        c2->add(5, 6, 50);
        idx->addContigIndex(c2);

        ASSERT_EQ(idx->contigs.size(), 3u);
        EXPECT_STREQ(idx->contigs[0].name, "chr1");
        EXPECT_EQ(idx->contigs[1].length, 2000u);
        EXPECT_STREQ(idx->contigs[2].name, "chrX");
        // The total is the sum over the contig indexes added so far, two records for chrX and one
        // for chr2.
        EXPECT_EQ(idx->count, 3);
        // A listed contig without an index gives null, the same answer find has for a contig with
        // no records added.
        EXPECT_EQ(idx->find("chr1"), nullptr);
        EXPECT_EQ(idx->find("chrX"), ci);
        // A contig gets its index once.
        std::unique_ptr<GenomeIndex::ContigIndex> again(idx->newContigIndex("chrX"));
        // The refused index stays owned by the unique_ptr, whereas the accepted ones were passed
        // as raw pointers and are not deleted here.
        EXPECT_THROW(idx->addContigIndex(again.get()), std::logic_error);
    }
}

// Order is judged by begin alone: a second record at 100 is accepted even with another end, while
// one at 99 is refused although it ends later.
TEST(GenomeIndexTest, RecordsOutOfOrderAreRefused) {
    Tabix::Index t("c");
    LinearIndex::ChrIndex l("c", 8000);
    for (GenomeIndex::ContigIndex* ci : {(GenomeIndex::ContigIndex*)&t, (GenomeIndex::ContigIndex*)&l}) {
        ci->add(100, 101, 10);
        ci->add(100, 102, 20);  // equal begins are fine
        try {
            ci->add(99, 200, 30);
            FAIL() << "accepted a record before the previous one";
        } catch (const std::logic_error& e) {
            EXPECT_NE(std::string(e.what()).find("s >= pos"), std::string::npos);
        }
    }
}

// Ends are exclusive, so a record's bin depends on its last base, end - 1. The record 16383 to
// 16385 has bases in windows 0 and 1 and moves up to bin 585, while 16384 to 32768 stays inside
// window 1 and gets 4681 + 1. One base past 2^26 moves a record from bin 1 to bin 0.
TEST(TabixIndexTest, BinOfRecords) {
    struct {
        uint32_t begin, end, bin;
    } cases[] = {
        {100, 200, 4681},
        {16383, 16385, 585},
        {0, 1u << 26, 1},
        {0, (1u << 26) + 1, 0},
        {0, 1u << 29, 0},
        {100, 100, 4681},  // empty record: binned as one base
        {16384, 32768, 4682},
        {(1u << 29) - 1, 1u << 29, 4681 + 32767},
    };
    for (const auto& c : cases) EXPECT_EQ(tabixBin(c.begin, c.end), c.bin) << c.begin << "-" << c.end;
}

TEST(TabixIndexTest, ConsecutiveRecordsOfOneBinShareAChunkAndLinearEntriesStartAtTheFirstWindow) {
    Tabix::Index ci("c");
    // The offset given to add is where the record ends; its start is the end of the record before.
    // setStart supplies that for the first record, so the three adds cover 1000 to 1300 in one
    // chunk.
    ci.setStart(1000);
    ci.add(5 * 16384 + 10, 5 * 16384 + 11, 1100);
    ci.add(5 * 16384 + 20, 5 * 16384 + 21, 1200);
    ci.add(5 * 16384 + 30, 5 * 16384 + 31, 1300);
    ASSERT_EQ(ci.bins.size(), 1u);
    EXPECT_EQ(ci.bins.begin()->first, 4681u + 5);
    EXPECT_EQ(ci.bins.begin()->second, (Tabix::ChunkList{{1000, 1300}}));
    EXPECT_EQ(ci.linearBase, 5);
    EXPECT_EQ(ci.linear, (std::vector<int64_t>{1000}));

    // Leaving a bin and coming back opens a new chunk; a record spanning
    // windows fills their linear entries with its start.
    ci.add(5 * 16384 + 40, 7 * 16384 + 5, 1400);
    ci.add(7 * 16384 + 10, 7 * 16384 + 11, 1500);
    ci.add(7 * 16384 + 10, 7 * 16384 + 11, 1600);
    EXPECT_EQ(ci.linear, (std::vector<int64_t>{1000, 1300, 1300}));
    // Both last records fall in window 7 and follow each other, so the chunk opened at 1400 is
    // extended to 1600.
    EXPECT_EQ(ci.bins[4681 + 7], (Tabix::ChunkList{{1400, 1600}}));
    EXPECT_EQ(ci.count, 6);
    EXPECT_EQ(ci.current, 1600);
}

// Records of one bin extend its last chunk found without a map lookup; a
// fold (which erases bins and resets the last bin) must not leave that
// shortcut pointing anywhere. Random records, folds between them, against
// the chunks a plain map lookup per record gives.
TEST(TabixIndexTest, ChunksOfRandomRecordsAcrossFoldsAsPlainLookups) {
    std::mt19937 rng(8);
    for (int round = 0; round < 20; ++round) {
        Tabix::Index ci("c");
        ci.setStart(0);
        // A plain model of the index: the last chunk grows while the bin repeats, and otherwise a
        // new chunk opens at the current offset. It is compared after each record, so a mismatch
        // names the record that caused it.
        std::map<uint32_t, Tabix::ChunkList> bins;
        int64_t lastBin = -1, current = 0, position = 0;
        uint32_t begin = uint32_t(rng() % 100000);
        for (int i = 0; i < 400; ++i) {
            // Most steps are short, so runs within one bin are common; the occasional long step or
            // long record changes windows and reaches coarser bins.
            begin += uint32_t(rng() % (rng() % 4 == 0 ? 40000 : 300));
            const uint32_t end = begin + 1 + uint32_t(rng() % (rng() % 8 == 0 ? 70000 : 50));
            position += 1 + int64_t(rng() % 5000);
            ci.add(begin, end, position);
            const uint32_t bin = tabixBin(begin, end);
            if (lastBin == int64_t(bin)) {
                bins[bin].back().second = position;
            } else {
                bins[bin].emplace_back(current, position);
                lastBin = bin;
            }
            current = position;
            ASSERT_EQ(ci.bins, bins) << "round " << round << " record " << i;
            if (rng() % 40 == 0) {
                ci.fold(int64_t(rng() % 3 == 0 ? 0x40000 : 20000), rng() % 2 == 0);
                // The model does not fold by itself. It takes over the folded bins and the last
                // bin, so what is tested next is whether the following record extends or opens the
                // right chunk.
                bins = ci.bins;
                lastBin = ci.lastBin;
            }
        }
    }
}

// Looks at a query from both sides: the bins overlapping the region supply candidate chunks, and
// the linear entry of its first window discards chunks that end too early.
TEST(TabixIndexTest, QueryUsesBinsAndTheLinearMinimum) {
    Tabix::Index empty("c");
    GenomeIndex::Chunks chunks;
    EXPECT_EQ(empty.query(0, 100000, &chunks), 0);
    EXPECT_TRUE(chunks.empty());

    Tabix::Index ci("c");
    ci.setStart(0);
    ci.add(100, 120, 10);        // bin 4681
    ci.add(16000, 40000, 20);    // spans windows 0..2: a coarser bin
    ci.add(40000, 40001, 30);    // window 2
    ci.add(200000, 200001, 40);  // window 12

    ASSERT_EQ(ci.query(40000, 40001, &chunks), 1);
    // Only the bins over window 2 count; their chunks join into one range.
    EXPECT_EQ(chunks, (GenomeIndex::Chunks{{10, 30}}));
    chunks.clear();
    // Window 3 lies under the coarse bin of the second record, whose chunk is 10 to 20. No record
    // touches that window, so its linear entry is the start of the next record, 30, and the chunk
    // drops out.
    EXPECT_EQ(ci.query(50000, 60000, &chunks), 0);
    EXPECT_EQ(ci.query(1u << 29, 0xffffffffu, &chunks), 0);
    // An end beyond the format's range is accepted and means the rest of the contig; the adjoining
    // chunks come back as one range.
    EXPECT_EQ(ci.query(0, 0xffffffffu, &chunks), 1);
    EXPECT_EQ(chunks, (GenomeIndex::Chunks{{0, 40}}));
}

// The limit applies to the end of a record: one ending at 2^29 - 1 is indexed, while one starting
// below the limit and ending above it is refused. The message must name the contig and the limit,
// and the refused record must not be counted.
TEST(TabixIndexTest, PositionsBeyondTheFormatAreRefusedWithAMessage) {
    Tabix::Index ci("chrBig");
    ci.add((1u << 29) - 10, (1u << 29) - 1, 10);
    try {
        ci.add((1u << 29) - 5, (1u << 29) + 5, 20);
        FAIL() << "indexed a record past 2^29";
    } catch (const std::runtime_error& e) {
        std::string m = e.what();
        EXPECT_NE(m.find("chrBig"), std::string::npos) << m;
        EXPECT_NE(m.find("536870912"), std::string::npos) << m;
    }
    EXPECT_EQ(ci.count, 1);
}

// A join moves the source's file offsets and leaves its genome positions alone. With an empty map
// the source's start is placed at the target's current offset, here 500 to 100, so 600 becomes 200
// and 700 becomes 300.
TEST(TabixIndexTest, JoinTranslatesThroughTheMapOrByTheAppendShift) {
    Tabix::Index a("c"), b("c");
    a.setStart(0);
    a.add(100, 101, 50);
    a.add(20000, 20001, 100);
    b.setStart(500);
    b.add(40000, 40001, 600);
    b.add(70000, 70001, 700);

    Tabix::Index joined("c");
    joined.setStart(0);
    joined.add(a, BlockMap());
    EXPECT_EQ(joined.current, 100);
    joined.add(b, BlockMap());  // appended at 100: shift -400
    EXPECT_EQ(joined.current, 300);
    EXPECT_EQ(joined.count, 4);
    // Windows 0 to 2 hold the starts of their first records. Window 3 has no record and takes the
    // start of the next one, which is in window 4.
    EXPECT_EQ(joined.linear, (std::vector<int64_t>{0, 50, 100, 200, 200}));
    GenomeIndex::Chunks chunks;
    ASSERT_EQ(joined.query(70000, 70001, &chunks), 1);
    EXPECT_EQ(chunks, (GenomeIndex::Chunks{{200, 300}}));

    // Through a block map: source offsets [500, 650) land at 1000 + (x - 500),
    // from 650 on at 5000 + (x - 650).
    Tabix::Index mapped("c");
    BlockMap map = {{500, 1000}, {650, 5000}};
    // The two ends of one chunk may fall under different map entries: 600 becomes 1100, while 700
    // becomes 5000 + 50 = 5050. The last chunk therefore spans 1100 to 5050, though it was 100
    // long in the source.
    mapped.add(b, map);
    EXPECT_EQ(mapped.current, 5050);
    EXPECT_EQ(mapped.linear, (std::vector<int64_t>{1000, 1000, 1000, 1100, 1100}));
    EXPECT_EQ(mapped.bins[tabixBin(40000, 40001)], (Tabix::ChunkList{{1000, 1100}}));
    EXPECT_EQ(mapped.bins[tabixBin(70000, 70001)], (Tabix::ChunkList{{1100, 5050}}));
}

TEST(TabixIndexTest, TrimRaisesEntriesAndDropsChunksBeforeThePosition) {
    Tabix::Index ci("c");
    ci.setStart(0);
    ci.add(10, 11, 100);
    ci.add(20, 21, 200);
    ci.add(20000, 20001, 300);
    // The arguments are the number of records removed and the offset where the remaining data
    // starts. The chunk 0 to 200 ends exactly there and goes, and the linear entry 0 is raised to
    // 200.
    ci.trim(2, 200);
    EXPECT_EQ(ci.count, 1);
    EXPECT_EQ(ci.start, 200);
    EXPECT_EQ(ci.linear, (std::vector<int64_t>{200, 200}));
    // Indexing the map creates a missing bin, so this accepts both a bin that was erased and one
    // left with an empty list.
    EXPECT_TRUE(ci.bins[4681].empty());
    EXPECT_EQ(ci.bins[4682], (Tabix::ChunkList{{200, 300}}));
}

TEST(TabixIndexTest, FoldMovesSmallBinsIntoParents) {
    Tabix::Index ci("c");
    ci.setStart(0);
    // Two neighbouring windows of little data and one big window.
    ci.add(10, 11, 1000);
    ci.add(16400, 16401, 2000);
    ci.add(5000000, 5000001, 200000);
    // Folding changes the index in place, so the case with threshold 0, which must keep all three
    // bins, works on a copy.
    Tabix::Index kept = ci;
    kept.fold(0, false);
    EXPECT_EQ(kept.bins.size(), 3u);

    // The small bins hold 1000 each, and 2000 once joined, below 65536 at every level, so they
    // move on up to bin 0. The third bin spans 2000 to 200000 and is large enough to stay.
    ci.fold(65536, false);
    // The two small windows fold level by level up to bin 0; the big one stays.
    EXPECT_EQ(ci.bins.size(), 2u);
    EXPECT_EQ(ci.bins[0], (Tabix::ChunkList{{0, 2000}}));
    EXPECT_EQ(ci.bins.count(4681), 0u);
    EXPECT_EQ(ci.bins.count(4682), 0u);
    EXPECT_EQ(ci.bins.count(tabixBin(5000000, 5000001)), 1u);
    GenomeIndex::Chunks chunks;
    ASSERT_EQ(ci.query(10, 11, &chunks), 1);
    EXPECT_EQ(chunks.front().first, 0);
    // After the fold the small record is found through bin 0, so the answer may cover more data
    // than the record itself but never less.
    EXPECT_GE(chunks.front().second, 2000);
}

// The stored bins start at the first record's bin, 20000 / 8000 = 2, instead of at zero. finish
// adds the final offset behind the last bin, so one used bin gives two entries, its start 500 and
// the end 600.
TEST(LinearIndexTest, BinsStartAtTheFirstRecordsBin) {
    LinearIndex::ChrIndex ci("c", 8000);
    ci.setStart(500);
    ci.add(20000, 20001, 600);
    ci.finish();
    EXPECT_EQ(ci.firstBin, 2);
    EXPECT_EQ(ci.bins, (std::vector<int64_t>{500, 600}));

    LinearIndex::ChrIndex b("c", 8000);
    b.setStart(0);
    b.add(100, 101, 10);
    b.add(200, 201, 20);
    b.add(9000, 9001, 30);
    b.finish();
    EXPECT_EQ(b.bins, (std::vector<int64_t>{0, 20, 30}));
}

// A record that starts in an earlier bin can reach into the query, so the search begins at the
// query's start minus the longest record, 12000 - 7000 = 5000. Both ranges found here run to 40,
// the final offset of the contig.
TEST(LinearIndexTest, QueryStepsBackByTheLongestRecord) {
    LinearIndex::ChrIndex ci("c", 8000);
    ci.setStart(0);
    ci.add(100, 101, 10);
    ci.add(7000, 12000, 20);  // longest 5000
    ci.add(9500, 9501, 30);
    ci.add(17000, 17001, 40);
    ci.finish();
    EXPECT_EQ(ci.longest, 5000);
    GenomeIndex::Chunks r;
    ASSERT_EQ(ci.query(9000, 9001, &r), 1);
    EXPECT_EQ(r, (GenomeIndex::Chunks{{0, 40}}));  // bin (9000-5000)/8000 = 0
    r.clear();
    ASSERT_EQ(ci.query(17000, 17001, &r), 1);
    EXPECT_EQ(r, (GenomeIndex::Chunks{{20, 40}}));  // bin 1
    r.clear();
    EXPECT_EQ(ci.query(100000, 100001, &r), 0);
    LinearIndex::ChrIndex empty("c", 8000);
    EXPECT_EQ(empty.query(0, 10, &r), 0);
    EXPECT_TRUE(r.empty());
}

TEST(LinearIndexTest, JoinAppendsShiftedOffsetsAndKeepsEarlierEntries) {
    LinearIndex::ChrIndex a("c", 8000), b("c", 8000);
    a.setStart(0);
    a.add(100, 101, 10);
    a.add(8100, 8101, 20);
    a.finish();
    b.setStart(1000);
    b.add(8200, 8201, 1010);
    b.add(30000, 30001, 1020);
    b.finish();

    // After a the bins are 0 and 10 with the end at 20. b starts at 1000, which lands on 20, so
    // its records cover 20 to 30 and 30 to 40. Bin 1 keeps a's smaller offset of 10, and the empty
    // bin 2 takes 30 from the next record.
    LinearIndex::ChrIndex out("c", 8000);
    out.setStart(0);
    out.add(a, BlockMap());
    out.add(b, BlockMap());  // appended at 20: shift -980
    out.finish();
    EXPECT_EQ(out.count, 4);
    // bin 1 keeps a's entry; bins 2 and 3 come from b (its last record's bin).
    EXPECT_EQ(out.bins, (std::vector<int64_t>{0, 10, 30, 30, 40}));

    LinearIndex::ChrIndex other("c", 16000);
    other.add(1, 2, 5);
    other.finish();
    // Bins of different widths do not line up entry by entry, so such a join is refused.
    EXPECT_THROW(out.add(other, BlockMap()), std::logic_error);
}

TEST(LinearIndexTest, OptimizeMergesBinsUnlessGvcfOrSharded) {
    auto build = [](int32_t width) {
        LinearIndex::ChrIndex ci("c", width);
        ci.setStart(0);
        int64_t off = 0;
        // The sum off += 100 is passed after the addition, so it is the end of the record. A step
        // of 160 puts 8000 / 160 = 50 records in a bin and 500 records in the contig.
        for (uint32_t p = 0; p < 80000; p += 160) ci.add(p, p + 1, off += 100);  // 50 records per bin
        ci.finish();
        return ci;
    };
    LinearIndex::ChrIndex ci = build(8000);
    // Doubling the width to 16000 brings the bins to 100 records each. The 80,000 bases then need
    // five bins, and the closing offset makes six entries.
    ci.optimize(100);
    EXPECT_EQ(ci.binWidth, 16000);
    EXPECT_EQ(ci.bins.size(), 6u);
    EXPECT_EQ(ci.bins.back(), 50000);

    // A threshold of 0 switches the merging off, and so does the GVCF bin width, even with a
    // threshold of 100.
    LinearIndex::ChrIndex sharded = build(8000);
    sharded.optimize(0);
    EXPECT_EQ(sharded.binWidth, 8000);
    LinearIndex::ChrIndex gvcf = build(kGvcfBinWidth);
    gvcf.optimize(100);
    EXPECT_EQ(gvcf.binWidth, kGvcfBinWidth);
}

TEST(LinearIndexTest, TrimRaisesLeadingOffsets) {
    LinearIndex::ChrIndex ci("c", 8000);
    ci.setStart(0);
    ci.add(100, 101, 10);
    ci.add(9000, 9001, 20);
    ci.add(17000, 17001, 30);
    ci.finish();
    // The first record's data ends at 10, so the entry 0 is raised to 10. The bin itself stays in
    // place, which keeps later entries at their positions in the list.
    ci.trim(1, 10);
    EXPECT_EQ(ci.count, 2);
    EXPECT_EQ(ci.start, 10);
    EXPECT_EQ(ci.bins, (std::vector<int64_t>{10, 10, 20, 30}));
}

// A clone takes over contigs, properties and settings but no contig index, so it can collect
// records of its own.
TEST(GenomeIndexTest, ClonesAreEmptyIndexesOfTheSameKindAndSettings) {
    GenomeIndex::Options gvcf;
    gvcf.gvcf = true;
    LinearIndex li(gvcf);
    std::string name = "c1";
    li.setContigs({{name.c_str(), 0, 500}});
    li.properties.emplace_back("k", "v");
    li.addContigIndex(li.newContigIndex("c1"));
    std::unique_ptr<GenomeIndex> lc(li.clone());
    auto* l = dynamic_cast<LinearIndex*>(lc.get());
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->binWidth, kGvcfBinWidth);  // from the contig index, not the default options
    EXPECT_EQ(l->properties, li.properties);
    ASSERT_EQ(l->contigs.size(), 1u);
    EXPECT_EQ(l->contigs[0].length, 500u);
    EXPECT_EQ(l->find("c1"), nullptr);

    GenomeIndex::Options sharded;
    sharded.sharded = true;
    Tabix t(sharded);
    t.header.format = 2;
    std::unique_ptr<GenomeIndex> tc(t.clone());
    auto* c = dynamic_cast<Tabix*>(tc.get());
    ASSERT_NE(c, nullptr);
    // The threshold of 0 came from the sharded option and is carried over as a value, since the
    // clone's own options no longer have sharded set.
    EXPECT_EQ(c->foldThreshold, 0);
    EXPECT_EQ(c->header.format, 2);
    EXPECT_FALSE(c->options.sharded);
}
