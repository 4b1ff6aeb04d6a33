// Realignment: the reads written for the aligner, the read-back of canned
// SAM, and the records made from where the reads aligned.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>

#include "algo/TNsv/detectsvs.h"
#include "algo/TNsv/svrealign.h"
#include "svfixture.h"

using namespace sv;
using namespace svtest;

namespace {

// Tests the round trip through an aligner without running one: which split records are written as
// reads, how SAM lines update hits and candidates, and which VCF records follow.
// ChooseRealignRecords fills the map from the split records, WriteRealignFastq names each read by
// kind, contig and index, ReadRealignedSam uses those names to find the record or candidate again,
// and WriteSplitHits or WriteInversionCandidates turns the outcome into records. The map, hits and
// candidate lists are shared between the steps, so indexes must stay the same from writing to
// reading back. Where depth files are given, tumour/normal ratios choose a refined end; otherwise
// distance does.
std::string sam(const std::string& qname, unsigned flag, const std::string& rname, int pos) {
    return qname + "\t" + std::to_string(flag) + "\t" + rname + "\t" + std::to_string(pos) + "\t60\t30M\t*\t0\t0\tACGT\tIIII\n";
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A call state, a depth table, candidate lists and a realignment map over
// the records of one contig.
struct Realign {
    CallFixture f;
    DepthTable depth;
    RealignLists lists;
    // Refers to the records inside f.ev.splits, so fill the splits before mapAll and do not add to
    // them or reorder them afterwards.
    RealignMap map;
    HitMap hits;
    // Without prefixes there are no depth files, and candidate ends are then chosen by distance.
    explicit Realign(std::vector<std::string> prefixes = {}) : depth(std::move(prefixes)) {}
    void mapAll() { ChooseRealignRecords(*f.st, map); }
    // Puts the given text through a real file, as the reader takes a path. The result is 0 on
    // success and -1 when a line is refused.
    int readBack(const std::string& text) {
        std::string path = f.dir.file("reads.sam", text);
        return ReadRealignedSam(path, map, depth, hits, lists, 1000000);
    }
};

}  // namespace

// The cases sit on both sides of each limit: 41 bases are enough with 8 reads but not with 7, 71
// bases are enough with 5 reads where 70 are not, and a mean quality of 5 passes where 4.9 fails.
TEST(SvRealign, WhichRecordsBecomeReads) {
    struct Case {
        size_t clip;
        int readCount;
        double mapq;  // average
        bool written;
    } cases[] = {
        {41, 8, 30, true},  {40, 8, 30, false}, {71, 5, 30, true}, {70, 5, 30, false},
        {41, 7, 30, false}, {60, 10, 4.9, false}, {60, 10, 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.clip) + " bases, " + std::to_string(c.readCount) + " reads, mapq " +
                     std::to_string(c.mapq));
        Realign r;
        SplitRecord rec = split('L', 5000, bases(40, 1), bases(c.clip, 2), c.readCount);
        // The sum is a whole number, so 0.5 is added before the cast cuts the fraction: 4.9 * 10
        // gives 49 even if the product comes out slightly below it.
        rec.mapqSum = int32_t(c.mapq * c.readCount + 0.5);
        // The record under test is put second, behind one whose 20-base clip is too short to be
        // written. Its read must still be called _1, as the number is the record's index and not a
        // count of reads. The underscore in the contig tests that names are taken apart correctly.
        r.f.ev.splits["chrA_alt"] = {split('R', 100, bases(40, 3), bases(20, 4)), rec};
        r.mapAll();
        std::string path = r.f.dir.path() + "/reads.fq";
        FILE* fq = fopen(path.c_str(), "w");
        ASSERT_TRUE(WriteRealignFastq(r.map["chrA_alt"], "chrA_alt", r.f.groups, r.f.ev.splits, r.hits["chrA_alt"],
                                      fq, RealignParams()));
        // The stream must be closed before the file is read back, or buffered text could be
        // missing.
        fclose(fq);
        // The clipped bases are written a second time as the quality line, which gives it the
        // length FASTQ requires.
        std::string want = c.written ? "@RS_chrA_alt_1\n" + rec.clippedSeq + "\n+\n" + rec.clippedSeq + "\n" : "";
        EXPECT_EQ(readFile(path), want);
        // There is a hit entry for each record, written or not, so that an index taken from a read
        // name fits directly. Entries start at kNoHit, and a record that was not written has
        // support 0.
        ASSERT_EQ(r.hits["chrA_alt"].size(), 2u);
        EXPECT_EQ(r.hits["chrA_alt"][1].position, kNoHit);
        EXPECT_EQ(r.hits["chrA_alt"][1].support, c.written ? c.readCount : 0);
    }
}

TEST(SvRealign, RecordsOverlappingACallAreNotRealigned) {
    Realign r;
    SplitRecord used = split('L', 5000, bases(40, 1), bases(50, 2));
    SplitRecord fresh = split('L', 7000, bases(40, 5), bases(50, 6));
    r.f.ev.splits["chr1"] = {used, fresh};
    // The call's sequence holds the first record's junction, on the other strand.
    std::string s = used.clippedSeq + used.anchoredSeq;
    // The second value is the junction's offset. In s it lies after the 50 clipped bases; on the
    // other strand of the 90-base sequence it lies at 90 - 50 = 40.
    r.f.st->usedSequences.emplace_back(ReverseComplement(s), s.size() - used.clippedSeq.size());
    r.mapAll();
    ASSERT_EQ(r.map["chr1"].size(), 1u);
    EXPECT_EQ(r.map["chr1"][0]->pos, 7000u);
}

TEST(SvRealign, ReadBackAndSplitHits) {
    Realign r;
    // An L record at 5000 whose 30-base clip aligns at 3000 on its contig; an
    // R record whose clip aligns on another contig.
    r.f.ev.splits["chrA_alt"] = {split('L', 5000, bases(40, 1), bases(30, 2)),
                                 split('R', 8000, bases(40, 3), bases(30, 4))};
    r.mapAll();
    // WriteRealignFastq normally sizes this list. It is not called here, so the entries are made
    // by hand.
    r.hits["chrA_alt"].resize(2);
    RealignCandidate ds;
    ds.contig = "chrA_alt";
    ds.end1 = 1000;
    ds.end2 = 2000;
    ds.orientation = 1;
    // Three equal candidates let each DS read below show its effect separately. With orientation 1
    // the first end stays at 1000 and the second may move.
    r.lists.DS = {ds, ds, ds};
    RealignCandidate is = ds;
    is.orientation = -1;
    r.lists.IS = {is};
    testing::internal::CaptureStderr();
    int rc = r.readBack("@HD\tVN:1.6\n" + sam("RS_chrA_alt_0", 0, "chrB", 100) + sam("RS_chrA_alt_0", 256, "chrA_alt", 3000) +
                        sam("RS_chrA_alt_0", 0, "chrA_alt", 2000) +  // farther: the nearer hit stays
                        sam("RS_chrA_alt_1", 0, "chrB", 700) + sam("FS_chrA_alt_0", 0, "chrA_alt", 1) +
                        sam("DS_chrA_alt_0", 16, "chrA_alt", 1900) +  // reverse: nothing
                        sam("DS_chrA_alt_1", 0, "chrB", 1900) +       // another contig: nothing
                        sam("DS_chrA_alt_2", 0, "chrA_alt", 2300) + sam("DS_chrA_alt_2", 0, "chrA_alt", 1900) + sam("IS_chrA_alt_0", 16, "chrA_alt", 4000) +
                        sam("RS_chrA_alt_1", 4, "*", 0));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(err, "");
    // The first hit, on chrB, gives way to one on the record's own contig, even though that one is
    // flagged secondary (256). 3000 is 2000 bases from the record at 5000, and the later hit at
    // 2000 is 3000 away.
    EXPECT_EQ(r.hits["chrA_alt"][0].contig, "chrA_alt");
    EXPECT_EQ(r.hits["chrA_alt"][0].position, 3000u);
    // The unmapped line for this read comes last and must not wipe out the hit already stored.
    EXPECT_EQ(r.hits["chrA_alt"][1].position, 700u);
    EXPECT_EQ(r.lists.DS[0].end2, 2000);
    EXPECT_EQ(r.lists.DS[1].end2, 2000);
    // 2300 lies farther from the fixed end at 1000 than the present 2000 and is ignored; 1900 is
    // nearer and replaces it.
    EXPECT_EQ(r.lists.DS[2].end2, 1900);  // nearer the fixed end only
    EXPECT_EQ(r.lists.IS[0].end1, 1000);

    for (bool fus : {false, true}) {
        SCOPED_TRACE(fus ? "FUS" : "no FUS");
        // Writing marks records as used, so each setting starts from a new state. Only the splits
        // and the hits are carried over from the read-back.
        Realign w;
        w.f.ev.splits = r.f.ev.splits;
        w.mapAll();
        WriteSplitHits(*w.f.st, w.map, r.hits, fus, 150, 1000000);
        auto recs = w.f.records();
        ASSERT_EQ(recs.size(), fus ? 2u : 1u);
        // The deletion starts at the hit plus the clip length, 3000 + 30 = 3030, and ends at the
        // record's own position.
        EXPECT_EQ(recs[0][0] + " " + recs[0][1] + " " + recs[0][4] + " " + recs[0][7].substr(recs[0][7].rfind("END=")),
                  "chrA_alt 3030 <DEL> END=5000");
        if (fus) {  // R record: its clip ends at 8030; the other end at 700
            EXPECT_EQ(recs[1][1] + " " + recs[1][4] + " " + recs[1][7].substr(recs[1][7].rfind("END=")),
                      "700 <FUS> END=8030");
        }
        // Both records are used up in either setting, so the join between contigs counts as
        // handled even when it is not written.
        EXPECT_EQ(w.f.st->usedSequences.size(), 2u);
        for (auto& rec : w.f.ev.splits["chrA_alt"])
            EXPECT_FALSE(IsActive(rec, w.f.groups));
    }
}

// Output that is not SAM of the reads written, the names checked on unmapped
// reads too: the messages name the aligner's output (its file goes with the
// exchange), lines cut to 200 bytes; badLine gets the line and its number.
TEST(SvRealign, MalformedSamStopsTheReadBack) {
    // The 200-byte limit applies to the whole message: "Wrong Qname: " takes 13 bytes and "RS chrA
    // " 8, which leaves 200 - 21 = 179 sevens before the dots.
    const std::string longName = "RS_chrA_" + std::string(300, '7');
    struct Case {
        std::string sam;
        std::string message;
    } cases[] = {
        {"RS_chrA_0\t0\tchrA\t10\t60\n", "Wrong line from: the aligner's output: RS_chrA_0 0 chrA 10 60\n"},
        {"this is not sam\n", "Wrong line from: the aligner's output: this is not sam\n"},
        {sam("RS_0", 0, "chrA", 10), "Wrong Qname: RS 0\n"},
        {sam("RS", 0, "chrA", 10), "Wrong Qname: RS\n"},
        {sam("RS_chrZ_0", 0, "chrA", 10), "Wrong Qname: RS chrZ 0\n"},
        {sam("RS_chrZ_0", 4, "*", 0), "Wrong Qname: RS chrZ 0\n"},
        {sam("RS_chrA_9", 0, "chrA", 10), "Wrong Qname: RS chrA 9\n"},
        {sam("RS_chrA_x", 0, "chrA", 10), "Wrong Qname: RS chrA x\n"},
        {sam("DS_chrA_0", 0, "chrA", 10), "Wrong Qname: DS chrA 0\n"},  // no DS candidate
        {sam("ID_M_0", 0, "chrA", 10), "Wrong Qname: ID M 0\n"},
        {sam("XX_chrA_0", 0, "chrA", 10), "Unrecognized SV prefix: XX\n"},
        {sam("XX_chrA_0", 4, "*", 0), "Unrecognized SV prefix: XX\n"},
        {"RS_chrA_0\tx\tchrA\t10\t60\t*\t*\t0\t0\tA\tI\n",
         "Wrong line from: the aligner's output: RS_chrA_0 x chrA 10 60 * * 0 0 A I\n"},
        {sam(longName, 0, "chrA", 10), "Wrong Qname: RS chrA " + std::string(200 - 21, '7') + "...\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sam);
        Realign r;
        r.f.ev.splits["chrA"] = {split('L', 5000, bases(40, 1), bases(50, 2))};
        // With one ID candidate present, index 0 is valid, so the name ID_M_0 can be refused only
        // for its M.
        r.lists.ID.resize(1);
        r.mapAll();
        testing::internal::CaptureStderr();
        // The good line after the bad one is not read.
        std::string badLine;
        std::string path = r.f.dir.file("reads.sam", "@HD\tVN:1.6\n" + c.sam + sam("RS_chrA_0", 0, "chrA", 3000));
        int rc = ReadRealignedSam(path, r.map, r.depth, r.hits, r.lists, 1000000, &badLine);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(err, c.message);
        std::string line = c.sam.substr(0, c.sam.size() - 1);
        EXPECT_EQ(badLine, "line 2: " + (line.size() > 200 ? line.substr(0, 200) + "..." : line));
        // The hit list may be empty or hold untouched entries; either way the good line at 3000
        // must have left no position.
        EXPECT_EQ(r.hits["chrA"].size() > 0 ? r.hits["chrA"][0].position : kNoHit, kNoHit);
    }
}

// The R read of candidate 1 is at 1600. Of that candidate's L positions, 1000 + 30 = 1030 is
// nearer than 900 + 30 = 930. The 1530 of candidate 0 would be nearer still but belongs to another
// candidate.
TEST(SvRealign, TwoReadCandidatesTakeTheClosestPositions) {
    // Without depth files: the L positions of one candidate only, the
    // nearest to the R position.
    Realign r;
    RealignCandidate dd;
    dd.contig = "chr1";
    dd.seq1 = bases(30, 1);
    dd.seq2 = bases(30, 2);
    dd.end1 = 100;
    dd.end2 = 2000;
    dd.orientation = 1;
    r.lists.DD = {dd, dd};
    RealignCandidate id = dd;
    // For ID reads the junction is the alignment start plus these offsets: 4000 + 10 = 4010 for L
    // and 4380 + 20 = 4400 for R.
    id.offset1 = 10;
    id.offset2 = 20;
    id.orientation = 0;
    r.lists.ID = {id};
    ASSERT_EQ(r.readBack(sam("DD_L_0", 0, "chr1", 1500) +  // 1530, of candidate 0
                         sam("DD_L_1", 0, "chr1", 1000) +  // 1030
                         sam("DD_L_1", 0, "chr1", 900) +   // 930
                         sam("DD_L_1", 16, "chr1", 1560) + // other strand
                         sam("DD_R_1", 0, "chr1", 1600) + sam("ID_L_0", 0, "chr1", 4000) +  // J 4010
                         sam("ID_L_0", 0, "chr2", 5000) + sam("ID_R_0", 0, "chr1", 4380) +  // J 4400
                         sam("ID_R_0", 16, "chr1", 4380)),
              0);
    // Candidate 0 has an L read but no R read, so it keeps its old end.
    EXPECT_EQ(r.lists.DD[0].end1, 100);
    EXPECT_EQ(r.lists.DD[1].end1, 1030);
    EXPECT_EQ(r.lists.DD[1].end2, 1600);
    EXPECT_EQ(r.lists.ID[0].end1, 4010);
    // The L hit on chr2 and the reverse R hit have no partner on the same contig and strand, so
    // only the forward chr1 reads form a pair.
    EXPECT_EQ(r.lists.ID[0].end2, 4400);
    EXPECT_EQ(r.lists.ID[0].contig, "chr1");
}

TEST(SvRealign, DepthFilesChooseTheRefinedEnd) {
    // Normal depth 30 everywhere; tumour depth 15 from 3900 to 4100: an
    // inversion end there has the lower tumour/normal ratio.
    TempDir dir;
    std::vector<uint32_t> normal(10000, 30), tumor(10000, 30);
    // The loop counts positions from 1 and the array from 0, hence p - 1. The low stretch covers
    // 3900 to 4099.
    for (size_t p = 3900; p < 4100; ++p)
        tumor[p - 1] = 15;
    auto write = [&](const std::string& prefix, const std::vector<uint32_t>& v) {
        // The stream is a temporary, destroyed at the end of the statement, so the file is
        // complete before the depth table needs it. The values are raw 4-byte integers in the
        // machine's own byte order.
        std::ofstream(dir.path() + "/" + prefix + "_chr1.bpu", std::ios::binary)
            .write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * 4));
    };
    write("n", normal);
    write("t", tumor);
    // The normal prefix comes first, so index 1 of a depth list is the tumour.
    Realign r({dir.path() + "/n", dir.path() + "/t"});
    RealignCandidate is;
    is.contig = "chr1";
    is.seq1 = bases(60, 1);
    is.end1 = 5001;
    is.end2 = 6001;
    is.offset1 = 50;
    is.orientation = -1;
    // The ratio to beat: a read must give a strictly lower one to move the end, so the position
    // with ratio 1 changes nothing.
    is.ratio1 = 1.0f;
    r.lists.IS = {is};
    ASSERT_EQ(r.readBack(sam("IS_chr1_0", 0, "chr1", 4450) +  // J 4500: ratio 1, not lower
                         sam("IS_chr1_0", 0, "chr1", 3950) +  // J 4000: ratio 0.5
                         sam("IS_chr1_0", 0, "chr1", 6100)),  // J 6150: past the fixed end
              0);
    EXPECT_EQ(r.lists.IS[0].end1, 4000);
    // Tumour 15 over normal 30 gives 0.5 at 4000, well inside the low stretch.
    EXPECT_FLOAT_EQ(r.lists.IS[0].ratio1, 0.5f);
    ASSERT_EQ(r.lists.IS[0].depth1.size(), 2u);
    EXPECT_FLOAT_EQ(r.lists.IS[0].depth1[1], 15.0f);

    // Both ends low: the L and R positions whose ratios sum lowest, the R
    // one after the L one on the forward strand.
    RealignCandidate id;
    id.contig = "chr1";
    id.seq1 = bases(60, 2);
    id.seq2 = bases(60, 3);
    id.end1 = 5001;
    id.end2 = 6001;
    // Both ends start at ratio 1, a sum of 2. The pair 4000 and 4080 gives 0.5 + 0.65 = 1.15; with
    // 4500 as the R end it would be 0.5 + 1 = 1.5.
    id.ratio1 = id.ratio2 = 1.0f;
    id.depth1 = id.depth2 = {30.0f, 30.0f};
    r.lists.ID = {id};
    ASSERT_EQ(r.readBack(sam("ID_L_0", 0, "chr1", 4000) +  // ratio 0.5
                         sam("ID_L_0", 0, "chr1", 6000) +  // ratio 1: not stored
                         sam("ID_R_0", 0, "chr1", 3000) +  // before the L read
                         sam("ID_R_0", 0, "chr1", 4080) +  // ratio 0.65
                         sam("ID_R_0", 0, "chr1", 4500)),  // ratio 1: no lower sum
              0);
    EXPECT_EQ(r.lists.ID[0].end1, 4000);
    EXPECT_EQ(r.lists.ID[0].end2, 4080);
    EXPECT_EQ(r.lists.ID[0].orientation, 1);
    ASSERT_EQ(r.lists.ID[0].depth2.size(), 2u);
    // The depth is a mean over neighbouring positions, and near 4080 these run past the low
    // stretch: 0.7 * 15 + 0.3 * 30 = 19.5, or 0.65 of the normal 30.
    EXPECT_FLOAT_EQ(r.lists.ID[0].depth2[1], 19.5f);
    // The IS candidate still holds the end set by the first read-back, as the second contained no
    // IS reads.
    WriteInversionCandidates(r.lists.IS, r.f.out, "INV", r.f.st->svCounter, 150, 1000000);
    auto recs = r.f.records();
    ASSERT_EQ(recs.size(), 1u);
    // END is one more than the candidate's second end: 6001 becomes 6002.
    EXPECT_EQ(recs[0][1] + " " + recs[0][7].substr(recs[0][7].rfind("END=")), "4000 END=6002");
}

// The map knows chrZ but the hit map was never filled for it. The contig is reported and passed
// over, and no record is written.
TEST(SvRealign, HitMapWithoutTheContig) {
    Realign r;
    r.f.ev.splits["chrZ"] = {split('L', 5000, bases(40, 1), bases(50, 2))};
    r.mapAll();
    testing::internal::CaptureStderr();
    WriteSplitHits(*r.f.st, r.map, r.hits, true, 150, 1000000);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unable to find hit record for chrZ\n");
    EXPECT_TRUE(r.f.records().empty());
}

TEST(SvRealign, UnusableTemporaryFolderFailsTheCall) {
    TempDir dir;
    // The record must qualify for realignment, or the temporary folder might not be needed: its
    // clip has 50 bases, with 10 reads and a mean quality of 400 / 10 = 40.
    std::string ev = dir.file("ev.txt", "3\tchr1\t5000\t5001\t10\tL\t" + bases(40, 1) + "\t" + bases(50, 2) + "\t400\t30\n");
    std::string vcf = dir.path() + "/out.vcf";
    OptionMap params{{"tumor_sample", "T"}};
    testing::internal::CaptureStderr();
    try {
        // The parent folder "missing" does not exist either, so creating just the last folder
        // cannot succeed.
        DetectSVs(ev, vcf, params, "true", "ref.fa", dir.path() + "/missing/sv_map_tmp", {}, false);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        // The message has to name the folder, so that a user can tell which path was unusable.
        EXPECT_NE(std::string(e.what()).find(dir.path() + "/missing/sv_map_tmp"), std::string::npos) << e.what();
    }
    testing::internal::GetCapturedStderr();
    // A non-zero result means there is no such file: a failed call must not leave a partial VCF
    // that could pass for a finished one.
    EXPECT_NE(access(vcf.c_str(), F_OK), 0) << "the VCF was left";
}
