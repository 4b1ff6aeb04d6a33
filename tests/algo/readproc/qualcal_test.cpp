// Calibration counts: which entries a read enters, where its events are
// charged, what BAQ does to them, known sites, refusals; the table and part
// files written from the counts, and the plot rows of a table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <list>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/readproc/qualcalcounts.h"
#include "algo/readproc/qualcaltablefile.h"
#include "readdata/bamheader.h"
#include "readdata/iotestutil.h"
#include "readdata/qualcaltable.h"
#include "readdata/read.h"

namespace {

constexpr int kM = 0, kI = 1, kD = 2;
constexpr uint64_t kOne = uint64_t(1) << 24;  // one error in fixed point

// A read built by hand over the test contig: bases, qualities and CIGAR
// owned here.
struct TestRead {
    Read read;
    std::string bases;
    std::vector<uint8_t> quals;
    std::vector<uint32_t> cigar;
};

std::string randomContig(size_t n) {
    std::mt19937 rng(7);
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "ACGT"[rng() % 4];
    return s;
}

struct Calibration {
    std::string ref = randomContig(3000);
    ReadGroup group;
    QualCalCounts counts{1};
    std::vector<QualCalLink> links{QualCalLink{0, 0}};
    std::list<std::unique_ptr<TestRead>> owned;
    std::vector<std::pair<int32_t, int32_t>> sites;

    Calibration() { counts.names[0] = "rg"; }

    // A read at pos whose bases follow the CIGAR over the contig; `edit`
    // changes them afterwards.
    TestRead& read(int pos, const std::string& cigarText, uint16_t flag = 0, uint8_t quality = 30) {
        auto r = std::make_unique<TestRead>();
        int refPos = pos;
        size_t at = 0;
        while (at < cigarText.size()) {
            size_t used = 0;
            int len = std::stoi(cigarText.substr(at), &used);
            char op = cigarText[at + used];
            at += used + 1;
            uint32_t code = uint32_t(std::string("MIDNSHP=X").find(op));
            r->cigar.push_back(uint32_t(len) << 4 | code);
            if (op == 'M') r->bases += ref.substr(size_t(refPos), size_t(len));
            if (op == 'I' || op == 'S') r->bases += std::string(size_t(len), 'G');
            if (op == 'M' || op == 'D' || op == 'N') refPos += len;
        }
        r->quals.assign(r->bases.size(), quality);
        Read& x = r->read;
        x.pos = pos;
        x.end = refPos;
        x.flag = flag;
        x.mapq = 60;
        x.cigar = r->cigar.data();
        x.nCigar = int32_t(r->cigar.size());
        x.readGroup = &group;
        owned.push_back(std::move(r));
        TestRead& t = *owned.back();
        return t;
    }
    void count(uint32_t contigLength = 0) {
        std::list<Read*> reads;
        int maxBlocks = 0;
        for (auto& r : owned) {
            r->read.seqCache = r->bases.data();
            r->read.quals = r->quals.data();
            r->read.seqLen = int32_t(r->bases.size());
            reads.push_back(&r->read);
            PreparedRead p;
            counts.prepareRead(r->read, uint32_t(ref.size()), p);
            maxBlocks = std::max(maxBlocks, p.written);
        }
        counts.update(0, int64_t(ref.size()), 0, ref.data(), sites.data(), sites.size(), reads, maxBlocks,
                      contigLength ? contigLength : uint32_t(ref.size()), links);
        owned.clear();
    }
    const QualCalEntry& rg(int e) const { return counts.slots[0][counts.blockOffset(e)]; }
    const QualCalEntry& quality(int e, int q) const { return counts.slots[0][counts.blockOffset(e) + 1 + size_t(q)]; }
    const QualCalEntry& cycle(int e, int q, int c) const { return counts.slots[0][counts.cycleOffset(e, q, c + 500)]; }
    const QualCalEntry& context(int e, int q, int key) const { return counts.slots[0][counts.contextOffset(e, q, key)]; }
};

char otherBase(char b) { return b == 'A' ? 'C' : 'A'; }

}  // namespace

TEST(QualCalCounts, ReadWithoutEventsAddsObservationsOnly) {
    Calibration c;
    TestRead& r = c.read(100, "10M");
    r.quals = {30, 30, 94, 5, 30, 30, 30, 30, 30, 30};
    c.count();
    // Quality 5 is not counted; 94 only in the read-group entry.
    for (int e : {kM, kI, kD}) {
        EXPECT_EQ(c.rg(e).observations, 9u);
        EXPECT_EQ(c.rg(e).errors, 0u);
    }
    EXPECT_EQ(c.quality(kM, 30).observations, 8u);
    EXPECT_EQ(c.quality(kI, 78).observations, 9u);  // 'N' of a read without BI
    for (int cyc : {1, 2, 5, 10}) EXPECT_EQ(c.cycle(kM, 30, cyc).observations, 1u) << cyc;
    EXPECT_EQ(c.cycle(kM, 30, 3).observations, 0u);
    // Indels take no cycle on the first and last four bases.
    EXPECT_EQ(c.cycle(kI, 78, 5).observations, 1u);
    EXPECT_EQ(c.cycle(kI, 78, 6).observations, 1u);
    EXPECT_EQ(c.counts.slots[0][c.counts.cycleOffset(kI, 78, 1001)].observations, 7u);
    // The first base has no full context; base 1 reads bases 0 and 1.
    EXPECT_EQ(c.context(kM, 30, 16).observations, 1u);
    EXPECT_GE(c.context(kM, 30, qualcal::contextKeyOf(c.ref.substr(100, 2), 16)).observations, 1u);

    // An eight-base read has no indel cycle at all.
    Calibration shortRead;
    shortRead.read(100, "8M");
    shortRead.count();
    EXPECT_EQ(shortRead.counts.slots[0][shortRead.counts.cycleOffset(kD, 78, 1001)].observations, 8u);
}

TEST(QualCalCounts, PiecesOfAWindowWalkedApartCountTheSame) {
    // Reads with mismatches, insertions and deletions (so with BAQ), walked
    // by one accumulator, and in three pieces by three walkers that keep
    // them for a fourth to count.
    Calibration c;
    std::mt19937 rng(11);
    const char* cigars[] = {"100M", "40M2I58M", "30M3D70M", "5S90M5S", "60M1D40M"};
    for (int i = 0; i < 90; ++i) {
        TestRead& r = c.read(100 + 20 * i, cigars[i % 5], uint16_t(i % 3 == 0 ? 0x10 : 0), uint8_t(20 + i % 20));
        for (int k = 0; k < 3; ++k) {
            size_t at = rng() % r.bases.size();
            if (rng() % 2) r.bases[at] = otherBase(r.bases[at]);
        }
    }
    std::vector<const Read*> reads;
    int maxBlocks = 0;
    for (auto& r : c.owned) {
        r->read.seqCache = r->bases.data();
        r->read.quals = r->quals.data();
        r->read.seqLen = int32_t(r->bases.size());
        reads.push_back(&r->read);
        PreparedRead p;
        c.counts.prepareRead(r->read, uint32_t(c.ref.size()), p);
        maxBlocks = std::max(maxBlocks, p.written);
    }
    const uint32_t length = uint32_t(c.ref.size());
    c.counts.update(0, 0, c.ref.data(), nullptr, 0, reads.data(), reads.size(), maxBlocks, length, c.links);
    QualCalCounts joined(1);
    const size_t cuts[] = {0, 17, 61, reads.size()};
    for (int k = 0; k < 3; ++k) {
        QualCalCounts walker(1);
        QualCalDeferred kept;
        walker.deferTo = &kept;
        walker.update(0, 0, c.ref.data(), nullptr, 0, reads.data() + cuts[k], cuts[k + 1] - cuts[k], maxBlocks,
                      length, c.links);
        EXPECT_FALSE(walker.slots[0]);
        EXPECT_EQ(kept.entries.size(), cuts[k + 1] - cuts[k]);
        joined.countDeferred(kept);
    }
    ASSERT_TRUE(c.counts.slots[0] && joined.slots[0]);
    EXPECT_GT(c.rg(kM).errors, 0u);
    EXPECT_GT(c.rg(kI).errors, 0u);
    size_t differing = 0;
    for (size_t i = 0; i < c.counts.entriesPerGroup; ++i)
        differing += c.counts.slots[0][i].observations != joined.slots[0][i].observations ||
                     c.counts.slots[0][i].errors != joined.slots[0][i].errors;
    EXPECT_EQ(differing, 0u);
}

TEST(QualCalCounts, EventsAreChargedToTheBaseBeforeThemInSequencingOrder) {
    // Spliced reads (a reference skip) count their events as found, so the
    // charged bases show in the cycle entries; base 3 mismatches.
    for (uint16_t flag : {uint16_t(0), uint16_t(0x10)}) {
        Calibration c;
        TestRead& r = c.read(100, "10M2I10M5D10M100N10M", flag);
        ASSERT_EQ(r.bases.size(), 42u);
        r.bases[3] = otherBase(r.bases[3]);
        c.count();
        const bool reverse = flag != 0;
        auto cycleOf = [&](int base) { return reverse ? 42 - base : base + 1; };
        for (int e : {kM, kI, kD}) EXPECT_EQ(c.rg(e).errors, kOne) << e;
        EXPECT_EQ(c.cycle(kM, 30, cycleOf(3)).errors, kOne);
        // The insertion: base 9 on the forward strand, base 12 (the first
        // after it) on the reverse strand; the deletion: base 21 or 22.
        EXPECT_EQ(c.cycle(kI, 78, cycleOf(reverse ? 12 : 9)).errors, kOne) << reverse;
        EXPECT_EQ(c.cycle(kD, 78, cycleOf(reverse ? 22 : 21)).errors, kOne) << reverse;
    }
    // A leading deletion flags nothing.
    Calibration lead;
    lead.read(100, "3D20M100N10M");
    lead.count();
    EXPECT_EQ(lead.rg(kD).observations, 30u);
    EXPECT_EQ(lead.rg(kD).errors, 0u);
}

TEST(QualCalCounts, KnownSitesAreNotCounted) {
    // Sites are offsets from the region start (0 here); [103, 105) covers
    // bases 3 and 4.
    Calibration a;
    a.sites = {{103, 105}, {400, 410}};
    a.read(100, "20M");
    a.count();
    EXPECT_EQ(a.rg(kM).observations, 18u);
    EXPECT_EQ(a.cycle(kM, 30, 4).observations, 0u);
    EXPECT_EQ(a.cycle(kM, 30, 5).observations, 0u);
    EXPECT_EQ(a.cycle(kM, 30, 6).observations, 1u);
    // [212, 217) starts inside the deletion [210, 215): it maps to the base
    // before it (9) and ends at base 11.
    Calibration b;
    b.sites = {{212, 217}};
    b.read(200, "10M5D10M100N5M");
    b.count();
    EXPECT_EQ(b.rg(kM).observations, 22u);
    for (int cyc : {10, 11, 12}) EXPECT_EQ(b.cycle(kM, 30, cyc).observations, 0u) << cyc;
    for (int cyc : {9, 13}) EXPECT_EQ(b.cycle(kM, 30, cyc).observations, 1u) << cyc;
}

TEST(QualCalCounts, BaqWeighsErrorsOverDoubtfulStretches) {
    // A lone mismatch in unique sequence: BAQ keeps the base, one full error.
    Calibration c;
    TestRead& r = c.read(500, "50M");
    r.bases[20] = otherBase(r.bases[20]);
    c.count();
    EXPECT_EQ(c.rg(kM).errors, kOne);
    EXPECT_EQ(c.cycle(kM, 30, 21).errors, kOne);
    EXPECT_EQ(c.quality(kM, 30).errors, kOne);

    // An insertion leaves the bases around it doubtful: its error is shared
    // by a stretch of them, summing to at most one.
    Calibration ins;
    ins.read(500, "20M2I28M");
    ins.count();
    uint64_t spread = 0, charged = 0;
    for (int cyc = 1; cyc <= 50; ++cyc) {
        spread += ins.cycle(kI, 78, cyc).errors > 0;
        charged += ins.cycle(kI, 78, cyc).errors;
    }
    EXPECT_GT(spread, 2u);
    EXPECT_GT(charged, 0u);
    EXPECT_LE(charged, kOne + 64);
    EXPECT_EQ(ins.rg(kI).observations, 50u);
}

TEST(QualCalCounts, RefusedReadsAreNotCountedAtAll) {
    // One aligned base with an event: the query-length warning.
    Calibration one;
    TestRead& r = one.read(100, "10S1M");
    r.bases[10] = otherBase(r.bases[10]);
    testing::internal::CaptureStderr();
    one.count();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: query length is 1. Skip this read\n");
    EXPECT_FALSE(one.counts.slots[0]);

    // Events whose reference need passes the contig end.
    Calibration end;
    TestRead& e = end.read(2950, "48M");
    e.bases[10] = otherBase(e.bases[10]);
    end.count(3000);
    EXPECT_FALSE(end.counts.slots[0]);
    end.read(2950, "48M");
    end.count(3000);
    EXPECT_EQ(end.rg(kM).observations, 48u);
}

TEST(QualCalCounts, CycleLimitsOfDiscreteAndFlowPlatforms) {
    Calibration discrete;
    discrete.read(100, "501M");
    try {
        discrete.count();
        ADD_FAILURE() << "a 501-base read was counted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Error: cycle 501 exceeding the maximum allowed: 500");
    }
    // Flow reads of any length are keyed (cycles past the range unknown),
    // and one without BI/BD tags, longer than the shared default buffer,
    // counts 'N' for every base.
    Calibration flow;
    flow.links[0].platform = 5;
    flow.ref = randomContig(6000);
    flow.read(100, "5000M");
    flow.count();
    EXPECT_EQ(flow.rg(kM).observations, 5000u);
    EXPECT_EQ(flow.quality(kI, 78).observations, 5000u);
}

TEST(QualCalTableFile, EmptyCountsWriteEveryDefault) {
    QualCalCounts counts(0);
    std::ostringstream out;
    writeQualCalTable(counts, out, false);
    const std::string text = out.str();
    const std::string head =
        "#:BREVANTO_QCAL_TABLE.V1:5\n#:BREVANTO_QCAL_TABLE:2:17;\n"
        "#:BREVANTO_QCAL_TABLE:Arguments:Recalibration argument collection values used in this run\n"
        "Argument\tValue\nbinary_tag_name\tnull\n"
        "covariate\tReadGroupCovariate,QualityScoreCovariate,ContextCovariate,CycleCovariate\n"
        "default_platform\tnull\ndeletions_default_quality\t45\nforce_platform\tnull\nindels_context_size\t3\n"
        "insertions_default_quality\t45\nlow_quality_tail\t2\nmaximum_cycle_value\t500\nmismatches_context_size\t2\n"
        "mismatches_default_quality\t-1\nno_standard_covs\tfalse\nquantizing_levels\t16\nrecalibration_report\tnull\n"
        "run_without_dbsnp\tfalse\nsolid_nocall_strategy\tTHROW_EXCEPTION\nsolid_recal_mode\tSET_Q_ZERO\n\n"
        "#:BREVANTO_QCAL_TABLE:3:94\n#:BREVANTO_QCAL_TABLE:Quantized:Quality quantization map\n"
        "QualityScore\tCount\tQuantizedScore\n0\t0\t93\n";
    EXPECT_EQ(text.substr(0, head.size()), head);
    // Every penalty is 0: the leftmost pair merges each time.
    EXPECT_NE(text.find("\n78\t0\t93\n79\t0\t79\n"), std::string::npos);
    EXPECT_NE(text.find("\n93\t0\t93\n\n#:BREVANTO_QCAL_TABLE:6:0\n#:BREVANTO_QCAL_TABLE:RecalTable0:\n"),
              std::string::npos);
    const std::string tail =
        "#:BREVANTO_QCAL_TABLE:8:0\n#:BREVANTO_QCAL_TABLE:RecalTable2:\n"
        "ReadGroup\tQualityScore\tCovariateValue\tCovariateName\tEventType\tEmpiricalQuality\tObservations\tErrors\n\n";
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    // Enough levels: every quality maps to itself.
    std::vector<int> identity(94);
    for (int q = 0; q < 94; ++q) identity[size_t(q)] = q;
    EXPECT_EQ(quantizeQualities(std::vector<uint64_t>(94, 5), 94, 6, 93), identity);
}

TEST(QualCalTableFile, RowsOfCountedEntries) {
    QualCalCounts counts(0);
    const int slot = counts.slotOf("rgX");
    counts.slots[size_t(slot)].reset(new QualCalEntry[counts.entriesPerGroup]);
    QualCalEntry* e = counts.slots[size_t(slot)].get();
    auto set = [&](size_t at, uint64_t obs, uint64_t errors) {
        e[at].observations = obs;
        e[at].errors = errors;
    };
    set(counts.blockOffset(kM), 1000, kOne / 2);
    set(counts.blockOffset(kM) + 1 + 30, 1000, kOne / 2);
    set(counts.contextOffset(kM, 30, 14), 600, 0);
    set(counts.contextOffset(kM, 30, 16), 400, kOne / 2);  // no context: never written
    set(counts.cycleOffset(kM, 30, 500 + 7), 999, kOne / 2);
    set(counts.cycleOffset(kM, 30, 500 - 3), 1, 0);
    set(counts.cycleOffset(kM, 30, 1001), 50, 0);  // unknown cycle: never written
    set(counts.blockOffset(kI), 1000, 0);
    set(counts.blockOffset(kI) + 1 + 78, 1000, 0);
    set(counts.cycleOffset(kD, 78, 1001), 9, 5 * kOne + 123);  // the largest errors, never written
    std::ostringstream out;
    setenv("QualCal_print_max_error", "", 1);
    testing::internal::CaptureStderr();
    writeQualCalTable(counts, out, false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "maxError = 5, 3 bits\n");
    unsetenv("QualCal_print_max_error");
    const std::string text = out.str();
    const double rg = estimateEmpiricalQuality(1000, 93, 30, 0.5);
    char row[128];
    snprintf(row, sizeof row, "\nrgX\tM\t%.4f\t30.0000\t1000\t0.50\nrgX\tI\t", rg);
    EXPECT_NE(text.find(row), std::string::npos) << text;
    EXPECT_NE(text.find("\nrgX\t45\tI\t"), std::string::npos);  // key 78 shows as 45
    EXPECT_NE(text.find("#:BREVANTO_QCAL_TABLE:8:3\n"), std::string::npos);
    EXPECT_NE(text.find("\nrgX\t30\tGT\tContext\tM\t"), std::string::npos);
    EXPECT_NE(text.find("\nrgX\t30\t-3\tCycle\tM\t"), std::string::npos);
    EXPECT_LT(text.find("\t-3\tCycle"), text.find("\t7\tCycle"));
    EXPECT_EQ(text.find("1001"), std::string::npos);
    EXPECT_EQ(text.find("\t400\t"), std::string::npos);
}

TEST(QualCalTableFile, PartFilesRoundTripAndRefuseDamage) {
    iotest::ScratchDir dir;
    QualCalCounts counts(0);
    counts.slotOf("b");
    const int a = counts.slotOf("a");
    counts.slots[size_t(a)].reset(new QualCalEntry[counts.entriesPerGroup]);
    counts.slots[size_t(a)][counts.cycleOffset(kD, 78, 600)].observations = 12;
    counts.slots[size_t(a)][counts.cycleOffset(kD, 78, 600)].errors = 3 * kOne;
    const std::string path = dir.path("part.bin");
    writeQualCalTable(counts, path, true);

    testing::internal::CaptureStderr();
    std::unique_ptr<QualCalPart> part = QualCalCounts::readPartFile(path);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(part);
    ASSERT_EQ(part->slots.size(), 1u);  // the empty slot "b" holds no name
    EXPECT_EQ(part->slots[0].first, "a");
    EXPECT_EQ(part->arguments, QualCalArguments());

    // Merged by name into a table whose slots are in another order.
    QualCalCounts merged(0);
    merged.slotOf("z");
    merged.slotOf("a");
    merged.addBlocks(*part);
    merged.addBlocks(*QualCalCounts::readPartFile(path));
    EXPECT_EQ(merged.names, (std::vector<std::string>{"z", "a"}));
    EXPECT_FALSE(merged.slots[0]);
    EXPECT_EQ(merged.slots[1][merged.cycleOffset(kD, 78, 600)].observations, 24u);
    EXPECT_EQ(merged.slots[1][merged.cycleOffset(kD, 78, 600)].errors, 6 * kOne);

    const std::string bytes = iotest::readFile(path);
    const std::string missing = dir.path("none.bin");
    struct Case {
        std::string path, content, message;
    } cases[] = {
        {missing, "", "Error: failed to open part file " + missing + "\n"},
        {dir.path("cut1.bin"), bytes.substr(0, 30), "File " + dir.path("cut1.bin") + " terminated unexpectedly\n"},
        {dir.path("cut2.bin"), bytes.substr(0, bytes.size() - 5), "File " + dir.path("cut2.bin") + " terminated unexpectedly\n"},
        {dir.path("other.bin"), [&] {
             std::string b = bytes;
             b[b.size() - size_t(counts.entriesPerGroup) * 32 - 4 - 1 - 4] = 7;  // the slot's entry count
             return b;
         }(),
         "Error: part file " + dir.path("other.bin") + " has an inconsistent layout\n"},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // maximum_quality, the first field: the written table's quantization is
    // sized and its qualities clamped by it.
    for (int32_t q : {0, -1, 94, INT32_MAX, INT32_MIN}) {
        std::string b = bytes;
        memcpy(b.data(), &q, sizeof q);
        const std::string p = dir.path("maxq" + std::to_string(q) + ".bin");
        all.push_back({p, b, "Error: part file " + p + " has an inconsistent layout\n"});
    }
    for (const Case& c : all) {
        if (!c.content.empty()) iotest::writeFile(c.path, c.content);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(QualCalCounts::readPartFile(c.path)) << c.path;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
    // No slot at all: settings only.
    QualCalCounts none(0);
    writeQualCalTable(none, path, true);
    part = QualCalCounts::readPartFile(path);
    ASSERT_TRUE(part);
    EXPECT_TRUE(part->slots.empty());
}

TEST(QualCalTableFile, PartFilesNameTheirLociInATrailer) {
    iotest::ScratchDir dir;
    QualCalCounts counts(0);
    const int a = counts.slotOf("a");
    counts.slots[size_t(a)].reset(new QualCalEntry[counts.entriesPerGroup]);
    counts.slots[size_t(a)][0].observations = 5;
    const std::string plain = dir.path("plain.bin"), named = dir.path("named.bin");
    writeQualCalTable(counts, plain, true);
    const std::string bytes = iotest::readFile(plain);
    std::ostringstream trailer;
    writeQualCalPartLoci(trailer, "chrA:1-100,NO_COOR");
    // The loci come back; what follows the slots and is not a whole trailer
    // is left alone, as readers that know only the slots leave it.
    struct Case {
        std::string content, loci;
    } cases[] = {
        {bytes, ""},
        {bytes + trailer.str(), "chrA:1-100,NO_COOR"},
        {bytes + trailer.str() + "x", ""},
        {bytes + trailer.str().substr(0, 10), ""},
        {bytes + "other bytes", ""},
    };
    for (const Case& c : cases) {
        iotest::writeFile(named, c.content);
        testing::internal::CaptureStderr();
        std::unique_ptr<QualCalPart> part = QualCalCounts::readPartFile(named);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_TRUE(part);
        EXPECT_EQ(part->shardLoci, c.loci) << c.content.size();
        ASSERT_EQ(part->slots.size(), 1u);
        EXPECT_EQ(part->slots[0].second[0].observations, 5u);
    }
}

TEST(QualCalTableFile, PlotRowsAverageReportedQualitiesInProbabilitySpace) {
    iotest::ScratchDir dir;
    const std::string path = dir.path("t.table");
    std::ofstream(path) << "#:BREVANTO_QCAL_TABLE.V1:5\n#:BREVANTO_QCAL_TABLE:2:0\n#:BREVANTO_QCAL_TABLE:Arguments:\nh\n\n"
                           "#:BREVANTO_QCAL_TABLE:3:0\n#:BREVANTO_QCAL_TABLE:Quantized:\nh\n\n"
                           "#:BREVANTO_QCAL_TABLE:6:1\n#:BREVANTO_QCAL_TABLE:RecalTable0:\nh\nrg\tM\t0\t25\t2000\t0\n\n"
                           "#:BREVANTO_QCAL_TABLE:6:3\n#:BREVANTO_QCAL_TABLE:RecalTable1:\nh\n"
                           "rg\t20\tM\t0\t1000\t10.00\nrg\t9\tM\t0\t10\t1.00\nrg\t45\tI\t0\t10\t0.00\n\n"
                           "#:BREVANTO_QCAL_TABLE:8:2\n#:BREVANTO_QCAL_TABLE:RecalTable2:\nh\n"
                           "rg\t20\t7\tCycle\tM\t0\t1000\t3.00\nrg\t30\t7\tCycle\tM\t0\t1000\t2.00\n\n";
    QualCalTable table(path, true);
    std::ostringstream out;
    writeQualCalPlot(table, out, "After");
    const double reported = -10 * std::log10((0.01 + 0.001) / 2);
    char cycle[160];
    snprintf(cycle, sizeof cycle, "rg,7,Cycle,Base Substitution,2000,5.00,%.2f,22.60,%.2f,After\n",
             estimateEmpiricalQuality(2000, 93, reported, 5.0), estimateEmpiricalQuality(2000, 93, reported, 5.0) - reported);
    // Kinds in order (Context, Cycle, QualityScore), values as text.
    const std::string text = out.str();
    EXPECT_EQ(text.find(cycle), 0u) << text;
    EXPECT_LT(text.find("rg,20,QualityScore,Base Substitution,1000,10.00,"), text.find("rg,45,QualityScore,Base Insertion"));
    EXPECT_LT(text.find("rg,45,QualityScore"), text.find("rg,9,QualityScore"));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
}

// Counts at the int64 limit (what the loader keeps of larger numbers) in
// rows of one plot value: the sums stop at the limit, never wrap negative.
TEST(QualCalTableFile, PlotSumsOfHugeCountsStopAtTheLimit) {
    iotest::ScratchDir dir;
    const std::string path = dir.path("t.table");
    std::ofstream(path) << "#:BREVANTO_QCAL_TABLE.V1:5\n#:BREVANTO_QCAL_TABLE:2:0\n#:BREVANTO_QCAL_TABLE:Arguments:\nh\n\n"
                           "#:BREVANTO_QCAL_TABLE:3:0\n#:BREVANTO_QCAL_TABLE:Quantized:\nh\n\n"
                           "#:BREVANTO_QCAL_TABLE:6:1\n#:BREVANTO_QCAL_TABLE:RecalTable0:\nh\nrg\tM\t0\t25\t2000\t0\n\n"
                           "#:BREVANTO_QCAL_TABLE:6:0\n#:BREVANTO_QCAL_TABLE:RecalTable1:\nh\n\n"
                           "#:BREVANTO_QCAL_TABLE:8:3\n#:BREVANTO_QCAL_TABLE:RecalTable2:\nh\n"
                           "rg\t20\t7\tCycle\tM\t0\t9223372036854775807\t1e300\n"
                           "rg\t30\t7\tCycle\tM\t0\t99999999999999999999\t1e300\n"
                           "rg\t40\t7\tCycle\tM\t0\t5\t1.00\n\n";
    QualCalTable table(path, true);
    std::ostringstream out;
    writeQualCalPlot(table, out, "After");
    const std::string text = out.str();
    EXPECT_EQ(text.find("rg,7,Cycle,Base Substitution,9223372036854775807,549755813888.00,"), 0u) << text;
}

TEST(QualCalCounts, LongDeletionsCountTheirErrorsWithoutBaq) {
    // A band as wide as a 12 kb deletion is not aligned: the deletion's
    // error goes whole to the base before it.
    Calibration c;
    c.ref = randomContig(14000);
    c.read(100, "40M12000D40M");
    c.count();
    EXPECT_EQ(c.rg(kD).errors, kOne);
    EXPECT_EQ(c.cycle(kD, 78, 40).errors, kOne);
    EXPECT_EQ(c.rg(kM).observations, 80u);
}

TEST(QualCalCounts, TheFirstPassReservesEveryBlockTheWalkWrites) {
    // The engine sizes the block arrays from a first pass over the window's
    // reads; the walk must not write past what that pass reported, also for
    // a trailing deletion it drops or a read it refuses.
    struct Case {
        const char* cigar;
        uint16_t flag;
        int32_t isize;
        int32_t seqLen;  // 0: the CIGAR's
    } cases[] = {
        {"20M100D20M", 0x1 | 0x20, 50, 0},  // the adapter rule ends the window inside the deletion
        {"20M2500D20M", 0x1 | 0x20, 50, 0},
        {"10M5I10M", 0, 0, 12},  // more bases in the CIGAR than in the read: refused
        {"10M", 0, 0, 0},
    };
    for (const Case& k : cases) {
        Calibration c;
        TestRead& t = c.read(100, k.cigar, k.flag);
        Read& r = t.read;
        r.isize = k.isize;
        r.matePos = 100;
        r.seqCache = t.bases.data();
        r.quals = t.quals.data();
        r.seqLen = k.seqLen ? k.seqLen : int32_t(t.bases.size());
        PreparedRead first;
        const int reported = c.counts.prepareRead(r, uint32_t(c.ref.size()), first);
        EXPECT_GE(first.written, reported) << k.cigar;
        std::vector<int> kinds(size_t(first.written) + 1, -1), lengths(size_t(first.written) + 1, -1);
        PreparedRead second;
        c.counts.prepareRead(r, uint32_t(c.ref.size()), second, kinds.data(), lengths.data());
        EXPECT_EQ(kinds.back(), -1) << k.cigar << ": a block written past the reserved ones";
        EXPECT_EQ(second.written, first.written) << k.cigar;
    }
}
