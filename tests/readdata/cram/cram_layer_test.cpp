// The CRAM file layer's own rules: variable-length integers, block growth,
// versions and option codes, CRC checks, block compression choices, the
// reference cache and in-place BGZF compression.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/fastareader.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cramref.h"

namespace cramfmt {
namespace {

std::string scratch(const std::string& name) {
    std::string dir = std::string(TEST_BINARY_DIR) + "/cram_layer_" + name;
    std::string cmd = "rm -rf '" + dir + "' && mkdir -p '" + dir + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return dir;
}

TEST(CramLayer, Itf8AndLtf8Boundaries) {
    struct Case {
        int64_t value;
        int itf8, ltf8;
    } cases[] = {{0, 1, 1},           {127, 1, 1},           {128, 2, 2},           {16383, 2, 2},
                 {16384, 3, 3},       {2097151, 3, 3},       {2097152, 4, 4},       {268435455, 4, 4},
                 {268435456, 5, 5},   {2147483647, 5, 5},    {-1, 5, 9},            {-2147483648LL, 5, 9},
                 {34359738367LL, 0, 5}, {(1LL << 56) - 1, 0, 8}, {1LL << 56, 0, 9}};
    for (const Case& c : cases) {
        uint8_t buf[9];
        if (c.itf8) {
            int32_t v = int32_t(c.value);
            ASSERT_EQ(itf8_put(buf, v), c.itf8) << c.value;
            EXPECT_EQ(itf8_size(v), c.itf8);
            int32_t back = 0;
            EXPECT_EQ(itf8_get(buf, buf + c.itf8, &back), c.itf8);
            EXPECT_EQ(back, v);
            EXPECT_EQ(itf8_get(buf, buf + c.itf8 - 1, &back), 0) << "cut short";
        }
        ASSERT_EQ(ltf8_put(buf, c.value), c.ltf8) << c.value;
        int64_t back = 0;
        EXPECT_EQ(ltf8_get(buf, buf + c.ltf8, &back), c.ltf8);
        EXPECT_EQ(back, c.value);
    }
    uint8_t minus1[5];
    itf8_put(minus1, -1);
    const uint8_t want[5] = {0xff, 0xff, 0xff, 0xff, 0x0f};
    EXPECT_EQ(std::memcmp(minus1, want, 5), 0);
}

TEST(CramLayer, BlockGrowth) {
    cram_block* b = cram_new_block(EXTERNAL, 1);
    std::vector<uint8_t> bytes(300000, 7);
    ASSERT_EQ(cram_block_append(b, bytes.data(), bytes.size()), 0);
    EXPECT_EQ(b->alloc, 524288u);
    cram_free_block(b);
    b = cram_new_block(EXTERNAL, 1);
    cram_block_append_char(b, 1);
    EXPECT_EQ(b->alloc, 262144u);
    cram_free_block(b);
}

TEST(CramLayer, VersionsAndOptionCodes) {
    std::string dir = scratch("versions");
    struct Case {
        const char* text;
        int version;  // 0: refused
        const char* message;
    } cases[] = {{"3.0", 0x300, ""},
                 {"2.1", 0x201, ""},
                 {"1.0", 0x100, ""},
                 {"2.2", 0, "Unknown version string; use 1.0, 2.0, 2.1 or 3.0\n"},
                 {"4.0", 0, "Unknown version string; use 1.0, 2.0, 2.1 or 3.0\n"},
                 {"1.1", 0, "Unknown version string; use 1.0, 2.0, 2.1 or 3.0\n"},
                 {"3", 0, "Malformed version string 3\n"}};
    for (const Case& c : cases) {
        cram_fd* fd = cram_open((dir + "/v.cram").c_str(), "wb");
        ASSERT_NE(fd, nullptr);
        EXPECT_EQ(fd->version, 0x201);
        EXPECT_EQ(fd->file_def[4], 0) << "placeholder until the header is written";
        testing::internal::CaptureStderr();
        int r = cram_set_option(fd, CRAM_OPT_VERSION, c.text);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(r, c.version ? 0 : -1) << c.text;
        EXPECT_EQ(fd->version, c.version ? c.version : 0x201) << c.text;
        EXPECT_EQ(fd->use_rans, c.version == 0x300 ? 1 : 0) << c.text;
        cram_close(fd);
    }
    cram_fd* fd = cram_open((dir + "/v.cram").c_str(), "w9");
    EXPECT_EQ(fd->level, 9);
    testing::internal::CaptureStderr();
    EXPECT_EQ(cram_set_option(fd, 9, 1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown CRAM option code 9\n");
    cram_close(fd);
}

// A 3.0 file of one data block written by the layer, read back with its CRC
// checks, then with one payload byte flipped.
TEST(CramLayer, BlockAndContainerCrc) {
    std::string dir = scratch("crc");
    std::string path = dir + "/b.cram";
    {
        cram_fd* fd = cram_open(path.c_str(), "wb");
        cram_set_option(fd, CRAM_OPT_VERSION, "3.0");
        cram_container c;
        c.num_blocks = 1;
        c.ref_seq_id = 3;
        c.record_counter = 1000000;
        cram_block* b = cram_new_block(EXTERNAL, 5);
        cram_block_append(b, "hello block", 11);
        cram_block_finish_raw(b);
        c.length = int32_t(cram_block_size(b, fd->version));
        ASSERT_EQ(cram_write_container(fd, &c), 0);
        ASSERT_EQ(cram_write_block(fd, b), 0);
        cram_free_block(b);
        fd->mode = 'r';  // no end-of-file container
        cram_close(fd);
    }
    auto readBack = [&](int ignore, std::string& err) {
        FILE* f = std::fopen(path.c_str(), "rb");
        cram_fd fd;
        fd.fp = f;
        fd.version = 0x300;
        fd.ignore_crc32 = ignore;
        testing::internal::CaptureStderr();
        cram_container* c = cram_read_container(&fd);
        cram_block* b = c ? cram_read_block(&fd) : nullptr;
        err = testing::internal::GetCapturedStderr();
        bool ok = c && b && c->record_counter == 1000000 && c->ref_seq_id == 3 &&
                  (ignore || std::string(reinterpret_cast<char*>(b->data), 11) == "hello block");
        cram_free_block(b);
        cram_free_container(c);
        std::fclose(f);
        fd.fp = nullptr;
        return ok;
    };
    std::string err;
    EXPECT_TRUE(readBack(0, err)) << err;
    std::fstream io(path, std::ios::in | std::ios::out | std::ios::binary);
    io.seekp(-6, std::ios::end);
    io.put('J');
    io.close();
    EXPECT_FALSE(readBack(0, err));
    EXPECT_EQ(err, "Block CRC32 failure\n");
    EXPECT_TRUE(readBack(1, err));
    io.open(path, std::ios::in | std::ios::out | std::ios::binary);
    io.seekp(5);
    io.put(4);  // reference id 3 -> 4
    io.close();
    EXPECT_FALSE(readBack(0, err));
    EXPECT_EQ(err, "Container header CRC32 failure\n");
}

// A slice header block and one data block: both slice readers keep to the
// header's block count, and refuse a count below zero or past a million.
TEST(CramLayer, SliceReadersBoundTheBlockCount) {
    std::string dir = scratch("slice_blocks");
    struct Case {
        int32_t numBlocks;
        bool read;
    } cases[] = {{1, true}, {0, true}, {-1, false}, {1000001, false}};
    for (const Case& k : cases) {
        std::string path = dir + "/s" + std::to_string(k.numBlocks) + ".cram";
        {
            cram_fd fd;
            fd.fp = std::fopen(path.c_str(), "wb");
            ASSERT_NE(fd.fp, nullptr);
            fd.version = 0x300;
            cram_slice_hdr h;
            h.num_records = 2;
            h.num_blocks = k.numBlocks;
            cram_block* hb = cram_encode_slice_header(&fd, &h);
            cram_block* b = cram_new_block(EXTERNAL, 5);
            cram_block_append(b, "data", 4);
            cram_block_finish_raw(b);
            ASSERT_EQ(cram_write_block(&fd, hb), 0);
            ASSERT_EQ(cram_write_block(&fd, b), 0);
            cram_free_block(hb);
            cram_free_block(b);
            std::fclose(fd.fp);
            fd.fp = nullptr;
        }
        for (bool sizesOnly : {false, true}) {
            cram_fd fd;
            fd.fp = std::fopen(path.c_str(), "rb");
            ASSERT_NE(fd.fp, nullptr);
            fd.version = 0x300;
            cram_slice* s = sizesOnly ? cram_read_slice_sizes(&fd) : cram_read_slice(&fd);
            EXPECT_EQ(s != nullptr, k.read) << k.numBlocks << (sizesOnly ? " sizes" : " blocks");
            if (s) {
                EXPECT_EQ(s->hdr.num_records, 2);
                EXPECT_EQ(s->header_size + s->data_size, int64_t(ftello(fd.fp)));
                EXPECT_EQ(s->blocks.size(), sizesOnly ? 0u : size_t(k.numBlocks));
                cram_free_slice(s);
            }
            std::fclose(fd.fp);
            fd.fp = nullptr;
        }
    }
}

TEST(CramLayer, CompressionChoices) {
    cram_fd fd;
    fd.level = 5;
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "ACGTTGCAAC" + std::to_string(i % 17);
    auto block = [&]() {
        cram_block* b = cram_new_block(EXTERNAL, 1);
        cram_block_append(b, text.data(), text.size());
        return b;
    };
    // Level 0 and empty blocks stay RAW.
    cram_block* b = block();
    ASSERT_EQ(cram_compress_block(&fd, b, nullptr, M_GZIP, 0), 0);
    EXPECT_EQ(b->method, RAW);
    EXPECT_EQ(b->comp_size, b->uncomp_size);
    cram_free_block(b);
    b = cram_new_block(EXTERNAL, 1);
    cram_metrics m;
    ASSERT_EQ(cram_compress_block(&fd, b, &m, M_GZIP | M_RANS0, 5), 0);
    EXPECT_EQ(b->method, RAW);
    cram_free_block(b);
    // Gzip only: stored as GZIP whichever strategy won; every method byte is
    // a file method (never RANS1 or GZIP_RLE), and the data comes back.
    cram_metrics g, all;
    for (int round = 0; round < 60; ++round) {
        for (auto* metrics : {&g, &all}) {
            b = block();
            int set = metrics == &g ? (M_GZIP | M_GZIP_RLE) : (M_GZIP | M_GZIP_RLE | M_RANS0 | M_RANS1 | M_BZIP2 | M_LZMA);
            ASSERT_EQ(cram_compress_block(&fd, b, metrics, set, 5), 0);
            if (metrics == &g) {
                EXPECT_EQ(b->method, GZIP);
            }
            EXPECT_TRUE(b->method >= GZIP && b->method <= RANS0) << b->method;
            ASSERT_EQ(cram_uncompress_block(b), 0);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(b->data), size_t(b->uncomp_size)), text);
            cram_free_block(b);
        }
    }
    // After the first trials a method was chosen; methods that keep losing
    // are culled from the set from their fourth lost choice on.
    EXPECT_NE(all.method, RAW);
    const int full = M_GZIP | M_GZIP_RLE | M_RANS0 | M_RANS1 | M_BZIP2 | M_LZMA;
    EXPECT_EQ(all.revised_method, full);
    for (int round = 0; round < 250; ++round) {
        b = cram_new_block(EXTERNAL, 1);
        cram_block_append(b, text.data(), 600);
        ASSERT_EQ(cram_compress_block(&fd, b, &all, full, 5), 0);
        cram_free_block(b);
    }
    EXPECT_NE(all.revised_method, full);
    EXPECT_TRUE(all.revised_method & (1 << (all.method == GZIP && all.strat == 3 ? GZIP_RLE : all.method)));
    // Without metrics: gzip.
    b = block();
    ASSERT_EQ(cram_compress_block(&fd, b, nullptr, M_GZIP | M_BZIP2, 5), 0);
    EXPECT_EQ(b->method, GZIP);
    cram_free_block(b);
}

class CramRefTest : public testing::Test {
protected:
    void SetUp() override {
        // Each test of this fixture runs as its own process under ctest: its own directory.
        dir = scratch(std::string("ref_") + testing::UnitTest::GetInstance()->current_test_info()->name());
        std::ofstream fa(dir + "/r.fa");
        fa << ">c50k\n";
        std::string seq;
        for (int i = 0; i < 50000; ++i) seq += "ACGT"[(i * 7 + i / 13) % 4];
        for (size_t i = 0; i < seq.size(); i += 60) fa << seq.substr(i, 60) << "\n";
        fa << ">c20k\n";
        for (int i = 0; i < 20000; i += 60) fa << std::string(60, 'G') << "\n";
        fa.close();
        ASSERT_EQ(std::system(("samtools faidx '" + dir + "/r.fa'").c_str()), 0);
        reader = new FastaReader((dir + "/r.fa").c_str());
        bases = seq;
        CramRef::cacheSize = 16;
        CramRef::lenMin = 16384;
        CramRef::totalLenMax = 0;
    }
    void TearDown() override {
        CramRef::dropCache(reader);
        delete reader;
    }
    std::string dir, bases;
    FastaReader* reader = nullptr;
};

TEST_F(CramRefTest, SegmentsHitsAndReleases) {
    CramRef* cache = CramRef::getOrCreate(reader);
    EXPECT_EQ(CramRef::getOrCreate(reader), cache);
    char* a = cache->get("c50k", 1, 100);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(cache->segmentCount(), 1u);
    EXPECT_EQ(cache->totalLength(), 16384);
    char* b = cache->get("c50k", 200, 300);
    EXPECT_EQ(b, a + 199) << "a hit inside the first segment";
    EXPECT_EQ(std::string(b, 101), bases.substr(199, 101));
    // Near the end: only up to the contig end.
    char* tail = cache->get("c50k", 49990, 60000);
    ASSERT_NE(tail, nullptr);
    EXPECT_EQ(std::string(tail, 11), bases.substr(49989, 11));
    // The same position twice, released twice; a third release is refused.
    char* c = cache->get("c50k", 200, 300);
    cache->release(b);
    cache->release(c);
    try {
        cache->release(c);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("CramRef: try to release unknown ref ptr ", 0), 0u);
    }
    cache->release(a);
    cache->release(tail);
    // Whole contigs are freed with their last holding.
    size_t before = cache->segmentCount();
    char* whole = cache->get("c20k", 1, 20000);
    ASSERT_NE(whole, nullptr);
    cache->release(whole);
    EXPECT_LE(cache->segmentCount(), before);
    EXPECT_THROW(cache->get("nope", 1, 10), std::runtime_error);
    try {
        cache->get("nope", 1, 10);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CramRef unknow reference nope");
    }
    EXPECT_THROW(cram_ref_cache_get(nullptr, "c50k", 1, 2), std::runtime_error);
}

TEST_F(CramRefTest, Eviction) {
    CramRef* cache = CramRef::getOrCreate(reader);
    // Default bound 0: a miss frees every segment nobody holds.
    char* a = cache->get("c50k", 1, 10);
    cache->release(a);
    char* b = cache->get("c50k", 30000, 30010);
    EXPECT_EQ(cache->segmentCount(), 1u);
    cache->release(b);
    // With a total bound, segments below it stay.
    CramRef::totalLenMax = 100000;
    CramRef::lenMin = 1000;
    for (int i = 0; i < 5; ++i) cache->release(cache->get("c50k", 1 + 5000 * i, 100 + 5000 * i));
    size_t n = cache->segmentCount();
    cache->release(cache->get("c20k", 10001, 10100));
    EXPECT_EQ(cache->segmentCount(), n + 1);
}

// Contig digests read straight from the file against samtools dict's M5,
// for line layouts and piece sizes that cut lines and line ends anywhere.
TEST(CramLayer, ContigDigestsMatchSamtoolsDict) {
    std::string dir = scratch("digest");
    std::string fa = dir + "/d.fa";
    {
        std::ofstream out(fa, std::ios::binary);
        auto contig = [&](const std::string& name, const std::string& seq, size_t width, const char* end) {
            out << ">" << name << " some description\n";
            for (size_t i = 0; i < seq.size(); i += width) out << seq.substr(i, width) << end;
        };
        std::string mixed;
        for (int i = 0; i < 1000; ++i) mixed += "ACGTacgtNnRy"[(i * 5 + i / 7) % 12];
        contig("lf60", mixed, 60, "\n");
        contig("crlf7", mixed.substr(0, 333), 7, "\r\n");
        contig("oneline", mixed.substr(0, 777), 777, "\n");
        contig("single", "g", 60, "\n");
        contig("full", mixed.substr(0, 120), 60, "\n");
    }
    ASSERT_EQ(std::system(("samtools faidx '" + fa + "'").c_str()), 0);
    ASSERT_EQ(std::system(("samtools dict '" + fa + "' | grep '^@SQ' | sed 's/.*SN:\\([^\t]*\\).*M5:\\([0-9a-f]*\\).*/\\1 \\2/' > '" +
                           dir + "/m5'").c_str()),
              0);
    std::map<std::string, std::string> expected;
    std::ifstream m5(dir + "/m5");
    for (std::string name, digest; m5 >> name >> digest;) expected[name] = digest;
    ASSERT_EQ(expected.size(), 5u);
    FastaReader reader(fa.c_str());
    const size_t saved = FastaDigester::pieceBytes;
    for (size_t piece : {size_t(1), size_t(5), size_t(61), size_t(64), size_t(1) << 20}) {
        FastaDigester::pieceBytes = piece;
        FastaDigester digester(&reader);  // one per piece size, reused across contigs
        for (const auto& kv : expected) {
            uint8_t d[16];
            ASSERT_EQ(digester.digest(kv.first.c_str(), d), 0) << kv.first << " piece " << piece;
            EXPECT_EQ(cram_md5_hex(d), kv.second) << kv.first << " piece " << piece;
        }
    }
    FastaDigester::pieceBytes = saved;
    // A contig that does not match its index entry, and an unknown one.
    {
        std::ofstream out(dir + "/bad.fa", std::ios::binary);
        out << ">bad\n" << std::string(10, 'A') << "\n" << std::string(10, 'C') << "\n" << std::string(5, 'G') << "\n";
    }
    ASSERT_EQ(std::system(("samtools faidx '" + dir + "/bad.fa'").c_str()), 0);
    {
        std::fstream patch(dir + "/bad.fa", std::ios::in | std::ios::out | std::ios::binary);
        patch.seekp(5 + 11 + 10);
        patch << "T";  // the second line end becomes a base
    }
    FastaReader bad((dir + "/bad.fa").c_str());
    FastaDigester badDigester(&bad);
    uint8_t d[16];
    EXPECT_EQ(badDigester.digest("bad", d), -1);
    EXPECT_EQ(badDigester.digest("nope", d), -1);
}

// Both forms replace the file in place and read back through zlib; only
// BGZF blocks carry the extra field, the single gzip member of a ".crai"
// none.
TEST(CramLayer, CompressInPlace) {
    for (bool bgzf : {true, false}) {
        auto compress = bgzf ? bgzfCompressFile : gzipCompressFile;
        std::string dir = scratch(bgzf ? "bgzf" : "gzip");
        std::string path = dir + "/x.crai";
        std::ofstream(path) << "0\t1\t2\t3\t4\t5\n";
        ASSERT_EQ(compress(path, &path), 0);
        gzFile in = gzopen(path.c_str(), "rb");
        char line[64] = {};
        ASSERT_NE(gzgets(in, line, sizeof line), nullptr);
        gzclose(in);
        EXPECT_STREQ(line, "0\t1\t2\t3\t4\t5\n");
        std::ifstream raw(path, std::ios::binary);
        char head[4] = {};
        raw.read(head, 4);
        EXPECT_EQ(head[0], char(0x1f));
        EXPECT_EQ(head[1], char(0x8b));
        EXPECT_EQ((head[3] & 4) != 0, bgzf) << "FEXTRA";
        EXPECT_EQ(std::system(("ls '" + dir + "' | wc -l | grep -qx 1").c_str()), 0) << "no temporary left";
        EXPECT_THROW(compress(dir + "/none", nullptr), std::runtime_error);
    }
}

TEST(CramLayer, IndexLoadAndQuery) {
    std::string dir = scratch("index");
    std::string path = dir + "/x.cram";
    std::ofstream(path + ".crai") << "0\t100\t50\t26\t120\t3000\n0\t300\t50\t4000\t120\t3000\n";
    cram_index_lists lists;
    ASSERT_EQ(cram_index_load(lists, path.c_str()), 0);
    const cram_index* e = cram_index_query(lists, 0, 120, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->start, 100);
    EXPECT_EQ(e->end, 149);
    EXPECT_EQ(e->offset, 26);
    EXPECT_EQ(e->slice, 120);
    EXPECT_EQ(e->len, 3000);
    EXPECT_EQ(cram_index_query(lists, 0, 90, nullptr), e) << "before the first";
    EXPECT_EQ(cram_index_query(lists, 0, 200, nullptr), e) << "the one before the next start";
    EXPECT_EQ(cram_index_query(lists, 0, 999, nullptr)->offset, 4000) << "the last";
    EXPECT_EQ(cram_index_query(lists, 1, 10, nullptr), nullptr);
    std::ofstream(path + ".crai") << "-3\t1\t1\t1\t1\t1\n";
    cram_index_lists bad;
    testing::internal::CaptureStderr();
    EXPECT_EQ(cram_index_load(bad, path.c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Malformed index file, refid -3\n");
}

// The bit codecs take offsets and divisors from the file's headers: values
// whose sums pass 32 bits (a damaged header) wrap, as the file's 32-bit
// values would, instead of overflowing; a Golomb-Rice divisor of 2^32 leaves
// the remainder alone.
TEST(CramLayer, BitCodecsWrapValuesPastThirtyTwoBits) {
    struct Case {
        int codec;
        int32_t param, offset;
        const char* bits;  // most significant first, as the core block holds them
        int32_t want;
    };
    const Case cases[] = {
        {E_BETA, 8, INT32_MIN, "00000001", -2147483647},
        {E_BETA, 8, -INT32_MAX, "11111111", -2147483394},
        {E_GAMMA, 0, INT32_MIN, "1", -2147483647},
        {E_SUBEXP, 0, INT32_MIN, "0", INT32_MIN},
        {E_GOLOMB, 1 << 30, 0, "1110" "000000000000000000000000000000", -1073741824},
        {E_GOLOMB_RICE, 32, 0, "10" "00000000000000000000000000000101", 5},
        {E_GOLOMB_RICE, 31, 0, "110" "0000000000000000000000000000011", 3},
    };
    for (const Case& c : cases) {
        std::string bits = c.bits;
        std::vector<uint8_t> data((bits.size() + 7) / 8, 0);
        for (size_t i = 0; i < bits.size(); ++i)
            if (bits[i] == '1') data[i / 8] |= uint8_t(0x80 >> (i % 8));
        cram_block core;
        core.data = data.data();
        core.uncomp_size = int32_t(data.size());
        cram_codec codec;
        codec.codec = c.codec;
        codec.param = c.param;
        codec.offset = c.offset;
        cram_io_ctx io;
        io.core = &core;
        int32_t got = 0;
        EXPECT_EQ(codec.decode_int(io, &got), 0) << c.codec << " " << c.bits;
        EXPECT_EQ(got, c.want) << c.codec << " " << c.bits;
        core.data = nullptr;
    }
}

}  // namespace

TEST(CramLayer, MdAndNmStopAtTheReferenceEnd) {
    // Window "ACGTACGTAC" at 101-110 (ending at the contig's end); reads at
    // 105 that run past 110 are described up to 110, as samtools decodes
    // them and calmd computes them.
    const char* ref = "ACGTACGTAC";
    auto op = [](int len, int code) { return uint32_t(len) << 4 | uint32_t(code); };
    struct Case {
        std::vector<uint32_t> cigar;
        const char* seq;
        const char* md;
        int nm;
    } cases[] = {
        {{op(6, 0)}, "ACGTAC", "6", 0},                            // ends on the last base
        {{op(10, 0)}, "ACGTACGGGG", "6", 0},                       // 4 bases past the end
        {{op(10, 0)}, "TCGTACGGGG", "0A5", 1},                     // a mismatch before the end
        {{op(3, 0), op(2, 2), op(5, 0)}, "ACGCAGGG", "3^TA1", 2},  // deletion before the end
        {{op(4, 0), op(3, 2), op(3, 0)}, "ACGTGGG", "4^AC0", 2},   // deletion across the end
        {{op(6, 0), op(2, 2), op(2, 0)}, "ACGTACGG", "6", 0},      // deletion past the end
        {{op(6, 0), op(2, 1), op(3, 0)}, "ACGTACTTGGG", "6", 2},   // insertion past the end
        {{op(2, 4), op(6, 0), op(1, 0)}, "GGACGTACG", "6", 0},     // soft clip first
    };
    for (const Case& c : cases) {
        std::string md;
        int nm = -1;
        cram_make_md_nm(ref, 101, 110, 105, c.cigar, c.seq, md, nm);
        EXPECT_EQ(md, c.md) << c.seq;
        EXPECT_EQ(nm, c.nm) << c.seq;
    }
}

TEST(CramLayer, MdAndNmCountEveryNAsAMismatch) {
    // Window "ACNnAC" at 101-106; 6M reads at 101. An N never matches, not
    // even an N of the reference in either case; other letters match
    // case-blind.
    const char* ref = "ACNnAC";
    const std::vector<uint32_t> cigar{uint32_t(6) << 4};
    struct Case {
        const char* seq;
        const char* md;
        int nm;
    } cases[] = {
        {"ACNNAC", "2N0N2", 2},  // N over N and n
        {"ACGTAC", "2N0N2", 2},  // bases over N and n
        {"NCNNAN", "0A1N0N1C0", 4},
    };
    for (const Case& c : cases) {
        std::string md;
        int nm = -1;
        cram_make_md_nm(ref, 101, 106, 101, cigar, c.seq, md, nm);
        EXPECT_EQ(md, c.md) << c.seq;
        EXPECT_EQ(nm, c.nm) << c.seq;
    }
}

}  // namespace cramfmt
