// CRAM writers: shard parts joined with continued record counters, empty
// parts, and the file merge of the layer.
#include <gtest/gtest.h>
#include <htslib/sam.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "driver/fastareader.h"
#include "driver/thread_coop.h"
#include "readdata/bamrecord.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cramimpl.h"
#include "readdata/cramref.h"
#include "readdata/cramwriter.h"

namespace cramfmt {
namespace {

// Empties and recreates the directory, so files of an earlier run cannot satisfy a test that
// expects new output. The path goes to the shell in single quotes, so the name must not contain
// one.
std::string writerScratch(const std::string& name) {
    std::string dir = std::string(TEST_BINARY_DIR) + "/cram_writer_" + name;
    EXPECT_EQ(std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str()), 0);
    return dir;
}

// Holds what the tests share: a 20,000-base contig on disk, its reader and a matching header. The
// member order matters, because ref is built from dir in the initializer list and members are
// initialized in the order they are declared.
struct Fixture {
    std::string dir, ref, seq;
    std::unique_ptr<FastaReader> fasta;
    BamHeader* header = nullptr;

    explicit Fixture(const std::string& name) : dir(writerScratch(name)), ref(dir + "/r.fa") {
        // Since 7i steps backwards modulo 4, the bases start A, T, G, C, A; i / 11 shifts the
        // phase by one every 11 bases, so the sequence is not a plain four-base repeat. It is
        // deterministic, so every run compares the same bytes.
        for (int i = 0; i < 20000; ++i) seq += "ACGT"[(i * 7 + i / 11) % 4];
        std::ofstream fa(ref);
        fa << ">c1\n";
        for (size_t i = 0; i < seq.size(); i += 60) fa << seq.substr(i, 60) << "\n";
        // The file must be closed here, because samtools reads it next and would miss whatever is
        // still in the stream's buffer.
        fa.close();
        EXPECT_EQ(std::system(("samtools faidx '" + ref + "'").c_str()), 0);
        fasta.reset(new FastaReader(ref.c_str()));
        header = bam_header_alloc();
        header->n_targets = 1;
        header->target_name = static_cast<char**>(calloc(1, sizeof(char*)));
        header->target_name[0] = strdup("c1");
        header->target_len = static_cast<uint32_t*>(calloc(1, sizeof(uint32_t)));
        header->target_len[0] = 20000;
        std::string text = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:20000\n";
        header->l_text = uint32_t(text.size());
        header->text = strdup(text.c_str());
    }
    // The destructor body runs before the members are destroyed, so fasta still points to a live
    // reader while its cache entry is dropped.
    ~Fixture() {
        bam_header_free(header);
        CramRef::dropCache(fasta.get());
    }
    // A 50-base read matching the reference at pos (0-based).
    BamRecord* read(int i, int pos) const {
        // The caller owns the record and must release it with bam_record_free. The position must
        // leave 50 bases before the end of the contig, or substr returns a shorter read than
        // l_qseq states.
        BamRecord* r = bam_record_alloc();
        std::string name = "r" + std::to_string(i);
        const int lname = int(name.size()) + 1, l = 50;
        // The variable part holds the name with its terminating NUL, one 4-byte CIGAR operation,
        // two bases per byte and one quality per base. For "r0" that is 3 + 4 + 25 + 50 = 82
        // bytes.
        bam_record_reserve(r, lname + 4 + (l + 1) / 2 + l);
        r->tid = 0;
        r->pos = pos;
        r->mapq = 30;
        r->l_qname = uint8_t(lname);
        r->n_cigar = 1;
        r->l_qseq = l;
        r->mtid = -1;
        r->mpos = -1;
        r->data_len = lname + 4 + (l + 1) / 2 + l;
        std::memcpy(r->data, name.c_str(), size_t(lname));
        // BAM keeps the operation in the low four bits and the length above them. Operation 0 is
        // M, so 50 << 4 = 800 encodes 50M.
        bamrec_cigar_set(bamrec_cigar(r), 0, uint32_t(l) << 4);
        bam_pack_seq(r, seq.substr(size_t(pos), size_t(l)).c_str(), false);
        std::memset(bamrec_qual(r), 30, size_t(l));
        return r;
    }
};

// Walks the file container by container and returns the record counter of each one not flagged
// empty, with the record counts in the same order when asked. It moves by seeking past the body,
// so the slices are never decoded.
std::vector<int64_t> counters(const std::string& path, std::vector<int32_t>* records = nullptr) {
    std::vector<int64_t> out;
    cram_fd* fd = cram_open(path.c_str(), "r");
    EXPECT_NE(fd, nullptr);
    if (!fd) return out;
    for (;;) {
        cram_container* c = cram_read_container(fd);
        if (!c) break;
        // The next position is worked out before c is freed, since all three terms come from it.
        const int64_t next = c->file_offset + c->offset + c->length;
        if (!fd->empty_container) {
            out.push_back(c->record_counter);
            if (records) records->push_back(c->num_records);
        }
        cram_free_container(c);
        if (cram_seek(fd, next, SEEK_SET) < 0) break;
    }
    cram_close(fd);
    return out;
}

// Plays the part of the parallel layer by hand: each part is written and closed, its data is
// taken, and the result is appended in part order. The empty second part adds no container, so the
// counters expected are 0, 100 and 100 + 50 = 150.
TEST(CramWriter, PartsContinueTheRecordCounter) {
    Fixture f("parts");
    const std::string out = f.dir + "/o.cram";
    WriterOptions options;
    ParallelCramWriter merged(out, f.fasta.get(), options);
    merged.open(f.header);
    const int sizes[] = {100, 0, 50, 70};
    int id = 0;
    for (int part = 0; part < 4; ++part) {
        CramWriter w(out, f.fasta.get(), options);
        w.open(part, f.header, 0, 1);
        for (int i = 0; i < sizes[part]; ++i) {
            // Positions rise within a part and from part to part (0 to 99, 200 to 249, 300 to
            // 369), so the joined file keeps the coordinate order its header declares. The running
            // id keeps read names unique across parts.
            std::unique_ptr<BamRecord, void (*)(BamRecord*)> r(f.read(id, 100 * part + i), bam_record_free);
            ++id;
            ASSERT_GE(w.write(r.get()), 0);
        }
        w.close();
        // The result is filled only after close, when the part is complete. It is handed to append
        // and not deleted here, so its data is inspected before that call.
        auto* result = new ParallelReadWriterBase::Result;
        result->partPath = w.filePath;
        result->writerData = w.takeWriterData();
        auto* data = dynamic_cast<CramData*>(result->writerData);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->containers.size(), sizes[part] ? 1u : 0u) << part;
        merged.append(result);
        EXPECT_NE(access(w.filePath.c_str(), F_OK), 0) << "part removed";
    }
    merged.close();
    std::vector<int32_t> records;
    EXPECT_EQ(counters(out, &records), (std::vector<int64_t>{0, 100, 150}));
    EXPECT_EQ(records, (std::vector<int32_t>{100, 50, 70}));
    EXPECT_EQ(std::system(("samtools quickcheck '" + out + "'").c_str()), 0);
    EXPECT_EQ(std::system(("test $(samtools view -c -T '" + f.ref + "' '" + out + "') = 220").c_str()), 0);
    // The .crai lines carry the output's container offsets, as samtools
    // index finds them.
    std::string copy = f.dir + "/copy.cram";
    // Indexing a copy gives an independent .crai without overwriting the one the writer made. The
    // two are compared after decompression, because equal lines may still be compressed to
    // different gzip bytes.
    ASSERT_EQ(std::system(("cp '" + out + "' '" + copy + "' && samtools index '" + copy + "'").c_str()), 0);
    EXPECT_EQ(std::system(("gzip -dc '" + out + ".crai' > '" + f.dir + "/a.txt' && gzip -dc '" + copy +
                           ".crai' > '" + f.dir + "/b.txt' && cmp '" + f.dir + "/a.txt' '" + f.dir + "/b.txt'")
                              .c_str()),
              0);
}

// A part's containers are encoded on the pool, or in place when work is
// queued already (no idle thread): a pool without threads of its own leaves
// every task queued until someone waits, so the flushes take both ways in
// turn. Part files, container records and the merged output equal those of
// a writer without a pool.
TEST(CramWriter, QueuedAndInPlaceEncodingGiveTheSameBytes) {
    Fixture f("inplace");
    auto slurp = [](const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    WriterOptions options;
    // Seven does not divide the 20 reads of a container, so a container cannot consist of full
    // slices only.
    options["reads_per_slice"] = "7";
    std::string parts[2], outputs[2];
    std::vector<int32_t> records[2];
    for (int withPool = 0; withPool < 2; ++withPool) {
        const std::string out = f.dir + "/o" + std::to_string(withPool) + ".cram";
        // No thread is spawned on this pool, so whether a task is still queued does not depend on
        // timing.
        thread_coop pool;
        ParallelCramWriter merged(out, f.fasta.get(), options);
        merged.open(f.header);
        CramWriter w(out, f.fasta.get(), options);
        w.open(0, f.header, 0, 1);
        w.flushThreshold = 1000;  // 20 reads of 50 bases a container
        if (withPool) w.setThreadPool(&pool);
        for (int i = 0; i < 130; ++i) {
            std::unique_ptr<BamRecord, void (*)(BamRecord*)> r(f.read(i, 37 * i), bam_record_free);
            ASSERT_GE(w.write(r.get()), 0);
            // By the 66th write 60 reads have filled three containers. With queueing and in-place
            // encoding taken in turn, the first and third go to the queue, so one must be waiting
            // now.
            if (withPool && i == 65) {
                EXPECT_GT(pool.queuedCount(), 0u) << "a container waits on the queue";
            }
        }
        // Closing has to finish the containers still queued; the empty queue checked next shows
        // that no encoding is left when the part file is read and its data taken.
        w.close();
        EXPECT_EQ(pool.queuedCount(), 0u);
        parts[withPool] = slurp(w.filePath);
        auto* result = new ParallelReadWriterBase::Result;
        result->partPath = w.filePath;
        result->writerData = w.takeWriterData();
        merged.append(result);
        merged.close();
        EXPECT_EQ(counters(out, &records[withPool]), (std::vector<int64_t>{0, 20, 40, 60, 80, 100, 120}));
        outputs[withPool] = slurp(out);
        EXPECT_EQ(std::system(("test $(samtools view -c -T '" + f.ref + "' '" + out + "') = 130").c_str()), 0);
    }
    // Without this check two unreadable part files would both come back as empty strings and
    // compare equal.
    EXPECT_FALSE(parts[0].empty());
    EXPECT_EQ(parts[0], parts[1]);
    // 130 reads make six containers of 20 and a last one of 10, which only close writes out.
    EXPECT_EQ(records[0], (std::vector<int32_t>{20, 20, 20, 20, 20, 20, 10}));
    EXPECT_EQ(records[0], records[1]);
    EXPECT_EQ(outputs[0], outputs[1]);
}

TEST(CramWriter, MergeFileContinuesTheCounter) {
    Fixture f("merge");
    // Returns the descriptor still open, so the caller decides what follows: the source is closed
    // at once to be reopened for reading, while the target stays open to take the merge.
    auto writeFile = [&](const std::string& path, int n, int first) {
        cram_fd* fd = cram_open(path.c_str(), "wb");
        fd->refs.cache = CramRef::getOrCreate(f.fasta.get());
        sam_hdr_t* h = sam_hdr_parse(f.header->l_text, f.header->text);
        EXPECT_EQ(cram_write_SAM_hdr(fd, h), 0);
        for (int i = 0; i < n; ++i) {
            BamRecord* r = f.read(first + i, 10 * i);
            EXPECT_EQ(cram_put_bam_seq(fd, r), 0);
            bam_record_free(r);
        }
        return fd;
    };
    const std::string target = f.dir + "/t.cram", source = f.dir + "/s.cram";
    cram_fd* s = writeFile(source, 50, 1000);
    ASSERT_EQ(cram_close(s), 0);
    cram_fd* t = writeFile(target, 100, 0);
    // The flush writes the 100 pending reads as a container and brings the counter to 100. Without
    // it the merge would start while the target's own reads were still unwritten, and the merged
    // container could not be numbered after them.
    ASSERT_EQ(cram_flush(t), 0);
    EXPECT_EQ(t->record_counter, 100);
    cram_fd* src = cram_open(source.c_str(), "r");
    ASSERT_NE(src, nullptr);
    std::string crai = f.dir + "/lines.txt";
    FILE* lines = std::fopen(crai.c_str(), "w");
    ASSERT_EQ(cram_merge_file(t, src, lines), 0);
    std::fclose(lines);
    cram_close(src);
    EXPECT_EQ(t->record_counter, 150);
    ASSERT_EQ(cram_close(t), 0);
    EXPECT_EQ(counters(target), (std::vector<int64_t>{0, 100}));
    EXPECT_EQ(std::system(("samtools quickcheck '" + target + "'").c_str()), 0);
    EXPECT_EQ(std::system(("test $(samtools view -c -T '" + f.ref + "' '" + target + "') = 150").c_str()), 0);
    // The merged container's line: its offset in the target.
    std::ifstream in(crai);
    int ref, start, span, landmark, size;
    long offset;
    ASSERT_TRUE(in >> ref >> start >> span >> offset >> landmark >> size);
    EXPECT_EQ(ref, 0);
    EXPECT_GT(offset, 26);
}

// Covers three refusals: a part whose records change reference, CRAM output without a reference,
// and an unknown option. The last two are raised by open, not by the constructor, so the writers
// themselves can be built with bad arguments.
TEST(CramWriter, RefusesPartsOfTwoReferencesAndMissingReference) {
    Fixture f("refs");
    WriterOptions options;
    CramWriter w(f.dir + "/o.cram", f.fasta.get(), options);
    w.open(0, f.header, 0, 1);
    std::unique_ptr<BamRecord, void (*)(BamRecord*)> a(f.read(0, 10), bam_record_free);
    std::unique_ptr<BamRecord, void (*)(BamRecord*)> b(f.read(1, 20), bam_record_free);
    // Only the reference differs: b still lies at a later position than a, so the refusal cannot
    // come from the order of positions.
    b->tid = -1;
    ASSERT_GE(w.write(a.get()), 0);
    EXPECT_THROW(w.write(b.get()), std::runtime_error);
    ParallelCramWriter none(f.dir + "/n.cram", nullptr, options);
    // The message is compared as well as the type, which EXPECT_THROW alone would not do. FAIL
    // ends the test if open returns normally.
    try {
        none.open(f.header);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "CramWriter: cram output requires reference");
    }
    WriterOptions bad{{"decode_md", "1"}};
    ParallelCramWriter refused(f.dir + "/b.cram", f.fasta.get(), bad);
    // The list of supported options goes to stderr, apart from the exception text, so it has to be
    // captured before open is called.
    testing::internal::CaptureStderr();
    try {
        refused.open(f.header);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Unknown cram write option key: decode_md");
    }
    EXPECT_NE(testing::internal::GetCapturedStderr().find("supported cram write options"), std::string::npos);
}

}  // namespace
}  // namespace cramfmt

namespace cramfmt {
namespace {

// A container of three slices rebased from record 0 to 1,000,000: each
// slice header grows, later landmarks move by the growth before them, and
// the written file still reads (lengths and landmarks match the bytes).
TEST(CramWriter, RebaseMovesLandmarksAndLength) {
    Fixture f("rebase");
    const std::string path = f.dir + "/r.cram";
    cram_fd* fd = cram_open(path.c_str(), "wb");
    ASSERT_EQ(cram_set_option(fd, CRAM_OPT_VERSION, "3.0"), 0);
    fd->refs.cache = CramRef::getOrCreate(f.fasta.get());
    // Ten reads a slice and three slices a container make the 30 reads below fill exactly one
    // container, which is still held in fd->ctr after the last put.
    fd->seqs_per_slice = 10;
    fd->slices_per_container = 3;
    sam_hdr_t* h = sam_hdr_parse(f.header->l_text, f.header->text);
    ASSERT_EQ(cram_write_SAM_hdr(fd, h), 0);
    for (int i = 0; i < 30; ++i) {
        BamRecord* r = f.read(i, 20 * i);
        ASSERT_EQ(cram_put_bam_seq(fd, r), 0);
        bam_record_free(r);
    }
    cram_container* c = fd->ctr;
    // Detaching the container hands it to the test, which encodes, rebases, writes and frees it.
    // Left in fd->ctr, it would still be reachable by cram_close after it was freed.
    fd->ctr = nullptr;
    ASSERT_EQ(cram_encode_container(fd, c), 0);
    ASSERT_EQ(c->slices.size(), 3u);
    // Landmarks, header sizes and length are copied now because the rebase changes them in place.
    std::vector<int32_t> before = c->landmark;
    std::vector<int64_t> sizes;
    for (cram_slice* s : c->slices) sizes.push_back(s->header_size);
    const int32_t length = c->length;
    ASSERT_EQ(cram_rebase_container(fd, c, 1000000), 0);
    EXPECT_EQ(c->record_counter, 1000000);
    int64_t growth = 0;
    // Each landmark is checked before the slice's own growth is added, since a slice moves only by
    // what precedes it. If every header grew by 2 bytes, the landmarks would move by 0, 2 and 4
    // and the length by 6.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(c->landmark[i], before[i] + growth) << i;
        EXPECT_EQ(c->slices[i]->hdr.record_counter, 1000000 + 10 * int64_t(i));
        EXPECT_GT(c->slices[i]->header_size, sizes[i]);
        growth += c->slices[i]->header_size - sizes[i];
    }
    EXPECT_EQ(c->length, length + growth);
    ASSERT_EQ(cram_write_container_slices(fd, c), 0);
    cram_free_container(c);
    ASSERT_EQ(cram_close(fd), 0);
    EXPECT_EQ(std::system(("samtools quickcheck '" + path + "'").c_str()), 0);
    EXPECT_EQ(std::system(("test $(samtools view -c -T '" + f.ref + "' '" + path + "') = 30").c_str()), 0);
    EXPECT_EQ(counters(path), (std::vector<int64_t>{1000000}));
}

}  // namespace
}  // namespace cramfmt
