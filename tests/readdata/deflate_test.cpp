#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "driver/thread_coop.h"
#include "iotestutil.h"
#include "readdata/bgzfhandle.h"
#include "readdata/crc32.h"
#include "readdata/deflate.h"

using iotest::readFile;
using iotest::sameBytes;
using iotest::ScratchDir;

namespace {

// Puts the fast-compressor flags back after a test that forces a path.
class FastFlags {
public:
    FastFlags(bool capable, bool requested)
        : savedCapable(fastDeflateCapable()), savedRequested(fastDeflateRequested()) {
        overrideFastDeflate(capable, requested);
    }
    ~FastFlags() { overrideFastDeflate(savedCapable, savedRequested); }

private:
    bool savedCapable, savedRequested;
};

// Inflates one gzip member with zlib; "<bad>" when zlib refuses it.
std::string gunzip(const uint8_t* data, size_t length) {
    z_stream s;
    memset(&s, 0, sizeof(s));
    if (inflateInit2(&s, 16 + 15) != Z_OK) return "<bad>";
    std::string out(1 << 22, '\0');
    s.next_in = const_cast<uint8_t*>(data);
    s.avail_in = uInt(length);
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = uInt(out.size());
    int r = inflate(&s, Z_FINISH);
    out.resize(s.total_out);
    inflateEnd(&s);
    return r == Z_STREAM_END ? out : "<bad>";
}

bool bgzfFraming(const uint8_t* member) { return member[3] == 4 && member[12] == 'B' && member[13] == 'C'; }

std::string randomText(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = char(rng());
    return s;
}

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Writes data through a BGZF writer, with a pool of the given number of
// threads (0: no pool, blocks compressed on the calling thread).
std::string writeWith(const std::string& path, const std::string& data, const char* mode, int threads) {
    thread_coop pool;
    for (int t = 0; t < threads; t++) pool.spawn([] {});
    {
        BGZFHandle h;
        EXPECT_EQ(h.openFile(path.c_str(), mode), 0);
        if (threads > 0) {
            EXPECT_EQ(h.setThreadPool(&pool), 0);
        }
        for (size_t at = 0; at < data.size(); at += 30011) {
            size_t n = std::min<size_t>(30011, data.size() - at);
            EXPECT_EQ(h.write(data.data() + at, n), ssize_t(n));
        }
        EXPECT_EQ(h.close(), 0);
    }
    pool.join();
    return readFile(path);
}

}  // namespace

// Every block of a pooled writer lands in order and equals what the calling
// thread would have made, on either compressor.
TEST(PooledBGZF, OutputIsIdenticalForAnyThreadCountAndReadByBgzip) {
    ScratchDir dir;
    std::string data = iotest::sampleText(2500000, 61);
    struct Path {
        const char* name;
        bool capable, requested;
        const char* mode;
    } paths[] = {{"normal, default level", false, false, "w"},
                 {"normal, level 1", false, false, "w1"},
                 {"fast, asked by level 1", true, false, "w1"},
                 {"fast, asked by use_igzip", true, true, "w6"},
                 {"use_igzip on a processor without it", false, true, "w6"}};
    std::map<std::string, std::string> outputs;
    for (const Path& p : paths) {
        SCOPED_TRACE(p.name);
        FastFlags flags(p.capable, p.requested);
        std::string single = writeWith(dir.path("single.gz"), data, p.mode, 0);
        EXPECT_TRUE(iotest::bgzipAccepts(dir.path("single.gz")));
        EXPECT_TRUE(sameBytes(iotest::bgzipDecompress(dir.path("single.gz")), data));
        for (int threads : {1, 8}) {
            std::string path = dir.path("pooled" + std::to_string(threads) + ".gz");
            EXPECT_TRUE(sameBytes(writeWith(path, data, p.mode, threads), single)) << threads << " threads";
            EXPECT_TRUE(iotest::bgzipAccepts(path));
            EXPECT_TRUE(sameBytes(iotest::bgzipDecompress(path), data));
        }
        // A pool whose threads are all busy elsewhere: the writer runs its
        // own blocks while it waits.
        thread_coop idle;
        std::string lonely;
        {
            BGZFHandle h;
            ASSERT_EQ(h.openFile(dir.path("lonely.gz").c_str(), p.mode), 0);
            ASSERT_EQ(h.setThreadPool(&idle), 0);
            ASSERT_EQ(h.write(data.data(), data.size()), ssize_t(data.size()));
            ASSERT_EQ(h.setThreadPool(nullptr), 0);  // drains and goes on alone
            ASSERT_EQ(h.close(), 0);
        }
        EXPECT_TRUE(sameBytes(readFile(dir.path("lonely.gz")), single));
        outputs[p.name] = single;
    }
    EXPECT_FALSE(sameBytes(outputs["fast, asked by level 1"], outputs["normal, level 1"]));
    // use_igzip without a capable processor changes nothing.
    FastFlags normal(false, false);
    EXPECT_TRUE(sameBytes(writeWith(dir.path("n6.gz"), data, "w6", 0), outputs["use_igzip on a processor without it"]));
    EXPECT_TRUE(sameBytes(outputs["normal, default level"], outputs["use_igzip on a processor without it"]));
    EXPECT_FALSE(sameBytes(outputs["fast, asked by use_igzip"], outputs["normal, default level"]));
}

// Pools take the block buffers earlier writers gave back, uncleared: after a
// writer of random bytes, a writer of text still makes the single thread's
// bytes.
TEST(PooledBGZF, BuffersOfAnEarlierWriterDoNotReachTheOutput) {
    ScratchDir dir;
    const std::string data = iotest::sampleText(700000, 13);
    const std::string single = writeWith(dir.path("single.gz"), data, "w", 0);
    writeWith(dir.path("junk.gz"), randomText(3000000, 7), "w", 8);
    EXPECT_TRUE(sameBytes(writeWith(dir.path("after.gz"), data, "w", 8), single));
    EXPECT_TRUE(sameBytes(iotest::bgzipDecompress(dir.path("after.gz")), data));
}

TEST(PooledBGZF, ThreadPoolOnAReadHandleIsIgnored) {
    thread_coop pool;
    BGZFHandle h;
    ASSERT_EQ(h.openFile("/usr/share/htslib-test/test/bgziptest.txt.gz", "r"), 0);
    EXPECT_EQ(h.setThreadPool(&pool), 0);
    char buf[8];
    EXPECT_GT(h.read(buf, sizeof(buf)), 0);
    EXPECT_EQ(pool.queuedCount(), 0u);
}

TEST(FastBgzfBlock, MakesOneGzipMemberInBgzfFramingGrowingItsBuffer) {
    std::string data = iotest::sampleText(200000, 62);
    struct Case {
        const char* what;
        std::string input;
        size_t given;  // 0: no buffer given
    } cases[] = {{"allocated", data, 0},
                 {"too small, grows", randomText(100000, 63), 64},
                 {"26 bytes counts as none", data.substr(0, 1000), 26},
                 {"empty", "", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t* given = c.given ? static_cast<uint8_t*>(malloc(c.given)) : nullptr;
        uint8_t* out = given;
        size_t size = c.given;
        uint8_t* got = fastBgzfBlock(bytes(c.input), c.input.size(), &out, &size, nullptr);
        ASSERT_TRUE(got);
        EXPECT_EQ(got, out);
        EXPECT_TRUE(bgzfFraming(out));
        EXPECT_TRUE(sameBytes(gunzip(out, size), c.input));
        if (given && given != out && c.given <= 26) free(given);  // ignored, still the caller's
        free(out);
    }
    // A given CRC goes into the trailer as is.
    uint32_t crc = 0x12345678;
    uint8_t* out = nullptr;
    size_t size = 0;
    ASSERT_TRUE(fastBgzfBlock(bytes(data), 5000, &out, &size, &crc));
    uint32_t stored;
    memcpy(&stored, out + size - 8, 4);
    EXPECT_EQ(stored, crc);
    free(out);
}

// Which compressor deflateBlock takes: the fast one shows by its BGZF
// framing, zlib's gzip member has no extra field.
TEST(DeflateBlock, ChoosesTheCompressorByStrategyAndFlags) {
    std::string data = iotest::sampleText(150000, 64);
    struct Case {
        bool capable, requested;
        int strategy;
        bool fast;
    } cases[] = {
        {true, true, Z_RLE, false},      {true, true, Z_FILTERED, true},  {false, false, 11, false},
        {true, false, 11, true},         {true, false, 13, false},        {true, false, Z_DEFAULT_STRATEGY, false},
        {false, true, Z_DEFAULT_STRATEGY, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "capable " << c.capable << " requested " << c.requested
                                        << " strategy " << c.strategy);
        FastFlags flags(c.capable, c.requested);
        uint8_t* out = nullptr;
        size_t size = 0;
        ASSERT_TRUE(deflateBlock(bytes(data), data.size(), &out, &size, 5, c.strategy, nullptr));
        EXPECT_EQ(bgzfFraming(out), c.fast);
        EXPECT_TRUE(sameBytes(gunzip(out, size), data));
        free(out);
    }
    // Into a caller's buffer.
    FastFlags zlibOnly(false, false);
    std::vector<uint8_t> room(200000);
    uint8_t* out = room.data();
    size_t size = room.size();
    ASSERT_EQ(deflateBlock(bytes(data), data.size(), &out, &size, 6, Z_DEFAULT_STRATEGY, nullptr), room.data());
    EXPECT_TRUE(sameBytes(gunzip(room.data(), size), data));
}

// Every failure returns null, prints its cause and leaves the caller's
// buffer pointer alone; a member cut short by a full buffer is not returned.
TEST(DeflateBlock, FailuresReturnNull) {
    FastFlags zlibOnly(false, false);
    std::string random = randomText(100000, 65);
    struct Case {
        const char* what;
        int level;
        size_t room;
        const char* message;
    } cases[] = {
        {"bad level", 42, 200000, "zlib deflateInit2 error: stream error\n"},
        {"no room from the start", 6, 5, "Deflate produced larger output than expected. Abort\n"},
        {"room runs out at the finish", 6, 100010, "zlib deflate error: buffer error\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> room(c.room);
        uint8_t* out = room.data();
        size_t size = room.size();
        testing::internal::CaptureStderr();
        uint8_t* got = deflateBlock(bytes(random), random.size(), &out, &size, c.level, Z_DEFAULT_STRATEGY, nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, nullptr);
        EXPECT_EQ(out, room.data());
        EXPECT_EQ(size, c.room);
        EXPECT_EQ(err.substr(0, strlen(c.message)), c.message);
    }
    // Without a caller's buffer the one allocated is released (checked by
    // the sanitizer build).
    uint8_t* out = nullptr;
    size_t size = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(deflateBlock(bytes(random), random.size(), &out, &size, 42, 0, nullptr), nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, nullptr);
}

TEST(BgzfBlockCompressor, BlocksCarryTheCrcAndLengthOfTheirData) {
    std::string data = iotest::sampleText(65280, 66);
    std::vector<uint8_t> out(kBgzfBlockSize);
    for (bool fast : {false, true}) {
        FastFlags flags(fast, false);
        for (int level : {-1, 0, 1, 6, 9}) {
            SCOPED_TRACE(testing::Message() << "fast " << fast << " level " << level);
            BgzfBlockCompressor c(level);
            ASSERT_TRUE(c.ok());
            int size = c.compress(bytes(data), data.size(), out.data(), true);
            ASSERT_GT(size, 26);
            EXPECT_EQ(out[16] | out[17] << 8, size - 1);
            uint32_t crc, isize;
            memcpy(&crc, out.data() + size - 8, 4);
            memcpy(&isize, out.data() + size - 4, 4);
            EXPECT_EQ(crc, Crc32Dispatch(0, bytes(data), data.size()));
            EXPECT_EQ(isize, data.size());
            EXPECT_TRUE(sameBytes(gunzip(out.data(), size_t(size)), data));
        }
    }
    // Data that does not compress still fits its block.
    std::string noise = randomText(65280, 67);
    for (bool fast : {false, true}) {
        FastFlags flags(fast, true);
        BgzfBlockCompressor c(9);
        int size = c.compress(bytes(noise), noise.size(), out.data(), false);
        ASSERT_GT(size, 0);
        EXPECT_LE(size, kBgzfBlockSize);
        EXPECT_TRUE(sameBytes(gunzip(out.data(), size_t(size)), noise));
    }
}

namespace {

// Leaves small numbers all over the stack below the caller, where the next
// call's locals will live (a small number read as a window size shrinks it).
__attribute__((noinline)) void dirtyStack() {
    volatile uint16_t junk[128 * 1024];
    for (size_t i = 0; i < sizeof(junk) / sizeof(junk[0]); i++) junk[i] = 9;
}

}  // namespace

// A block's bytes must depend on its data alone, not on what the thread
// compressed before or left on its stack: pooled output equals single-thread
// output only then.
TEST(BgzfBlockCompressor, FastBlocksDependOnlyOnTheirData) {
    FastFlags flags(true, false);
    std::string data = iotest::sampleText(400000, 68);
    std::vector<uint8_t> first(kBgzfBlockSize), again(kBgzfBlockSize);
    for (size_t length : {size_t(19360), size_t(65280)}) {
        SCOPED_TRACE(length);
        int size = 0, sizeAgain = 0;
        std::thread([&] { size = BgzfBlockCompressor(1).compress(bytes(data), length, first.data(), true); }).join();
        std::thread([&] {
            BgzfBlockCompressor c(1);
            for (size_t at = 65280; at + 65280 <= data.size(); at += 65280) c.compress(bytes(data) + at, 65280, again.data(), true);
            dirtyStack();
            sizeAgain = c.compress(bytes(data), length, again.data(), true);
        }).join();
        ASSERT_EQ(sizeAgain, size);
        EXPECT_EQ(memcmp(first.data(), again.data(), size_t(size)), 0);
    }
}
