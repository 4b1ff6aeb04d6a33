/*
 * Tests the processor report, the size, clock and memory figures, file streams that share one
 * descriptor, and the string splitters. The report runs against a fake cpuid set through two
 * globals, so its exact text can be compared. The stream tests write a temporary file, read it
 * through the streams and compare the bytes with the content held in memory. The streams borrow
 * the owner's descriptor, so they are closed before the owner.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "driver/sysutil.h"

namespace {
// A processor offering leaves up to maxLeaf and extended leaves up to
// maxExt; every register answers a recognisable number.
uint32_t g_maxLeaf, g_maxExt;
void fakeCpuid(uint32_t leaf, uint32_t, uint32_t r[4]) {
    // Answering with the leaf number lets the report show which leaf a figure came from, as
    // 00000007 on the extended line.
    r[0] = r[1] = r[2] = r[3] = leaf;
    if (leaf == 0) {
        r[0] = g_maxLeaf;
        // The processor spreads its vendor name over EBX, EDX and ECX in that order, so the middle
        // part goes in r[3] and the last in r[2].
        memcpy(&r[1], "Genu", 4);
        memcpy(&r[3], "ineI", 4);
        memcpy(&r[2], "ntel", 4);
    } else if (leaf == 0x80000000u) {
        r[0] = g_maxExt;
    } else if (leaf >= 0x80000002u && leaf <= 0x80000004u) {
        const char* brand = "Test CPU @ 1.00GHz";
        // Three leaves of 16 bytes make 48, plus a terminator. Leaf 0x80000002 gets "Test CPU @
        // 1.00G", the next "Hz" and zeros, the last only zeros.
        char text[49] = {};
        memcpy(text, brand, strlen(brand));
        memcpy(r, text + 16 * (leaf - 0x80000002u), 16);
    }
}

std::string reportFor(uint32_t maxLeaf, uint32_t maxExt, size_t size = 1024) {
    g_maxLeaf = maxLeaf;
    g_maxExt = maxExt;
    std::vector<char> buf(size);
    formatSystemReport(buf.data(), size, "Linux", "6.1.0", fakeCpuid);
    return buf.data();
}

std::string tempFile(const std::string& content) {
    char path[] = "/tmp/sysutil_test.XXXXXX";
    int fd = mkstemp(path);
    EXPECT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
    close(fd);
    return path;
}

// A repeatable pseudo-random sequence, for file contents and walks over them.
struct Lcg {
    uint32_t x;
    uint32_t operator()() { return x = x * 1664525u + 1013904223u; }
};

std::string randomContent(Lcg& next, int size) {
    std::string content;
    // Takes the top byte, because the low bits of such a generator repeat after a short cycle.
    for (int i = 0; i < size; ++i) content += char(next() >> 24);
    return content;
}
}  // namespace

TEST(SystemReport, StopsWhereTheProcessorStops) {
    EXPECT_EQ(reportFor(0, 0), "os version: Linux 6.1.0\ncpu vendor: GenuineIntel\n");
    // A highest leaf of 6 leaves out the extended line and, though 0x80000008 is on offer, the amd
    // bits and brand lines too.
    EXPECT_EQ(reportFor(6, 0x80000008u),
              "os version: Linux 6.1.0\ncpu vendor: GenuineIntel\n"
              " signature: 00000001\n  features: 00000001 00000001\n");
    EXPECT_EQ(reportFor(0xd, 0x80000004u),
              "os version: Linux 6.1.0\ncpu vendor: GenuineIntel\n"
              " signature: 00000001\n  features: 00000001 00000001\n"
              "  extended: 00000007 00000007\n  amd bits: 80000001 80000001\n"
              "     brand: Test CPU @ 1.00GHz\n");
    EXPECT_EQ(reportFor(0xd, 0x80000000u).find("amd bits"), std::string::npos);
    // No room for the 48 brand bytes: the label is taken back.
    std::string cut = reportFor(0xd, 0x80000004u, 170);
    // The lines up to amd bits take 160 characters, so a buffer of 170 has only 10 left.
    EXPECT_EQ(cut.find("brand"), std::string::npos) << cut;
    EXPECT_NE(cut.find("amd bits"), std::string::npos) << cut;
    // The real one is built once and kept.
    EXPECT_EQ(systemReport(), systemReport());
    EXPECT_NE(std::string(systemReport()).find("cpu vendor: "), std::string::npos);
}

TEST(SysUtil, SizesAndFigures) {
    std::string path = tempFile("12345");
    EXPECT_EQ(fileSize(path.c_str()), 5);
    unlink(path.c_str());
    EXPECT_EQ(fileSize(path.c_str()), -1);
    // 1.4e9 seconds is some 44 years: a clock counted from boot would fail here.
    EXPECT_GT(wallClockSeconds(), 1.4e9);
    EXPECT_GT(peakMemoryBytes(), 0u);
    EXPECT_GT(currentMemoryBytes(), 0u);
}

TEST(FopenPread, StreamsShareOneDescriptor) {
    std::string content;
    for (int i = 0; i < 5000; ++i) content += char('a' + i % 26);
    std::string path = tempFile(content);
    FILE* owner = fopen(path.c_str(), "r");
    ASSERT_TRUE(owner);
    FILE* a = fopenPread(owner, 0);
    // The second argument is a buffer size, not a start position: b also delivers the content from
    // its first byte.
    FILE* b = fopenPread(owner, 100);
    ASSERT_TRUE(a && b);
    // Interleaved reads each see the file from their own position.
    std::string ra, rb;
    char buf[333];
    for (;;) {
        size_t na = fread(buf, 1, sizeof buf, a);
        ra.append(buf, na);
        size_t nb = fread(buf, 1, 77, b);
        rb.append(buf, nb);
        // a is through after 16 reads (15 of 333 bytes, one of 5) while b needs 65, so the end of
        // one must not stop the loop.
        if (na == 0 && nb == 0) break;
    }
    EXPECT_EQ(ra, content);
    EXPECT_EQ(rb, content);
    // Seeks stay inside [0, size].
    EXPECT_EQ(fseek(a, 0, SEEK_END), 0);
    EXPECT_EQ(ftell(a), 5000);
    EXPECT_NE(fseek(a, 1, SEEK_END), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(fseek(a, 4990, SEEK_SET), 0);
    EXPECT_EQ(fread(buf, 1, sizeof buf, a), 10u);
    EXPECT_EQ(fputc('x', b), EOF);  // read-only
    // Closing these must not close the shared descriptor, and their reads must not have moved its
    // offset to the end, or the owner's read below would fail.
    fclose(a);
    fclose(b);
    // The descriptor still belongs to its owner.
    EXPECT_EQ(fread(buf, 1, 3, owner), 3u);
    fclose(owner);
    unlink(path.c_str());
}

TEST(FopenPread, SeeksAndReadsAgainstTheFile) {
    // Random seeks back and forth, inside and outside the bytes the stream
    // read last, with reads shorter and longer than its buffer.
    Lcg next{12345};
    const std::string content = randomContent(next, 20000);
    std::string path = tempFile(content);
    FILE* owner = fopen(path.c_str(), "r");
    ASSERT_TRUE(owner);
    FILE* s = fopenPread(owner, 100);
    ASSERT_TRUE(s);
    int64_t at = 0;
    std::vector<char> buf(400);
    for (int step = 0; step < 5000; ++step) {
        const uint32_t r = next();
        if (r % 3 == 0) {
            at = int64_t(next() % (content.size() + 1));
            ASSERT_EQ(fseeko(s, at, SEEK_SET), 0);
        } else if (r % 3 == 1) {
            const int64_t delta = int64_t(next() % 301) - 150;
            // A step that would leave the file is skipped, as the stream refuses it and the
            // assertion would fail.
            if (at + delta >= 0 && at + delta <= int64_t(content.size())) {
                ASSERT_EQ(fseeko(s, delta, SEEK_CUR), 0);
                at += delta;
            }
        }
        const size_t want = 1 + next() % buf.size();
        const size_t got = fread(buf.data(), 1, want, s);
        ASSERT_EQ(got, std::min<size_t>(want, content.size() - size_t(at))) << "step " << step;
        ASSERT_EQ(std::string(buf.data(), got), content.substr(size_t(at), got)) << "step " << step;
        at += int64_t(got);
        ASSERT_EQ(ftello(s), at);
        // A short read sets the end-of-file flag, which would otherwise carry over into a step
        // that does not seek.
        clearerr(s);
    }
    fclose(s);
    fclose(owner);
    unlink(path.c_str());
}

TEST(FopenPread, StatePeeksInPlaceAgainstTheFile) {
    // The state read directly: views of random lengths up to the buffer's
    // size at random offsets, stepping on, back, and across the end of what
    // the last read brought in (the part already here is kept).
    Lcg next{777};
    const std::string content = randomContent(next, 3000);
    std::string path = tempFile(content);
    FILE* owner = fopen(path.c_str(), "r");
    ASSERT_TRUE(owner);
    PreadState* state = nullptr;
    FILE* s = fopenPread(owner, 100, &state);
    ASSERT_TRUE(s && state);
    const int64_t size = int64_t(content.size());
    for (int step = 0; step < 5000; ++step) {
        const uint32_t r = next() % 4;
        if (r == 0) {
            ASSERT_TRUE(state->moveTo(int64_t(next() % (content.size() + 1))));
        } else if (r == 1) {
            ASSERT_TRUE(state->moveTo(std::max<int64_t>(0, state->offset - int64_t(next() % 120))));
        }
        const int64_t at = state->offset;
        const size_t want = next() % 101;
        size_t got = 0;
        const uint8_t* view = state->peek(want, &got);
        // The view must be non-null even when it holds 0 bytes, at the end of the file or when
        // none were asked for.
        ASSERT_TRUE(view);
        ASSERT_EQ(got, std::min<size_t>(want, size_t(size - at))) << "step " << step;
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(view), got), content.substr(size_t(at), got))
            << "step " << step;
        ASSERT_EQ(state->offset, at);  // a view does not move the position
        state->offset += int64_t(std::min<size_t>(got, next() % 101));
    }
    // Moves stay inside [0, size], as the stream's seeks do.
    EXPECT_TRUE(state->moveTo(size));
    errno = 0;
    EXPECT_FALSE(state->moveTo(size + 1));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(state->moveTo(-1));
    EXPECT_EQ(state->offset, size);
    fclose(s);
    fclose(owner);
    unlink(path.c_str());
}

TEST(FopenPread, RefusesPipes) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE* p = fdopen(fds[0], "r");
    errno = 0;
    // A pipe has no positions to read at, so no stream is made and p stays with the caller, who
    // still closes it.
    EXPECT_EQ(fopenPread(p, 0), nullptr);
    EXPECT_EQ(errno, ESPIPE);
    fclose(p);
    close(fds[1]);
}

TEST(Splitters, InPlaceAndCopies) {
    struct Case { const char* text; const char* sep; std::vector<std::string> pieces; };
    const Case cases[] = {
        {"a;b;", ";", {"a", "b"}},
        {"a;;b", ";", {"a", "", "b"}},
        {";a", ";", {"", "a"}},
        {"", ";", {}},
        {"abc", ";", {"abc"}},
        {"a::b::", "::", {"a", "b"}},
    };
    // An empty piece is kept at the front and in the middle but dropped at the end, so "a;b;"
    // gives two pieces and "" none.
    for (const Case& c : cases) {
        std::vector<std::string> copies;
        splitString(c.text, c.sep, copies);
        EXPECT_EQ(copies, c.pieces) << c.text;
        // Splitting in place writes terminators into the text, so it needs its own writable copy,
        // which must outlive the pieces pointing into it.
        std::string text = c.text;
        // The entry already here must survive, hence size + 1 and pieces[i + 1] below.
        std::vector<char*> pieces = {nullptr};  // not cleared
        splitInPlace(text.data(), c.sep, pieces);
        ASSERT_EQ(pieces.size(), c.pieces.size() + 1) << c.text;
        for (size_t i = 0; i < c.pieces.size(); ++i) EXPECT_EQ(pieces[i + 1], c.pieces[i]);
    }

    std::string before, after;
    splitFirst("key=a=b", "=", before, after);
    EXPECT_EQ(before + "|" + after, "key|a=b");
    splitFirst("plain", "=", before, after);
    EXPECT_EQ(before + "|" + after, "plain|");

    char text[] = "left::right::more";
    char *first, *rest;
    EXPECT_EQ(splitFirstInPlace(text, "::", &first, &rest), 2u);
    EXPECT_STREQ(first, "left");
    EXPECT_STREQ(rest, "right::more");
    char none[] = "solo";
    // 0 reports that no separator was found; rest is then null, so check before using it.
    EXPECT_EQ(splitFirstInPlace(none, "::", &first, &rest), 0u);
    EXPECT_STREQ(first, "solo");
    EXPECT_EQ(rest, nullptr);
}

TEST(Splitters, EveryPieceKept) {
    struct Case { const char* text; char sep; std::vector<std::string> pieces; };
    const Case cases[] = {
        {"", ',', {""}},
        {"a", ',', {"a"}},
        {"a,", ',', {"a", ""}},
        {",a", ',', {"", "a"}},
        {"a,,b", ',', {"a", "", "b"}},
        {",", ',', {"", ""}},
        {"x:y\tz", '\t', {"x:y", "z"}},
    };
    // Unlike with splitString(), the last piece is kept even when empty, so n separators give n +
    // 1 pieces: "a," gives two and "" one.
    for (const Case& c : cases) EXPECT_EQ(splitAll(c.text, c.sep), c.pieces) << c.text;
}

TEST(Splitters, KeyValueLists) {
    std::map<std::string, std::string> m;
    // The later a replaces the first, flag gets an empty value, the empty item between two commas
    // becomes an empty key, and c splits at its first = only.
    parseKeyValueList("a=1,b=2,a=3,flag,,c=x=y", ",", "=", m);
    std::map<std::string, std::string> expect = {
        {"a", "3"}, {"b", "2"}, {"flag", ""}, {"", ""}, {"c", "x=y"}};
    EXPECT_EQ(m, expect);
    std::map<std::string, std::string> info;
    parseKeyValueList("DP=10;AF=0.5;DB", ";", "=", info);
    EXPECT_EQ(info.size(), 3u);
    EXPECT_EQ(info["AF"], "0.5");
}
