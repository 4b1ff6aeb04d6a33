/*
 * Checks the file handles on real files in a scratch directory: choice of handle by extension,
 * buffered reading, seeking and writing, cloning, range copies and error reports. Handles come
 * mostly from openIOHandle; some tests wrap a raw descriptor to see who closes it or how a pipe
 * behaves. Failures show as -1 or null with the cause in error_code, while short input is no
 * error. Many sizes are chosen around the 16 KiB buffer, so that a call is served partly or wholly
 * from memory. Written data may stay in that buffer until flush or close, which must therefore
 * come before a file is read back.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "iotestutil.h"
#include "readdata/bgzfhandle.h"
#include "readdata/iohandle.h"

using iotest::readFile;
using iotest::ScratchDir;
using iotest::writeFile;

namespace {

std::unique_ptr<IOHandle> openRead(const std::string& path) {
    return std::unique_ptr<IOHandle>(openIOHandle(path.c_str(), "r"));
}

// F_GETFD only queries the descriptor and fails if the number is not open, so the check has no
// side effects.
bool descriptorOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

}  // namespace

TEST(OpenIOHandle, PicksTheKindFromTheLastExtension) {
    ScratchDir dir;
    // A directory ending in ".gz" shows that only the extension of the last path component counts.
    std::filesystem::create_directory(dir.path("dir.gz"));
    struct Case {
        const char* name;
        bool bgzf;
    } cases[] = {{"calls.vcf.gz", true},   {"calls.vcf", false}, {"calls.gzip", false},
                 {"calls.GZ", false},      {"dir.gz/calls.vcf", false}, {"gz", false}};
    for (const Case& c : cases) {
        // Mode "w" creates the files, so the cases need no preparation. Besides the directory case
        // they show that the match is exact: "gzip", "GZ" and a bare "gz" without a dot all give
        // the plain handle.
        std::unique_ptr<IOHandle> h(openIOHandle(dir.path(c.name).c_str(), "w"));
        ASSERT_TRUE(h) << c.name;
        EXPECT_EQ(dynamic_cast<BGZFHandle*>(h.get()) != nullptr, c.bgzf) << c.name;
        EXPECT_EQ(dynamic_cast<POSIXIOHandle*>(h.get()) != nullptr, !c.bgzf) << c.name;
    }
}

TEST(OpenIOHandle, MissingFileIsReportedAndGivesNull) {
    ScratchDir dir;
    for (const char* name : {"missing.vcf", "missing.vcf.gz"}) {
        std::string path = dir.path(name);
        testing::internal::CaptureStderr();
        IOHandle* h = openIOHandle(path.c_str(), "r");
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(err, "Failed to open " + path + ": No such file or directory\n");
    }
}

TEST(POSIXIOHandle, ReadsInPiecesToTheEnd) {
    ScratchDir dir;
    std::string data = iotest::sampleText(16384);
    writeFile(dir.path("f"), data);
    auto h = openRead(dir.path("f"));
    std::string got(10000, '\0');
    EXPECT_EQ(h->read(got.data(), 10000), 10000);
    EXPECT_EQ(got, data.substr(0, 10000));
    // Only 16384 - 10000 = 6384 bytes are left, so the count is short; the next call returns 0,
    // which marks the end and not an error.
    EXPECT_EQ(h->read(got.data(), 10000), 6384);
    EXPECT_EQ(got.substr(0, 6384), data.substr(10000));
    EXPECT_EQ(h->read(got.data(), 10000), 0);
    EXPECT_EQ(h->read(got.data(), 0), 0);
}

TEST(POSIXIOHandle, ReadUntilStopsAfterTheDelimiterOrAtTheEnd) {
    ScratchDir dir;
    writeFile(dir.path("f"), "a\nbc");
    auto h = openRead(dir.path("f"));
    char buf[16];
    EXPECT_EQ(h->read_until(buf, sizeof(buf), '\n'), 2);
    EXPECT_EQ(std::string(buf, 2), "a\n");
    // The last line has no delimiter, yet it is returned with its length. A caller must look at
    // the last byte to learn whether a line was complete.
    EXPECT_EQ(h->read_until(buf, sizeof(buf), '\n'), 2);
    EXPECT_EQ(std::string(buf, 2), "bc");
    EXPECT_EQ(h->read_until(buf, sizeof(buf), '\n'), 0);

    // A line longer than the caller's room comes in pieces; one that spans
    // the 16 KiB buffer comes whole.
    std::string line(20000, 'x');
    writeFile(dir.path("g"), "ab\n" + line + "\nz");
    h = openRead(dir.path("g"));
    std::string got(30000, '\0');
    // The room of 2 is used up by "ab", so the newline comes alone in the next call with a count
    // of 1.
    EXPECT_EQ(h->read_until(got.data(), 2, '\n'), 2);
    EXPECT_EQ(h->read_until(got.data(), 30000, '\n'), 1);
    // The line begins at offset 3 and therefore crosses offset 16384; the count includes the
    // newline.
    EXPECT_EQ(h->read_until(got.data(), 30000, '\n'), 20001);
    EXPECT_EQ(got.substr(0, 20001), line + "\n");
}

TEST(POSIXIOHandle, SeekWithinAndOutsideTheBufferAndThroughClones) {
    ScratchDir dir;
    std::string data = iotest::sampleText(50000, 2);
    writeFile(dir.path("f"), data);
    auto h = openRead(dir.path("f"));
    char buf[100];
    ASSERT_EQ(h->read(buf, 100), 100);
    // The steps build on each other: after seeking to 10 and reading 100 bytes the position is
    // 110, so moving by 5 gives 115. From the end, 50000 - 100 is 49900. The last step lands
    // exactly on the end, which is allowed and reads nothing.
    struct Step {
        off_t where;
        int whence;
        off_t expect;
    } steps[] = {{10, SEEK_SET, 10},        {5, SEEK_CUR, 115},     {40000, SEEK_SET, 40000},
                 {-100, SEEK_END, 49900},   {0, SEEK_SET, 0},       {50000, SEEK_SET, 50000}};
    for (const Step& s : steps) {
        ASSERT_EQ(h->seek(s.where, s.whence), s.expect);
        EXPECT_EQ(h->seek(0, SEEK_CUR), s.expect);
        ssize_t n = h->read(buf, 100);
        EXPECT_EQ(std::string(buf, size_t(n)), data.substr(size_t(s.expect), 100)) << s.expect;
    }
    // Unlike lseek, the handle refuses positions beyond the end of the file.
    EXPECT_EQ(h->seek(50001, SEEK_SET), -1);
    EXPECT_EQ(h->error_code(), EINVAL);
    EXPECT_EQ(h->seek(-1, SEEK_SET), -1);

    // A clone starts at the source's position and reads independently.
    ASSERT_EQ(h->seek(20000, SEEK_SET), 20000);
    ASSERT_EQ(h->read(buf, 10), 10);
    // The clone is declared after h and so destroyed before it, as it must be when it uses the
    // descriptor that h owns.
    std::unique_ptr<IOHandle> c(h->clone());
    ASSERT_TRUE(c);
    std::string fromClone(30000, '\0');
    // The clone starts at 20010, which leaves 50000 - 20010 = 29990 bytes. h still stands at 20010
    // afterwards.
    EXPECT_EQ(c->read(fromClone.data(), 30000), 29990);
    EXPECT_EQ(fromClone.substr(0, 29990), data.substr(20010));
    EXPECT_EQ(h->read(buf, 10), 10);
    EXPECT_EQ(std::string(buf, 10), data.substr(20010, 10));
    EXPECT_EQ(c->seek(100, SEEK_SET), 100);
    EXPECT_EQ(c->read(buf, 10), 10);
    EXPECT_EQ(std::string(buf, 10), data.substr(100, 10));
}

TEST(POSIXIOHandle, ClonesShareTheDescriptorWhichTheSourceOwns) {
    ScratchDir dir;
    writeFile(dir.path("f"), "hello");
    // Opened directly so that the test knows the number and can probe it after the handles are
    // gone.
    int fd = ::open(dir.path("f").c_str(), O_RDONLY);
    auto* source = new POSIXIOHandle(fd, false);
    delete source->clone();
    EXPECT_TRUE(descriptorOpen(fd));
    delete source;
    // Probed at once, before another open could reuse the number.
    EXPECT_FALSE(descriptorOpen(fd));

    // Neither a handle without a descriptor nor one open for writing can be cloned; both give null
    // and EBADF.
    POSIXIOHandle prototype;
    EXPECT_EQ(prototype.clone(), nullptr);
    EXPECT_EQ(prototype.error_code(), EBADF);
    std::unique_ptr<IOHandle> w(openIOHandle(dir.path("w").c_str(), "w"));
    EXPECT_EQ(w->clone(), nullptr);
    EXPECT_EQ(w->error_code(), EBADF);
}

TEST(POSIXIOHandle, PipeReadsButCannotSeek) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Three bytes fit in the pipe's buffer, so this does not block. Closing the write end next
    // lets the read for 8 bytes end after 3 instead of waiting for more.
    ASSERT_EQ(::write(fds[1], "abc", 3), 3);
    ::close(fds[1]);
    POSIXIOHandle h(fds[0], false);
    char buf[8];
    EXPECT_EQ(h.read(buf, 8), 3);
    // Even asking for the position fails on a pipe.
    EXPECT_EQ(h.seek(0, SEEK_CUR), -1);
    EXPECT_EQ(h.error_code(), EBADF);
}

TEST(POSIXIOHandle, WriteTellFlushAndModeChecks) {
    ScratchDir dir;
    std::string data = iotest::sampleText(20000, 3);
    std::unique_ptr<IOHandle> h(openIOHandle(dir.path("out.txt").c_str(), "w"));
    EXPECT_EQ(h->write(data.data(), data.size()), 20000);
    // The position counts buffered bytes too: all 20000 were accepted, but only one full buffer of
    // 16384 is in the file, and the other 3616 wait for the flush.
    EXPECT_EQ(h->seek(0, SEEK_CUR), 20000);
    EXPECT_EQ(std::filesystem::file_size(dir.path("out.txt")), 16384u);
    // A write handle can report its position but cannot move it.
    EXPECT_EQ(h->seek(0, SEEK_SET), -1);
    EXPECT_EQ(h->error_code(), EBADF);
    char buf[4];
    EXPECT_EQ(h->read(buf, 4), -1);
    EXPECT_EQ(h->flush(), 0);
    EXPECT_EQ(readFile(dir.path("out.txt")), data);
    EXPECT_EQ(h->close(), 0);
    // Closing again is harmless and returns 0.
    EXPECT_EQ(h->close(), 0);
}

TEST(POSIXIOHandle, PrintfWritesLongTextWholeWithoutNul) {
    ScratchDir dir;
    std::unique_ptr<IOHandle> h(openIOHandle(dir.path("p.txt").c_str(), "w"));
    std::string expect;
    // With the terminating NUL, 1023 characters need exactly 1024 bytes and 1024 characters one
    // more. The letter depends on the length, so text from a wrong call would show in the
    // comparison.
    for (size_t length : {0, 1023, 1024, 5000}) {
        std::string text(length, char('a' + length % 26));
        EXPECT_EQ(IOHandle::printf(h.get(), "%s", text.c_str()), ssize_t(length));
        expect += text;
    }
    EXPECT_EQ(IOHandle::printf(h.get(), "%d|%s|%.2f\n", 42, "x", 0.5), 10);
    expect += "42|x|0.50\n";
    ASSERT_EQ(h->close(), 0);
    EXPECT_EQ(readFile(dir.path("p.txt")), expect);
}

TEST(POSIXIOHandle, CopyRangeOnlyFromTheSameKind) {
    ScratchDir dir;
    std::string data = iotest::sampleText(5000, 4);
    writeFile(dir.path("src.txt"), data);
    {
        // The scope ends the handle's life, so its data are written out before the file is opened
        // for reading below.
        BGZFHandle bgzf;
        ASSERT_EQ(bgzf.openFile(dir.path("src.gz").c_str(), "w"), 0);
        ASSERT_EQ(bgzf.write("abc", 3), 3);
    }
    auto src = openRead(dir.path("src.txt"));
    auto gz = openRead(dir.path("src.gz"));
    std::unique_ptr<IOHandle> out(openIOHandle(dir.path("out.txt").c_str(), "w"));
    EXPECT_EQ(out->copy_range(gz.get(), 0, 3, nullptr), -1);
    EXPECT_EQ(out->error_code(), EINVAL);
    EXPECT_EQ(out->copy_range(nullptr, 0, 3, nullptr), -1);
    EXPECT_EQ(out->copy_range(src.get(), 10, 10, nullptr), 0);
    EXPECT_EQ(out->copy_range(src.get(), 100, 3100, nullptr), 0);
    // Asks for 5000 bytes where 1000 are left and still returns 0, so success does not prove that
    // the whole range was copied.
    EXPECT_EQ(out->copy_range(src.get(), 4000, 9000, nullptr), 0);  // stops at the end
    ASSERT_EQ(out->close(), 0);
    EXPECT_EQ(readFile(dir.path("out.txt")), data.substr(100, 3000) + data.substr(4000));
}

// A full disk must surface at close, not vanish in the destructor.
TEST(POSIXIOHandle, CloseReportsAFailedFinalWrite) {
    // On Linux, writes to /dev/full fail with ENOSPC.
    std::unique_ptr<IOHandle> h(openIOHandle("/dev/full", "w"));
    ASSERT_TRUE(h);
    // The 4 bytes are only buffered, so this succeeds; the failure appears when close writes them.
    EXPECT_EQ(h->write("data", 4), 4);
    EXPECT_EQ(h->close(), -1);
    EXPECT_EQ(h->error_code(), ENOSPC);
    EXPECT_STREQ(h->error_text(), strerror(ENOSPC));
}

// The return value tells the sides apart: -2 when reading fails, -3 when writing fails, 0
// otherwise, even if the input ends early. Ranges are half-open, so 10 to 2500 copies 2490 bytes.
TEST(CopyFileRange, CopiesTheRangeAndReportsEachSidesFailure) {
    ScratchDir dir;
    std::string data = iotest::sampleText(3000, 5);
    writeFile(dir.path("in"), data);
    FILE* in = fopen(dir.path("in").c_str(), "r");
    FILE* out = fopen(dir.path("out").c_str(), "w");
    EXPECT_EQ(copyFileRange(out, in, 7, 7), 0);
    EXPECT_EQ(copyFileRange(out, in, 10, 2500), 0);
    EXPECT_EQ(copyFileRange(out, in, 2900, 4000), 0);  // stops at the end of in
    fclose(out);
    EXPECT_EQ(readFile(dir.path("out")), data.substr(10, 2490) + data.substr(2900));

    FILE* full = fopen("/dev/full", "w");
    ASSERT_TRUE(full);
    // The failure must be seen within the call, although 100 bytes would fit in a stdio buffer and
    // could otherwise go unnoticed until fclose. Reading from 0 also shows that in is repositioned
    // after the earlier copy reached its end.
    EXPECT_EQ(copyFileRange(full, in, 0, 100), -3);
    EXPECT_EQ(errno, ENOSPC);
    fclose(full);
    fclose(in);

    FILE* writeOnly = fopen(dir.path("wo").c_str(), "w");
    out = fopen(dir.path("out2").c_str(), "w");
    // A stream opened only for writing cannot be read, which stands in for a read error while the
    // output is fine.
    EXPECT_EQ(copyFileRange(out, writeOnly, 0, 100), -2);
    fclose(writeOnly);
    fclose(out);
}
