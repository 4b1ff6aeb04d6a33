#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "iotestutil.h"
#include "driver/thread_coop.h"
#include "readdata/bgzfhandle.h"
#include "readdata/deflate.h"

using iotest::readFile;
using iotest::sameBytes;
using iotest::ScratchDir;
using iotest::writeFile;

// Arrays of this many bytes fail to be allocated while it is not 0 (a
// process short of memory), for the tests of closing and destroying a
// handle then; every other allocation goes on as usual.
static std::atomic<size_t> g_failArraysOfSize{0};

// Every form of array new and delete is replaced, so that each pair meets
// in malloc and free (a sanitizer's own nothrow form would not).
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    if (size != 0 && size == g_failArraysOfSize.load()) return nullptr;
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size) {
    if (void* p = operator new[](size, std::nothrow)) return p;
    throw std::bad_alloc();
}
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

const std::string kHtslibTest = "/usr/share/htslib-test/test/";

std::unique_ptr<BGZFHandle> openBgzf(const std::string& path, const char* mode) {
    std::unique_ptr<BGZFHandle> h(new BGZFHandle);
    EXPECT_EQ(h->openFile(path.c_str(), mode), 0) << path << " " << mode;
    return h;
}

// Writes data with our writer in pieces of the given size.
void writeBgzf(const std::string& path, const std::string& data, const char* mode = "w",
               size_t piece = 10000) {
    auto h = openBgzf(path, mode);
    for (size_t at = 0; at < data.size(); at += piece) {
        size_t n = std::min(piece, data.size() - at);
        ASSERT_EQ(h->write(data.data() + at, n), ssize_t(n));
    }
    ASSERT_EQ(h->close(), 0);
}

std::string readAll(IOHandle* h, size_t piece = 7777) {
    std::string all, buf(piece, '\0');
    ssize_t n;
    while ((n = h->read(buf.data(), piece)) > 0) all.append(buf.data(), size_t(n));
    EXPECT_EQ(n, 0) << h->error_text();
    return all;
}

// Writes data to path as BGZF with one block for each piece bytes.
void writeSmallBlocks(const std::string& path, const std::string& data, size_t piece) {
    auto w = openBgzf(path, "w");
    for (size_t at = 0; at < data.size(); at += piece) {
        ASSERT_EQ(w->write(data.data() + at, piece), ssize_t(piece));
        ASSERT_EQ(w->flush(), 0);
    }
    ASSERT_EQ(w->close(), 0);
}

// Sizes of the blocks of a BGZF file, from their BSIZE fields.
std::vector<size_t> blockSizes(const std::string& file) {
    std::vector<size_t> sizes;
    for (size_t at = 0; at + 18 <= file.size();) {
        size_t size = (uint8_t(file[at + 16]) | uint8_t(file[at + 17]) << 8) + 1;
        sizes.push_back(size);
        at += size;
    }
    return sizes;
}

uint32_t isizeOf(const std::string& file, size_t blockStart, size_t blockSize) {
    uint32_t v;
    memcpy(&v, file.data() + blockStart + blockSize - 4, 4);
    return v;
}

std::string eofBlock() { return std::string(reinterpret_cast<const char*>(kBgzfEofBlock), 28); }

}  // namespace

TEST(BGZFWriter, OutputPassesBgzipAndDecompressesExactly) {
    ScratchDir dir;
    struct Case {
        size_t size;
        const char* mode;
        size_t piece;
    } cases[] = {{0, "w", 100},        {100, "w", 100},       {65280, "w", 65280},
                 {65281, "w", 1},      {1000000, "w", 4093},  {1000000, "w9", 300000},
                 {300000, "w0", 5000}, {300000, "wu", 5000},  {1000000, "w1", 65536}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " " + c.mode);
        std::string data = iotest::sampleText(c.size, uint32_t(c.size));
        std::string path = dir.path("out.gz");
        writeBgzf(path, data, c.mode, c.piece);
        EXPECT_TRUE(iotest::bgzipAccepts(path));
        EXPECT_TRUE(sameBytes(iotest::bgzipDecompress(path), data));
        std::string file = readFile(path);
        EXPECT_EQ(file.substr(file.size() - 28), eofBlock());
        EXPECT_TRUE(isBgzfFile(path.c_str()));
        // Full blocks hold 65280 bytes; stored blocks are not compressed.
        std::vector<size_t> sizes = blockSizes(file);
        size_t at = 0;
        for (size_t i = 0; i + 1 < sizes.size(); i++) {
            if (i + 2 < sizes.size()) {
                EXPECT_EQ(isizeOf(file, at, sizes[i]), 65280u);
            }
            if (c.mode[1] == '0' || c.mode[1] == 'u') {
                EXPECT_EQ(file[at + 18] & 6, 0) << "stored block";
            }
            at += sizes[i];
        }
    }
}

TEST(BGZFWriter, EmptyFileIsTheEndOfFileBlockAlone) {
    ScratchDir dir;
    writeBgzf(dir.path("e.gz"), "");
    EXPECT_EQ(readFile(dir.path("e.gz")), eofBlock());
}

TEST(BGZFWriter, TellCountsBlocksAndWaitingBytes) {
    ScratchDir dir;
    std::string data = iotest::sampleText(65281 + 100, 9);
    auto h = openBgzf(dir.path("t.gz"), "w");
    EXPECT_EQ(h->seek(0, SEEK_CUR), 0);
    ASSERT_EQ(h->write(data.data(), 100), 100);
    EXPECT_EQ(h->seek(0, SEEK_CUR), 100);
    ASSERT_EQ(h->write(data.data() + 100, 65180), 65180);
    off_t tell = h->seek(0, SEEK_CUR);
    ASSERT_EQ(h->write(data.data() + 65280, 1), 1);
    ASSERT_EQ(h->close(), 0);
    std::vector<size_t> sizes = blockSizes(readFile(dir.path("t.gz")));
    ASSERT_EQ(sizes.size(), 3u);  // full block, 1-byte block, end of file
    EXPECT_EQ(tell, off_t(sizes[0] << 16));
    EXPECT_EQ(sizes[2], 28u);
}

TEST(BGZFWriter, EnsureRoomStartsANewBlockForWhatDoesNotFit) {
    ScratchDir dir;
    auto h = openBgzf(dir.path("r.gz"), "w");
    std::string a(60000, 'a');
    ASSERT_EQ(h->write(a.data(), a.size()), ssize_t(a.size()));
    EXPECT_EQ(h->ensureRoom(5280), 0);
    EXPECT_EQ(h->seek(0, SEEK_CUR), 60000);
    EXPECT_EQ(h->ensureRoom(5281), 0);
    EXPECT_EQ(h->seek(0, SEEK_CUR) & 0xffff, 0);
    EXPECT_GT(h->seek(0, SEEK_CUR), 0);
}

TEST(BGZFWriter, ModeAndUsageErrors) {
    ScratchDir dir;
    BGZFHandle h;
    EXPECT_EQ(h.openFile(dir.path("x.gz").c_str(), "a"), -1);
    EXPECT_STREQ(h.error_text(), "usage error");
    EXPECT_EQ(h.openFile(dir.path("nodir/x.gz").c_str(), "w"), -1);
    EXPECT_EQ(h.error_code(), BGZFHandle::kIOError);
    EXPECT_STREQ(h.error_text(), strerror(ENOENT));

    auto w = openBgzf(dir.path("y.gz"), "w");
    char buf[4];
    EXPECT_EQ(w->read(buf, 4), -1);
    EXPECT_EQ(w->seek(0, SEEK_SET), -1);
    EXPECT_EQ(w->clone(), nullptr);
    EXPECT_EQ(w->error_code(), BGZFHandle::kUsageError);
    EXPECT_EQ(w->setThreadPool(nullptr), 0);
}

// A full disk must fail the checked close, not leave a truncated file behind
// a successful run.
TEST(BGZFWriter, CloseReportsAFullDisk) {
    BGZFHandle h;
    ASSERT_EQ(h.openFile("/dev/full", "w"), 0);
    ASSERT_EQ(h.write("some data", 9), 9);
    EXPECT_EQ(h.close(), -1);
    EXPECT_EQ(h.error_code() & BGZFHandle::kIOError, BGZFHandle::kIOError);
    EXPECT_STREQ(h.error_text(), strerror(ENOSPC));
    EXPECT_EQ(h.close(), 0);  // already closed


    // The same through the interface the variant writers hold.
    BGZFHandle prototype;
    std::unique_ptr<IOHandle> v(prototype.open("/dev/full", "w"));
    ASSERT_TRUE(v);
    ASSERT_EQ(v->write("x", 1), 1);
    EXPECT_EQ(v->close(), -1);
    EXPECT_STREQ(v->error_text(), strerror(ENOSPC));
}

TEST(BGZFReader, ReadsBgzipOutputAndMatchesItsIndex) {
    ScratchDir dir;
    std::string data = iotest::sampleText(700000, 21);
    writeFile(dir.path("d"), data);
    ASSERT_EQ(iotest::run("bgzip -i '" + dir.path("d") + "'"), 0);
    // The .gzi: a count, then (compressed, uncompressed) offsets of each
    // block start after the first.
    std::string gzi = readFile(dir.path("d.gz.gzi"));
    ASSERT_GE(gzi.size(), 8u);
    uint64_t count;
    memcpy(&count, gzi.data(), 8);
    ASSERT_EQ(gzi.size(), 8 + 16 * count);
    ASSERT_GE(count, 5u);
    std::vector<std::pair<uint64_t, uint64_t>> starts;
    for (uint64_t i = 0; i < count; i++) {
        uint64_t c, u;
        memcpy(&c, gzi.data() + 8 + 16 * i, 8);
        memcpy(&u, gzi.data() + 16 + 16 * i, 8);
        starts.push_back({c, u});
    }

    // Reading exactly to each block's end leaves tell at the next block start.
    auto h = openBgzf(dir.path("d.gz"), "r");
    uint64_t done = 0;
    std::string buf(70000, '\0');
    for (auto [compressedAt, plainAt] : starts) {
        ASSERT_EQ(h->read(buf.data(), plainAt - done), ssize_t(plainAt - done));
        EXPECT_EQ(buf.substr(0, plainAt - done), data.substr(done, plainAt - done));
        EXPECT_EQ(uint64_t(h->seek(0, SEEK_CUR)), compressedAt << 16);
        done = plainAt;
    }
    EXPECT_TRUE(sameBytes(readAll(h.get()), data.substr(done)));

    // Seeking to each block start by its virtual offset, in reverse order.
    for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
        ASSERT_EQ(h->seek(off_t(it->first << 16 | 17), SEEK_SET), 0);
        ASSERT_EQ(h->read(buf.data(), 50), 50);
        EXPECT_EQ(buf.substr(0, 50), data.substr(it->second + 17, 50));
    }

    // Line by line through read_until.
    h = openBgzf(dir.path("d.gz"), "r");
    std::string lines;
    ssize_t n;
    while ((n = h->read_until(buf.data(), 1000, '\n')) > 0) {
        EXPECT_TRUE(buf[size_t(n) - 1] == '\n' || size_t(n) == 1000 || lines.size() + size_t(n) == data.size());
        lines.append(buf.data(), size_t(n));
    }
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(sameBytes(lines, data));
    EXPECT_EQ(h->eofPresent(), 1);
}

TEST(BGZFReader, ReadsHtslibTestFile) {
    std::string gz = kHtslibTest + "bgziptest.txt.gz";
    auto h = openBgzf(gz, "r");
    EXPECT_EQ(readAll(h.get(), 3), readFile(kHtslibTest + "bgziptest.txt"));
    EXPECT_TRUE(isBgzfFile(gz.c_str()));
    EXPECT_FALSE(isBgzfFile((kHtslibTest + "bgziptest.txt").c_str()));
    EXPECT_FALSE(isBgzfFile("/nonexistent"));
}

TEST(BGZFReader, ReadAcrossBlocksAndTellAfterwards) {
    ScratchDir dir;
    std::string data = iotest::sampleText(4 * 65280, 22);
    writeBgzf(dir.path("b.gz"), data);
    std::vector<size_t> sizes = blockSizes(readFile(dir.path("b.gz")));
    auto h = openBgzf(dir.path("b.gz"), "r");
    std::string buf(70000, '\0');
    ASSERT_EQ(h->read(buf.data(), 70000), 70000);
    EXPECT_TRUE(sameBytes(buf, data.substr(0, 70000)));
    EXPECT_EQ(h->seek(0, SEEK_CUR), off_t(sizes[0] << 16 | 4720));
    ASSERT_EQ(h->read(buf.data(), 65280 - 4720), 65280 - 4720);
    EXPECT_EQ(h->seek(0, SEEK_CUR), off_t((sizes[0] + sizes[1]) << 16));
}

TEST(BGZFReader, KeptBlockSparesDecompressionOnSmallBackwardSeeks) {
    ScratchDir dir;
    std::string data = iotest::sampleText(4 * 65280, 23);
    writeBgzf(dir.path("k.gz"), data);
    std::vector<size_t> sizes = blockSizes(readFile(dir.path("k.gz")));
    off_t second = off_t(sizes[0]) << 16, third = off_t(sizes[0] + sizes[1]) << 16;
    auto h = openBgzf(dir.path("k.gz"), "r");
    std::string buf(1000, '\0');
    ASSERT_EQ(h->seek(second | 65000, SEEK_SET), 0);
    ASSERT_EQ(h->read(buf.data(), 1000), 1000);  // second block into the third
    EXPECT_EQ(buf, data.substr(65280 + 65000, 1000));
    uint64_t inflated = h->inflatedBlocks();
    EXPECT_EQ(inflated, 2u);
    ASSERT_EQ(h->seek(second | 100, SEEK_SET), 0);
    ASSERT_EQ(h->read(buf.data(), 1000), 1000);
    EXPECT_EQ(buf, data.substr(65280 + 100, 1000));
    ASSERT_EQ(h->seek(third | 5, SEEK_SET), 0);
    ASSERT_EQ(h->read(buf.data(), 1000), 1000);
    EXPECT_EQ(buf, data.substr(2 * 65280 + 5, 1000));
    EXPECT_EQ(h->inflatedBlocks(), inflated);
    // Reading on from there continues with the fourth block.
    std::string rest = readAll(h.get());
    EXPECT_TRUE(sameBytes(rest, data.substr(2 * 65280 + 1005)));
}

// Bytes looked at in place: given only when they lie whole in one block,
// from where a read would give them; skipping them moves on as reading
// would, tell included.
TEST(BGZFReader, PeekGivesBytesInPlaceOnlyInsideOneBlock) {
    ScratchDir dir;
    std::string data = iotest::sampleText(3 * 65280 + 5000, 26);
    writeBgzf(dir.path("p.gz"), data);
    std::vector<size_t> sizes = blockSizes(readFile(dir.path("p.gz")));
    ASSERT_EQ(sizes.size(), 5u);  // four data blocks and the end-of-file block
    const off_t second = off_t(sizes[0]) << 16, fourth = off_t(sizes[0] + sizes[1] + sizes[2]) << 16;
    struct Case {
        const char* what;
        off_t at;         // virtual offset sought first
        size_t before;    // bytes read before the peek
        size_t length;
        size_t dataAt;    // where the peeked bytes start in data
        bool given;
    };
    const Case cases[] = {
        {"start of the file", 0, 0, 36, 0, true},
        {"a whole block", 0, 0, 65280, 0, true},
        {"one byte past a block", 0, 0, 65281, 0, false},
        {"mid-block after a seek", second | 100, 0, 500, 65280 + 100, true},
        {"up to the block's end", second | 65000, 0, 280, 65280 + 65000, true},
        {"across into the next block", second | 65000, 0, 281, 65280 + 65000, false},
        {"after a read that used up a block", 0, 65280, 1000, 65280, true},
        {"after a read into a block", 0, 70000, 2000, 70000, true},
        {"the last block's tail", fourth | 4990, 0, 10, 3 * 65280 + 4990, true},
        {"at the end of the data", fourth | 5000, 0, 1, 0, false},
    };
    for (const Case& c : cases) {
        auto h = openBgzf(dir.path("p.gz"), "r");
        ASSERT_EQ(h->seek(c.at, SEEK_SET), 0) << c.what;
        std::string buf(c.before, '\0');
        ASSERT_EQ(h->read(buf.data(), c.before), ssize_t(c.before)) << c.what;
        const off_t tellBefore = h->seek(0, SEEK_CUR);
        const uint8_t* p = h->peek(c.length);
        EXPECT_EQ(h->seek(0, SEEK_CUR), tellBefore) << c.what;  // a peek does not move
        EXPECT_EQ(h->error_code(), 0) << c.what;
        ASSERT_EQ(p != nullptr, c.given) << c.what;
        if (!p) continue;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), c.length), data.substr(c.dataAt, c.length)) << c.what;
        // Skipping lands where reading the same bytes would.
        auto reader = openBgzf(dir.path("p.gz"), "r");
        ASSERT_EQ(reader->seek(tellBefore, SEEK_SET), 0);
        std::string same(c.length, '\0');
        ASSERT_EQ(reader->read(same.data(), c.length), ssize_t(c.length));
        h->skip(c.length);
        EXPECT_EQ(h->seek(0, SEEK_CUR), reader->seek(0, SEEK_CUR)) << c.what;
        EXPECT_TRUE(sameBytes(readAll(h.get()), data.substr(c.dataAt + c.length))) << c.what;
    }
    // Peeks and skips mixed with reads, on clones sharing their blocks, give
    // the data exactly.
    auto source = openBgzf(dir.path("p.gz"), "r");
    std::vector<std::unique_ptr<IOHandle>> clones;
    for (int i = 0; i < 4; i++) clones.emplace_back(source->clone());
    std::vector<std::string> got(clones.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < clones.size(); i++)
        threads.emplace_back([&, i] {
            auto* h = static_cast<BGZFHandle*>(clones[i].get());
            std::mt19937 rng{unsigned(i)};
            std::string buf(3000, '\0');
            for (;;) {
                size_t n = 1 + rng() % 3000;
                if (rng() % 2) {
                    if (const uint8_t* p = h->peek(n)) {
                        got[i].append(reinterpret_cast<const char*>(p), n);
                        h->skip(n);
                        continue;
                    }
                }
                ssize_t r = h->read(buf.data(), n);
                if (r <= 0) break;
                got[i].append(buf.data(), size_t(r));
            }
        });
    for (std::thread& t : threads) t.join();
    for (const std::string& g : got) EXPECT_TRUE(sameBytes(g, data));
}

TEST(BGZFReader, EndOfFileBlockInTheMiddleEndsAReadEarly) {
    ScratchDir dir;
    std::string a = iotest::sampleText(70000, 24), b = iotest::sampleText(5000, 25);
    writeBgzf(dir.path("a.gz"), a);
    writeBgzf(dir.path("b.gz"), b);
    writeFile(dir.path("ab.gz"), readFile(dir.path("a.gz")) + readFile(dir.path("b.gz")));
    auto h = openBgzf(dir.path("ab.gz"), "r");
    std::string buf(100000, '\0');
    ASSERT_EQ(h->read(buf.data(), 100000), 70000);
    EXPECT_EQ(buf.substr(0, 70000), a);
    EXPECT_EQ(h->read(buf.data(), 100000), 5000);
    EXPECT_EQ(buf.substr(0, 5000), b);
    EXPECT_EQ(h->read(buf.data(), 100000), 0);
}

TEST(BGZFReader, ReadsAcrossGoOnPastEmptyBlocksInTheMiddle) {
    // Lines cut by pairs of empty blocks, one pair right after the first 4
    // bytes: other writers and concatenations make such files.
    ScratchDir dir;
    const std::string text = "##fileformat=VCFv4.2\nc\t1\t.\tA\tC\n";
    auto cut = [&](const std::string& data, const std::string& name) {
        std::string file;
        for (size_t at = 0, next; at < data.size(); at = next) {
            next = at == 0 ? 4 : at == 4 ? 10 : at == 10 ? 25 : data.size();
            writeBgzf(dir.path("piece.gz"), data.substr(at, next - at));
            file += readFile(dir.path("piece.gz")) + eofBlock();
        }
        writeFile(dir.path(name), file);
        return openBgzf(dir.path(name), "r");
    };
    auto h = cut(text, "cut.gz");
    char buf[64];
    ASSERT_EQ(h->read_across(buf, 12), 12);
    EXPECT_EQ(std::string(buf, 12), text.substr(0, 12));
    ASSERT_EQ(h->read_until_across(buf, sizeof buf, '\n'), 9);
    EXPECT_EQ(std::string(buf, 9), text.substr(12, 9));
    ASSERT_EQ(h->read_until_across(buf, sizeof buf, '\n'), 10);
    EXPECT_EQ(std::string(buf, 10), text.substr(21));
    EXPECT_EQ(h->read_until_across(buf, sizeof buf, '\n'), 0);
    EXPECT_EQ(h->read_across(buf, sizeof buf), 0);
    // A last line without its newline comes back short: the end of the file.
    auto o = cut(text.substr(0, text.size() - 1), "open.gz");
    ASSERT_EQ(o->read_across(buf, 21), 21);
    ASSERT_EQ(o->read_until_across(buf, sizeof buf, '\n'), 9);
    EXPECT_EQ(std::string(buf, 9), text.substr(21, 9));
}

TEST(BGZFReader, OnlyAbsoluteSeeksAndTellAreAllowed) {
    ScratchDir dir;
    writeBgzf(dir.path("s.gz"), "hello");
    for (auto [where, whence] : {std::pair{5, SEEK_CUR}, std::pair{0, SEEK_END}}) {
        auto h = openBgzf(dir.path("s.gz"), "r");
        EXPECT_EQ(h->seek(where, whence), -1);
        EXPECT_EQ(h->error_code(), BGZFHandle::kUsageError);
        EXPECT_STREQ(h->error_text(), "usage error");
    }
}

// Damaged files fail with the cause in the handle, never a crash.
TEST(BGZFReader, DamagedAndTruncatedFilesGiveTheirError) {
    ScratchDir dir;
    std::string data = iotest::sampleText(200000, 26);
    writeBgzf(dir.path("good.gz"), data);
    const std::string good = readFile(dir.path("good.gz"));
    std::vector<size_t> sizes = blockSizes(good);
    ASSERT_GE(sizes.size(), 4u);
    size_t second = sizes[0];  // damage the second block
    auto patch = [&](size_t at, std::string bytes) {
        std::string f = good;
        f.replace(at, bytes.size(), bytes);
        return f;
    };
    std::string isize = good.substr(second + sizes[1] - 4, 4);
    std::string shortIsize = isize;
    isize[0] = char(isize[0] + 1);
    shortIsize[1] = char(shortIsize[1] - 1);  // 256 bytes fewer than the data holds
    struct Case {
        const char* what;
        std::string file;
        const char* text;  // null: reads without error
    } cases[] = {
        {"XLEN 8", patch(second + 10, "\x08"), "corrupted or invalid header"},
        {"subfield XC", patch(second + 12, "X"), "corrupted or invalid header"},
        {"not gzip", patch(second, "\x1e"), "corrupted or invalid header"},
        {"no FEXTRA", patch(second + 3, std::string(1, '\0')), "corrupted or invalid header"},
        {"BSIZE 20", patch(second + 16, std::string("\x14\x00", 2)), "corrupted or invalid header"},
        {"cut in a header", good.substr(0, second + 10), "corrupted or invalid header"},
        {"cut in a block", good.substr(0, second + 100), "truncated file"},
        {"cut in the trailer", good.substr(0, second + sizes[1] - 3), "truncated file"},
        {"ISIZE off by one", patch(second + sizes[1] - 4, isize), "zlib error"},
        {"ISIZE 256 short", patch(second + sizes[1] - 4, shortIsize), "zlib error"},
        {"deflate data garbled", patch(second + 18, std::string(40, '\xff')), "zlib error"},
        {"wrong CRC", patch(second + sizes[1] - 8, "\x01\x02"), nullptr},
        {"no end-of-file block", good.substr(0, good.size() - 28), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(dir.path("bad.gz"), c.file);
        auto opened = openBgzf(dir.path("bad.gz"), "r");
        // A clone reads its blocks from its positioned-read state directly.
        std::unique_ptr<IOHandle> clone(opened->clone());
        ASSERT_TRUE(clone);
        for (IOHandle* h : {static_cast<IOHandle*>(opened.get()), clone.get()}) {
            SCOPED_TRACE(h == clone.get() ? "clone" : "handle");
            std::string buf(10000, '\0');
            ssize_t n;
            std::string got;
            while ((n = h->read(buf.data(), buf.size())) > 0) got.append(buf.data(), size_t(n));
            if (c.text) {
                EXPECT_EQ(n, -1);
                EXPECT_STREQ(h->error_text(), c.text);
                EXPECT_NE(h->error_code(), 0);
            } else {
                EXPECT_EQ(n, 0);
                EXPECT_TRUE(sameBytes(got, data));
            }
        }
    }
}

// Real BAM files cut at many points: every read ends in data or an error.
TEST(BGZFReader, CutHtslibBamFails) {
    ScratchDir dir;
    const std::string bam = readFile(kHtslibTest + "range.bam");
    ASSERT_GT(bam.size(), 1000u);
    auto whole = openBgzf(kHtslibTest + "range.bam", "r");
    const std::string plain = readAll(whole.get());
    std::vector<size_t> sizes = blockSizes(bam);
    size_t blockEnd = 0;
    for (size_t cut = 1; cut < bam.size() - 28; cut += 977) {
        writeFile(dir.path("cut.bam"), bam.substr(0, cut));
        // A cut on a block boundary just ends the data early.
        blockEnd = 0;
        bool onBoundary = false;
        for (size_t s : sizes) {
            blockEnd += s;
            if (blockEnd == cut) onBoundary = true;
        }
        auto opened = openBgzf(dir.path("cut.bam"), "r");
        std::unique_ptr<IOHandle> clone(opened->clone());
        ASSERT_TRUE(clone);
        for (IOHandle* h : {static_cast<IOHandle*>(opened.get()), clone.get()}) {
            std::string got;
            std::string buf(4096, '\0');
            ssize_t n;
            while ((n = h->read(buf.data(), buf.size())) > 0) got.append(buf.data(), size_t(n));
            if (onBoundary) {
                EXPECT_EQ(n, 0);
            } else {
                EXPECT_EQ(n, -1) << "cut at " << cut;
                std::string text = h->error_text();
                EXPECT_TRUE(text == "truncated file" || text == "corrupted or invalid header") << text;
            }
            EXPECT_EQ(plain.compare(0, got.size(), got), 0);
        }
    }
}

// Index offsets of a source must still name the same bytes after the ranges
// that hold them are appended to another file.
TEST(BGZFCopyRange, BlockMapTranslatesEveryOffsetOfRandomRanges) {
    ScratchDir dir;
    std::mt19937 rng(31);
    // Sources with records of random sizes; every record start is an offset
    // an index could hold.
    struct Source {
        std::string path, data;
        std::vector<std::pair<uint64_t, size_t>> offsets;  // virtual offset, plain position
    };
    std::vector<Source> sources(3);
    for (size_t s = 0; s < sources.size(); s++) {
        Source& src = sources[s];
        src.path = dir.path("src" + std::to_string(s) + ".gz");
        src.data = iotest::sampleText(300000 + 50000 * s, uint32_t(40 + s));
        auto w = openBgzf(src.path, s == 1 ? "w1" : "w");
        for (size_t at = 0; at < src.data.size();) {
            src.offsets.push_back({uint64_t(w->seek(0, SEEK_CUR)), at});
            size_t n = std::min(src.data.size() - at, size_t(1 + rng() % 3000));
            ASSERT_EQ(w->write(src.data.data() + at, n), ssize_t(n));
            at += n;
        }
        src.offsets.push_back({uint64_t(w->seek(0, SEEK_CUR)), src.data.size()});
        ASSERT_EQ(w->close(), 0);
    }

    // The destination compresses on the calling thread, or on a pool whose
    // queued blocks must land before the raw ones.
    for (bool pooled : {false, true}) {
        SCOPED_TRACE(pooled ? "pooled destination" : "plain destination");
        thread_coop threads;
        for (int t = 0; t < 3; t++) threads.spawn([] {});
        // Joined after the writer is gone, however the test ends.
        std::unique_ptr<thread_coop, void (*)(thread_coop*)> joiner(&threads, [](thread_coop* p) { p->join(); });
        auto out = openBgzf(dir.path("joined.gz"), "w");
        if (pooled) {
            ASSERT_EQ(out->setThreadPool(&threads), 0);
        }
        std::string expect;
        struct Copied {
            size_t source;
            size_t first, last;  // indexes into offsets: [first, last]
            BlockMap map;
        };
        std::vector<Copied> copies;
        for (int i = 0; i < 25; i++) {
            Copied c;
            c.source = rng() % sources.size();
            Source& src = sources[c.source];
            c.first = rng() % src.offsets.size();
            c.last = std::min(src.offsets.size() - 1, c.first + rng() % 80);
            auto opened = openBgzf(src.path, "r");
            // Every other range comes from a clone, which reads in place.
            std::unique_ptr<IOHandle> clone(i % 2 ? opened->clone() : nullptr);
            IOHandle* in = clone ? clone.get() : opened.get();
            ASSERT_EQ(out->copy_range(in, off_t(src.offsets[c.first].first),
                                      off_t(src.offsets[c.last].first), &c.map),
                      0)
                << out->error_text() << " / " << in->error_text();
            EXPECT_GE(c.map.size(), 1u);
            EXPECT_LE(c.map.size(), 2u);
            size_t from = src.offsets[c.first].second, to = src.offsets[c.last].second;
            expect += src.data.substr(from, to - from);
            copies.push_back(std::move(c));
            if (i % 7 == 3) {  // records written between the copies, as a writer would
                std::string filler = "filler line " + std::to_string(i) + "\n";
                ASSERT_EQ(out->write(filler.data(), filler.size()), ssize_t(filler.size()));
                expect += filler;
            }
        }
        ASSERT_EQ(out->close(), 0);
        EXPECT_TRUE(iotest::bgzipAccepts(dir.path("joined.gz")));
        ASSERT_TRUE(sameBytes(iotest::bgzipDecompress(dir.path("joined.gz")), expect));

        auto joined = openBgzf(dir.path("joined.gz"), "r");
        for (const Copied& c : copies) {
            const Source& src = sources[c.source];
            for (size_t k = c.first; k < c.last; k++) {
                uint64_t v = src.offsets[k].first;
                auto entry = c.map.upper_bound(v);
                ASSERT_NE(entry, c.map.begin());
                --entry;
                uint64_t translated = entry->second + (v - entry->first);
                ASSERT_EQ(joined->seek(off_t(translated), SEEK_SET), 0);
                char byte;
                ASSERT_EQ(joined->read(&byte, 1), 1) << joined->error_text();
                ASSERT_EQ(byte, src.data[src.offsets[k].second]) << "source " << c.source << " offset " << k;
            }
        }
    }
}

TEST(BGZFCopyRange, RangeInsideOneBlockAddsOneEntryAndOnlyThatPiece) {
    ScratchDir dir;
    std::string data = iotest::sampleText(1000, 50);
    writeBgzf(dir.path("s.gz"), data);
    auto in = openBgzf(dir.path("s.gz"), "r");
    auto out = openBgzf(dir.path("o.gz"), "w");
    ASSERT_EQ(out->write("head", 4), 4);
    BlockMap map;
    ASSERT_EQ(out->copy_range(in.get(), 100, 400, &map), 0);
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.begin()->first, 100u);
    EXPECT_EQ(map.begin()->second, 4u);
    ASSERT_EQ(out->close(), 0);
    EXPECT_EQ(iotest::bgzipDecompress(dir.path("o.gz")), "head" + data.substr(100, 300));

    POSIXIOHandle plain;
    out = openBgzf(dir.path("p.gz"), "w");
    EXPECT_EQ(out->copy_range(&plain, 0, 10, &map), -1);
    EXPECT_EQ(out->copy_range(nullptr, 0, 10, &map), -1);
}

TEST(BGZFCopyRest, AppendsTheRestWithoutTheEndOfFileMarker) {
    ScratchDir dir;
    std::string data = iotest::sampleText(250000, 51);
    writeBgzf(dir.path("s.gz"), data);
    auto opened = openBgzf(dir.path("s.gz"), "r");
    std::unique_ptr<BGZFHandle> clone(static_cast<BGZFHandle*>(opened->clone()));
    ASSERT_TRUE(clone);
    for (BGZFHandle* in : {opened.get(), clone.get()}) {
        SCOPED_TRACE(in == clone.get() ? "clone" : "handle");
        std::string buf(70000, '\0');
        ASSERT_EQ(in->read(buf.data(), 70000), 70000);
        auto out = openBgzf(dir.path("o.gz"), "w");
        ASSERT_EQ(out->write("x", 1), 1);
        ASSERT_EQ(in->copyRest(out.get()), 0);
        ASSERT_EQ(out->write("tail", 4), 4);
        ASSERT_EQ(out->close(), 0);
        EXPECT_TRUE(iotest::bgzipAccepts(dir.path("o.gz")));
        auto back = openBgzf(dir.path("o.gz"), "r");
        EXPECT_TRUE(sameBytes(readAll(back.get()), "x" + data.substr(70000) + "tail"));
    }
}

// Workers read one file at once through clones, each at its own offsets.
TEST(BGZFClone, ClonesReadIndependentlyOnManyThreads) {
    ScratchDir dir;
    std::string data = iotest::sampleText(600000, 52);
    writeBgzf(dir.path("c.gz"), data);
    auto source = openBgzf(dir.path("c.gz"), "r");
    std::string buf(1000, '\0');
    ASSERT_EQ(source->read(buf.data(), 1000), 1000);
    std::vector<std::unique_ptr<IOHandle>> clones;
    for (int i = 0; i < 4; i++) {
        clones.emplace_back(source->clone());
        ASSERT_TRUE(clones.back());
        EXPECT_EQ(clones.back()->seek(0, SEEK_CUR), 0);
    }
    std::vector<std::string> got(clones.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < clones.size(); i++)
        threads.emplace_back([&, i] { got[i] = readAll(clones[i].get(), 1000 + 997 * i); });
    for (std::thread& t : threads) t.join();
    for (const std::string& g : got) EXPECT_TRUE(sameBytes(g, data));
    // The source goes on where it was, and its clones may seek.
    ASSERT_EQ(source->read(buf.data(), 1000), 1000);
    EXPECT_EQ(buf, data.substr(1000, 1000));
    ASSERT_EQ(clones[0]->seek(0, SEEK_SET), 0);
    ASSERT_EQ(clones[0]->read(buf.data(), 1000), 1000);
    EXPECT_EQ(buf, data.substr(0, 1000));
    EXPECT_EQ(static_cast<BGZFHandle*>(clones[0].get())->eofPresent(), 1);
}

// Every worker clones the inputs as it starts, all at the same moment: the
// clones share one cache of inflated blocks all the same (a cache pointer
// torn between two threads freed it under the clones still using it), so
// blocks one clone inflated are copied, not inflated again, by the others.
TEST(BGZFClone, ClonesMadeOnManyThreadsAtOnceShareOneCache) {
    ScratchDir dir;
    std::string data = iotest::sampleText(150000, 54);
    writeBgzf(dir.path("s.gz"), data);
    for (int round = 0; round < 20; round++) {
        auto source = openBgzf(dir.path("s.gz"), "r");
        std::vector<std::unique_ptr<IOHandle>> clones(16);
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (size_t i = 0; i < clones.size(); i++)
            threads.emplace_back([&, i] {
                while (!go.load()) std::this_thread::yield();
                clones[i].reset(source->clone());
            });
        go = true;
        for (std::thread& t : threads) t.join();
        ASSERT_TRUE(sameBytes(readAll(clones[0].get()), data));
        const uint64_t blocks = static_cast<BGZFHandle*>(clones[0].get())->inflatedBlocks();
        ASSERT_GE(blocks, 3u);
        for (size_t i = 1; i < clones.size(); i++) {
            ASSERT_TRUE(sameBytes(readAll(clones[i].get()), data));
            // Only the empty end-of-file block, which is never kept.
            EXPECT_EQ(static_cast<BGZFHandle*>(clones[i].get())->inflatedBlocks(), 1u) << "round " << round;
        }
    }
}

// A clone alone keeps no blocks (nobody could take them); once a second
// clone reads, blocks are kept and taken again. The first clone reads half
// the file alone and the rest beside the second: both read exactly what was
// written, and the second inflates nothing the first kept for it.
TEST(BGZFClone, ASecondCloneSharesOnlyWhatWasKeptAfterItCame) {
    ScratchDir dir;
    std::string data = iotest::sampleText(650000, 55);
    writeBgzf(dir.path("t.gz"), data);
    auto source = openBgzf(dir.path("t.gz"), "r");
    std::unique_ptr<IOHandle> first(source->clone());
    std::string got(data.size(), '\0');
    const size_t half = data.size() / 2;
    ASSERT_EQ(first->read(got.data(), half), ssize_t(half));
    std::unique_ptr<IOHandle> second(source->clone());
    ASSERT_EQ(first->read(got.data() + half, data.size() - half), ssize_t(data.size() - half));
    EXPECT_TRUE(sameBytes(got, data));
    auto* a = static_cast<BGZFHandle*>(first.get());
    auto* b = static_cast<BGZFHandle*>(second.get());
    const uint64_t before = a->inflatedBlocks();
    EXPECT_TRUE(sameBytes(readAll(second.get()), data));
    // The blocks the first read alone are inflated again, the later ones not.
    EXPECT_GT(b->inflatedBlocks(), 1u);
    EXPECT_LT(b->inflatedBlocks(), before);
}

// A clone that reads through the shared cache holds shared buffers; closing
// it gives them back and takes buffers of its own. Without memory for those,
// closing and destroying it must still not throw (a worker closing its
// inputs in a run short of memory ended the process in std::terminate).
TEST(BGZFClone, ClosingAndDestroyingAShareHoldingCloneNeedNoMemory) {
    ScratchDir dir;
    std::string data = iotest::sampleText(300000, 57);
    writeBgzf(dir.path("m.gz"), data);
    auto source = openBgzf(dir.path("m.gz"), "r");
    for (bool closeFirst : {true, false}) {
        std::unique_ptr<IOHandle> clone(source->clone());
        ASSERT_TRUE(clone);
        std::string got(1000, '\0');
        ASSERT_EQ(clone->read(got.data(), got.size()), ssize_t(got.size()));
        EXPECT_EQ(got, data.substr(0, got.size()));
        g_failArraysOfSize = kBgzfBlockSize;
        if (closeFirst) {
            EXPECT_NO_THROW(EXPECT_EQ(clone->close(), 0));
        }
        EXPECT_NO_THROW(clone.reset());
        g_failArraysOfSize = 0;
    }
    // The source and a new clone read on as before.
    std::unique_ptr<IOHandle> again(source->clone());
    EXPECT_TRUE(sameBytes(readAll(again.get()), data));
}

// More blocks than the clones' shared cache has slots, read by clones on
// several threads at different paces and again from the start: blocks kept
// over older ones in the same slot, and copied out while others refill
// slots, give back exactly the data written.
TEST(BGZFClone, ClonesSharingKeptBlocksReadExactlyWhileSlotsAreRefilled) {
    ScratchDir dir;
    std::string data = iotest::sampleText(300 * 700, 53);
    ASSERT_NO_FATAL_FAILURE(writeSmallBlocks(dir.path("m.gz"), data, 700));
    ASSERT_GE(blockSizes(readFile(dir.path("m.gz"))).size(), 300u);
    auto source = openBgzf(dir.path("m.gz"), "r");
    std::vector<std::unique_ptr<IOHandle>> clones;
    for (int i = 0; i < 6; i++) clones.emplace_back(source->clone());
    std::vector<std::string> got(clones.size() * 2);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < clones.size(); i++)
        threads.emplace_back([&, i] {
            got[2 * i] = readAll(clones[i].get(), 300 + 211 * i);
            if (clones[i]->seek(0, SEEK_SET) == 0) got[2 * i + 1] = readAll(clones[i].get(), 5000 - 613 * i);
        });
    for (std::thread& t : threads) t.join();
    for (const std::string& g : got) EXPECT_TRUE(sameBytes(g, data));
}

// Clones take blocks from the shared cache without copying them: a clone
// holds the block it stands in, and the one it kept, while other clones run
// the whole file through the cache's slots (which let go of those blocks and
// hand buffers round). The bytes it peeked stay as they were, and stepping
// back into the kept block reads it without inflating anything.
TEST(BGZFClone, HeldBlocksStayWhileOtherClonesRefillTheCache) {
    ScratchDir dir;
    const size_t piece = 700;
    std::string data = iotest::sampleText(300 * piece, 57);
    ASSERT_NO_FATAL_FAILURE(writeSmallBlocks(dir.path("h.gz"), data, piece));
    auto source = openBgzf(dir.path("h.gz"), "r");
    std::vector<std::unique_ptr<IOHandle>> clones;
    for (int i = 0; i < 4; i++) clones.emplace_back(source->clone());
    std::string buf(3 * piece, '\0');
    ASSERT_EQ(clones[1]->read(buf.data(), buf.size()), ssize_t(buf.size()));  // the first blocks into the cache
    auto* held = static_cast<BGZFHandle*>(clones[0].get());
    ASSERT_EQ(held->read(buf.data(), 2 * piece + 350), ssize_t(2 * piece + 350));
    const uint8_t* peeked = held->peek(350);
    ASSERT_NE(peeked, nullptr);
    EXPECT_EQ(held->inflatedBlocks(), 0u);  // both blocks came from the cache
    for (size_t i = 1; i < clones.size(); i++) {
        ASSERT_EQ(clones[i]->seek(0, SEEK_SET), 0);
        EXPECT_TRUE(sameBytes(readAll(clones[i].get(), 1000 + 333 * i), data));
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(peeked), 350), data.substr(2 * piece + 350, 350));
    // Back into the kept second block (the first is never kept).
    const off_t second = off_t(blockSizes(readFile(dir.path("h.gz")))[0]) << 16;
    ASSERT_EQ(held->seek(second | 100, SEEK_SET), 0);
    ASSERT_EQ(held->read(buf.data(), piece - 100), ssize_t(piece - 100));
    EXPECT_EQ(buf.substr(0, piece - 100), data.substr(piece + 100, piece - 100));
    EXPECT_EQ(held->inflatedBlocks(), 0u);
}

// Clones reading on over the same stretch arrive at each block together;
// while one inflates a block the others inflate the next one for the cache
// instead of the same one again. In lockstep, block by block, every clone
// reads exactly what a lone reader reads, and where the file is damaged or
// cut (a block inflated ahead of time is the damaged one) stops with the
// lone reader's error: nothing inflated ahead is kept wrong, moves a clone's
// place in the file or leaves an error behind.
TEST(BGZFClone, ClonesArrivingTogetherShareTheInflating) {
    ScratchDir dir;
    const size_t piece = 700, blocks = 120, damaged = 60;
    std::string data = iotest::sampleText(piece * blocks, 56);
    ASSERT_NO_FATAL_FAILURE(writeSmallBlocks(dir.path("good.gz"), data, piece));
    const std::string good = readFile(dir.path("good.gz"));
    std::vector<size_t> sizes = blockSizes(good);
    ASSERT_EQ(sizes.size(), blocks + 1);
    size_t at = 0;
    for (size_t k = 0; k < damaged; k++) at += sizes[k];
    auto patch = [&](size_t offset, std::string bytes) {
        std::string f = good;
        f.replace(at + offset, bytes.size(), bytes);
        return f;
    };
    std::string isize = good.substr(at + sizes[damaged] - 4, 4);
    isize[0] = char(isize[0] + 1);
    const struct {
        const char* what;
        std::string file;
    } cases[] = {
        {"sound", good},
        {"not gzip", patch(0, "\x1e")},
        {"BSIZE 20", patch(16, std::string("\x14\x00", 2))},
        {"ISIZE off by one", patch(sizes[damaged] - 4, isize)},
        {"deflate data garbled", patch(18, std::string(40, '\xff'))},
        {"cut in a block", good.substr(0, at + 100)},
        {"cut after a block", good.substr(0, at)},
    };
    struct Result {
        std::string data, error;
    };
    // Reads block by block; with a barrier every reader asks for each block
    // at the same moment.
    auto readBlocks = [&](IOHandle* h, std::barrier<>* step) {
        Result r;
        std::string buf(piece, '\0');
        bool done = false;
        for (size_t k = 0; k < blocks + 2; k++) {
            if (step) step->arrive_and_wait();
            if (done) continue;
            ssize_t n = h->read(buf.data(), piece);
            if (n > 0) r.data.append(buf.data(), size_t(n));
            if (n < 0) r.error = h->error_text();
            done = n <= 0;
        }
        return r;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(dir.path("c.gz"), c.file);
        auto lone = openBgzf(dir.path("c.gz"), "r");
        const Result want = readBlocks(lone.get(), nullptr);
        EXPECT_EQ(want.data.size() == data.size(), c.file == good);
        for (int round = 0; round < 3; round++) {
            auto source = openBgzf(dir.path("c.gz"), "r");
            std::vector<std::unique_ptr<IOHandle>> clones;
            for (int i = 0; i < 8; i++) clones.emplace_back(source->clone());
            std::barrier<> step(ptrdiff_t(clones.size()));
            std::vector<Result> got(clones.size());
            std::vector<std::thread> threads;
            for (size_t i = 0; i < clones.size(); i++)
                threads.emplace_back([&, i] { got[i] = readBlocks(clones[i].get(), &step); });
            for (std::thread& t : threads) t.join();
            for (const Result& g : got) {
                EXPECT_TRUE(sameBytes(g.data, want.data));
                EXPECT_EQ(g.error, want.error);
            }
        }
    }
}

// A run over many inputs reads each through clones that share a cache of
// inflated blocks (64 KB a block, however small the block). Those caches
// together stay within a bound, so that memory does not grow by a full cache
// for every input: 40 files of 300 blocks, each read through by two clones,
// while every handle is still open, hold far less than 40 full caches
// (about 300 MB); every clone still reads exactly what was written.
TEST(BGZFClone, CachesOfManyFilesHoldABoundedNumberOfBlocks) {
    ScratchDir dir;
    const size_t piece = 700;
    std::string data = iotest::sampleText(300 * piece, 58);
    ASSERT_NO_FATAL_FAILURE(writeSmallBlocks(dir.path("f.gz"), data, piece));
    auto heapInUse = [] {
        const struct mallinfo2 m = mallinfo2();
        return int64_t(m.uordblks + m.hblkhd);
    };
    const int64_t before = heapInUse();
    std::vector<std::unique_ptr<IOHandle>> sources, clones;
    for (int f = 0; f < 40; f++) {
        sources.push_back(openBgzf(dir.path("f.gz"), "r"));
        for (int c = 0; c < 2; c++) {
            clones.emplace_back(sources.back()->clone());
            ASSERT_TRUE(clones.back());
        }
        for (size_t c = clones.size() - 2; c < clones.size(); c++)
            ASSERT_TRUE(sameBytes(readAll(clones[c].get()), data)) << "file " << f;
    }
    EXPECT_LT(heapInUse() - before, int64_t(128) << 20);
}

TEST(BGZFClone, PipeCannotBeCloned) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string gz = readFile(kHtslibTest + "bgziptest.txt.gz");
    ASSERT_EQ(::write(fds[1], gz.data(), gz.size()), ssize_t(gz.size()));
    ::close(fds[1]);
    auto h = openBgzf("/proc/self/fd/" + std::to_string(fds[0]), "r");
    ::close(fds[0]);
    EXPECT_EQ(h->clone(), nullptr);
    EXPECT_EQ(h->error_code(), BGZFHandle::kIOError);
    EXPECT_STREQ(h->error_text(), strerror(ESPIPE));
    EXPECT_EQ(h->eofPresent(), 0);
    EXPECT_TRUE(sameBytes(readAll(h.get()), readFile(kHtslibTest + "bgziptest.txt")));
}
