// VCF and gVCF outputs written in shard parts: the joined output does not
// depend on the shards, bcftools reads it, its index (tabix's or our .idx
// loader) finds what a scan of the text finds; whole files are appended;
// VCF files are copied and indexed; failures carry the writers' messages.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "driver/thread_coop.h"
#include "readdata/genomeindex.h"
#include "readdata/iohandle.h"
#include "streamrun.h"
#include "vcftestutil.h"

namespace {

using streamrun::Genome;
using streamrun::Piece;
using vcftest::quote;

// One contig longer than the larger shard sizes, one shorter than 4096, and one of a single base
// as the smallest case.
const Genome kVcfGenome = {{"chrA", "chrB", "chrC"}, {20000, 3001, 1}};

// The length test comes first because size() - 3 would wrap round for a shorter name and make
// compare throw.
bool isGz(const std::string& path) { return path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0; }

// The text of an output; BGZF through bgzip, which also checks the blocks.
std::string vcfText(const std::string& path) {
    if (!isGz(path)) return vcftest::readFile(path);
    vcftest::CommandResult r = vcftest::run("bgzip -dc " + quote(path));
    // A failure is recorded but does not stop the test, and the caller gets whatever was
    // decompressed.
    EXPECT_EQ(0, r.status) << path;
    return r.out;
}

// Lines come back without their newline, so code that compares them with tool output has to add it
// again.
std::vector<std::string> dataLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#') lines.push_back(line);
    return lines;
}

struct TestRegion {
    std::string contig;
    uint32_t from, to;  // 1-based, inclusive
    std::string text() const { return contig + ":" + std::to_string(from) + "-" + std::to_string(to); }
};

// The data lines of text that overlap the region (END= counts).
std::string scan(const std::string& text, const TestRegion& r) {
    std::string hits;
    for (const std::string& line : dataLines(text)) {
        std::string_view contig;
        int64_t start, end;
        if (!parseRecordStart(line, &contig, &start, &end)) continue;
        // The region becomes the half-open, 0-based range from - 1 to to. For 999-5123 a record is
        // a hit if it starts before 5123 and ends after 998, so one that covers only base 999
        // (start 998, end 999) counts, and one with end 998 does not. The newline is put back to
        // match tabix output byte for byte.
        if (contig == r.contig && start < int64_t(r.to) && end > int64_t(r.from) - 1) hits += line + "\n";
    }
    return hits;
}

// Covers the first base of a contig, a single base inside one, a range that runs past the end of
// chrA (20000), a whole contig, and the contig of one base.
const std::vector<TestRegion> kRegions = {{"chrA", 1, 1},         {"chrA", 999, 5123}, {"chrA", 7777, 7777},
                                      {"chrA", 19000, 25000}, {"chrB", 1, 3001},   {"chrB", 2048, 2049},
                                      {"chrC", 1, 1}};

// What the output's own index finds: chunks from our loader, records
// filtered by overlap.
std::string indexQuery(const std::string& path, const TestRegion& r) {
    std::unique_ptr<GenomeIndex> index(GenomeIndex::create(path.c_str(), GenomeIndex::Options()));
    EXPECT_TRUE(index->load(path.c_str()));
    GenomeIndex::ContigIndex* ci = index->find(r.contig);
    GenomeIndex::Chunks chunks;
    // A contig missing from the index and a query that returns false both count as no hits, which
    // is also what scan gives for a region without records. The query takes the same half-open,
    // 0-based range that scan compares with.
    if (!ci || !ci->query(r.from - 1, r.to, &chunks)) return "";
    std::unique_ptr<IOHandle> in(openIOHandle(path.c_str(), "r"));
    std::string hits, line;
    char piece[4096];
    for (const auto& chunk : chunks) {
        // Only the start of a chunk is used; where to stop is decided by the records read from
        // there.
        in->seek(chunk.first, SEEK_SET);
        for (;;) {
            // Each read is parsed as one whole line, so records have to fit in the buffer of 4096
            // bytes. The longest REF that makeVcf writes is 3000 bases, which leaves enough space
            // for the other columns.
            ssize_t n = in->read_until(piece, sizeof piece, '\n');
            if (n <= 0) break;
            line.assign(piece, size_t(n));
            std::string_view contig;
            int64_t start, end;
            if (line[0] == '#' || !parseRecordStart(line, &contig, &start, &end)) continue;
            // Records are sorted, so the first one at or past the region's end, or on another
            // contig, ends the chunk. Records that lie before the region are passed over and
            // reading goes on, because a chunk may begin ahead of the first hit.
            if (contig != r.contig || start >= int64_t(r.to)) break;
            if (end > int64_t(r.from) - 1) hits += line;
        }
    }
    return hits;
}

struct Output {
    bool gvcf;
    const char* name;
};
// Both record styles in both file formats; the suffix of the name decides whether the tests treat
// an output as plain text or BGZF.
const Output kOutputs[] = {{false, "out.vcf"}, {false, "out.vcf.gz"}, {true, "out.g.vcf"}, {true, "out.g.vcf.gz"}};

TEST(VCFWriterTest, JoinedOutputsDoNotDependOnShards) {
    vcftest::TempDir dir;
    for (const Output& o : kOutputs) {
        variantstream::Settings settings;
        settings.gvcf = o.gvcf;
        std::string whole = dir.file(std::string("whole_") + o.name);
        // A shard size of 1 << 30 is larger than any contig here, so this run splits none of them
        // and serves as the reference.
        streamrun::run(whole, settings, kVcfGenome, kVcfGenome.whole(), 1u << 30, false);
        std::string expected = vcfText(whole);
        // Without a minimum number of records, outputs that were all empty would compare equal and
        // pass.
        ASSERT_GT(dataLines(expected).size(), 100u);
        // None of these sizes divides 20000 or 3001, so contigs do not end on a shard edge, and 7
        // puts edges within a few bases of each other.
        for (uint32_t shard : {4096u, 333u, 7u}) {
            std::string path = dir.file(std::to_string(shard) + "_" + o.name);
            streamrun::run(path, settings, kVcfGenome, kVcfGenome.whole(), shard, false);
            EXPECT_EQ(expected, vcfText(path)) << path;
        }
        // bcftools takes every record without a complaint.
        vcftest::CommandResult r = vcftest::run("bcftools view -H " + quote(whole) + " 2>&1 | wc -l");
        EXPECT_EQ(std::to_string(dataLines(expected).size()) + "\n", r.out) << o.name;
    }
}

TEST(VCFWriterTest, IndexesFindWhatAScanFinds) {
    vcftest::TempDir dir;
    for (const Output& o : kOutputs) {
        variantstream::Settings settings;
        settings.gvcf = o.gvcf;
        std::string path = dir.file(o.name);
        // Shards of 1000 bases cut the longer contigs into many parts, so the index under test has
        // to be put together from the entries of many parts.
        streamrun::run(path, settings, kVcfGenome, kVcfGenome.whole(), 1000, false);
        std::string text = vcfText(path);
        for (const TestRegion& r : kRegions) {
            std::string expected = scan(text, r);
            if (isGz(path)) {
                struct stat st;
                // Checked with ASSERT so that a missing index stops the test here, before tabix is
                // asked for regions.
                ASSERT_EQ(0, stat((path + ".tbi").c_str(), &st));
                vcftest::CommandResult t = vcftest::run("tabix " + quote(path) + " " + r.text());
                EXPECT_EQ(0, t.status);
                EXPECT_EQ(expected, t.out) << o.name << " " << r.text();
            } else {
                EXPECT_EQ(expected, indexQuery(path, r)) << o.name << " " << r.text();
            }
        }
    }
}

// Parts whose blocks are compressed on a pool place their index entries
// once the blocks are written: outputs and indexes are byte for byte those
// of parts compressed in place, and tabix finds with the index what a scan
// of the text finds.
TEST(VCFWriterTest, PartsCompressedOnAPoolWriteTheSameBytes) {
    vcftest::TempDir dir;
    thread_coop pool;
    // One empty task per spawn is enough to give the pool three threads, which then take the
    // compression work.
    for (int t = 0; t < 3; t++) pool.spawn([] {});
    // Used as a scope guard: its deleter joins the pool on each way out, also when an ASSERT
    // returns early. Being declared after the pool and the folder, it runs before either is
    // destroyed, so no thread is left working on files that are being removed.
    std::unique_ptr<thread_coop, void (*)(thread_coop*)> joiner(&pool, [](thread_coop* p) { p->join(); });
    // Long contigs and a dense stream: parts of many blocks and thousands of
    // records each, so entries wait for blocks still on the pool.
    const Genome genome = {{"chrA", "chrB", "chrC"}, {200000, 30001, 1}};
    variantstream::Settings settings;
    settings.density = 3;
    for (bool gvcf : {false, true}) {
        settings.gvcf = gvcf;
        const std::string name = gvcf ? "out.g.vcf.gz" : "out.vcf.gz";
        // Unsplit contigs first, then sizes that cut them: 200000 bases hold 12 full shards of
        // 16384 with 3392 bases left over.
        for (uint32_t shard : {1u << 30, 100000u, 16384u}) {
            const std::string tag = std::to_string(shard) + "_";
            const std::string plain = dir.file("inplace_" + tag + name), pooled = dir.file("pooled_" + tag + name);
            streamrun::run(plain, settings, genome, genome.whole(), shard, false);
            streamrun::run(pooled, settings, genome, genome.whole(), shard, false, &pool);
            const std::string bytes = vcftest::readFile(pooled);
            // Checked only for the unsplit run, where a contig is one part. At 0xff00 = 65280
            // bytes of text per block, the limit is 522240 bytes.
            if (shard == 1u << 30) {
                const std::string text = vcfText(pooled);
                ASSERT_GT(text.size(), 8u * 0xff00) << name;  // many blocks in one part
                ASSERT_GT(dataLines(text).size(), 10000u) << name;
            }
            // Compressed bytes are compared, so block borders have to agree as well as the text.
            // EXPECT_TRUE with == keeps binary content out of the message; a mismatch prints only
            // the labels.
            EXPECT_TRUE(bytes == vcftest::readFile(plain)) << name << " shard " << shard;
            EXPECT_TRUE(vcftest::readFile(pooled + ".tbi") == vcftest::readFile(plain + ".tbi"))
                << name << " shard " << shard;
            // Parts stored and compressed as they are joined: all of them
            // (no bound), none (bound 0), or every other one (a bound that
            // one waiting part reaches).
            for (int64_t bound : {int64_t(1) << 40, int64_t(0), int64_t(1)}) {
                const std::string joined = dir.file("joined_" + std::to_string(bound) + "_" + tag + name);
                // Compared with the file compressed in place, like the runs above, so the way a
                // part was compressed must leave no trace in the output or its index.
                streamrun::run(joined, settings, genome, genome.whole(), shard, false, &pool, bound);
                EXPECT_TRUE(vcftest::readFile(joined) == vcftest::readFile(plain))
                    << name << " shard " << shard << " bound " << bound;
                EXPECT_TRUE(vcftest::readFile(joined + ".tbi") == vcftest::readFile(plain + ".tbi"))
                    << name << " shard " << shard << " bound " << bound;
            }
            // The last parts of a run compressed while they are written (by
            // threads with nothing else to do) and the others stored: one
            // part, the last two, every part.
            for (int last : {1, 2, 1 << 20}) {
                const std::string mixed = dir.file("mixed_" + std::to_string(last) + "_" + tag + name);
                std::vector<int64_t> stored;
                streamrun::run(mixed, settings, genome, genome.whole(), shard, false, &pool, int64_t(1) << 40, last,
                               &stored);
                // An empty list would let the loop below pass without checking a single part.
                ASSERT_FALSE(stored.empty());
                for (size_t i = 0; i < stored.size(); i++) {
                    // Picks the last parts of the list: with 13 entries and last = 2 these are 11
                    // and 12. A value of 1 << 20 exceeds the number of parts, so it selects all of
                    // them. Nothing is demanded of the earlier parts, which may or may not have
                    // been stored.
                    if (int(i) + last >= int(stored.size())) {
                        EXPECT_EQ(0, stored[i]) << name << " shard " << shard << " last " << last << " part " << i;
                    }
                }
                EXPECT_TRUE(vcftest::readFile(mixed) == vcftest::readFile(plain))
                    << name << " shard " << shard << " last " << last;
                EXPECT_TRUE(vcftest::readFile(mixed + ".tbi") == vcftest::readFile(plain + ".tbi"))
                    << name << " shard " << shard << " last " << last;
            }
        }
        // Reads the file that the loop above left behind for shard size 16384, so the name must
        // follow that loop's naming and that size must stay in its list.
        const std::string path = dir.file("pooled_16384_" + name);
        const std::string text = vcfText(path);
        // Several regions lie across shard edges, where the entries of two parts meet. 131072 is 8
        // * 16384, so 131071-131073 takes the last two bases of one shard and the first of the
        // next; 16380-16390 does the same for the first edge of chrB.
        for (const TestRegion& r : std::vector<TestRegion>{{"chrA", 1, 1},
                                                   {"chrA", 65000, 70000},
                                                   {"chrA", 131071, 131073},
                                                   {"chrA", 190000, 200000},
                                                   {"chrB", 16380, 16390},
                                                   {"chrC", 1, 1}}) {
            vcftest::CommandResult t = vcftest::run("tabix " + quote(path) + " " + r.text());
            EXPECT_EQ(0, t.status);
            EXPECT_EQ(scan(text, r), t.out) << name << " " << r.text();
        }
    }
}

// Parts joined while every thread of the pool is busy (here: a pool whose
// threads never come free) are compressed by the writer itself; the tasks it
// overtook are dropped as it goes, rather than held until a thread is free.
TEST(VCFWriterTest, PartsJoinedWithoutAFreeThreadLeaveNoTasksBehind) {
    vcftest::TempDir dir;
    // No thread is spawned on purpose: a task handed to this pool stays queued, so the writer can
    // finish only by doing the work itself.
    thread_coop pool;
    const Genome genome = {{"chrA", "chrB"}, {200000, 30001}};
    variantstream::Settings settings;
    settings.density = 3;
    settings.gvcf = true;
    const std::string plain = dir.file("inplace.g.vcf.gz"), joined = dir.file("joined.g.vcf.gz");
    streamrun::run(plain, settings, genome, genome.whole(), 16384, false);
    // The bound of 1 << 40 is far above the size of this data, so the parts are stored first and
    // compressed when they are joined.
    streamrun::run(joined, settings, genome, genome.whole(), 16384, false, &pool, int64_t(1) << 40);
    EXPECT_TRUE(vcftest::readFile(joined) == vcftest::readFile(plain));
    EXPECT_TRUE(vcftest::readFile(joined + ".tbi") == vcftest::readFile(plain + ".tbi"));
    const size_t blocks = vcfText(joined).size() / 0xff00;
    // At least 32 blocks are required, four times the limit on tasks below, so a queue that kept
    // one task per block would clearly exceed it.
    ASSERT_GE(blocks, 32u);
    // Counted while the pool is still alive and after the run has returned, so this is what the
    // writer left behind. A few leftovers are accepted; what matters is that the number does not
    // grow with the blocks.
    EXPECT_LE(pool.backgroundCount(), 8u) << "of about " << blocks << " blocks";
}

TEST(VCFWriterTest, AppendsWholeFilesContigByContig) {
    vcftest::TempDir dir;
    for (const char* ext : {".vcf", ".vcf.gz"}) {
        variantstream::Settings settings;
        std::string whole = dir.file(std::string("whole") + ext);
        streamrun::run(whole, settings, kVcfGenome, kVcfGenome.whole(), 5000, false);
        // A file without records (its header differs) adds nothing, not even its header.
        std::string empty = dir.file(std::string("empty") + ext);
        variantstream::Settings other = settings;
        other.sample = "OTHER";
        // An empty list of pieces gives a file with a header only, and the other sample name makes
        // that header differ from the rest.
        streamrun::run(empty, other, kVcfGenome, {}, 5000, false);
        // The file without records is merged first, so a writer that took its header from the
        // first file it sees would show the wrong sample name.
        std::vector<std::string> files = {empty};
        for (const Piece& p : kVcfGenome.whole()) {
            files.push_back(dir.file(p.contig + ext));
            // One file per contig, in genome order. The merges below follow the same order, which
            // the comparison with the whole file depends on.
            streamrun::run(files.back(), settings, kVcfGenome, {p}, 5000, false);
        }
        std::string joined = dir.file(std::string("joined") + ext);
        VCFWriter writer("Joiner", streamrun::writerOptions(false, false));
        writer.open(joined.c_str());
        for (const std::string& f : files) writer.merge(f.c_str());
        writer.close();
        // Text is compared here and not bytes, so the blocks of a joined file may be cut in other
        // places than those of a file written in one go.
        EXPECT_EQ(vcfText(whole), vcfText(joined)) << ext;
        if (isGz(joined)) {
            std::string text = vcfText(joined);
            for (const TestRegion& r : kRegions)
                EXPECT_EQ(scan(text, r), vcftest::run("tabix " + quote(joined) + " " + r.text()).out) << r.text();
        }
    }
}

}  // namespace

namespace {

// Returns an empty string if nothing is thrown, so a body that unexpectedly succeeds fails the
// comparison with the expected message. Exceptions not derived from std::exception pass through to
// the test framework.
std::string failure(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(VCFWriterTest, FailuresNameTheWriterAndTheFile) {
    vcftest::TempDir dir;
    GenomeIndex::Options options = streamrun::writerOptions(false, false);
    variantstream::Settings settings;
    // A part of one shard, kept for the merges below.
    std::string good = dir.file("good.vcf.gz");
    // Writes the first 5000 bases of chrA as a part through a clone of the main writer. The engine
    // fills a result of the GVCF type while the merges take the VCF type, so the contig index is
    // swapped over into the caller's result. The clone is declared before the engine that holds a
    // pointer to it, and so outlives it.
    auto writePart = [&](VCFWriter& main, const std::string& partPath, VCFWriter::Result* result) {
        std::unique_ptr<VCFWriter> part(main.clone());
        variantstream::ShardWriter engine(settings, part.get(), "W");
        GVCFWriter::Result r;
        engine.writeShard("chrA", 0, 5000, false, partPath, &r);
        std::swap(result->ci, r.ci);
    };

    EXPECT_EQ("W: failed to open output file " + dir.file("no/such/dir.vcf"), failure([&] {
                  VCFWriter w("W", options);
                  w.open(dir.file("no/such/dir.vcf").c_str());
              }));
    EXPECT_EQ("W: failed to open temp file " + dir.file("missing_0") + ", No such file or directory", failure([&] {
                  VCFWriter w("W", options);
                  w.open(good.c_str());
                  VCFWriter::Result r;
                  // The part itself is written properly, under a name other than the one merged
                  // next, so the failure comes from opening the missing file.
                  writePart(w, dir.file("part_0"), &r);
                  w.mergeTempFile(&r, dir.file("missing_0").c_str());
              }));
    // A plain part under a BGZF output is read as BGZF and fails.
    EXPECT_EQ("W: failed to read from temp file, ", failure([&] {
                  // Only the first 34 characters are compared, which is the length of the fixed
                  // text up to and including the comma and space; the reason that follows is left
                  // open.
                  VCFWriter w("W", options);
                  w.open(good.c_str());
                  VCFWriter::Result r;
                  writePart(w, dir.file("part_1"), &r);
                  vcftest::writeFile(dir.file("plain_1"), std::string(70000, 'x'));
                  w.mergeTempFile(&r, dir.file("plain_1").c_str());
              }).substr(0, 34));
    // A part cut short.
    EXPECT_EQ("W: failed to read from temp file, ", failure([&] {
                  VCFWriter w("W", options);
                  w.open(good.c_str());
                  VCFWriter::Result r;
                  writePart(w, dir.file("part_2"), &r);
                  // Half of a valid part: it begins like a good one, so the error can only come up
                  // while it is being read.
                  std::string bytes = vcftest::readFile(dir.file("part_2"));
                  vcftest::writeFile(dir.file("part_2"), bytes.substr(0, bytes.size() / 2));
                  w.mergeTempFile(&r, dir.file("part_2").c_str());
              }).substr(0, 34));
    // A stream of another kind.
    EXPECT_EQ("W: Incompatible temp file format", failure([&] {
                  VCFWriter w("W", options);
                  w.open(good.c_str());
                  VCFWriter::Result r;
                  writePart(w, dir.file("part_3"), &r);
                  // dup gives the handle a descriptor of its own, so closing it does not close the
                  // standard input of the test process.
                  POSIXIOHandle other(dup(0));
                  w.merge(&r, &other);
              }));
    EXPECT_EQ("W: failed to load index for file " + dir.file("noindex.vcf.gz"), failure([&] {
                  // The file exists but has no index beside it, and merging a whole file needs
                  // one.
                  vcftest::writeFile(dir.file("noindex.vcf.gz"), "");
                  VCFWriter w("W", options);
                  w.open(dir.file("joined.vcf.gz").c_str());
                  w.merge(dir.file("noindex.vcf.gz").c_str());
              }));

    // A full disk: the output (or its index) cannot be completed, and the
    // run must not take it for complete.
    for (const char* name : {"full.vcf", "full.vcf.gz"}) {
        std::string path = dir.file(name);
        // On Linux each write to /dev/full fails with "No space left on device", so a link to it
        // acts as an output on a full disk. The parts get names of their own and stay regular
        // files.
        ASSERT_EQ(0, symlink("/dev/full", path.c_str()));
        EXPECT_EQ("W: failed to close output file " + path + ": write failed: No space left on device", failure([&] {
                      VCFWriter w("W", options);
                      w.open(path.c_str());
                      VCFWriter::Result r;
                      // A part of 5000 bases is small enough to be held back by the output stream,
                      // so the error appears only in close().
                      writePart(w, path + "_0", &r);
                      w.mergeTempFile(&r, (path + "_0").c_str());
                      w.close();
                  }));
        // A part larger than what the stream holds back fails as it is
        // copied.
        std::string big = dir.file(std::string("big_") + name);
        ASSERT_EQ(0, symlink("/dev/full", big.c_str()));
        EXPECT_EQ("W: failed to read write to file " + big + ": write failed: No space left on device", failure([&] {
                      VCFWriter w("W", options);
                      w.open(big.c_str());
                      std::unique_ptr<VCFWriter> part(w.clone());
                      variantstream::ShardWriter engine(settings, part.get(), "W");
                      GVCFWriter::Result r;
                      // writePart always writes 5000 bases, so the longer part of 2000000 is set
                      // up by hand. It overflows what the stream holds back, and the error comes
                      // from the merge, with another message than the one from close().
                      engine.writeShard("chrA", 0, 2000000, false, big + "_0", &r);
                      VCFWriter::Result joined;
                      std::swap(joined.ci, r.ci);
                      w.mergeTempFile(&joined, (big + "_0").c_str());
                  }));
        std::string data = dir.file(std::string("data_") + name);
        // Only the index is sent to the full device, under the suffix that belongs to the format.
        // The data goes to a normal file, so what fails is saving the index at the end of close().
        std::string indexPath = data + (isGz(data) ? ".tbi" : ".idx");
        ASSERT_EQ(0, symlink("/dev/full", indexPath.c_str()));
        EXPECT_EQ("W: failed to save index for file " + data, failure([&] {
                      VCFWriter w("W", options);
                      w.open(data.c_str());
                      VCFWriter::Result r;
                      writePart(w, data + "_0", &r);
                      w.mergeTempFile(&r, (data + "_0").c_str());
                      w.close();
                  }));
    }
}

TEST(CopyAndIndexVcfTest, CopiesAndIndexes) {
    vcftest::TempDir dir;
    // chrM has a contig line but no records, which tests a contig that the header names and the
    // index has nothing for.
    std::string text = vcftest::makeVcf({{"chr1", 200000, 400}, {"chr2", 50000, 50}, {"chrM", 16569, 0}}, 7);
    vcftest::writeFile(dir.file("in.vcf"), text);
    // Copied to BGZF with a tabix index, and indexed in place as plain text.
    copyAndIndexVcf(dir.file("in.vcf").c_str(), dir.file("out.vcf.gz").c_str(), nullptr);
    EXPECT_EQ(text, vcfText(dir.file("out.vcf.gz")));
    // Without an output name nothing is copied and the index is written for the input itself,
    // where indexQuery looks for it.
    copyAndIndexVcf(dir.file("in.vcf").c_str(), nullptr, nullptr);
    std::vector<TestRegion> regions = {{"chr1", 1, 200000}, {"chr1", 5000, 9000}, {"chr1", 150000, 150010},
                                   {"chr2", 1, 1000},   {"chr2", 49000, 50000}, {"chrM", 1, 16569}};
    size_t hits = 0;
    for (const TestRegion& r : regions) {
        std::string expected = scan(text, r);
        // Adds up bytes, not records; it only has to show that the regions did not all come back
        // empty.
        hits += expected.size();
        EXPECT_EQ(expected, vcftest::run("tabix " + quote(dir.file("out.vcf.gz")) + " " + r.text()).out) << r.text();
        EXPECT_EQ(expected, indexQuery(dir.file("in.vcf"), r)) << r.text();
    }
    EXPECT_GT(hits, 0u);
    // The index lists the contigs of the header's group in header order.
    vcftest::CommandResult names = vcftest::run("tabix -l " + quote(dir.file("out.vcf.gz")));
    // chrM is absent from the list because it has no records, although the header declares it.
    EXPECT_EQ("chr1\nchr2\n", names.out);
}

TEST(CopyAndIndexVcfTest, RefusesInputItCannotIndex) {
    vcftest::TempDir dir;
    const std::string header = "##fileformat=VCFv4.2\n##contig=<ID=c1,length=100000>\n#CHROM\tPOS\tID\tREF\tALT\n";
    struct Case {
        std::string body;
        std::string message;
    } cases[] = {
        {"c1\t100\t.\tA\tG\nc1\t5000\t.\tA\tG\nc1\t4000\t.\tA\tG\n", "Input file IN is not sorted at line 6 (c1:4000)"},
        {"c1\t100\t.\tA\tG\nc2\t10\t.\tA\tG\nc1\t200\t.\tA\tG\n", "Input file IN is not sorted at line 6 (c1:200)"},
        {"c1\t100\t.\tA\tG\nc1\t200\t.\n", "Too few fields at line 5"},
        {"c1\t100\t.\tA\tG\nc1\t200\t.\tA\tG", "Truncated file IN"},
    };
    for (const Case& c : cases) {
        std::string in = dir.file("in.vcf");
        vcftest::writeFile(in, header + c.body);
        std::string expected = c.message;
        // IN stands for the path, which is known only at run time. The search respects case, so it
        // does not match the start of "Input", and the message about too few fields has no
        // placeholder and stays as it is.
        size_t at = expected.find("IN");
        if (at != std::string::npos) expected.replace(at, 2, in);
        EXPECT_EQ(expected, failure([&] { copyAndIndexVcf(in.c_str(), dir.file("out.vcf.gz").c_str(), nullptr); }));
        // The same message is expected with and without an output file, so the checks must not
        // depend on whether a copy is made.
        EXPECT_EQ(expected, failure([&] { copyAndIndexVcf(in.c_str(), nullptr, nullptr); }));
    }
    EXPECT_EQ("Failed to open file " + dir.file("none.vcf") + ", No such file or directory",
              failure([&] { copyAndIndexVcf(dir.file("none.vcf").c_str(), dir.file("o.vcf").c_str(), nullptr); }));
    // in.vcf is still the truncated file of the last case. Getting the error about the output
    // shows that creating it fails before the end of the input is checked.
    EXPECT_EQ("Failed to create file " + dir.file("no/o.vcf") + ", No such file or directory",
              failure([&] { copyAndIndexVcf(dir.file("in.vcf").c_str(), dir.file("no/o.vcf").c_str(), nullptr); }));
}

}  // namespace
