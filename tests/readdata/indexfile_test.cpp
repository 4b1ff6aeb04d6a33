// The ".tbi" and ".idx" files: layout as read back by bgzip and raw bytes,
// and the messages of the loaders on files that are not indexes, are cut
// short, are stale or are malformed.
#include <gtest/gtest.h>

#include <memory>

#include "readdata/linearindex.h"
#include "readdata/tabix.h"
#include "vcftestutil.h"

using vcftest::quote;
using vcftest::run;
using vcftest::TempDir;

namespace {

// Negative header values are passed here as unsigned: le32(0xffffffffu) yields the four bytes that
// a signed reader takes as -1. The loader tests use this to build negative counts.
std::string le32(uint32_t v) {
    std::string s;
    appendLE32(s, v);
    return s;
}

std::string le64(uint64_t v) {
    std::string s;
    appendLE64(s, v);
    return s;
}

// The decompressed bytes of a BGZF file, by bgzip.
std::string inflated(const std::string& path) { return run("bgzip -dc " + quote(path)).out; }

// Writes raw index bytes as a BGZF file with bgzip.
void writeBgzf(const TempDir& dir, const std::string& path, const std::string& bytes) {
    // The same scratch file "raw" is rewritten on each call, and the shell's ">" truncates the
    // target, so one test can write many versions of an index to one path and nothing of the
    // former version remains.
    vcftest::writeFile(dir.file("raw"), bytes);
    run("bgzip -c " + quote(dir.file("raw")) + " > " + quote(path));
}

// Builds the fixed 36 bytes of a tabix header (the magic and eight 32-bit fields) and then the
// names. The name block's length is taken from the string, but nRef is passed separately so that a
// test can let the two disagree. The caller must include the NUL after each name.
std::string tbiHeader(int32_t nRef, const std::string& names) {
    std::string h = std::string("TBI\1") + le32(nRef) + le32(2) + le32(1) + le32(2) + le32(2) + le32('#') + le32(0) +
                    le32((uint32_t)names.size());
    return h + names;
}

// Takes the path of the data file; the loader itself appends ".tbi". Each call uses a fresh Tabix,
// so no state of a former load can affect the result. The capture must be ended before returning,
// hence the result is held in ok.
bool loadTabix(const std::string& data, std::string* err) {
    // The extra parentheses are needed: without them the line would declare a function named t
    // instead of an object.
    Tabix t((GenomeIndex::Options()));
    testing::internal::CaptureStderr();
    bool ok = t.load(data.c_str());
    *err = testing::internal::GetCapturedStderr();
    return ok;
}

// Like loadTabix, but a caller who wants to inspect the loaded index passes its own through into.
// Otherwise a temporary one is made, which own frees on return.
bool loadLinear(const std::string& data, std::string* err, LinearIndex* into = nullptr) {
    std::unique_ptr<LinearIndex> own;
    if (!into) {
        own.reset(new LinearIndex(GenomeIndex::Options()));
        into = own.get();
    }
    testing::internal::CaptureStderr();
    bool ok = into->load(data.c_str());
    *err = testing::internal::GetCapturedStderr();
    return ok;
}

}  // namespace

TEST(TabixFileTest, SavedLayoutHasPresetsLeadingLinearEntriesAndTrailer) {
    TempDir dir;
    std::string data = dir.file("out.bed.gz");
    vcftest::writeFile(data, "x");
    Tabix t((GenomeIndex::Options()));
    std::string n1 = "c1", n2 = "c2";
    t.setContigs({{n1.c_str(), 0, 0}, {n2.c_str(), 0, 0}});  // c1 has no data: left out
    GenomeIndex::ContigIndex* ci = t.newContigIndex("c2");
    // BGZF offsets are virtual: the block's file offset shifted left by 16, plus the position
    // within the inflated block. 0x10000 is thus the start of a block at file offset 1.
    ci->setStart(0x10000);
    // The third argument is the offset just after the record, so this record occupies 0x10000 to
    // 0x10020. Its start, 81921, lies in the 16384-base window 5 (81920 to 98303), which belongs
    // to the smallest-level bin 4681 + 5 = 4686.
    ci->add(5 * 16384 + 1, 5 * 16384 + 2, 0x10020);
    ci->finish();
    t.addContigIndex(ci);
    ASSERT_TRUE(t.save(data.c_str()));

    std::string bytes = inflated(data + ".tbi");
    // The ".bed.gz" name selects the BED preset: format 0x10000 with sequence, begin and end in
    // columns 1, 2 and 3. The contig count is 1 and the name block is 3 bytes because only c2 has
    // data.
    std::string expect = std::string("TBI\1") + le32(1) + le32(0x10000) + le32(1) + le32(2) + le32(3) + le32('#') +
                         le32(0) + le32(3) + std::string("c2\0", 3);
    // One bin, 4686, with one chunk that runs from the contig's start offset to the end of its
    // only record.
    expect += le32(1) + le32(4681 + 5) + le32(1) + le64(0x10000) + le64(0x10020);
    expect += le32(6);
    // Windows 0 to 4 hold no record, yet they are saved with the offset of the first record and
    // not with 0, as is window 5, which holds it.
    for (int i = 0; i < 6; ++i) expect += le64(0x10000);
    // The trailer is the 64-bit count of records without coordinates.
    expect += le64(0);
    EXPECT_EQ(bytes, expect);
}

// Saves the same three records with and without the sharded option and compares only the number of
// bins. Folding moves the chunks of small bins into a larger enclosing bin; sharded indexes keep
// the bins they were built with.
TEST(TabixFileTest, SaveFoldsSparseBinsUnlessSharded) {
    TempDir dir;
    for (bool sharded : {false, true}) {
        std::string data = dir.file(sharded ? "s.vcf.gz" : "n.vcf.gz");
        vcftest::writeFile(data, "x");
        GenomeIndex::Options o;
        o.sharded = sharded;
        Tabix t(o);
        GenomeIndex::ContigIndex* ci = t.newContigIndex("c");
        ci->setStart(0);
        // Three windows of one block each, far apart.
        ci->add(100, 101, 0x10000);
        // The starts 100, 300000 and 900000 fall in windows 0, 18 and 54, hence in three separate
        // 16 kb bins. All are below 1048576, so a single 1 Mb bin can enclose them, which is why
        // folding can end with one bin.
        ci->add(300000, 300001, 0x20000);
        ci->add(900000, 900001, 0x30000);
        ci->finish();
        t.addContigIndex(ci);
        ASSERT_TRUE(t.save(data.c_str()));
        std::string bytes = inflated(data + ".tbi");
        // The first contig's bin count follows the 36 header bytes and the 2 bytes of the name "c"
        // with its NUL.
        uint32_t nBin = readLE32(bytes.data() + 36 + 2);
        EXPECT_EQ(nBin, sharded ? 3u : 1u) << (sharded ? "sharded" : "normal");
        // tabix still reads it.
        EXPECT_EQ(run("tabix -l " + quote(data)).out, "c\n");
    }
}

// The steps share one index path and depend on their order: first no index exists, then each step
// overwrites it with a file that gets a little further through the loader before it fails.
TEST(TabixFileTest, LoaderMessages) {
    TempDir dir;
    std::string data = dir.file("d.vcf.gz"), err;
    vcftest::writeFile(data, "");
    std::string tbi = data + ".tbi";

    EXPECT_FALSE(loadTabix(data, &err));
    EXPECT_EQ(err, "Failed to open tabix file " + tbi + ": No such file or directory\n");

    writeBgzf(dir, tbi, "CSI\1 not tabix at all");
    EXPECT_FALSE(loadTabix(data, &err));
    EXPECT_EQ(err, "File " + tbi + " is not a tabix file\n");

    // Only 8 of the 36 header bytes are present, so the magic is accepted and the failure comes
    // from the header stage.
    writeBgzf(dir, tbi, std::string("TBI\1") + le32(1));
    EXPECT_FALSE(loadTabix(data, &err));
    EXPECT_EQ(err, "Failed to load header from tabix file " + tbi + ": file truncated\n");

    // The explicit length keeps the NUL, at which a plain conversion from the literal would stop.
    std::string names("c1\0", 3);
    // The header is complete and promises one contig, but no contig data follow, so the message
    // now names the indices stage.
    writeBgzf(dir, tbi, tbiHeader(1, names));
    EXPECT_FALSE(loadTabix(data, &err));
    EXPECT_EQ(err, "Failed to load indices from tabix file " + tbi + ": file truncated\n");

    // One bin, one chunk, no linear entries; without a trailer it still loads.
    std::string body = le32(1) + le32(4681) + le32(1) + le64(100) + le64(200) + le32(0);
    writeBgzf(dir, tbi, tbiHeader(1, names) + body);
    Tabix t((GenomeIndex::Options()));
    ASSERT_TRUE(t.load(data.c_str()));
    EXPECT_EQ(t.count, 1);
    // With no window entries in the file, start and current can come only from the chunk's two
    // ends, 100 and 200.
    EXPECT_EQ(t.find("c1")->start, 100);
    EXPECT_EQ(t.find("c1")->current, 200);

    // Each case is a well-formed BGZF file whose contents break one rule. Where a case needs its
    // own window entries, body.substr drops the last 4 bytes of body, its window count of 0, and a
    // new count follows. The huge chunk count claims 0x7fffffff chunks but supplies a single pair
    // of offsets.
    struct Bad {
        const char* what;
        std::string bytes;
    } bad[] = {
        {"repeated name", tbiHeader(2, std::string("c1\0c1\0", 6)) + body + body},
        {"negative bins", tbiHeader(1, names) + le32(0xffffffffu)},
        {"negative chunks", tbiHeader(1, names) + le32(1) + le32(4681) + le32(0x80000000u)},
        {"huge chunk count", tbiHeader(1, names) + le32(1) + le32(4681) + le32(0x7fffffff) + le64(1) + le64(2)},
        {"negative windows", tbiHeader(1, names) + le32(0) + le32(0xfffffff0u)},
        {"names longer than said", tbiHeader(1, std::string("c1\0c2\0", 6))},
        // A window entry past the first record of its window makes queries
        // pass over that window's records.
        {"window entry past the data", tbiHeader(1, names) + body.substr(0, body.size() - 4) + le32(2) + le64(100) +
                                           le64(300)},
        {"chunk ending before it begins", tbiHeader(1, names) + le32(1) + le32(4681) + le32(1) + le64(200) + le64(100) +
                                              le32(0)},
        {"falling window entries", tbiHeader(1, names) + body.substr(0, body.size() - 4) + le32(3) + le64(0) +
                                       le64(150) + le64(120)},
    };
    for (const Bad& b : bad) {
        writeBgzf(dir, tbi, b.bytes);
        EXPECT_FALSE(loadTabix(data, &err)) << b.what;
        // rfind with position 0 tests for a prefix only, so the reason after the colon may differ
        // from case to case.
        EXPECT_EQ(err.rfind("Failed to load indices from tabix file " + tbi + ": ", 0), 0u) << b.what << ": " << err;
    }
    // Leading windows without records have 0; equal entries share a record.
    writeBgzf(dir, tbi, tbiHeader(1, names) + body.substr(0, body.size() - 4) + le32(4) + le64(0) + le64(100) +
                            le64(100) + le64(150));
    // The last entry, 150, is larger than the chunk's begin but still inside the chunk of 100 to
    // 200, whereas the 300 rejected above lies beyond its end.
    EXPECT_TRUE(loadTabix(data, &err)) << err;
}

TEST(LinearIndexFileTest, SavedLayoutAndRoundTrip) {
    TempDir dir;
    std::string data = dir.file("d.vcf");
    // The data file has to be at least as long as the largest offset used below, 600, because the
    // loader refuses bins that point past its end.
    vcftest::writeFile(data, std::string(700, 'x'));
    GenomeIndex::Options sharded;
    sharded.sharded = true;  // keeps the bins as built
    LinearIndex li(sharded);
    std::string n1 = "c1", n2 = "c2";
    li.setContigs({{n1.c_str(), 0, 1000}, {n2.c_str(), 0, 30000}});
    GenomeIndex::ContigIndex* ci = li.newContigIndex("c2");
    ci->setStart(500);
    // The record starts at 20000; with bins of 8000 bases that is bin 20000 / 8000 = 2. It
    // occupies bytes 500 to 600 of the data file.
    ci->add(20000, 20005, 600);
    ci->finish();
    li.addContigIndex(ci);
    ASSERT_TRUE(li.save(data.c_str()));

    std::string bytes = vcftest::readFile(data + ".idx");
    // The expected contig count is 1, as c1 has no records. For c2 come the bin width, 3 bins, the
    // longest record (20005 - 20000 = 5), a zero and the record count. Three bins need four
    // offsets: bins 0 and 1 are empty and begin at 500 like bin 2, and the last offset, 600,
    // closes bin 2.
    std::string body = le32(1) + std::string("c2\0", 3) + le32(8000) + le32(3) + le32(5) + le32(0) + le32(1) +
                       le64(500) + le64(500) + le64(500) + le64(600);
    // Guards the subtraction below: if bytes were shorter than body, the unsigned difference would
    // wrap around and substr would throw.
    ASSERT_GT(bytes.size(), body.size());
    EXPECT_EQ(bytes.substr(0, 12), std::string("TIDX") + le32(1) + le32(3));
    // Only the tail is compared, since the header holds values that change from run to run, such
    // as the path of the scratch directory.
    EXPECT_EQ(bytes.substr(bytes.size() - body.size()), body);
    // The literal is split because an octal escape takes up to three digits: unsplit, "\01000"
    // would begin with the single character \010 and not with a NUL followed by "1000".
    EXPECT_NE(bytes.find(std::string("DICT:c1\0" "1000\0", 13)), std::string::npos);
    EXPECT_NE(bytes.find(std::string("DICT:c2\0" "30000\0", 14)), std::string::npos);

    LinearIndex back((GenomeIndex::Options()));
    std::string err;
    ASSERT_TRUE(loadLinear(data, &err, &back)) << err;
    EXPECT_EQ(err, "");
    // Both contigs come back although only c2 has bins, because names and lengths are restored
    // from the DICT properties.
    ASSERT_EQ(back.contigs.size(), 2u);
    EXPECT_STREQ(back.contigs[0].name, "c1");
    EXPECT_EQ(back.contigs[1].length, 30000u);
    // The cast gives access to bins, which the base type returned by find does not offer. It keeps
    // a null pointer null, so the check after it still works.
    auto* c2 = static_cast<LinearIndex::ChrIndex*>(back.find("c2"));
    ASSERT_NE(c2, nullptr);
    EXPECT_EQ(c2->bins, (std::vector<int64_t>{500, 500, 500, 600}));
    EXPECT_EQ(c2->start, 500);
    EXPECT_EQ(c2->current, 600);
    EXPECT_EQ(back.count, 1);
    EXPECT_EQ(back.find("c1"), nullptr);
}

TEST(LinearIndexFileTest, LoaderMessages) {
    TempDir dir;
    std::string data = dir.file("d.vcf"), err;
    std::string idx = data + ".idx";
    // The length matters: the headers below state a data size of 10, and the loader compares it
    // with the real file.
    vcftest::writeFile(data, "0123456789");
    EXPECT_FALSE(loadLinear(data, &err));
    EXPECT_EQ(err, "Failed to open index file " + idx + ": No such file or directory\n");

    // Stamped far in the future, so that no staleness warning interferes.
    std::string head = le32(1) + le32(3) + std::string("d.vcf\0", 6) + le64(10) + le64(4102444800000ull) +
                       std::string("\0", 1) + le32(0);
    vcftest::writeFile(idx, "XXXX" + head.substr(0, 8));
    EXPECT_FALSE(loadLinear(data, &err));
    EXPECT_EQ(err, "File " + idx + " is not an index file\n");
    // An interval-tree index (type 2) is not this kind either.
    vcftest::writeFile(idx, "TIDX" + le32(2) + head.substr(4) + le32(0) + le32(0));
    EXPECT_FALSE(loadLinear(data, &err));
    EXPECT_EQ(err, "File " + idx + " is not an index file\n");

    // The first 14 bytes of head are the type, the version and the 6 bytes of the name, so the
    // file ends just before the data size.
    vcftest::writeFile(idx, "TIDX" + head.substr(0, 14));
    EXPECT_FALSE(loadLinear(data, &err));
    EXPECT_EQ(err, "Failed to load header from index file " + idx + ": file truncated\n");

    std::string good = "TIDX" + head + le32(0);  // no properties
    // The contig's name, width and bin count are there, but its remaining fields and offsets are
    // cut off.
    vcftest::writeFile(idx, good + le32(1) + std::string("c1\0", 3) + le32(8000) + le32(1));
    EXPECT_FALSE(loadLinear(data, &err));
    EXPECT_EQ(err, "Failed to load indices from index file " + idx + ": file truncated\n");

    // A contig with 0 bins still has one offset, since n bins are stored as n + 1 offsets.
    std::string contig = std::string("c1\0", 3) + le32(8000) + le32(0) + le32(1) + le32(0) + le32(2) + le64(0);
    // The count of 2 matches the contents; the fault lies only in the repeated name.
    vcftest::writeFile(idx, good + le32(2) + contig + contig);
    EXPECT_FALSE(loadLinear(data, &err));
    EXPECT_EQ(err.rfind("Failed to load indices from index file " + idx, 0), 0u) << err;
    // A position is mapped to its bin by dividing by the width, so a width of 0 cannot be
    // accepted.
    std::string zeroWidth = std::string("c1\0", 3) + le32(0) + le32(0) + le32(1) + le32(0) + le32(2) + le64(0);
    vcftest::writeFile(idx, good + le32(1) + zeroWidth);
    EXPECT_FALSE(loadLinear(data, &err));

    vcftest::writeFile(idx, good + le32(1) + contig);
    EXPECT_TRUE(loadLinear(data, &err)) << err;
    // Bin offsets falling or past the data file's 10 bytes, and a contig
    // left over after the count: each hides records from queries.
    auto withBins = [](int64_t a, int64_t b) {
        // One bin that begins at offset a and ends at offset b.
        return std::string("c1\0", 3) + le32(8000) + le32(1) + le32(1) + le32(0) + le32(2) + le64(a) + le64(b);
    };
    // In turn: offsets that fall from 6 to 4, an end of 11 in a 10-byte file, a contig after a
    // count of 0, and a second contig after a count of 1.
    const std::string corrupted[] = {good + le32(1) + withBins(6, 4), good + le32(1) + withBins(0, 11),
                                     good + le32(0) + contig, good + le32(1) + contig + contig};
    for (const std::string& bytes : corrupted) {
        vcftest::writeFile(idx, bytes);
        EXPECT_FALSE(loadLinear(data, &err));
        EXPECT_EQ(err, "Failed to load indices from index file " + idx + ": file corrupted\n");
    }
    // An end offset equal to the file size is valid, as the last record ends exactly there.
    vcftest::writeFile(idx, good + le32(1) + withBins(4, 10));
    EXPECT_TRUE(loadLinear(data, &err)) << err;
    // The index is left untouched and the data file grows to 11 bytes. With the stamp in the
    // future, only the size can reveal the change.
    vcftest::writeFile(data, "0123456789+");
    EXPECT_FALSE(loadLinear(data, &err));
    EXPECT_EQ(err, "File size mismatch in index header " + idx + "\n");
}

// In version 2 the header flag 0x8000 announces a dictionary of names with 32-bit lengths, where
// version 3 has text properties. Loading converts it: the index then reports version 3 with flags
// cleared, and each entry becomes a "DICT:" property. The order chrB, chrA checks that contigs
// keep the file's order and are not sorted. The file's time stamp is 0, so err may hold a
// staleness warning and is not compared.
TEST(LinearIndexFileTest, Version2DictionaryBecomesContigs) {
    TempDir dir;
    std::string data = dir.file("v2.vcf"), err;
    vcftest::writeFile(data, "0123456789");
    std::string bytes = "TIDX" + le32(1) + le32(2) + std::string("v2.vcf\0", 7) + le64(10) + le64(0) +
                        std::string("\0", 1) + le32(0x8000) + le32(2) + std::string("chrB\0", 5) + le32(200) +
                        std::string("chrA\0", 5) + le32(100) + le32(0);
    vcftest::writeFile(data + ".idx", bytes);
    LinearIndex li((GenomeIndex::Options()));
    ASSERT_TRUE(loadLinear(data, &err, &li)) << err;
    EXPECT_EQ(li.version, 3);
    EXPECT_EQ(li.flags, 0);
    ASSERT_EQ(li.contigs.size(), 2u);
    EXPECT_STREQ(li.contigs[0].name, "chrB");
    EXPECT_EQ(li.contigs[0].length, 200u);
    EXPECT_STREQ(li.contigs[1].name, "chrA");
    EXPECT_EQ(li.properties[1], (std::pair<std::string, std::string>("DICT:chrA", "100")));
}
