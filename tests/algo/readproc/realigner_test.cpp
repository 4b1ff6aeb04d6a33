// The realigner's mate fixer (with a writer stub that keeps what it is
// given) and its consensus choice on hand-made reads: the decisions that
// the end-to-end runs cannot aim at one by one.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/readproc/realigner.h"
#include "algo/readproc/realignerconsensus.h"
#include "algo/readproc/realignermatefixer.h"
#include "driver/algo.h"
#include "driver/thread_coop.h"
#include "readdata/bamrecord.h"
#include "readdata/read.h"
#include "readdata/readwriterbase.h"

namespace {

// Keeps a copy of every written record.
class StubWriter : public ReadWriterBase {
public:
    StubWriter() : ReadWriterBase("stub.bam", WriterOptions{}) {}
    // The copies belong to the stub, so pointers from find and written are good only while it
    // lives.
    ~StubWriter() override {
        for (BamRecord* r : written) bam_record_free(r);
    }
    void close() override {}
    int write(const BamRecord* rec) override {
        // A deep copy, so that the checks do not depend on how long the caller keeps its record.
        BamRecord* copy = bam_record_alloc();
        bam_record_copy(copy, rec);
        written.push_back(copy);
        return 0;
    }
    void setThreadPool(thread_coop*) override {}
    // Every bit of flagBits must be set, other bits are ignored, and the first match in writing
    // order wins. 0x84 asks for an unmapped second read; null means no match.
    const BamRecord* find(const char* name, uint16_t flagBits) const {
        for (const BamRecord* r : written)
            if (strcmp(bamrec_qname(r), name) == 0 && (r->flag & flagBits) == flagBits) return r;
        return nullptr;
    }
    std::vector<BamRecord*> written;
};

uint32_t op(int length, int code) { return uint32_t(length) << 4 | uint32_t(code); }

// A record of 100 'A's; MC and PG fields when given.
BamRecord* makeRecord(const char* name, uint16_t flag, int32_t pos, std::vector<uint32_t> cigar, int32_t mpos,
                      int32_t isize, const char* mc = nullptr, bool pg = false) {
    BamRecord* r = bam_record_alloc();
    int length = 0;
    for (uint32_t c : cigar)
        if ((c & 15) == 0 || (c & 15) == 1 || (c & 15) == 4) length += int(c >> 4);
    // An unmapped record carries no CIGAR, so its length cannot come from one and is set to 100.
    if (flag & 0x4) cigar.clear();
    if (flag & 0x4) length = 100;
    std::string bases(size_t(length), 'A');
    std::vector<uint8_t> quals(size_t(length), 30);
    bam_record_set(r, name, flag, 0, pos, 60, uint32_t(cigar.size()), cigar.data(), 0, mpos, isize, length,
                   bases.c_str(), quals.data(), 0, nullptr);
    // The length of a Z field includes the closing NUL, hence the + 1 here and the 3 for "pg"
    // below.
    if (mc) bam_aux_add(r, "MC", 'Z', int(strlen(mc) + 1), reinterpret_cast<const uint8_t*>(mc));
    if (pg) bam_aux_add(r, "PG", 'Z', 3, reinterpret_cast<const uint8_t*>("pg"));
    return r;
}

// bam_aux_find points at the type byte, so the text starts one byte later. "-" stands for a record
// without MC, which keeps it apart from an empty value.
std::string mcOf(const BamRecord* r) {
    const uint8_t* f = bam_aux_find(r, "MC");
    return f ? std::string(reinterpret_cast<const char*>(f + 1)) : std::string("-");
}

// A fixer wired to its own context and stub. Both are declared before the fixer because it takes
// their addresses, and the shard bounds are set before beginShard. The default shard is wide
// enough to hold the positions of the pair tests.
struct FixerRun {
    FixerRun(int maxRecords = 150000) : fixer(&context, &writer, 3000, 200, maxRecords) {
        context.shard.begin = 0;
        context.shard.end = 1000000;
        fixer.beginShard(0);
    }
    DriverContext context;
    StubWriter writer;
    RealignMateFixer fixer;
};

}  // namespace

// The pair first spans 1000 to 1299, an insert size of 300. With read 1 moved to 950 it is 1299 -
// 950 + 1 = 350, positive on the forward read and negative on the reverse one.
TEST(RealignMateFixer, MovedReadUpdatesItsHeldMateAndBothInsertSizes) {
    FixerRun run;
    // read 1 realigned 50 bases to the left, with a new CIGAR
    BamRecord* moved = makeRecord("p", 0x1 | 0x2 | 0x20 | 0x40, 950, {op(50, 0), op(2, 2), op(50, 0)}, 1200, 300,
                                  "100M");
    // The moved read comes first and its mate arrives with stale fields: mate position 1000, size
    // -300 and MC 100M. The tests do not free a record added as realigned, but free the others
    // right after adding them.
    run.fixer.addRead(moved, true, true);
    BamRecord* mate = makeRecord("p", 0x1 | 0x2 | 0x10 | 0x80, 1200, {op(100, 0)}, 1000, -300, "100M", true);
    run.fixer.addRead(mate, false, true);
    bam_record_free(mate);
    run.fixer.flush();
    ASSERT_EQ(run.writer.written.size(), 2u);
    const BamRecord* first = run.writer.find("p", 0x40);
    const BamRecord* second = run.writer.find("p", 0x80);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->mpos, 950);
    EXPECT_EQ(first->mpos, 1200);
    // 5' ends: 950 forward, 1299 reverse
    EXPECT_EQ(first->isize, 350);
    EXPECT_EQ(second->isize, -350);
    EXPECT_EQ(mcOf(second), "50M2D50M");
    EXPECT_EQ(mcOf(first), "100M");
    // The mate was made with a PG field; it must come out without one after its mate fields are
    // rewritten.
    EXPECT_EQ(bam_aux_find(second, "PG"), nullptr);
}

// An unmapped read is stored at its mate's position, so moving the mapped read from 1000 to 950
// must change pos and mpos of the unmapped one, and mpos of the moved read too. Both arrival
// orders are tried, since the fixer may meet either read first.
TEST(RealignMateFixer, UnmappedMateMovesWithItsRealignedRead) {
    for (bool unmappedFirst : {false, true}) {
        FixerRun run;
        BamRecord* unmapped = makeRecord("u", 0x1 | 0x4 | 0x80, 1000, {}, 1000, 0);
        BamRecord* moved = makeRecord("u", 0x1 | 0x8 | 0x40, 950, {op(100, 0)}, 1000, 0);
        if (unmappedFirst) run.fixer.addRead(unmapped, false, true);
        run.fixer.addRead(moved, true, true);
        if (!unmappedFirst) run.fixer.addRead(unmapped, false, true);
        bam_record_free(unmapped);
        run.fixer.flush();
        const BamRecord* u = run.writer.find("u", 0x84);
        ASSERT_TRUE(u) << unmappedFirst;
        EXPECT_EQ(u->pos, 950) << unmappedFirst;
        EXPECT_EQ(u->mpos, 950) << unmappedFirst;
        EXPECT_EQ(run.writer.find("u", 0x40)->mpos, 950) << unmappedFirst;
        // still in record order
        EXPECT_LE(run.writer.written[0]->pos, run.writer.written[1]->pos);
    }
}

// The starts, 950 and 3951, are 3001 apart, as is the stated insert size: one more than the 3000
// that FixerRun passes. The moved read is therefore not kept for matching, and its mate goes out
// with its old mpos and isize.
TEST(RealignMateFixer, FarPairsAreNeverMatched) {
    FixerRun run;
    BamRecord* moved = makeRecord("far", 0x1 | 0x20 | 0x40, 950, {op(100, 0)}, 3951, 3001);
    EXPECT_FALSE(run.fixer.isMovable(*moved));
    run.fixer.addRead(moved, true, true);
    EXPECT_TRUE(run.fixer.forMateMatching.empty());
    BamRecord* mate = makeRecord("far", 0x1 | 0x10 | 0x80, 3951, {op(100, 0)}, 1000, -3001);
    run.fixer.addRead(mate, false, true);
    bam_record_free(mate);
    run.fixer.flush();
    EXPECT_EQ(run.writer.find("far", 0x80)->mpos, 1000);
    EXPECT_EQ(run.writer.find("far", 0x80)->isize, -3001);
}

// The last argument of addRead says whether this call may flush. Five adds with false fill the
// buffer of 5 without writing. The sixth, with true, writes those five and keeps the new record
// for the final flush.
TEST(RealignMateFixer, FullBufferIsWrittenByAFlushingAdd) {
    FixerRun run(5);
    char name[16];
    for (int k = 0; k < 5; ++k) {
        snprintf(name, sizeof name, "r%d", k);
        BamRecord* r = makeRecord(name, 0, 100 + k, {op(100, 0)}, -1, 0);
        run.fixer.addRead(r, false, false);
        bam_record_free(r);
    }
    EXPECT_TRUE(run.writer.written.empty());
    BamRecord* r = makeRecord("late", 0, 500, {op(100, 0)}, -1, 0);
    run.fixer.addRead(r, false, true);
    bam_record_free(r);
    EXPECT_EQ(run.writer.written.size(), 5u);
    // The start of the last record written: 100 + 4.
    EXPECT_EQ(run.fixer.lastLocFlushed, 104);
    run.fixer.flush();
    EXPECT_EQ(run.writer.written.size(), 6u);
}

TEST(RealignMateFixer, OnlyRecordsInsideTheShardAreWritten) {
    FixerRun run;
    // Narrowed after beginShard has run. The fixer was given the context's address, so the new
    // bounds are expected to count. The begin is inclusive and the end exclusive: 1000 and 1999
    // pass, 500 and 2000 do not.
    run.context.shard.begin = 1000;
    run.context.shard.end = 2000;
    for (int32_t pos : {500, 1000, 1999, 2000}) {
        BamRecord* r = makeRecord("m", 0, pos, {op(100, 0)}, -1, 0);
        run.fixer.addRead(r, false, true);
        bam_record_free(r);
    }
    run.fixer.flush();
    ASSERT_EQ(run.writer.written.size(), 2u);
    EXPECT_EQ(run.writer.written[0]->pos, 1000);
    EXPECT_EQ(run.writer.written[1]->pos, 1999);
}

// ---------------------------------------------------------------------------
// Consensus choice

namespace {

// A random reference window without long repeats, and reads cut from a
// consensus with a 2-base deletion after offset 100, aligned without it.
struct Target {
    Target() {
        // A fixed seed gives the same window on every run; the exact CIGAR expected below depends
        // on its bases.
        std::mt19937 rng(11);
        const char* acgt = "ACGT";
        for (int i = 0; i < 300; ++i) {
            char c;
            // Draws again while the base equals the one before, so the window has no run of equal
            // bases along which an indel could slide.
            do c = acgt[rng() % 4];
            while (!ref.empty() && c == ref.back());
            ref += c;
        }
        baseCodes();
    }
    // Static, so that a test without a Target can fill the shared table too. The memset has to
    // come first, or it would wipe the four codes.
    static void baseCodes() {
        memset(baseCodeTable, 4, sizeof baseCodeTable);
        baseCodeTable[uint8_t('A')] = 0;
        baseCodeTable[uint8_t('C')] = 1;
        baseCodeTable[uint8_t('G')] = 2;
        baseCodeTable[uint8_t('T')] = 3;
    }
    // A read of 100 bases of str from offset at, placed there with 100M.
    AlignedRead* read(const std::string& str, int at, int mapq, uint16_t flag = 0) {
        // str must have 100 bases from at on; a shorter substr would not match the length of 100
        // given to the record.
        BamRecord* r = bam_record_alloc();
        uint32_t cigar = op(100, 0);
        std::vector<uint8_t> quals(100, 30);
        bam_record_set(r, "t", flag, 0, at, uint8_t(mapq), 1, &cigar, -1, -1, 0, 100, str.substr(size_t(at), 100).c_str(),
                       quals.data(), 0, nullptr);
        reads.emplace_back(BAMRead::make(r, nullptr, false));
        bam_record_free(r);
        // The AlignedRead points at a Read owned by reads, and the caller deletes the AlignedRead.
        // Growth of the vector moves the unique_ptrs but not the Reads, so earlier pointers stay
        // good.
        auto* a = new AlignedRead(reads.back().get(), 0, 0);
        // Both scores are taken against ref, not str. A consensus read that crosses the deletion
        // is therefore shifted by two bases after it and starts out with mismatches.
        a->mismatchScore = mismatchQualSum(*a, ref, 0, 0, INT32_MAX);
        a->alignedScore = mismatchingQualities(*a, ref, 0);
        return a;
    }
    std::string ref;
    struct Free {
        void operator()(Read* r) const { delete r; }
    };
    // Kept in order of creation, so reads[k] is the key of the k-th read in the map of realigned
    // reads.
    std::vector<std::unique_ptr<Read, Free>> reads;
};

}  // namespace

// The reads match the consensus exactly, so its own sum is 0 and the gain is total / 10. A total
// of 50 gives 5.0, which is enough; 49 gives 4.9, which is not.
TEST(RealignerConsensus, GainOfFiveRealignsAndBelowDoesNot) {
    for (int64_t total : {50, 49}) {
        Target t;
        std::vector<Consensus> cons(1);
        createConsensus(t.ref, 0, 100, 3, t.ref.substr(100, 1), cons[0]);
        std::vector<AlignedRead*> alt = {t.read(cons[0].str, 60, 250), t.read(cons[0].str, 62, 255)};
        ASSERT_GT(alt[0]->mismatchScore, 0);
        std::unordered_map<Read*, AlignedRead*> cleaned;
        // The total is handed in rather than summed from the reads, which lets the test hit the
        // threshold exactly.
        ConsensusChoice choice{&t.ref, 0, &alt, &cons, total, 10000, nullptr, nullptr};
        const double gain = chooseAndRealign(choice, cleaned);
        EXPECT_DOUBLE_EQ(gain, double(total) * 0.1);
        if (total == 50) {
            ASSERT_EQ(cleaned.size(), 2u);
            AlignedRead* a = cleaned.at(t.reads[0].get());
            EXPECT_EQ(a->newStart, 60);
            // the deletion after offset 100 is left-aligned by one base
            ASSERT_EQ(t.ref[100], t.ref[102]);
            // Read offsets 60 to 100 are 41 bases, so the unshifted form is 41M2D59M; one step
            // left makes it 40M2D60M, still 100 read bases.
            EXPECT_EQ(a->newCigar, (CigarWords{op(40, 0), op(2, 2), op(60, 0)}));
            // Realigning raises a mapping quality but stops at 254: 250 becomes 254. 255 means
            // "not available" in SAM and is left alone.
            EXPECT_EQ(a->realignedMappingQual, 254);
            EXPECT_EQ(cleaned.at(t.reads[1].get())->realignedMappingQual, 255);
        } else {
            EXPECT_TRUE(cleaned.empty());
        }
        // No AlignedRead may be in both containers, or it would be deleted twice. chooseAndRealign
        // gets alt by pointer and has to take out the reads it puts into cleaned.
        for (auto& [read, a] : cleaned) delete a;
        for (AlignedRead* a : alt) delete a;
    }
}

// Consensus 1 and 2 are equal, so their sums tie and the lower index must win. Consensus 0 deletes
// a base after offset 200, but the reads end by offset 175, so it cannot explain their mismatches.
TEST(RealignerConsensus, EqualSumsPickTheEarlierConsensusInBothSearches) {
    Target t;
    std::vector<Consensus> cons(3);
    createConsensus(t.ref, 0, 100, 3, t.ref.substr(100, 1), cons[1]);
    cons[2] = cons[1];
    createConsensus(t.ref, 0, 200, 2, t.ref.substr(200, 1), cons[0]);  // no read prefers it
    std::vector<AlignedRead*> alt;
    for (int k = 0; k < 6; ++k) alt.push_back(t.read(cons[1].str, 40 + 7 * k, 60, k == 5 ? 0x400 : 0));
    std::vector<int> idx, off, idx2, off2;
    Consensus* best = findBestConsensus(t.ref, 0, alt, cons, idx, off);
    ASSERT_EQ(best, &cons[1]);
    const int sum = cons[1].mismatchSum;
    // the duplicate is paired but adds nothing
    EXPECT_EQ(idx.size(), 6u);
    thread_coop pool;
    // With 6 reads, these sizes are below, equal to, just above and twice the number of reads, so
    // chunk borders fall both on and between consensus borders.
    for (int chunk : {1, 6, 7, 12}) {
        // Cleared so that each cooperative search starts its sums from zero; the serial sum was
        // saved before the loop.
        for (Consensus& c : cons) c.mismatchSum = 0;
        Consensus* coop = findBestConsensusCoop(&pool, t.ref, 0, alt, cons, idx2, off2, chunk);
        EXPECT_EQ(coop, &cons[1]) << chunk;
        EXPECT_EQ(coop->mismatchSum, sum) << chunk;
        EXPECT_EQ(idx2, idx) << chunk;
        EXPECT_EQ(off2, off) << chunk;
    }
    for (AlignedRead* a : alt) delete a;
}

// The deletion follows offset 100. A read from 150 lies wholly behind it, so updateRead succeeds
// but leaves the new CIGAR empty and there is nothing to finalize. A read from 30 crosses it and
// gets a new CIGAR.
TEST(RealignerConsensus, ReadsAfterTheChosenDeletionStayAndFarMovesAreRefused) {
    Target t;
    Consensus c;
    createConsensus(t.ref, 0, 100, 3, t.ref.substr(100, 1), c);
    AlignedRead* after = t.read(c.str, 150, 60);
    ASSERT_TRUE(updateRead(c, 0, *after, 150));
    EXPECT_TRUE(after->newCigar.empty());
    EXPECT_FALSE(after->finalizeUpdate(200));
    AlignedRead* before = t.read(c.str, 30, 60);
    ASSERT_TRUE(updateRead(c, 0, *before, 30));
    // Set by hand to probe the limit of 200: a move of 201 is refused, and the same object with a
    // move of exactly 200 must still be accepted.
    before->newStart = 30 + 201;
    EXPECT_FALSE(before->finalizeUpdate(200));
    before->newStart = 30 + 200;
    EXPECT_TRUE(before->finalizeUpdate(200));
    delete after;
    delete before;
}

TEST(RealignerConsensus, IndelsMoveLeftWithinTheirBlock) {
    Target::baseCodes();
    // reference: ACGT then 6 A, then CGT...
    const std::string ref = "ACGTAAAAAACGTCGTCA";
    // a read inserting one A after the homopolymer: 10M1I7M
    const std::string ins = "ACGTAAAAAAACGTCGTCA";
    // The insertion slides over the six A's and stops at the T before them: 10M1I8M becomes
    // 4M1I14M, with 19 read bases and 18 reference bases on both sides.
    EXPECT_EQ(leftAlignIndel({op(10, 0), op(1, 1), op(8, 0)}, ref.c_str(), int(ref.size()), ins.c_str(), 0, 0),
              (CigarWords{op(4, 0), op(1, 1), op(14, 0)}));
    // a deletion of CGT in CGTCGT moves to the first copy
    const std::string del = "ACGTAAAAAACGTCA";
    // Three steps of one base turn 13M3D2M into 10M3D5M. Another step would need the A before the
    // first CGT to equal its T.
    EXPECT_EQ(leftAlignIndel({op(13, 0), op(3, 2), op(2, 0)}, ref.c_str(), int(ref.size()), del.c_str(), 0, 0),
              (CigarWords{op(10, 0), op(3, 2), op(5, 0)}));
    // at most to the start of the block before it
    EXPECT_EQ(leftAlignIndel({op(3, 0), op(1, 1), op(3, 0)}, "AAAAAC", 6, "AAAAAAC", 0, 0),
              (CigarWords{op(1, 1), op(6, 0)}));
    Consensus c;
    // Two bases replace two, so the length does not change and there is no indel to build from.
    EXPECT_THROW(createConsensus(ref, 0, 4, 2, "AC", c), std::runtime_error);
}
