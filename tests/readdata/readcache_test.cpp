/*
 * Drives ReadCache over in-memory inputs and checks which reads it fetches, merges, recalibrates
 * and frees. The usual order is to construct it over the raw handles, optionally order the contigs
 * and link recalibration tables, select a contig, advance the window and then take reads. Reads
 * without coordinates come through fillUnmapped instead, with no contig selected. The lists filled
 * by getReads and getAllReads hold pointers to reads the cache owns, so they must not be followed
 * once the cache has moved on and freed them.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "memhandle.h"
#include "readdata/readcache.h"

namespace {
// g2 has no PL field, which is what keeps its reads out of recalibration in the tests below.
const std::string kCacheHeader =
    "@HD|VN:1.6|SO:coordinate\n@SQ|SN:chr1|LN:100000\n@SQ|SN:chr2|LN:100000\n"
    "@RG|ID:g1|SM:s1|PL:illumina\n@RG|ID:g2|SM:s1\n";

// A record line at a 1-based position with a CIGAR, name, flag and MAPQ.
std::string line(const std::string& name, int flag, const char* contig, int pos1, const char* cigar,
                 int mapq = 30, const char* rg = "g1", const char* mate = "*", int matePos = 0) {
    // Works out how many bases the record needs from the CIGAR operations that consume them, so
    // "5S5I" gives 10 and a deletion would add nothing. A record without a CIGAR gets 10 bases.
    int len = 0, n = 0;
    for (const char* c = cigar; *c; ++c) {
        if (isdigit(static_cast<unsigned char>(*c))) {
            n = n * 10 + (*c - '0');
        } else {
            if (strchr("MIS=X", *c)) len += n;
            n = 0;
        }
    }
    if (strcmp(cigar, "*") == 0) len = 10;
    std::string seq(len, 'A'), qual(len, 'I');
    std::string l = name + "|" + std::to_string(flag) + "|" + contig + "|" + std::to_string(pos1) +
                    "|" + std::to_string(mapq) + "|" + cigar + "|" + mate + "|" +
                    std::to_string(matePos) + "|0|" + seq + "|" + qual;
    // A null rg leaves the tag out, which the read group error test depends on.
    if (rg) l += std::string("|RG:Z:") + rg;
    return l;
}

std::vector<std::string> names(const std::list<Read*>& reads) {
    std::vector<std::string> v;
    for (Read* r : reads) v.push_back(r->name);
    return v;
}

// A recalibration table standing in for a loaded one: it knows some read
// groups and writes recognisable values.
class StandInTable : public QualCalTable {
public:
    explicit StandInTable(std::map<std::string, int> groups) : groups_(std::move(groups)) {}
    // Returns -1 for a group the table does not know; that answer is how the cache tells which
    // table, if any, a group belongs to.
    int readGroupIndex(const std::string& id) const override {
        auto it = groups_.find(id);
        return it == groups_.end() ? -1 : it->second;
    }
    // The values written encode the info passed in, so a test can tell which group and platform
    // arrived: group index 7 on platform 0 gives quality 17 and 'a' for BI.
    bool recalibrateRead(Read& read, uint8_t* quals, uint8_t* bi, uint8_t* bd,
                         const QualCalRGInfo& info) const override {
        ++calls;
        // The bases are there for the covariates.
        EXPECT_EQ(read.sequence()[0], 'A');
        for (int j = 0; j < read.seqLen; ++j) {
            quals[j] = uint8_t(10 + info.readGroup);
            bi[j] = uint8_t('a' + info.platform);
            bd[j] = 'z';
        }
        return true;
    }
    // Mutable, because recalibrateRead is const and still has to count its calls.
    mutable int calls = 0;

private:
    std::map<std::string, int> groups_;
};

// The handles own the inputs and raw is the view that the cache takes. Each MemHandle sits behind
// a unique_ptr, so its address holds while the vector grows. Names count up from in1.bam and show
// up in the expected messages. An Inputs object is declared before the cache that uses it, so it
// outlives it.
struct Inputs {
    std::vector<std::unique_ptr<MemHandle>> handles;
    std::vector<BAMHandle*> raw;
    void add(const std::string& header, const std::vector<std::string>& lines) {
        handles.push_back(std::make_unique<MemHandle>(
            "in" + std::to_string(handles.size() + 1) + ".bam", header, lines));
        raw.push_back(handles.back().get());
    }
};
}  // namespace

// The expected ends fit one rule: a fetch reaches the requested end or 16384 past what was already
// fetched, whichever is farther, counting from 0 after a restart. The first request ends at 21000,
// beyond 16384, so it is taken as is; the second asks for 22000 and gets 21000 + 16384 = 37384.
TEST(ReadCache, FetchesAheadOnce) {
    const uint32_t S = 20000;
    Inputs in;
    in.add(kCacheHeader, {line("early", 0, "chr1", 100, "10M"), line("a", 0, "chr1", S + 951, "100M"),
                     line("b", 0, "chr1", S + 1500, "10M")});
    ReadCache cache(in.raw);
    auto& seeks = in.handles[0]->seeks;
    ASSERT_NE(cache.setContig("chr1"), nullptr);
    cache.advance(S, S + 1000);
    ASSERT_EQ(seeks.size(), 1u);
    EXPECT_EQ(seeks[0].beg, int32_t(S));
    EXPECT_EQ(seeks[0].end, int32_t(S + 1000));
    EXPECT_EQ(seeks[0].minStart, 0);
    EXPECT_EQ(cache.readCount, 1);
    cache.advance(S, S + 2000);
    ASSERT_EQ(seeks.size(), 2u);
    EXPECT_EQ(seeks[1].beg, int32_t(S + 1000));
    EXPECT_EQ(seeks[1].end, int32_t(S + 1000 + 16384));
    // The read "a" covers S + 950 to S + 1050 and so overlaps both fetches. The minimum start
    // makes the second one skip it, since it was made by the first.
    EXPECT_EQ(seeks[1].minStart, int32_t(S + 1000));
    EXPECT_EQ(cache.windowEnd, S + 1000 + 16384);
    EXPECT_EQ(cache.readCount, 2);  // "a" reaches in but is not made again
    // The request ends at 23000, well inside the 37384 already fetched, so there is no new seek.
    cache.advance(S + 1000, S + 3000);
    EXPECT_EQ(seeks.size(), 2u);

    // A fresh contig starts from nothing; going back restarts the window.
    cache.setContig("chr2");
    cache.advance(0, 1000);
    EXPECT_EQ(seeks.back().beg, 0);
    EXPECT_EQ(seeks.back().end, 16384);
    cache.setContig("chr1");
    cache.advance(2000, 3000);
    // Going back from 2000 to 1000 cannot extend the window, because reads ending between the two
    // may not be in it. The fetch starts over with a minimum start of 0.
    cache.advance(1000, 3000);
    EXPECT_EQ(seeks.back().beg, 1000);
    EXPECT_EQ(seeks.back().end, 16384);
    EXPECT_EQ(seeks.back().minStart, 0);
    EXPECT_EQ(cache.windowStart, 1000u);
}

// The window fetched runs to 16384 although 2000 was asked for, which is why "later" is in the
// cache but not in the first result. The reads from "unmapped" to "mateaway" each carry one
// property that a mask may reject.
TEST(ReadCache, GetReadsWindowAndMasks) {
    Inputs in;
    in.add(kCacheHeader, {
        line("long", 0, "chr1", 1, "3000M"),
        line("gone", 0, "chr1", 100, "50M"),
        line("ins", 0, "chr1", 1200, "5S5I"),  // covers no reference base
        line("unmapped", 4, "chr1", 1300, "10M"),
        line("secondary", 256, "chr1", 1301, "10M"),
        line("qcfail", 512, "chr1", 1302, "10M"),
        line("dup", 1024, "chr1", 1303, "10M"),
        line("mapq0", 0, "chr1", 1304, "10M", 0),
        line("mapq255", 0, "chr1", 1305, "10M", 255),
        line("mateaway", 1, "chr1", 1306, "10M", 30, "g1", "chr2", 5),
        line("plain", 0, "chr1", 1307, "10M"),
        line("later", 0, "chr1", 2500, "10M"),
    });
    ReadCache cache(in.raw);
    cache.setContig("chr1");
    cache.advance(1000, 2000);
    std::list<Read*> out;
    // 0x704 drops the unmapped, secondary, QC-failed and duplicate reads, which leaves six in the
    // range.
    EXPECT_EQ(cache.getReads(1000, 2000, 0x704, out), 6);
    EXPECT_EQ(names(out),
              (std::vector<std::string>{"long", "ins", "mapq0", "mapq255", "mateaway", "plain"}));
    EXPECT_EQ(cache.reads.size(), 11u);  // "gone" lies wholly before the window
    out.clear();
    // "ins" starts at 1199 and has no reference length, yet it must be found in the one-base range
    // that holds its start.
    EXPECT_EQ(cache.getReads(1199, 1200, 0xD0704, out), 2);
    EXPECT_EQ(names(out), (std::vector<std::string>{"long", "ins"}));
    out.clear();
    // The upper mask bits 0xD0000 also reject MAPQ 0, MAPQ 255 and a mate on another contig, so
    // three of the six remain.
    EXPECT_EQ(cache.getReads(1000, 2000, 0xD0704, out), 3);
    EXPECT_EQ(names(out), (std::vector<std::string>{"long", "ins", "plain"}));
    // Outside the window nothing is appended, whatever out holds.
    EXPECT_EQ(cache.getReads(17384, 18000, 0, out), 0);
    EXPECT_EQ(cache.getReads(0, 1000, 0, out), 0);
    EXPECT_EQ(out.size(), 3u);
    out.clear();
    // getAllReads applies the mask but no range, so "later" joins the six.
    EXPECT_EQ(cache.getAllReads(0x704, out), 7);
    // Moving on frees what no engine needs any more.
    cache.advance(1400, 3000);
    out.clear();
    cache.getReads(1400, 3000, 0, out);
    EXPECT_EQ(names(out), (std::vector<std::string>{"long", "later"}));
    EXPECT_EQ(cache.reads.size(), 2u);
    // Selecting the same contig keeps the reads; another name clears them.
    EXPECT_STREQ(cache.setContig("chr1")->name, "chr1");
    EXPECT_EQ(cache.reads.size(), 2u);
    // Both a name that is not a contig and a null select nothing: the result is null, contig
    // becomes -1 and the reads are dropped.
    EXPECT_EQ(cache.setContig("NO_COOR"), nullptr);
    EXPECT_EQ(cache.setContig(nullptr), nullptr);
    EXPECT_EQ(cache.contig, -1);
    EXPECT_TRUE(cache.reads.empty());
}

// A window that moves on frees the reads wholly behind it even when nobody
// takes reads (engines that read only variants): else a worker would keep
// every read of the contig it fetched.
TEST(ReadCache, MovingOnFreesReadsNobodyTook) {
    Inputs in;
    in.add(kCacheHeader, {
        line("long", 0, "chr1", 1, "3000M"),
        line("spans", 0, "chr1", 1350, "100M"),
        line("behind", 0, "chr1", 1380, "10M"),  // ends before 1400, after "spans" starts
        line("edge", 0, "chr1", 1391, "10M"),    // ends exactly at 1400
        line("later", 0, "chr1", 2500, "10M"),
    });
    ReadCache cache(in.raw);
    cache.setContig("chr1");
    std::list<Read*> out;
    cache.advance(1000, 2000);
    // Mask 0 rejects nothing, so the list shows just what the cache holds.
    cache.getAllReads(0, out);
    EXPECT_EQ(names(out), (std::vector<std::string>{"long", "spans", "behind", "edge", "later"}));
    // Ends are exclusive, so "edge", covering 1390 to 1400, lies wholly behind the new start.
    // "behind" goes as well although "spans" starts earlier and stays, so freeing cannot stop at
    // the first read that is still needed.
    cache.advance(1400, 3000);
    out.clear();
    cache.getAllReads(0, out);
    EXPECT_EQ(names(out), (std::vector<std::string>{"long", "spans", "later"}));
    // Staying put frees nothing more; moving past everything frees all.
    cache.advance(1400, 3000);
    EXPECT_EQ(cache.reads.size(), 3u);
    cache.advance(5000, 6000);
    EXPECT_TRUE(cache.reads.empty());
    // readCount is the number of reads made and does not go down when they are freed.
    EXPECT_EQ(cache.readCount, 5);
}

// The second input numbers its contigs differently, chr3 as 0, chr1 as 1 and chr2 as 2, so reads
// from both can be merged only after their contig numbers are translated. The records also set up
// ties in position, strand and name to pin down the merge order.
TEST(ReadCache, MergesInputsInCoordinateOrder) {
    const std::string header2 =
        "@HD|VN:1.6|SO:coordinate\n@SQ|SN:chr3|LN:5000\n@SQ|SN:chr1|LN:100000\n"
        "@SQ|SN:chr2|LN:100000\n@RG|ID:g2|SM:s1\n";
    Inputs in;
    in.add(kCacheHeader, {line("x", 0, "chr1", 10, "10M"), line("same", 0, "chr1", 20, "10M"),
                     line("rev", 16, "chr1", 30, "10M"), line("m1", 1, "chr1", 40, "10M", 30, "g1", "chr2", 7)});
    in.add(header2, {line("same", 0, "chr1", 20, "10M", 30, "g2"),
                     line("fwd", 0, "chr1", 30, "10M", 30, "g2"),
                     line("m2", 1, "chr1", 40, "10M", 30, "g2", "chr2", 7),
                     line("m3", 1, "chr1", 41, "10M", 30, "g2", "chr3", 7),
                     line("m4", 1, "chr1", 42, "10M", 30, "g2", "chr3", 7),
                     line("m5", 1, "chr1", 43, "10M", 30, "g2", "=", 7)});
    // m4's mate contig is beyond its input's targets.
    in.handles[1]->records[4]->mtid = 9;
    ReadCache cache(in.raw);
    testing::internal::CaptureStderr();
    // Input 2 lists chr3 first: refused for a run, yet the tables are renumbered.
    ASSERT_EQ(cache.header.orderContigs({Contig{"chr1", 0, 100000}, Contig{"chr2", 0, 100000},
                                          Contig{"chr3", 0, 5000}}),
              -1);
    testing::internal::GetCapturedStderr();
    cache.setContig("chr1");
    cache.advance(0, 1000);
    std::list<Read*> out;
    cache.getReads(0, 1000, 0, out);
    // At one start the forward strand comes first, so "fwd" from input 2 precedes "rev" from input
    // 1. Names decide between m1 and m2, and the two reads called "same" tie fully and follow the
    // order of the inputs.
    EXPECT_EQ(names(out), (std::vector<std::string>{"x", "same", "same", "fwd", "rev", "m1", "m2",
                                                    "m3", "m4", "m5"}));
    std::vector<Read*> v(out.begin(), out.end());
    EXPECT_STREQ(static_cast<BAMRead*>(v[1])->readGroup->id, "g1");  // first input first
    EXPECT_STREQ(static_cast<BAMRead*>(v[2])->readGroup->id, "g2");
    for (Read* r : v) EXPECT_EQ(r->tid, 0);
    EXPECT_EQ(v[5]->mateTid, 1);  // chr2, numbered in input 1 as 1
    EXPECT_EQ(v[6]->mateTid, 1);  // chr2, numbered in input 2 as 2
    EXPECT_EQ(v[7]->mateTid, 2);  // chr3, numbered in input 2 as 0
    EXPECT_EQ(v[8]->mateTid, -1);
    // A mate contig that cannot be translated becomes -1, and the mate is then marked unmapped:
    // 0x1 becomes 0x1 + 0x8 = 0x9.
    EXPECT_EQ(v[8]->flag, 0x9);
    EXPECT_EQ(v[9]->mateTid, 0);  // on its own contig
    EXPECT_EQ(v[7]->extFlags, 0x01);  // derived from the input's record
}

// The 150 and 100 reads form one stream of 250, cut into 100, 100 and 50, so a batch may span two
// inputs. The "placed" read has a coordinate and must not turn up among them.
TEST(ReadCache, ReadsWithoutCoordinatesComeInBatches) {
    std::vector<std::string> a, b;
    for (int i = 0; i < 150; ++i) a.push_back(line("ua" + std::to_string(i), 4, "*", 0, "*", 0));
    for (int i = 0; i < 100; ++i) b.push_back(line("ub" + std::to_string(i), 4, "*", 0, "*", 0));
    a.insert(a.begin(), line("placed", 0, "chr1", 5, "10M"));
    Inputs in;
    in.add(kCacheHeader, a);
    in.add(kCacheHeader, b);
    ReadCache cache(in.raw);
    EXPECT_EQ(cache.setContig("NO_COOR"), nullptr);
    std::vector<int> batches;
    std::map<std::string, int> seen;
    while (int n = cache.fillUnmapped(100)) {
        batches.push_back(n);
        std::list<Read*> out;
        // Finding exactly n reads shows that each fill replaces the batch before it, so a caller
        // has to finish with one batch before asking for the next.
        EXPECT_EQ(cache.getAllReads(0, out), n);
        for (Read* r : out) {
            ++seen[r->name];
            EXPECT_EQ(r->tid, -1);
        }
    }
    EXPECT_EQ(batches, (std::vector<int>{100, 100, 50}));
    // 250 distinct names from 250 reads made means that none was lost or delivered twice.
    EXPECT_EQ(seen.size(), 250u);
    EXPECT_EQ(cache.fillUnmapped(100), 0);
    EXPECT_EQ(cache.readCount, 250);
    // The indexed count includes the placed read, which this cache has not made.
    EXPECT_EQ(cache.indexedReadCount(), 251);
}

// Flag 0x45 marks a paired, unmapped first read whose mate is mapped, and 0x4D adds 0x8 for an
// unmapped mate. b1 names contig 0 of its own input and must come out as 1, while b2 has no mate
// contig and stays at -1.
TEST(ReadCache, ReadsWithoutCoordinatesNameMateContigsInTheMergedNumbering) {
    // Input 2 lists chr2 alone, so its contig 0 is the merged contig 1.
    const std::string header2 = "@HD|VN:1.6|SO:coordinate\n@SQ|SN:chr2|LN:100000\n@RG|ID:g1|SM:s1|PL:illumina\n";
    Inputs in;
    in.add(kCacheHeader, {line("a1", 0x45, "*", 0, "*", 0, "g1", "chr1", 7),
                          line("a2", 0x45, "*", 0, "*", 0, "g1", "chr2", 7)});
    in.add(header2, {line("b1", 0x45, "*", 0, "*", 0, "g1", "chr2", 7),
                     line("b2", 0x4D, "*", 0, "*", 0, "g1"),
                     line("b3", 0x45, "*", 0, "*", 0, "g1", "chr2", 7)});
    // b3's mate contig is beyond its input's targets.
    in.handles[1]->records[2]->mtid = 4;
    ReadCache cache(in.raw);
    // The numbering has to be settled before the fill, since mate contigs are translated as the
    // reads are made. Listing only chr2 does not clash with the merged order, so this succeeds.
    ASSERT_EQ(cache.header.orderContigs({Contig{"chr1", 0, 100000}, Contig{"chr2", 0, 100000}}), 0);
    EXPECT_EQ(cache.setContig("NO_COOR"), nullptr);
    ASSERT_EQ(cache.fillUnmapped(100), 5);
    std::list<Read*> out;
    cache.getAllReads(0, out);
    std::map<std::string, std::pair<int32_t, int>> got;
    for (Read* r : out) got[r->name] = {r->mateTid, r->flag};
    // name -> (mate contig, flag)
    const std::map<std::string, std::pair<int32_t, int>> want = {
        {"a1", {0, 0x45}}, {"a2", {1, 0x45}}, {"b1", {1, 0x45}}, {"b2", {-1, 0x4D}}, {"b3", {-1, 0x4D}}};
    EXPECT_EQ(got, want);
    for (Read* r : out) EXPECT_EQ(r->tid, -1);
}

// The error has to reach the caller of advance as an exception that names the read and its input.
// The count of 0 afterwards shows that the failed read is not counted as made.
TEST(ReadCache, ReadGroupErrorsLeaveTheFill) {
    struct Case {
        const char* rg;
        const char* message;
    } cases[] = {
        {nullptr, "Read (r from in1.bam) has no readgroup"},
        {"zz", "Read (r from in1.bam) has a readgroup (zz) not present in the BAM header"},
    };
    for (const Case& c : cases) {
        Inputs in;
        in.add(kCacheHeader, {line("r", 0, "chr1", 5, "10M", 30, c.rg)});
        ReadCache cache(in.raw);
        cache.setContig("chr1");
        try {
            cache.advance(0, 100);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(cache.readCount, 0);
    }
}

// The header has no @HD line, so the merge fails inside the constructor. The reason goes to stderr
// and the exception tells the caller that there is no cache to use.
TEST(ReadCache, ConstructionFailsWithTheMerge) {
    Inputs in;
    in.add("@SQ|SN:chr1|LN:100\n@RG|ID:g|SM:s\n", {});
    testing::internal::CaptureStderr();
    EXPECT_THROW(ReadCache cache(in.raw), std::runtime_error);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "The header line (@HD) is missing in BAM file in1.bam\n");
}

// A group is linked only if one table knows it and its platform is recognised; otherwise its three
// numbers are all -1. In the first case g1 and g4 are linked to tables 0 and 1, while g2 and g3
// are in table 0 but lack a platform or have an unknown one.
TEST(ReadCache, LinksRecalibrationTables) {
    const std::string header =
        "@HD|VN:1.6|SO:coordinate\n@SQ|SN:chr1|LN:100000\n"
        "@RG|ID:g1|SM:s|PL:illumina\n@RG|ID:g2|SM:s\n@RG|ID:g3|SM:s|PL:nanopore\n"
        "@RG|ID:g4|SM:s|PL:SOLiD\n";
    Inputs in;
    in.add(header, {});
    struct Case {
        std::vector<std::map<std::string, int>> tables;
        std::string messages;
        std::vector<int> table, readGroup, platform;  // per read group g1..g4
        bool conflict;
    } cases[] = {
        {{{{"g1", 3}, {"g2", 4}, {"g3", 5}}, {{"g4", 0}}},
         "Warning: read group g3 has an unknown platform nanopore, quality correction will not "
         "be applied\n"
         "Warning: read group g2 has no platform (PL): its qualities are left as they are\n",
         {0, -1, -1, 1}, {3, -1, -1, 0}, {0, -1, -1, 1}, false},
        // Every group named once, with why it keeps its qualities.
        {{{{"x", 0}}, {{"y", 0}}},
         "Warning: read group g1 is not in t0.table or t1.table: its qualities are left as they are\n"
         "Warning: read group g2 is not in t0.table or t1.table: its qualities are left as they are\n"
         "Warning: read group g3 is not in t0.table or t1.table: its qualities are left as they are\n"
         "Warning: read group g4 is not in t0.table or t1.table: its qualities are left as they are\n"
         "Warning: none of the QualCal tables is applicable to the input BAM files\n",
         {-1, -1, -1, -1}, {-1, -1, -1, -1}, {-1, -1, -1, -1}, false},
        {{{{"g1", 0}}, {{"g1", 1}}, {{"g1", 2}}},
         "Error: read group g1 is in more than one QualCal tables\n"
         "Error: read group g1 is in more than one QualCal tables\n",
         {}, {}, {}, true},
    };
    for (const Case& c : cases) {
        ReadCache cache(in.raw);
        std::vector<std::unique_ptr<StandInTable>> owned;
        std::vector<QualCalTable*> tables;
        for (auto& g : c.tables) {
            owned.push_back(std::make_unique<StandInTable>(g));
            // The path has to be set before linking, because the warnings quote it.
            owned.back()->path = "t" + std::to_string(tables.size()) + ".table";
            tables.push_back(owned.back().get());
        }
        if (!c.conflict) {
            // A worker's cache links the same groups without a word.
            ReadCache quiet(in.raw);
            // The false argument silences the messages but must not change the links, so the table
            // numbers are compared with the same expectations.
            testing::internal::CaptureStderr();
            quiet.setQualCal(tables, false);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            for (int g = 0; g < 4; ++g) EXPECT_EQ(quiet.rgInfo[g].table, c.table[g]);
        }
        testing::internal::CaptureStderr();
        if (c.conflict) {
            // With g1 in three tables, the two after the first each print an error before the
            // exception is thrown, so the user sees the repeats together.
            try {
                cache.setQualCal(tables);
                ADD_FAILURE() << "no conflict";
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "Conflicting QualCal tables");
            }
        } else {
            cache.setQualCal(tables);
        }
        // The messages are compared as one string, so their order counts as well as their text.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.messages);
        if (c.conflict) continue;
        for (int g = 0; g < 4; ++g) {
            SCOPED_TRACE(g);
            EXPECT_EQ(cache.rgInfo[g].table, c.table[g]);
            EXPECT_EQ(cache.rgInfo[g].readGroup, c.readGroup[g]);
            EXPECT_EQ(cache.rgInfo[g].platform, c.platform[g]);
        }
    }
}

// The 40 reads start 700 apart, from 0 to 27300, and alternate between g1, which can be
// recalibrated, and g2, which has no platform. The tables must be linked before the first advance,
// since reads are recalibrated as they are made.
TEST(ReadCache, RecalibratesEveryReadItMakes) {
    Inputs in;
    std::vector<std::string> lines;
    for (int i = 0; i < 40; ++i)
        lines.push_back(line("r" + std::to_string(i), 0, "chr1", 1 + 700 * i, "10M", 30,
                             i % 2 ? "g2" : "g1"));
    for (int i = 0; i < 5; ++i) lines.push_back(line("u" + std::to_string(i), 4, "*", 0, "*", 0));
    in.add(kCacheHeader, lines);
    StandInTable table({{"g1", 7}, {"g2", 8}});
    ReadCache cache(in.raw);
    testing::internal::CaptureStderr();
    cache.setQualCal({&table});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: read group g2 has no platform (PL): its qualities are left as they are\n");
    cache.setContig("chr1");
    int seen = 0;
    // Walk the contig window by window as a worker does.
    for (uint32_t at = 0; at < 30000; at += 1000) {
        cache.advance(at, at + 1000);
        std::list<Read*> out;
        cache.getReads(at, at + 1000, 0, out);
        for (Read* r : out) {
            // Counts a read in the window where it starts, so one reaching in from the window
            // before would not be counted twice.
            if (uint32_t(r->pos) < at) continue;
            ++seen;
            auto* b = static_cast<BAMRead*>(r);
            SCOPED_TRACE(r->name);
            if (std::string(b->readGroup->id) == "g1") {
                EXPECT_EQ(r->qualities()[9], 17);
                EXPECT_EQ(std::string(r->biQuals(), 10), "aaaaaaaaaa");
                EXPECT_EQ(std::string(r->bdQuals(), 10), "zzzzzzzzzz");
                // Writes the read out to check that the new indel values sit in the record itself
                // as a tag, not just in what biQuals returns.
                BamRecord rec{};
                r->toBam(rec);
                EXPECT_STREQ(bam_aux_string(bam_aux_find(&rec, "BI")), "aaaaaaaaaa");
                free(rec.data);
            } else {
                // No platform: untouched, and no indel tags added.
                EXPECT_EQ(r->qualities()[0], 'I' - 33);
                // The shared default pointer and the zero offset together show that the read was
                // made without room for indel tags.
                EXPECT_EQ(r->biQuals(), defaultIndelQuals);
                EXPECT_EQ(b->biOffset, 0);
            }
        }
    }
    EXPECT_EQ(seen, 40);
    // One call for each of the 20 reads of g1 and none for g2, so moving the window does not
    // recalibrate a read again.
    EXPECT_EQ(table.calls, 20);
    cache.setContig(nullptr);
    EXPECT_EQ(cache.fillUnmapped(100), 5);
    // The five reads without coordinates belong to g1 and are recalibrated too, which takes the
    // count from 20 to 25.
    EXPECT_EQ(table.calls, 25);
}
