#include <gtest/gtest.h>
#include <htslib/sam.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bamtestutil.h"
#include "samrecord.h"
#include "readdata/bamfile.h"
#include "readdata/bamindex.h"
#include "readdata/cramimpl.h"
#include "readdata/readcache.h"

namespace {

// Everything a reader produced: the header, the records and, when it
// stopped on an error, what it printed and threw.
struct ReadResult {
    std::vector<std::string> targets;  // "name:length"
    std::string text;
    std::vector<RecordPtr> records;
    std::string error;
};

ReadResult readOurs(const std::string& path) {
    ReadResult out;
    testing::internal::CaptureStderr();
    try {
        BAMImpl h(path);
        h.open("r");
        h.readHeader();
        for (int32_t i = 0; i < h.header->n_targets; ++i)
            out.targets.push_back(std::string(h.header->target_name[i]) + ":" + std::to_string(h.header->target_len[i]));
        out.text = h.header->text;
        BamRecord* r = nullptr;
        try {
            while (h.readRecord(&r) > 0) out.records.emplace_back(bam_record_dup(r));
        } catch (...) {
            bam_record_free(r);
            throw;
        }
        bam_record_free(r);
    } catch (const std::exception& e) {
        out.error = e.what();
    }
    std::string err = testing::internal::GetCapturedStderr();
    if (!out.error.empty()) out.error = err + "|" + out.error;
    return out;
}

ReadResult readHts(const std::string& path) {
    ReadResult out;
    hts_set_log_level(HTS_LOG_OFF);
    samFile* f = sam_open(path.c_str(), "r");
    if (!f) {
        out.error = "open";
        return out;
    }
    sam_hdr_t* h = sam_hdr_read(f);
    if (!h) {
        out.error = "header";
        sam_close(f);
        return out;
    }
    for (int32_t i = 0; i < h->n_targets; ++i)
        out.targets.push_back(std::string(h->target_name[i]) + ":" + std::to_string(h->target_len[i]));
    out.text = std::string(h->text, h->l_text).c_str();
    bam1_t* b = bam_init1();
    int rc;
    while ((rc = sam_read1(f, h, b)) >= 0) out.records.emplace_back(recordFromHts(b));
    if (rc < -1) out.error = "read";
    bam_destroy1(b);
    sam_hdr_destroy(h);
    sam_close(f);
    return out;
}

bool sameRecord(const BamRecord* a, const BamRecord* b) {
    return a->tid == b->tid && a->pos == b->pos && a->bin == b->bin && a->mapq == b->mapq &&
           a->l_qname == b->l_qname && a->flag == b->flag && a->n_cigar == b->n_cigar && a->l_qseq == b->l_qseq &&
           a->mtid == b->mtid && a->mpos == b->mpos && a->isize == b->isize && a->l_aux == b->l_aux &&
           a->data_len == b->data_len && std::memcmp(a->data, b->data, a->data_len) == 0;
}

// The nine core columns of a record as samtools prints them.
std::string coreColumns(const BamRecord* r, const BamHeader* h) {
    auto contig = [&](int32_t tid) { return tid < 0 ? std::string("*") : std::string(h->target_name[tid]); };
    std::string cigar;
    for (int k = 0; k < r->n_cigar; ++k) {
        uint32_t c = bamrec_cigar_at(bamrec_cigar(r), k);
        cigar += std::to_string(bamrec_oplen(c)) + kCigarOpLetters[bamrec_op(c)];
    }
    std::string mate = r->mtid < 0 ? "*" : r->mtid == r->tid ? "=" : contig(r->mtid);
    return std::string(bamrec_qname(r)) + "\t" + std::to_string(r->flag) + "\t" + contig(r->tid) + "\t" +
           std::to_string(r->pos + 1) + "\t" + std::to_string(r->mapq) + "\t" + (cigar.empty() ? "*" : cigar) + "\t" +
           mate + "\t" + std::to_string(r->mpos + 1) + "\t" + std::to_string(r->isize) + "\n";
}

std::string samtoolsCore(const std::string& bam, const std::string& region) {
    return shellOutput("samtools view '" + bam + "' '" + region + "' | cut -f1-9");
}

// BGZF-compresses raw BAM bytes with bgzip (an independent writer).
void writeBgzf(const std::string& path, const std::vector<uint8_t>& raw) {
    writeBytes(path + ".raw", raw);
    ASSERT_EQ(iotest::run("bgzip -c '" + path + ".raw' > '" + path + "'"), 0);
}

// The number of BGZF blocks of a file, from their BSIZE fields.
size_t blockCount(const std::string& path) {
    const std::vector<uint8_t> file = readBytes(path);
    size_t n = 0;
    for (size_t at = 0; at + 18 <= file.size(); ++n) at += (file[at + 16] | file[at + 17] << 8) + 1;
    return n;
}

std::vector<uint8_t> decompressed(const std::string& bam) {
    std::string text = iotest::bgzipDecompress(bam);
    return std::vector<uint8_t>(text.begin(), text.end());
}

// samtools' core columns of a region, only the records at or after a
// 0-based position.
std::string samtoolsCoreFrom(const std::string& bam, const std::string& region, long minPos) {
    std::istringstream lines(samtoolsCore(bam, region));
    std::string out;
    for (std::string line; std::getline(lines, line);) {
        size_t col = 0;
        for (int i = 0; i < 3; ++i) col = line.find('\t', col) + 1;
        if (std::stol(line.substr(col)) - 1 >= minPos) out += line + "\n";
    }
    return out;
}

// Every record of a region through a fresh iterator.
std::string fetchCore(BAMHandle* h, int32_t tid, int32_t beg, int32_t end) {
    BAMImpl::FetchState it(h);
    it.seek(tid, beg, end, 0);
    std::string out;
    while (it.record) {
        out += coreColumns(it.record, h->header);
        it.advance();
    }
    return out;
}

std::unique_ptr<BAMHandle> openIndexed(const std::string& path) {
    std::unique_ptr<BAMHandle> h(openBamHandle(path.c_str(), nullptr, true));
    h->readHeader();
    return h;
}

const std::string kCorrupt = "corrupted or truncated\n|file read error";

}  // namespace

TEST(BamFile, DecodeMatchesHtslib) {
    std::string dir = scratchDir("bamfile_decode");
    std::vector<std::string> files = {exampleBam(), makeBam(dir, "synthetic", syntheticSam(300, 11))};
    std::string listing = shellOutput("find /usr/share/htslib-test/test -type f \\( -name '*.bam' -o -name '*.sam' \\) | sort");
    std::istringstream list(listing);
    std::string src;
    int converted = 0;
    while (std::getline(list, src)) {
        if (src.size() > 4 && src.compare(src.size() - 4, 4, ".bam") == 0) {
            files.push_back(src);
            continue;
        }
        std::string out = dir + "/conv" + std::to_string(converted++) + ".bam";
        if (iotest::run("samtools view --no-PG -b -o '" + out + "' '" + src + "' 2>/dev/null") == 0) files.push_back(out);
    }
    ASSERT_GT(files.size(), 60u);
    size_t records = 0;
    for (const std::string& f : files) {
        ReadResult ours = readOurs(f), hts = readHts(f);
        if (!hts.error.empty()) {
            // Whatever htslib refuses, we report without crashing.
            EXPECT_FALSE(ours.error.empty()) << f;
            continue;
        }
        ASSERT_EQ(ours.error, "") << f;
        EXPECT_EQ(ours.targets, hts.targets) << f;
        EXPECT_EQ(ours.text, hts.text) << f;
        ASSERT_EQ(ours.records.size(), hts.records.size()) << f;
        for (size_t i = 0; i < ours.records.size(); ++i)
            ASSERT_TRUE(sameRecord(ours.records[i].get(), hts.records[i].get())) << f << " record " << i;
        records += ours.records.size();
    }
    EXPECT_GT(records, 20000u);

    // Every other file there (text, FASTA, VCF, CRAM, BGZF text, indexes,
    // empty) is refused with one of the reader's messages.
    std::istringstream others(shellOutput(
        "find /usr/share/htslib-test/test -type f ! -name '*.bam' ! -name '*.sam' | sort"));
    int refused = 0;
    while (std::getline(others, src)) {
        ReadResult ours = readOurs(src);
        const std::string& e = ours.error;
        bool known = e == "Invalid BAM header from file " + src + "\n|file format error" ||
                     e == "Failed to read from " + src + ": " + kCorrupt ||
                     (e.rfind("Failed to read file " + src + ": ", 0) == 0 &&
                      e.size() > 17 && e.compare(e.size() - 17, 17, "\n|file read error") == 0);
        EXPECT_TRUE(known) << src << ": " << e;
        refused += !e.empty();
    }
    EXPECT_GT(refused, 100);
}

TEST(BamFile, RegionsMatchSamtools) {
    std::string dir = scratchDir("bamfile_regions");
    struct Region { const char* text; int32_t tid; int32_t beg, end; };
    struct File { std::string path; std::vector<Region> regions; };
    const std::vector<File> files = {
        {exampleBam(),
         {{"chrA", 0, 0, 120000}, {"chrB", 1, 0, 80000}, {"chrA:1-1000", 0, 0, 1000}, {"chrA:50001-51000", 0, 50000, 51000},
          {"chrB:79001-80000", 1, 79000, 80000}, {"chrA:1-1000000", 0, 0, 1000000}, {"chrB:1-1", 1, 0, 1},
          {"chrA:119999-120000", 0, 119998, 120000}, {"chrB:16384-16385", 1, 16383, 16385},
          {"chrA:65537-65537", 0, 65536, 65537}, {"chrB:200000-300000", 1, 199999, 300000}}},
        {makeBam(dir, "synthetic", syntheticSam(1500, 7)),
         {{"chr1", 0, 0, 100000}, {"chr2", 1, 0, 50000}, {"chr3", 2, 0, 20000}, {"chr1:1-1000", 0, 0, 1000},
          {"chr1:30001-31000", 0, 30000, 31000}, {"chr1:60001-61000", 0, 60000, 61000},
          {"chr2:45001-46000", 1, 45000, 46000}, {"chr1:1-1000000", 0, 0, 1000000}, {"chr2:16384-16385", 1, 16383, 16385},
          {"chr1:99999-100000", 0, 99998, 100000}, {"chr2:1-1", 1, 0, 1}}},
    };
    for (const File& f : files) {
        std::unique_ptr<BAMHandle> h = openIndexed(f.path);
        for (const Region& r : f.regions) {
            std::string expect = samtoolsCore(f.path, r.text);
            EXPECT_EQ(fetchCore(h.get(), r.tid, r.beg, r.end), expect) << f.path << " " << r.text;
        }
        // The reads without coordinates.
        BAMImpl::FetchState it(h.get());
        it.seek(-1, 0, 0, 0);
        std::string got;
        while (it.record) {
            got += coreColumns(it.record, h->header);
            it.advance();
        }
        EXPECT_EQ(got, samtoolsCore(f.path, "*")) << f.path;
    }
}

TEST(BamFile, SlidingWindowsFetchEachReadOnce) {
    // Windows as the read window asks for them: each begins where the last
    // ended, with minStart there, so reads continue from the last offset.
    std::string dir = scratchDir("bamfile_windows");
    std::string bam = makeBam(dir, "synthetic", syntheticSam(1500, 9));
    std::unique_ptr<BAMHandle> h = openIndexed(bam);
    BAMImpl::FetchState it(h.get());
    std::mt19937 rng(5);
    const char* names[] = {"chr1", "chr2", "chr3"};
    const int32_t lengths[] = {100000, 50000, 20000};
    for (int pass = 0; pass < 3; ++pass) {
        for (int32_t tid : {0, 1, 2, 0}) {
            std::string got;
            int32_t start = 0;
            while (start < lengths[tid]) {
                int32_t end = std::min(lengths[tid], start + 1 + static_cast<int32_t>(rng() % (pass == 0 ? 300 : 40000)));
                it.seek(tid, start, end, start);
                while (it.record) {
                    got += coreColumns(it.record, h->header);
                    it.advance();
                }
                start = end;
            }
            EXPECT_EQ(got, samtoolsCore(bam, names[tid])) << names[tid] << " pass " << pass;
        }
        // The reads without coordinates come in batches that continue.
        std::string got;
        it.seek(-1, 0, 0, 0);
        while (it.record) {
            for (int n = 0; n < 7 && it.record; ++n) {
                got += coreColumns(it.record, h->header);
                it.advance();
            }
            it.seek(-1, 0, 0, 0);
        }
        EXPECT_EQ(got, samtoolsCore(bam, "*"));
    }
}

TEST(BamFile, OpenAndIndexLookup) {
    std::string dir = scratchDir("bamfile_open");
    std::string bam = makeBam(dir, "s", syntheticSam(200, 2));
    // Only x.bai beside x.bam.
    ASSERT_EQ(iotest::run("mv '" + bam + ".bai' '" + dir + "/s.bai'"), 0);
    std::unique_ptr<BAMHandle> h(openBamHandle(bam.c_str(), nullptr, true));
    ASSERT_NE(h->index, nullptr);
    EXPECT_EQ(h->ownsIndex, 1);
    EXPECT_EQ(h->format, "BAM");
    EXPECT_TRUE(h->hasIndexedReadCount());
    EXPECT_EQ(h->indexedReadCount(), std::stoll(shellOutput("samtools view -c '" + bam + "'")));
    EXPECT_EQ(h->eofMarkerLength(), 28);
    EXPECT_EQ(h->indexSuffix(), ".bai");
    EXPECT_TRUE(isBamFile(bam.c_str()));
    EXPECT_FALSE(isBamFile((dir + "/s.sam").c_str()));

    // Clones read on their own and share the index.
    h->readHeader();
    std::unique_ptr<BAMHandle> c(h->clone());
    EXPECT_EQ(c->index, h->index);
    EXPECT_EQ(c->ownsIndex, 0);
    EXPECT_EQ(c->header, nullptr);
    c->readHeader();
    EXPECT_EQ(fetchCore(c.get(), 0, 0, 100000), samtoolsCore(bam, "chr1"));
    EXPECT_EQ(fetchCore(h.get(), 1, 0, 50000), samtoolsCore(bam, "chr2"));
    std::shared_ptr<BAMHandle::FetchState> fs = FetchStateRegistry::create(h.get());
    ASSERT_NE(fs, nullptr);
    EXPECT_NE(dynamic_cast<BAMImpl::FetchState*>(fs.get()), nullptr);

    // Without an index a region cannot be fetched.
    std::unique_ptr<BAMHandle> bare(openBamHandle(bam.c_str(), nullptr, false));
    EXPECT_EQ(bare->index, nullptr);
    EXPECT_EQ(bare->indexedReadCount(), 0);
    EXPECT_EQ(bare->seekUnmapped(), -1);
    BAMImpl::FetchState it(bare.get());
    testing::internal::CaptureStderr();
    EXPECT_THROW(
        {
            try {
                it.seek(0, 0, 100, 0);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "bam seek error");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Index not loaded for BAM file " + bam + "\n");

    // No index at all.
    ASSERT_EQ(iotest::run("rm '" + dir + "/s.bai'"), 0);
    try {
        openBamHandle(bam.c_str(), nullptr, true);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to load index file " + dir + "/s.bai, No such file or directory (tried " +
                                             dir + "/s.bam.bai and " + dir + "/s.bai)");
    }
    try {
        openBamHandle((dir + "/missing.bam").c_str(), nullptr, true);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to open " + dir + "/missing.bam: No such file or directory\n");
    }
}

// A BAM cut at a block boundary still reads as a valid file; opening it
// warns that the end-of-file marker is missing, an intact one stays quiet.
TEST(BamFile, MissingEndOfFileMarkerIsReported) {
    std::string dir = scratchDir("bamfile_eof");
    std::string bam = makeBam(dir, "s", syntheticSam(50, 2));
    std::string cut = dir + "/cut.bam";
    ASSERT_EQ(iotest::run("head -c -28 '" + bam + "' > '" + cut + "'"), 0);
    for (const std::string& path : {bam, cut}) {
        testing::internal::CaptureStderr();
        delete openBamHandle(path.c_str(), nullptr, false);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, path == cut ? "Warning: " + cut + " has no end-of-file marker, the file may be truncated\n" : "");
    }
}

// A file cut at a block boundary, read with the index of the whole file:
// regions before the cut read as before; one that reaches past the end
// fails, whether its chunk starts past the end (where a clone's stream
// refuses the seek) or runs into it, instead of coming back short.
TEST(BamFile, IndexReachingPastTheEndFailsTheRegion) {
    std::string dir = scratchDir("bamfile_cutindex");
    const std::vector<uint8_t> file = readBytes(exampleBam());
    size_t cut = 0;
    while (cut < file.size() / 2) cut += (file[cut + 16] | file[cut + 17] << 8) + 1;
    const std::string bam = dir + "/cut.bam";
    writeBytes(bam, std::vector<uint8_t>(file.begin(), file.begin() + cut));
    ASSERT_EQ(iotest::run("cp '" + exampleBam() + ".bai' '" + bam + ".bai'"), 0);
    testing::internal::CaptureStderr();
    std::unique_ptr<BAMHandle> h = openIndexed(bam);
    testing::internal::GetCapturedStderr();
    std::unique_ptr<BAMHandle> clone(h->clone());
    clone->readHeader();
    EXPECT_EQ(fetchCore(h.get(), 0, 0, 1000), samtoolsCore(exampleBam(), "chrA:1-1000"));
    EXPECT_EQ(fetchCore(clone.get(), 0, 0, 1000), samtoolsCore(exampleBam(), "chrA:1-1000"));
    struct Case {
        const char* what;
        BAMHandle* handle;
        int32_t tid;
        const char* printed;
        const char* thrown;
    } cases[] = {
        {"whole contig across the cut", h.get(), 0, "Failed to read from %s: corrupted or truncated\n", "file read error"},
        {"past the cut", h.get(), 1, "Failed to read from %s: corrupted or truncated\n", "file read error"},
        {"past the cut, clone", clone.get(), 1, "Error to set file offset %ld\n",
         "bam seek error: %s: truncated or corrupted BAM (seek failed at %ld)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStderr();
        std::string thrown;
        try {
            fetchCore(c.handle, c.tid, 0, 200000);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            thrown = e.what();
        }
        std::string err = testing::internal::GetCapturedStderr();
        char path[4096], expected[4096];
        long offset = 0;
        const std::string form = c.printed;
        if (form.find("%ld") != std::string::npos) {
            ASSERT_EQ(std::sscanf(err.c_str(), c.printed, &offset), 1) << err;
            EXPECT_GT(size_t(offset), cut);
            snprintf(path, sizeof path, c.printed, offset);
            // The exception names the file and where the seek failed.
            snprintf(expected, sizeof expected, c.thrown, bam.c_str(), offset);
        } else {
            snprintf(path, sizeof path, c.printed, bam.c_str());
            snprintf(expected, sizeof expected, "%s", c.thrown);
        }
        EXPECT_EQ(err, path);
        EXPECT_EQ(thrown, expected);
    }
}

// The index of the example with the end of its last chunk (and of the last
// contig's records) moved elsewhere, as other indexers leave it: at or past
// the last record within a complete file, regions read as with samtools'
// index, through the handle and a clone, and no read follows the placed
// ones; past the file, or in a file without its end-of-file block, the region
// fails; short of the last block's reads, the file is refused as it is
// opened, whatever region is asked for later.
TEST(BamFile, LastChunkEndingAtTheFileEnd) {
    const std::string dir = scratchDir("bamfile_lastchunk");
    const std::vector<uint8_t> file = readBytes(exampleBam());
    const uint64_t size = file.size();
    uint64_t lastBlock = 0;
    for (uint64_t at = 0; at + 28 < size; at += (file[at + 16] | file[at + 17] << 8) + 1) lastBlock = at;
    const std::string whole = samtoolsCore(exampleBam(), "chrB"), tail = samtoolsCore(exampleBam(), "chrB:79001-80000");
    ASSERT_FALSE(whole.empty());
    struct Case {
        const char* what;
        uint64_t end;
        size_t cut;  // bytes cut off the file's end
        const char* printed;  // %s: the file; empty: the regions read
        const char* thrown;
        bool atOpen;
    } cases[] = {
        {"at the file's end", size << 16, 0, "", "", false},
        {"inside the end-of-file block", (size - 28) << 16 | 1, 0, "", "", false},
        {"amid the end-of-file block's bytes", (size - 14) << 16, 0, "", "", false},
        {"past the file", (size + 1) << 16, 0, "Failed to read from %s: corrupted or truncated\n", "file read error",
         false},
        {"file without its end-of-file block", size << 16, 28, "Failed to read from %s: corrupted or truncated\n",
         "file read error", false},
        // The name is the first read of the last block.
        {"before the last block", lastBlock << 16, 0,
         "Read s1_h1_43742 in file %s lies past the reads of refID 1 in its index: the index does not describe the "
         "file\n",
         "file format error", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bam = dir + "/" + std::to_string(n++) + ".bam";
        writeBytes(bam, std::vector<uint8_t>(file.begin(), file.end() - c.cut));
        {
            BamIndex idx(exampleBam(), 0);
            idx.load(exampleBam());
            const uint64_t last = idx.recordsEnd(idx.n_ref - 1);
            for (BamIndex::BinMap& map : idx.bins)
                for (auto& [bin, chunks] : map)
                    for (size_t k = 0; k < chunks.size() && (bin != BamIndex::kPseudoBin || k == 0); ++k)
                        if (chunks[k].end == last) chunks[k].end = c.end;
            idx.save(bam + ".bai");
        }
        char message[4096];
        snprintf(message, sizeof message, c.printed, bam.c_str());
        testing::internal::CaptureStderr();
        std::unique_ptr<BAMHandle> h;
        std::string openThrown;
        try {
            h = openIndexed(bam);
        } catch (const std::runtime_error& e) {
            openThrown = e.what();
        }
        const std::string openErr = testing::internal::GetCapturedStderr();
        if (c.atOpen) {
            EXPECT_EQ(openThrown, c.thrown);
            EXPECT_EQ(openErr, message);
            continue;
        }
        ASSERT_TRUE(h) << openThrown;
        std::unique_ptr<BAMHandle> clone(h->clone());
        clone->readHeader();
        for (BAMHandle* handle : {h.get(), clone.get()}) {
            testing::internal::CaptureStderr();
            std::string thrown, got;
            try {
                got = fetchCore(handle, 1, 0, 80000) + "|" + fetchCore(handle, 1, 79000, 80000);
                BamRecord* r = nullptr;
                EXPECT_EQ(handle->seekUnmapped(), 0);
                EXPECT_EQ(handle->readRecord(&r), 0);
                bam_record_free(r);
            } catch (const std::runtime_error& e) {
                thrown = e.what();
            }
            const std::string err = testing::internal::GetCapturedStderr();
            if (*c.printed == 0) {
                EXPECT_EQ(got, whole + "|" + tail);
                EXPECT_EQ(thrown + err, "");
            } else {
                EXPECT_EQ(thrown, c.thrown);
                EXPECT_EQ(err, message);
            }
        }
    }
}

// An index older than its BAM (perhaps another file's) is named on open.
TEST(BamFile, IndexOlderThanItsFileIsReported) {
    std::string dir = scratchDir("bamfile_stale");
    std::string bam = makeBam(dir, "s", syntheticSam(50, 3));
    const std::string warning = "Warning: the index file " + bam + ".bai is older than the data file " + bam + "\n";
    struct Case {
        std::string touch;
        bool warned;
    } cases[] = {{"touch -d 2020-01-01 '" + bam + ".bai'", true}, {"touch '" + bam + ".bai'", false}};
    for (const Case& c : cases) {
        ASSERT_EQ(iotest::run(c.touch), 0);
        testing::internal::CaptureStderr();
        delete openBamHandle(bam.c_str(), nullptr, true);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warned ? warning : "") << c.touch;
    }
}

TEST(BamFile, CramInputsNeedAReference) {
    std::string dir = scratchDir("bamfile_cram");
    std::string bam = makeBam(dir, "s", syntheticSam(50, 4));
    std::string cram = dir + "/s.cram";
    ASSERT_EQ(iotest::run("samtools view -C --output-fmt-option no_ref=1 -o '" + cram + "' '" + bam + "'"), 0);
    EXPECT_TRUE(isCramFile(cram.c_str()));
    EXPECT_FALSE(isCramFile(bam.c_str()));
    EXPECT_FALSE(isCramFile((dir + "/none").c_str()));
    try {
        delete openBamHandle(cram.c_str(), nullptr, true);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "cram input needs reference");
    }
    // "CRAM" in a file too short for a CRAM header is taken for BAM.
    iotest::writeFile(dir + "/short.bam", "CRAM\3\0short");
    EXPECT_FALSE(isCramFile((dir + "/short.bam").c_str()));
    std::unique_ptr<BAMHandle> h(openBamHandle((dir + "/short.bam").c_str(), nullptr, false));
    EXPECT_EQ(h->format, "BAM");
    testing::internal::CaptureStderr();
    EXPECT_THROW(h->readHeader(), std::runtime_error);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("short.bam"), std::string::npos);
}

TEST(BamFile, HeaderAndRecordEdgeCases) {
    std::string dir = scratchDir("bamfile_edges");
    const std::string header = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:100000\n@SQ\tSN:chr2\tLN:50000\n";

    // Not a BAM inside BGZF.
    writeBgzf(dir + "/magic.bam", {'B', 'A', 'X', 1, 0, 0, 0, 0});
    EXPECT_EQ(readOurs(dir + "/magic.bam").error,
              "Invalid BAM header from file " + dir + "/magic.bam\n|file format error");

    // A header without records.
    std::string empty = makeBam(dir, "empty", header);
    ReadResult r = readOurs(empty);
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(r.records.empty());
    EXPECT_EQ(r.targets, (std::vector<std::string>{"chr1:100000", "chr2:50000"}));

    // A last record cut short.
    std::string full = makeBam(dir, "full", header + "a\t0\tchr1\t10\t60\t4M\t*\t0\t0\tACGT\tIIII\n"
                                                     "b\t0\tchr1\t20\t60\t4M\t*\t0\t0\tACGT\tIIII\n");
    std::vector<uint8_t> raw = decompressed(full);
    raw.resize(raw.size() - 3);
    writeBgzf(dir + "/cut.bam", raw);
    r = readOurs(dir + "/cut.bam");
    EXPECT_EQ(r.records.size(), 1u);
    EXPECT_EQ(r.error, "Failed to read from " + dir + "/cut.bam: " + kCorrupt);

    // Only insertions: the read covers one base at its position.
    std::string ins = makeBam(dir, "ins", header + "i\t0\tchr1\t1001\t60\t4I\t*\t0\t0\tACGT\tIIII\n"
                                                   "j\t0\tchr1\t1003\t60\t2M\t*\t0\t0\tAC\tII\n");
    std::unique_ptr<BAMHandle> h = openIndexed(ins);
    EXPECT_EQ(fetchCore(h.get(), 0, 1000, 1001), samtoolsCore(ins, "chr1:1001-1001"));
    EXPECT_NE(fetchCore(h.get(), 0, 1000, 1001).find("i\t0\tchr1\t1001"), std::string::npos);
    EXPECT_EQ(fetchCore(h.get(), 0, 1001, 1002), "");

    // Only reads without coordinates: the unmapped seek lands after the header.
    std::string unplaced = makeBam(dir, "unplaced", header + "u1\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\tIIII\n"
                                                             "u2\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\tIIII\n");
    h = openIndexed(unplaced);
    EXPECT_EQ(h->seekUnmapped(), 0);
    BamRecord* rec = nullptr;
    ASSERT_GT(h->readRecord(&rec), 0);
    EXPECT_STREQ(bamrec_qname(rec), "u1");
    bam_record_free(rec);
    EXPECT_EQ(fetchCore(h.get(), 0, 0, 100000), "");
}

TEST(BamFile, ContinuingWindowReadsOnFromLastOffset) {
    std::string dir = scratchDir("bamfile_continue");
    std::string bam = makeBam(dir, "s", syntheticSam(600, 21));
    std::unique_ptr<BAMHandle> h = openIndexed(bam);
    BAMImpl::FetchState it(h.get());
    auto drain = [&]() {
        std::string got;
        while (it.record) {
            got += coreColumns(it.record, h->header);
            it.advance();
        }
        return got;
    };
    it.seek(0, 20000, 21000, 20000);
    EXPECT_EQ(drain(), samtoolsCoreFrom(bam, "chr1:20001-21000", 20000));
    const int64_t last = it.lastOffset;  // just after the last record returned
    ASSERT_GT(last, 0);
    it.advance();  // advancing an exhausted iterator keeps it exhausted
    EXPECT_EQ(it.record, nullptr);
    BAMImpl::FetchState fresh(h.get());
    fresh.advance();  // and one that was never positioned has nothing
    EXPECT_EQ(fresh.record, nullptr);

    // The next window continues: one open-ended chunk from there, not the
    // index's chunks for the new window.
    it.seek(0, 21000, 22000, 21000);
    ASSERT_EQ(it.chunks.size(), 1u);
    EXPECT_EQ(it.chunks[0].begin, static_cast<uint64_t>(last));
    EXPECT_EQ(it.chunks[0].end, ~0ull);
    EXPECT_EQ(drain(), samtoolsCoreFrom(bam, "chr1:21001-22000", 21000));

    // Another begin: the index answers, and records before minStart are skipped.
    it.seek(0, 30000, 31000, 30500);
    BamIndex::ChunkList expect;
    static_cast<BamIndex*>(h->index)->query(0, 30000, 31000, expect);
    ASSERT_FALSE(it.chunks.empty());
    EXPECT_EQ(it.chunks.front().begin, expect.front().begin);
    EXPECT_EQ(drain(), samtoolsCoreFrom(bam, "chr1:30001-31000", 30500));

    // A window a short way past the last one's end reads on from where that
    // one stopped too, passing over the records of the gap...
    const int64_t stopped = it.lastOffset;
    ASSERT_GT(stopped, 0);
    EXPECT_EQ(it.readOnReach(), 16384);
    it.seek(0, 35000, 36000, 31000);
    ASSERT_EQ(it.chunks.size(), 1u);
    EXPECT_EQ(it.chunks[0].begin, static_cast<uint64_t>(stopped));
    EXPECT_EQ(drain(), samtoolsCoreFrom(bam, "chr1:35001-36000", 31000));
    // ...but a gap of a linear-index window or more goes through the index.
    it.seek(0, 36000 + 16384, 36000 + 17000, 36000);
    expect.clear();
    static_cast<BamIndex*>(h->index)->query(0, 36000 + 16384, 36000 + 17000, expect);
    ASSERT_FALSE(it.chunks.empty());
    EXPECT_EQ(it.chunks.front().begin, expect.front().begin);
    EXPECT_EQ(drain(), samtoolsCoreFrom(bam, "chr1:52385-53000", 36000));
}

// Windows as the read window and sparse intervals ask for them, one after
// another on one iterator: continuing, reading on over short gaps (records
// before the window passed over where they lie), through the index over
// long ones, backwards, a single base. Each window holds exactly the records
// htslib reads from the whole file that overlap it and start at or after
// minStart (a record with no reference length covering its own base): reads
// straddling a window's start, long deletions and skips, unmapped mates
// placed at their mate's position, a file that is a single block.
TEST(BamFile, WindowsPassOverWhatLiesBeforeThem) {
    std::string dir = scratchDir("bamfile_passover");
    struct Window { int32_t tid, beg, end, minStart; };
    struct Fixture { std::string bam; std::vector<Window> windows; };
    std::vector<Fixture> fixtures = {
        {makeBam(dir, "many", syntheticSam(1500, 31)),
         {{0, 1000, 1300, 0}, {0, 1300, 2000, 1300}, {0, 5000, 5300, 2000}, {0, 5300, 5301, 5300},
          {0, 30000, 30500, 5301}, {0, 20000, 20100, 20000}, {0, 20100, 20200, 20050}, {1, 100, 400, 0},
          {1, 4000, 4600, 400}, {1, 45000, 46000, 4600}}},
        {makeBam(dir, "one", syntheticSam(20, 3)), {{0, 10, 20, 0}, {0, 2000, 2300, 20}, {0, 9000, 9100, 2300}}},
    };
    ASSERT_EQ(blockCount(fixtures[1].bam), 3u);  // the header's, the records' and the end-of-file block
    // Random sequences of windows too: short and long gaps, some overlapping
    // the last window (minStart then at its end).
    std::mt19937 rng(17);
    for (int tid : {0, 1, 0}) {
        const int32_t length = tid == 0 ? 100000 : 50000;
        int32_t at = int32_t(rng() % 2000);
        while (at < length) {
            const uint32_t kind = rng() % 4;
            const int32_t gap = kind == 0 ? 0 : kind == 1 ? int32_t(rng() % 1000) : kind == 2 ? int32_t(rng() % 16000)
                                                                                          : 16384 + int32_t(rng() % 20000);
            const int32_t beg = std::min(length - 1, at + gap), end = std::min(length, beg + 1 + int32_t(rng() % 1500));
            fixtures[0].windows.push_back({tid, beg, end, rng() % 3 == 0 ? std::max(at - 50, 0) : beg});
            at = end;
        }
    }
    // Short reads tiling both contigs, where no read spans a linear-index
    // window, and windows that go on from the last one's end over a gap (as
    // the read cache asks): one starting in a later linear-index window than
    // the last ended lands through the index past part of the gap.
    std::string tiled;
    std::istringstream header(syntheticSam(0, 1));
    for (std::string l; std::getline(header, l);)
        if (l[0] == '@') tiled += l + "\n";
    // Random bases and qualities keep a block to a few kb of the contig.
    auto random = [&](const char* alphabet, size_t size) {
        std::string text(100, ' ');
        for (char& c : text) c = alphabet[rng() % size];
        return text;
    };
    for (int tid : {0, 1})
        for (int pos = 1; pos <= (tid == 0 ? 99900 : 49900); pos += 7)
            tiled += "t" + std::to_string(pos) + "\t0\tchr" + std::to_string(tid + 1) + "\t" + std::to_string(pos) +
                     "\t60\t100M\t*\t0\t0\t" + random("ACGT", 4) + "\t" + random("#+5?I", 5) + "\n";
    fixtures.push_back({makeBam(dir, "tiled", tiled), {}});
    for (int tid : {0, 1}) {
        for (int32_t at = 0, length = tid == 0 ? 100000 : 50000; at < length;) {
            const int32_t beg = std::min(length - 1, at + int32_t(rng() % 20000));
            const int32_t end = std::min(length, beg + 1 + int32_t(rng() % 500));
            fixtures.back().windows.push_back({tid, beg, end, at});
            at = end;
        }
    }
    for (const Fixture& f : fixtures) {
        // The oracle: every record htslib reads, with its reference end.
        struct Rec { int32_t tid, pos; int64_t end; std::string core; };
        std::vector<Rec> all;
        std::unique_ptr<BAMHandle> h = openIndexed(f.bam);
        samFile* in = sam_open(f.bam.c_str(), "r");
        ASSERT_NE(in, nullptr);
        sam_hdr_t* hh = sam_hdr_read(in);
        bam1_t* b = bam_init1();
        while (sam_read1(in, hh, b) >= 0) {
            RecordPtr r(recordFromHts(b));
            all.push_back({b->core.tid, int32_t(b->core.pos), std::max(bam_endpos(b), b->core.pos + 1),
                           coreColumns(r.get(), h->header)});
        }
        bam_destroy1(b);
        sam_hdr_destroy(hh);
        sam_close(in);

        // One iterator takes every window; then the windows are dealt in
        // turn to the iterators of three clones, as workers take shards, so
        // that each reads on over blocks the others went through.
        std::vector<std::unique_ptr<BAMHandle>> clones;
        std::vector<std::unique_ptr<BAMImpl::FetchState>> its;
        its.push_back(std::make_unique<BAMImpl::FetchState>(h.get()));
        for (int k = 0; k < 3; ++k) {
            clones.emplace_back(h->clone());
            clones.back()->readHeader();
            its.push_back(std::make_unique<BAMImpl::FetchState>(clones.back().get()));
        }
        for (size_t pass = 0; pass < 2; ++pass) {
            for (size_t i = 0; i < f.windows.size(); ++i) {
                const Window& w = f.windows[i];
                BAMImpl::FetchState& it = *its[pass == 0 ? 0 : 1 + i % 3];
                std::string want;
                for (const Rec& r : all)
                    if (r.tid == w.tid && r.pos < w.end && r.end > w.beg && r.pos >= w.minStart) want += r.core;
                it.seek(w.tid, w.beg, w.end, w.minStart);
                std::string got;
                while (it.record) {
                    got += coreColumns(it.record, h->header);
                    it.advance();
                }
                EXPECT_EQ(got, want) << f.bam << " pass " << pass << " " << w.tid << ":" << w.beg << "-" << w.end
                                     << " from " << w.minStart;
            }
        }
    }
}

// The read cache over a real file: windows that skip stretches get only
// what they ask for, read on over the gap; contiguous windows still fetch
// 16384 bases ahead, but no further than the caller's reach. Every window
// holds what samtools lists for it.
TEST(BamFile, ReadCacheSkippingWindows) {
    std::string dir = scratchDir("bamfile_cacheskip");
    std::string bam = makeBam(dir, "s", syntheticSam(600, 29));
    std::unique_ptr<BAMHandle> h = openIndexed(bam);
    ReadCache cache({h.get()});
    ASSERT_NE(cache.setContig("chr1"), nullptr);
    struct Case { uint32_t begin, end, windowEnd, reach = UINT32_MAX; };
    const Case cases[] = {
        {20000, 21000, 21000},                  // fresh, past the first read-ahead
        {25000, 26000, 26000},                  // skipping: no read-ahead
        {25500, 27000, 26000 + 16384},          // contiguous: read-ahead
        {44000, 44500, 44500},                  // skipping a stretch past the cached window
        {44500, 45000, 44500 + 16384},
        {90000, 91000, 91000},                  // a gap longer than the reach: the index
        {90500, 92000, 93000, 93000},           // contiguous: read-ahead up to the reach
        {92500, 94000, 94000, 93500},           // a reach short of the window's end
        {93900, 95000, 95000, 95000},           // the reach is the window's end
        {94000, 96000, 95000 + 16384},          // contiguous again, no reach given
    };
    for (const Case& c : cases) {
        cache.advance(c.begin, c.end, c.reach);
        EXPECT_EQ(cache.windowEnd, c.windowEnd) << c.begin;
        std::list<Read*> out;
        cache.getReads(c.begin, c.end, 0, out);
        std::vector<Read*> outVector;
        cache.getReads(c.begin, c.end, 0, outVector);
        std::string got, gotVector;
        for (Read* r : out) got += std::string(r->name) + "\t" + std::to_string(r->pos + 1) + "\n";
        for (Read* r : outVector) gotVector += std::string(r->name) + "\t" + std::to_string(r->pos + 1) + "\n";
        std::string want = shellOutput("samtools view '" + bam + "' chr1:" + std::to_string(c.begin + 1) + "-" +
                                       std::to_string(c.end) + " | cut -f1,4");
        EXPECT_EQ(got, want) << c.begin;
        EXPECT_EQ(gotVector, want) << "into a vector, " << c.begin;
    }
}

// Reads made by the read cache carry the reference end and the read group
// that htslib gives their records, whichever way the window got them: a
// fresh seek, reading on over a skipped stretch, reading ahead, a read from
// before the window reaching into it, or the reads without coordinates.
// The "RG" field sits first, after other fields (an array among them), or
// twice with different groups (the first counts).
TEST(BamFile, ReadCacheReadEndsAndGroupsMatchHtslib) {
    std::string dir = scratchDir("bamfile_cacheends");
    std::string sam = syntheticSam(800, 41);
    sam.insert(sam.find("@RG"), "@RG\tID:g2\tSM:S1\n@RG\tID:g3\tSM:S2\n");
    const char* layouts[] = {"RG:Z:g1", "RG:Z:g2\tNM:i:0", "NM:i:2\tXB:B:s,1,-2,3\tRG:Z:g3",
                             "XA:Z:x\tRG:Z:g2\tRG:Z:g1", "RG:Z:g3\tRG:Z:g2"};
    size_t k = 0, at = 0;
    while ((at = sam.find("RG:Z:g1", at)) != std::string::npos) {
        const std::string with = layouts[k++ % 5];
        sam.replace(at, 7, with);
        at += with.size();
    }
    std::string bam = makeBam(dir, "e", sam);
    struct Want { int64_t end; std::string group; };
    std::map<std::string, Want> want;  // name and flag
    {
        samFile* in = sam_open(bam.c_str(), "r");
        ASSERT_NE(in, nullptr);
        sam_hdr_t* hh = sam_hdr_read(in);
        bam1_t* b = bam_init1();
        while (sam_read1(in, hh, b) >= 0)
            want[std::string(bam_get_qname(b)) + "/" + std::to_string(b->core.flag)] = {
                bam_endpos(b), bam_aux2Z(bam_aux_get(b, "RG"))};
        bam_destroy1(b);
        sam_hdr_destroy(hh);
        sam_close(in);
    }
    std::unique_ptr<BAMHandle> h = openIndexed(bam);
    ReadCache cache({h.get()});
    size_t checked = 0;
    std::map<std::string, int> groups;
    auto check = [&](Read* r, const char* where) {
        auto it = want.find(std::string(r->name) + "/" + std::to_string(r->flag));
        ASSERT_NE(it, want.end()) << r->name;
        EXPECT_EQ(r->end, it->second.end) << r->name << " " << where;
        ASSERT_NE(r->readGroup, nullptr) << r->name;
        EXPECT_EQ(r->readGroup->id, it->second.group) << r->name << " " << where;
        ++groups[r->readGroup->id];
        ++checked;
    };
    struct Window { const char* contig; uint32_t begin, end; };
    const Window windows[] = {
        {"chr1", 3000, 3500},   {"chr1", 3500, 4000},   {"chr1", 9000, 9300},  {"chr1", 9300, 12000},
        {"chr1", 20000, 20200}, {"chr1", 47000, 47100}, {"chr1", 47100, 60000}, {"chr2", 0, 700},
        {"chr2", 1500, 1600},   {"chr2", 1600, 9000},
    };
    for (const Window& w : windows) {
        ASSERT_NE(cache.setContig(w.contig), nullptr);
        cache.advance(w.begin, w.end);
        std::list<Read*> out;
        cache.getReads(w.begin, w.end, 0, out);
        for (Read* r : out) check(r, w.contig);
    }
    cache.setContig(nullptr);
    while (cache.fillUnmapped(7) > 0)
        for (Read** r = cache.reads.begin(); r != cache.reads.end(); ++r) check(*r, "unmapped");
    EXPECT_GT(checked, 400u);
    EXPECT_EQ(groups.size(), 3u);
}

TEST(BamFile, DamagedLengthsAreReported) {
    // Lengths inside a well-formed BGZF stream that disagree with the data.
    std::string dir = scratchDir("bamfile_lengths");
    std::string bam = makeBam(dir, "s", syntheticSam(30, 13));
    const std::vector<uint8_t> raw = decompressed(bam);
    auto i32 = [&](const std::vector<uint8_t>& v, size_t at) {
        int32_t x;
        std::memcpy(&x, v.data() + at, 4);
        return x;
    };
    // Offsets of the header fields and the first record.
    size_t lText = 4, nRef = 8 + i32(raw, 4), lName0 = nRef + 4;
    size_t rec = nRef + 4;
    for (int i = 0; i < i32(raw, nRef); ++i) rec += 4 + i32(raw, rec) + 4;
    struct Case { const char* what; size_t at; std::vector<uint8_t> bytes; const char* error; };
    auto le = [](int32_t v) {
        std::vector<uint8_t> b(4);
        std::memcpy(b.data(), &v, 4);
        return b;
    };
    const std::string corrupt = "Failed to read from " + dir + "/bad.bam: " + kCorrupt;
    const std::vector<Case> cases = {
        {"l_text huge", lText, le(0x7ffffff0), nullptr},
        {"l_text negative", lText, le(-8), nullptr},
        {"n_ref huge", nRef, le(0x7fffffff), nullptr},
        {"n_ref negative", nRef, le(-1), nullptr},
        {"l_name huge", lName0, le(0x7fffffff), nullptr},
        {"l_name zero", lName0, le(0), nullptr},
        {"name without NUL", lName0 + 4 + 4, {'X'}, nullptr},
        {"block_size below the core", rec, le(31), nullptr},
        {"block_size huge", rec, le(0x7fffffff), nullptr},
        {"l_qname zero", rec + 12, {0}, nullptr},
        {"l_qname past the block", rec + 12, {255}, nullptr},
        {"n_cigar past the block", rec + 16, {0xff, 0xff}, nullptr},
        {"l_seq negative", rec + 20, le(-3), nullptr},
        {"l_seq past the block", rec + 20, le(1000), nullptr},
        {"name without NUL", rec + 36 + 2, {'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X'}, nullptr},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bad = raw;
        std::copy(c.bytes.begin(), c.bytes.end(), bad.begin() + c.at);
        writeBgzf(dir + "/bad.bam", bad);
        ReadResult r = readOurs(dir + "/bad.bam");
        EXPECT_EQ(r.error, corrupt) << c.what;
        EXPECT_TRUE(r.records.empty()) << c.what;
    }
}

TEST(BamFile, CutAndFlippedFilesNeverCrash) {
    std::string dir = scratchDir("bamfile_fuzz");
    std::string bam = makeBam(dir, "s", syntheticSam(400, 17));
    const ReadResult whole = readOurs(bam);
    ASSERT_EQ(whole.error, "");
    const std::string bad = dir + "/bad.bam";
    auto isPrefix = [&](const ReadResult& r) {
        if (r.records.size() > whole.records.size()) return false;
        for (size_t i = 0; i < r.records.size(); ++i)
            if (!sameRecord(r.records[i].get(), whole.records[i].get())) return false;
        return true;
    };
    auto allowed = [&](std::string error) {
        // A file cut at a block boundary lacks its end-of-file marker: a warning first.
        const std::string warning = "Warning: " + bad + " has no end-of-file marker, the file may be truncated\n";
        if (error.compare(0, warning.size(), warning) == 0) error.erase(0, warning.size());
        // A record whose fields contradict each other is named first.
        const std::string invalid = "Invalid BAM record ";
        if (error.compare(0, invalid.size(), invalid) == 0 &&
            error.find(" in file " + bad + ": ") != std::string::npos)
            error.erase(0, error.find('\n') + 1);
        return error.empty() || error.find("Failed to read from " + bad + ": " + kCorrupt) == 0 ||
               error.find("Invalid BAM header from file " + bad + "\n|file format error") == 0 ||
               (error.find("Failed to read file " + bad + ": ") == 0 &&
                error.find("\n|file read error") != std::string::npos);
    };
    std::mt19937 rng(1234);
    // The compressed file cut short anywhere.
    std::vector<uint8_t> file = readBytes(bam);
    for (int i = 0; i < 60; ++i) {
        size_t cut = i < 10 ? static_cast<size_t>(i * 7) : rng() % file.size();
        writeBytes(bad, std::vector<uint8_t>(file.begin(), file.begin() + cut));
        ReadResult r = readOurs(bad);
        EXPECT_TRUE(allowed(r.error)) << cut << ": " << r.error;
        EXPECT_TRUE(isPrefix(r)) << cut;
    }
    // The decompressed stream cut and with bytes flipped, then recompressed.
    std::vector<uint8_t> raw = decompressed(bam);
    for (int i = 0; i < 40; ++i) {
        std::vector<uint8_t> v = raw;
        if (i % 2) {
            v.resize(rng() % v.size());
        } else {
            for (int k = 0; k < 4; ++k) v[rng() % v.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
        }
        writeBgzf(bad, v);
        ReadResult r = readOurs(bad);
        EXPECT_TRUE(allowed(r.error)) << i << ": " << r.error;
        for (const RecordPtr& rec : r.records) {
            std::vector<char> text(rec->data_len * 4 + 1024);
            bam_to_text(rec.get(), text.data(), 2, nullptr, 0);
        }
    }
}

TEST(BamFile, WrittenFilesReadBackInSamtools) {
    std::string dir = scratchDir("bamfile_write");
    std::string src = exampleBam();
    std::string out = dir + "/copy.bam";
    {
        std::unique_ptr<BAMHandle> in(openBamHandle(src.c_str(), nullptr, false));
        in->readHeader();
        BAMImpl w(out);
        w.open("w");
        w.setHeader(in->header);
        w.writeHeader();
        EXPECT_EQ(w.tell() & 0xffff, 0);  // records start a new block
        BamRecord* r = nullptr;
        while (in->readRecord(&r) > 0) EXPECT_EQ(w.writeRecord(r), r->data_len + 36);
        bam_record_free(r);
        w.setHeader(nullptr);
        w.close();
    }
    EXPECT_EQ(iotest::run("samtools quickcheck '" + out + "'"), 0);
    EXPECT_EQ(shellOutput("samtools view -h --no-PG '" + out + "' | md5sum"),
              shellOutput("samtools view -h --no-PG '" + src + "' | md5sum"));
    // No record straddles two blocks.
    BAMImpl back(out);
    back.open("r");
    back.readHeader();
    BamRecord* r = nullptr;
    size_t n = 0;
    for (int64_t before = back.tell(); back.readRecord(&r) > 0; before = back.tell(), ++n) {
        int64_t after = back.tell();
        ASSERT_TRUE((after >> 16) == (before >> 16) || (after & 0xffff) == 0) << n;
    }
    bam_record_free(r);
    EXPECT_EQ(n, 20342u);
}

TEST(BamFile, RecordValidity) {
    BamHeader* h = bam_header_alloc();
    h->n_targets = 2;
    BAMImpl handle("none.bam");
    handle.setHeader(h);
    struct Case { const char* sam; int32_t tid, mtid; bool valid; };
    const Case cases[] = {
        {"r\t0\tchr1\t10\t60\t2M\t*\t0\t0\tAC\tII", 0, -1, true},
        {"r\t0\tchr1\t10\t60\t2M\t*\t0\t0\tAC\tII", 1, 1, true},
        {"r\t0\tchr1\t10\t60\t2M\t*\t0\t0\tAC\tII", 2, 0, false},
        {"r\t0\tchr1\t10\t60\t2M\t*\t0\t0\tAC\tII", 0, 2, false},
        {"r\t0\tchr1\t10\t60\t2M\t*\t0\t0\tAC\tII", -2, 0, false},
        {"r\t0\tchr1\t10\t60\t2M\t*\t0\t0\tAC\tII", 0, -2, false},
    };
    for (const Case& c : cases) {
        RecordPtr r(recordFromSam(c.sam));
        r->tid = c.tid;
        r->mtid = c.mtid;
        EXPECT_EQ(bam_record_valid(&handle, r.get()), c.valid) << c.tid << " " << c.mtid;
    }
    RecordPtr r(recordFromSam("abc\t0\tchr1\t10\t60\t2M\t*\t0\t0\tAC\tII"));
    EXPECT_TRUE(bam_record_valid(nullptr, r.get()));
    r->data[1] = 0;  // a NUL inside the name
    EXPECT_FALSE(bam_record_valid(nullptr, r.get()));
    r->data[1] = 'b';
    r->data[3] = 'x';  // no NUL at the end
    EXPECT_FALSE(bam_record_valid(nullptr, r.get()));
    r->data[3] = 0;
    r->l_qname = 200;  // longer than the block
    r->data_len = 100;
    EXPECT_FALSE(bam_record_valid(nullptr, r.get()));
}

// The faults a reader must not pass on, each named, and what htslib
// accepts (a negative mate position, no bases, an unmapped read whose
// CIGAR disagrees) passes.
TEST(BamFile, RecordProblems) {
    BamHeader* h = bam_header_alloc();
    h->n_targets = 2;
    h->target_len = static_cast<uint32_t*>(std::malloc(2 * sizeof(uint32_t)));
    h->target_len[0] = 1000;
    h->target_len[1] = 50;
    std::unique_ptr<BamHeader, void (*)(BamHeader*)> header(h, bam_header_free);
    const std::string ok = "r\t0\tchr1\t10\t60\t2M1I1S\t*\t0\t0\tACGT\tIIII";
    struct Case {
        std::string sam;
        std::function<void(BamRecord*)> damage;
        const char* problem;
    } cases[] = {
        {ok, [](BamRecord*) {}, nullptr},
        {ok + "\tXY:Z:text\tAB:B:s,1,2\tNM:i:3\tCD:A:x\tEF:H:1A\tfq:f:1.5", [](BamRecord*) {}, nullptr},
        {ok, [](BamRecord* r) { r->mpos = -129696967; }, nullptr},
        {"r\t0\tchr1\t10\t60\t5M\t*\t0\t0\t*\t*", [](BamRecord*) {}, nullptr},
        {ok, [](BamRecord* r) { r->flag |= 4; bamrec_cigar_set(bamrec_cigar(r), 0, 3u << 4); }, nullptr},
        {ok, [](BamRecord* r) { r->tid = 2; }, "contig id out of range"},
        {ok, [](BamRecord* r) { r->mtid = -2; }, "mate contig id out of range"},
        {ok, [](BamRecord* r) { r->pos = -5; }, "negative position"},
        {ok, [](BamRecord* r) { r->pos = 1000; }, "position past the end of its contig"},
        {ok, [](BamRecord* r) { r->tid = 1; r->pos = 50; }, "position past the end of its contig"},
        {ok, [](BamRecord* r) { bamrec_cigar_set(bamrec_cigar(r), 0, (2u << 4) | 10); }, "invalid CIGAR operation"},
        {ok, [](BamRecord* r) { bamrec_cigar_set(bamrec_cigar(r), 0, (120586347u << 4)); },
         "CIGAR and query sequence lengths differ"},
        {ok + "\tNM:i:3", [](BamRecord* r) { bamrec_aux(r)[2] = 'q'; }, "malformed optional field"},
        {ok + "\tAB:B:s,1,2", [](BamRecord* r) { bamrec_aux(r)[3] = 'd'; }, "malformed optional field"},
        {ok + "\tXY:Z:ab", [](BamRecord* r) { r->data_len -= 1; }, "malformed optional field"},
        {ok + "\tNM:i:3", [](BamRecord* r) { r->data_len -= 2; }, "malformed optional field"},
    };
    for (const Case& c : cases) {
        RecordPtr r(recordFromSam(c.sam));
        c.damage(r.get());
        const char* problem = bam_record_problem(r.get(), h);
        EXPECT_STREQ(problem, c.problem) << c.sam;
    }
}
