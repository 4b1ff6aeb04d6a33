/*
 * Checks that a BAM file written in parts, one for each stretch of the genome, reads back like its
 * input, with samtools and htslib as judges. readAll loads an input into memory, and writeInShards
 * passes its records through shard writers, then hands each closed part with its index data to the
 * joining writer in shard order. Other tests take single stages: folding and correcting index
 * entries, whole-file output, broken parts, failed writes and the choice of writer by the
 * factories.
 */
#include "readdata/bamwriter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bamtestutil.h"
#include "readdata/cramwriter.h"
#include "bamwritertestutil.h"
#include "driver/thread_coop.h"
#include "readdata/bamfile.h"
#include "readdata/bamindex.h"
#include "readdata/bamindexbuilder.h"
#include "readdata/deflate.h"

namespace {

typedef std::unique_ptr<BamRecord, void (*)(BamRecord*)> OwnedRecord;

// Every record of a BAM file, and its header (owned by the returned handle).
struct BamContent {
    // Declared before the records, so it is destroyed after them. header() points into this handle
    // and is good only while it lives.
    std::unique_ptr<BAMImpl> handle;
    std::vector<OwnedRecord> records;
    const BamHeader* header() const { return handle->header; }
};

BamContent readAll(const std::string& path) {
    BamContent c;
    c.handle.reset(new BAMImpl(path));
    c.handle->open("r");
    c.handle->readHeader();
    for (;;) {
        // The pointer starts as null for each record, because the one before now belongs to the
        // vector; reusing it would give one record two owners.
        BamRecord* r = nullptr;
        // Zero and negative results both end the loop. Whatever the last call left in r never
        // reaches the vector, so it is freed here.
        if (c.handle->readRecord(&r) <= 0) {
            bam_record_free(r);
            break;
        }
        c.records.emplace_back(r, bam_record_free);
    }
    return c;
}

// The shard of a record when contigs are cut every `length` bases; the
// reads without coordinates form the last shard.
int shardOf(const BamRecord* r, const BamHeader* h, uint32_t length) {
    int shard = 0;
    for (int t = 0; t < h->n_targets; t++) {
        // Rounds up, so a short last piece gets a shard of its own. With length 30000, contigs of
        // 100000, 50000 and 20000 bases take 4, 2 and 1 shards.
        int n = int((h->target_len[t] + length - 1) / length);
        // In that example position 35000 of the second contig falls in shard 4 + 1 = 5.
        if (t == r->tid) return shard + int(uint32_t(r->pos) / length);
        shard += n;
    }
    // A read without coordinates has a tid that matches no contig, so the sum over all contigs is
    // its shard: 7 in the example.
    return shard;
}

// Must round exactly as shardOf does, or records would fall outside the loop over shards. The
// count starts at 1 for the reads without coordinates: 1 + 4 + 2 + 1 = 8 in the example above.
int shardCount(const BamHeader* h, uint32_t length) {
    int n = 1;
    for (int t = 0; t < h->n_targets; t++) n += int((h->target_len[t] + length - 1) / length);
    return n;
}

// Writes the records as the read-rewriting algos do: one part per shard
// (empty shards too), written by `writers` shard writers in turn, the last
// part (or, with poolAll, every part) compressed on a pool, joined in shard
// order.
void writeInShards(const BamContent& in, const std::string& out, uint32_t length,
                   const WriterOptions& options, std::vector<std::string>* keptParts = nullptr,
                   bool poolAll = false) {
    // Declared before the writers, so it outlives them on every way out of the function.
    thread_coop pool;
    for (int t = 0; t < 3; t++) pool.spawn([] {});
    std::unique_ptr<ParallelReadWriterBase> joined(createParallelReadWriter(out, nullptr, options, "bam"));
    joined->open(in.header());
    std::unique_ptr<ReadWriterBase> writers[2] = {
        std::unique_ptr<ReadWriterBase>(createReadWriter(out, nullptr, options, "bam")),
        std::unique_ptr<ReadWriterBase>(createReadWriter(out, nullptr, options, "bam"))};
    size_t next = 0;
    int shards = shardCount(in.header(), length);
    for (int s = 0; s < shards; s++) {
        // Even shards go to one writer and odd shards to the other, so each is opened again after
        // a close, and state left over from an earlier shard would show in the output.
        ReadWriterBase& w = *writers[s % 2];
        w.open(s, in.header(), 0, 1);
        if (poolAll || s == shards - 1) w.setThreadPool(&pool);
        // Relies on the records being in shard order, as in a sorted file with the unplaced reads
        // last. A record out of order would stop this loop for all later shards too, which the
        // check of next after the loop reports.
        while (next < in.records.size() && shardOf(in.records[next].get(), in.header(), length) == s)
            EXPECT_GT(w.write(in.records[next++].get()), 0);
        w.close();
        // Has to come before append, which removes the part's file.
        if (keptParts) keptParts->push_back(iotest::readFile(w.filePath));
        auto* part = new ParallelReadWriterBase::Result;
        part->partPath = w.filePath;
        // Taken after close, since close still folds the last queued index entries into this data.
        part->writerData = w.takeWriterData();
        joined->append(part);
        EXPECT_NE(access(w.filePath.c_str(), F_OK), 0) << "part not removed";
    }
    EXPECT_EQ(next, in.records.size());
    joined->close();
    pool.join();
}

// Cuts off the length of the end-of-file block without looking at the bytes. A part of exactly 28
// bytes becomes empty.
std::string withoutEof(const std::string& bytes) { return bytes.substr(0, bytes.size() - 28); }

}  // namespace

TEST(BamWriter, JoinedPartsReadBackLikeTheInput) {
    std::string dir = scratchDir("bamwriter_join");
    for (const std::string& bam : writerSampleBams(dir)) {
        BamContent in = readAll(bam);
        std::string out = dir + "/out.bam";
        // The short length cuts a contig of 100000 bases into 15 shards (106999 / 7000, rounded
        // down); the long one leaves it whole. So both many joins and few are covered.
        for (uint32_t length : {7000u, 1000000u}) {
            writeInShards(in, out, length, {});
            EXPECT_EQ(iotest::run("samtools quickcheck '" + out + "'"), 0) << bam;
            EXPECT_EQ(samRecords(out), samRecords(bam)) << bam;
            EXPECT_EQ(idxstats(out), idxstats(bam)) << bam;
            // Our index is compared with the one samtools builds by the reads each finds, not by
            // its bytes; only our own two indexes are compared byte for byte below.
            EXPECT_EQ(compareWithSamtoolsIndex(out, out + ".bai"), "") << bam << " shard " << length;
            // Parts compressed on the pool: the same bytes, the same index.
            const std::string pooled = dir + "/pooled.bam";
            writeInShards(in, pooled, length, {}, nullptr, true);
            EXPECT_EQ(iotest::readFile(pooled), iotest::readFile(out)) << bam << " shard " << length;
            EXPECT_EQ(iotest::readFile(pooled + ".bai"), iotest::readFile(out + ".bai")) << bam << " shard " << length;
            EXPECT_EQ(compareWithSamtoolsIndex(pooled, pooled + ".bai"), "") << bam << " shard " << length;
        }
    }
}

TEST(BamWriter, OutputIsTheHeaderThenEachPartWithoutItsEndBlock) {
    std::string dir = scratchDir("bamwriter_layout");
    BamContent in = readAll(makeBam(dir, "in", syntheticSam(500, 9)));
    std::string out = dir + "/out.bam";
    std::vector<std::string> parts;
    // With this length chr1 fills parts 0 to 3, chr2 parts 4 and 5, chr3 part 6, and the reads
    // without coordinates go to part 7.
    writeInShards(in, out, 30000, {{"bam_compression", "1"}}, &parts);

    BAMHandle* headerOnly = nullptr;
    BamIndex* index = nullptr;
    BamIndexHelper* builder = nullptr;
    // Opened and closed with no record in between, so the file is just the header and the end
    // block. The three objects set through the arguments are deleted by the test.
    openBamOutput((dir + "/header.bam").c_str(), in.header(), 1, 1, headerOnly, index, builder, 1);
    headerOnly->close();
    delete headerOnly;
    delete builder;
    delete index;
    std::string expected = withoutEof(iotest::readFile(dir + "/header.bam"));
    for (const std::string& p : parts) expected += withoutEof(p);
    expected += std::string(reinterpret_cast<const char*>(kBgzfEofBlock), 28);
    // Comparing inside EXPECT_TRUE keeps a failure from printing two whole binary files.
    EXPECT_TRUE(iotest::readFile(out) == expected);
    // An empty shard's part (chr3 has no reads) holds only the end-of-file block.
    EXPECT_EQ(parts[6].size(), 28u);
}

// A full queue is folded by the next write, before that write adds its own entry: after 1023
// records all entries still wait and no builder exists; the 1024th leaves 1023 in the builder and
// 1 in the queue. close folds the remainder, giving 1024.
TEST(BamWriter, PartsFoldTheirIndexEntriesEvery1023Records) {
    std::string dir = scratchDir("bamwriter_fold");
    BamRecord* rec = recordFromSam("r1\t0\tchr1\t100\t60\t10M\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII");
    BamWriter w(dir + "/out.bam", {});
    // An empty header is enough here, because a part carries no header of its own.
    BamHeader header{};
    w.open(3, &header, 0, 1);
    EXPECT_EQ(w.filePath, dir + "/out.bam_3");
    for (int i = 0; i < 1023; i++) w.write(rec);
    EXPECT_EQ(w.indexData.queue.size(), 1023u);
    EXPECT_EQ(w.indexData.builder, nullptr);
    w.write(rec);
    EXPECT_EQ(w.indexData.queue.size(), 1u);
    ASSERT_NE(w.indexData.builder, nullptr);
    EXPECT_EQ(w.indexData.builder->firstTid, 0);
    EXPECT_EQ(w.indexData.builder->nMapped, 1023u);
    w.close();
    auto* data = dynamic_cast<BamIndexData*>(w.writerData);
    ASSERT_NE(data, nullptr);
    EXPECT_TRUE(data->queue.empty());
    EXPECT_EQ(data->builder->nMapped, 1024u);
    bam_record_free(rec);
}

// A virtual offset holds the block's place in the file above its low 16 bits and the place inside
// the block in them. In the first case the following record starts at byte 120 of block b, so the
// record in question filled bytes 0 to 119 and began at b, not at byte 65000 of a.
TEST(BamWriter, StaleEntryOffsetsMoveToTheBlockTheRecordWentTo) {
    // Never opened: the test fills the queue by hand and needs no file.
    BamWriter w("unused", {});
    w.indexing = 1;
    auto& q = w.indexData.queue;
    const uint64_t a = 5ull << 16, b = 9ull << 16, c = 14ull << 16;
    struct Case {
        uint64_t voff, next, expected;
    } cases[] = {
        {a | 65000, b | 120, b},      // taken at the end of block a; the record went to b
        {a | 65000, a | 65100, a | 65000},  // next record in the same block
        {a | 65000, b, a | 65000},    // next record at a block start tells nothing
        {b, c | 50, b},               // a record starting a block is exact (it may span blocks)
    };
    for (const Case& k : cases) {
        q.clear();
        q.push_back(BamIndexEntry{-1, -1, 0, 4, k.voff});
        // An entry can only be corrected from the one after it, so each case needs two, and only
        // the first is checked.
        q.push_back(BamIndexEntry{-1, -1, 0, 4, k.next});
        w.wholeFile = 1;  // stop after the fix-up
        w.flushIndexEntries(-1);
        EXPECT_EQ(q[0].voff, k.expected) << std::hex << k.voff << " " << k.next;
    }
}

// Here the writer makes a complete file with its index beside it, and adds ".bam" to the path
// itself. No index data remains after close, since there is no joining writer to pass it to.
TEST(BamWriter, WholeFileModeWritesAFileWithItsOwnIndex) {
    std::string dir = scratchDir("bamwriter_whole");
    std::string bam = makeBam(dir, "in", syntheticSam(800, 4));
    BamContent in = readAll(bam);
    BamWriter w(dir + "/whole", {});
    w.open(-1, in.header(), 1, 1);
    EXPECT_EQ(w.filePath, dir + "/whole.bam");
    for (auto& r : in.records) w.write(r.get());
    w.close();
    EXPECT_EQ(w.writerData, nullptr);
    EXPECT_EQ(samRecords(dir + "/whole.bam"), samRecords(bam));
    EXPECT_EQ(compareWithSamtoolsIndex(dir + "/whole.bam", dir + "/whole.bam.bai"), "");
}

TEST(BamWriter, BadPartsAreRefused) {
    std::string dir = scratchDir("bamwriter_badparts");
    BamContent in = readAll(exampleBam());
    ParallelBamWriter joined(dir + "/out.bam", {});
    joined.open(in.header());
    // Turns the outcome of an append into text: the exception's message, or an empty string when
    // the part was accepted.
    auto append = [&](const std::string& path) -> std::string {
        auto* part = new ParallelReadWriterBase::Result;
        part->partPath = path;
        try {
            joined.append(part);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    };
    // One byte less than the 28-byte end block, which even an empty part contains.
    iotest::writeFile(dir + "/short", std::string(27, 'x'));
    EXPECT_EQ(append(dir + "/short"), "corrupt file " + dir + "/short");
    EXPECT_EQ(append(dir + "/none"), "cannot open file " + dir + "/none, No such file or directory");
    // A part that reads short (a directory: open works, reading fails) fails
    // the append and gives its buffer back: more failures than buffers must
    // not make append wait forever.
    std::string folder = dir + "/folder";
    mkdir(folder.c_str(), 0777);
    // The long file name serves to bring the directory's reported size above 28. Otherwise append
    // would refuse it as too short, like the file above, and never reach the failing read.
    iotest::writeFile(folder + "/a-name-long-enough-to-give-the-folder-some-size", "");
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    ASSERT_GT(st.st_size, 28);
    for (int i = 0; i < 2 * AsyncWriteHelper::kBuffers; i++)
        EXPECT_EQ(append(folder), "Failed to read from file " + folder + ", Is a directory");
    // The output of a writer that lost a part is never completed.
    EXPECT_THROW(joined.close(), std::runtime_error);
    EXPECT_NE(iotest::run("samtools quickcheck '" + dir + "/out.bam' 2>/dev/null"), 0);
    EXPECT_NE(access((dir + "/out.bam.bai").c_str(), F_OK), 0);
}

TEST(BamWriter, FailedWritesAreReported) {
    {
        // This device opens normally and fails each write with "no space left".
        FILE* full = fopen("/dev/full", "w");
        ASSERT_NE(full, nullptr);
        AsyncWriteHelper writer(full, "/dev/full");
        WriteBuffer* b = writer.takeFree();
        b->count = 100000;
        // Queueing succeeds even though the write is bound to fail; the error only comes out of
        // shutdown.
        ASSERT_TRUE(writer.queueWrite(b));
        try {
            writer.shutdown();
            ADD_FAILURE() << "shutdown ignored a failed write";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Failed to write to file /dev/full, No space left on device");
        }
        // Closed only after shutdown, because queued writes still use the stream until then.
        fclose(full);
    }
    // A header that cannot be written fails the open.
    BamContent in = readAll(exampleBam());
    ParallelBamWriter joined("/dev/full", {});
    EXPECT_THROW(joined.open(in.header()), std::runtime_error);
}

// Without the option the level is -1; an option unrelated to the level is kept in options and
// leaves the level alone.
TEST(BamWriter, FactoriesPickTheFormAndTheLevel) {
    struct Case {
        WriterOptions options;
        int level;
    } cases[] = {
        {{}, -1},
        {{{"bam_compression", "1"}}, 1},
        {{{"bam_compression", "9"}, {"use_rans", "1"}}, 9},
    };
    for (const Case& c : cases) {
        std::unique_ptr<ReadWriterBase> w(createReadWriter("out.bam", nullptr, c.options, "bam"));
        std::unique_ptr<ParallelReadWriterBase> p(createParallelReadWriter("out.bam", nullptr, c.options, "bam"));
        EXPECT_NE(dynamic_cast<BamWriter*>(w.get()), nullptr);
        EXPECT_NE(dynamic_cast<ParallelBamWriter*>(p.get()), nullptr);
        EXPECT_EQ(w->level, c.level);
        EXPECT_EQ(p->level, c.level);
        EXPECT_EQ(w->options, c.options);
        EXPECT_EQ(w->wholeFile, 0);
        EXPECT_EQ(w->indexing, 1);
    }
    // A level that is not a whole number from 0 to 9 is refused, not read as 0.
    for (const char* level : {"fast", "10", "-1", "5x"}) {
        WriterOptions options = {{"bam_compression", level}};
        // The delete frees the writer if the factory wrongly returns one instead of throwing.
        EXPECT_THROW(delete createReadWriter("out.bam", nullptr, options, "bam"), std::invalid_argument) << level;
        EXPECT_THROW(delete createParallelReadWriter("out.bam", nullptr, options, "bam"), std::invalid_argument);
    }
    // Only the exact word "bam" selects BAM; any other word selects CRAM.
    for (const char* format : {"BAM", "cram"}) {
        std::unique_ptr<ReadWriterBase> w(createReadWriter("out.cram", nullptr, {}, format));
        std::unique_ptr<ParallelReadWriterBase> p(createParallelReadWriter("out.cram", nullptr, {}, format));
        EXPECT_NE(dynamic_cast<cramfmt::CramWriter*>(w.get()), nullptr) << format;
        EXPECT_NE(dynamic_cast<cramfmt::ParallelCramWriter*>(p.get()), nullptr) << format;
    }
}
