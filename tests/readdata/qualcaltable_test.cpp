// Loading recalibration tables (every refusal of a damaged file), the lookup
// arrays computed cell by cell, and the rewrite of a read's qualities.
#include "readdata/qualcaltable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "iotestutil.h"

namespace {

std::string section(int columns, const std::string& name, const std::vector<std::string>& rows) {
    std::string text = "#:BREVANTO_QCAL_TABLE:" + std::to_string(columns) + ":" + std::to_string(rows.size()) +
                       "\n#:BREVANTO_QCAL_TABLE:" + name + ":\ncolumn heads\n";
    for (const std::string& r : rows) text += r + "\n";
    return text + "\n";
}

struct Sections {
    std::vector<std::string> arguments = {"covariate\tReadGroupCovariate,QualityScoreCovariate", "indels_context_size\tnull"};
    std::vector<std::string> quantized = {"0\t5\t7", "1\t0\t9"};
    std::vector<std::string> rt0, rt1, rt2;
    std::string text(int count = 5) const {
        std::string t = "#:BREVANTO_QCAL_TABLE.V1:" + std::to_string(count) + "\n";
        t += section(2, "Arguments", arguments);
        t += section(3, "Quantized", quantized);
        t += section(6, "RecalTable0", rt0);
        t += section(6, "RecalTable1", rt1);
        t += section(8, "RecalTable2", rt2);
        return t;
    }
};

// Loads text as a table; the error text and what was printed when it fails.
struct Load {
    std::unique_ptr<QualCalTable> table;
    std::string error, printed;
};
Load load(const iotest::ScratchDir& dir, const std::string& text, bool keepCounts = false) {
    std::string path = dir.path("t.table");
    iotest::writeFile(path, text);
    Load out;
    testing::internal::CaptureStderr();
    try {
        out.table = std::make_unique<QualCalTable>(path, keepCounts);
    } catch (const std::invalid_argument& e) {
        out.error = e.what();
    }
    out.printed = testing::internal::GetCapturedStderr();
    return out;
}

Sections calibrated() {
    Sections s;
    s.rt0 = {"rgA\tM\t0\t25.0000\t1000000\t10000.00", "rgA\tI\t0\t45.0000\t1000000\t1000.00",
             "rgZ\tD\t0\t45.0000\t10\t0.00"};
    s.rt1 = {"rgA\t20\tM\t0\t1000000\t10000.00", "rgA\t30\tM\t0\t1000000\t1000.00", "rgB\t30\tM\t0\t100\t50.00"};
    s.rt2 = {"rgA\t30\tAC\tContext\tM\t0\t100000\t1000.00", "rgA\t30\t3\tCycle\tM\t0\t100000\t10.00",
             "rgA\t30\t-2\tCycle\tM\t0\t100000\t3000.00", "rgA\t20\t5\tCycle\tM\t0\t100000\t50000.00"};
    return s;
}

}  // namespace

TEST(QualCalTable, DamagedFilesAreRefusedWithTheirCause) {
    iotest::ScratchDir dir;
    const std::string path = dir.path("t.table");
    Sections good = calibrated();
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string t = good.text();
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    std::string withoutQuantized = "#:BREVANTO_QCAL_TABLE.V1:5\n" + section(2, "Arguments", good.arguments) +
                                   section(6, "RecalTable0", good.rt0) + section(6, "RecalTable1", good.rt1) +
                                   section(8, "RecalTable2", good.rt2);
    std::string full = good.text();
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"", "Error: failed to read table file " + path},
        {"#:BREVANTO\n", "Error: wrong format for quality table"},
        {replaced("#:BREVANTO_QCAL_TABLE:2:2", "#:BREVANTO_QCAL_TABLE:2"), "Error: wrong format for quality table"},
        {replaced("#:BREVANTO_QCAL_TABLE:RecalTable0:", "#:RecalTable0"), "Error: wrong format for quality table"},
        {withoutQuantized, "Error: expecting 1-th table Quantized but got RecalTable0"},
        {replaced("#:BREVANTO_QCAL_TABLE.V1:5", "#:BREVANTO_QCAL_TABLE.V1:6") + section(2, "Extra", {}),
         "Error: unsupported table Extra"},
        {replaced("#:BREVANTO_QCAL_TABLE:6:3", "#:BREVANTO_QCAL_TABLE:5:3"),
         "Error: there should be 6 columns but got 5 in this table: RecalTable0"},
        {full.substr(0, full.find("rgA\t30\t-2")), "Error: table file terminates prematurely: " + path},
        {full.substr(0, full.size() - 1), "Error: failed to read table file " + path},
        {replaced("rgA\tI\t0\t45.0000\t1000000\t1000.00", "rgA\tI\t0\t45.0000\t1000000"),
         "Error: there should be 6 tokens in this line: rgA\tI\t0\t45.0000\t1000000"},
        {replaced("rgA\t20\tM\t0", "rgA\t20\tX\t0"), "Error: invalid operation X"},
        {replaced("rgA\t30\tAC\tContext", "rgA\t30\tA\tContext"),
         "Error: length of context A does not meet the requirement in this line: rgA\t30\tA\tContext\tM\t0\t100000\t1000.00"},
        {replaced("indels_context_size\tnull", "no_standard_covs\tmaybe"), ""},
        {replaced("indels_context_size\tnull", "mismatches_context_size\t14"),
         "Error: the value 14 of mismatches_context_size is out of range"},
    };
    for (const Case& c : cases) {
        Load l = load(dir, c.text);
        EXPECT_EQ(l.error, "Error: QualCal failed to load table file " + path) << c.message;
        EXPECT_EQ(l.printed, c.message.empty() ? "" : c.message + "\n");
    }
    std::remove(path.c_str());
    testing::internal::CaptureStderr();
    EXPECT_THROW(QualCalTable(path, false), std::invalid_argument);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: failed to open table file " + path + "\n");
}

TEST(QualCalTable, RowsOutsideTheRangesAreSkippedWithAWarning) {
    iotest::ScratchDir dir;
    Sections s;
    s.quantized = {"0\t5\t7", "2\t0\t9"};
    s.rt0 = {"rg\tI\t0\t45\t100\t1"};
    s.rt1 = {"rg\t45\tI\t0\t100\t1.00", "rg\t61\tI\t0\t100\t1.00", "rg\t45\tI\t0\t200\t2.50"};
    s.rt2 = {"rg\t45\t-501\tCycle\tI\t0\t100\t1.00", "rg\t45\t-500\tCycle\tI\t0\t100\t1.00",
             "rg\t45\tACG\tContext\tI\t0\t100\t1.00"};
    Load l = load(dir, s.text(), true);
    ASSERT_TRUE(l.table) << l.printed;
    EXPECT_EQ(l.printed,
              "Error: the quantization level 2 exceeds the maximum 2 in this line: 2\t0\t9\n"
              "Warning: skip this large score 61 in this line: rg\t61\tI\t0\t100\t1.00\n"
              "Warning: skip this large cycle -501 in this line: rg\t45\t-501\tCycle\tI\t0\t100\t1.00\n");
    const QualCalTable& t = *l.table;
    EXPECT_EQ(t.arguments.indels_context_size, 3);  // "null" keeps the default
    EXPECT_EQ(t.quantization, (std::vector<uint8_t>{7, 0}));
    // Insertion keys are BI characters; the later row of a key counts.
    const QualCalEntry& e = t.qualityTotals.at("rg").at(1).at(78);
    EXPECT_EQ(e.observations, 200u);
    EXPECT_EQ(e.errors, 40u << 20);  // 2.5 x 2^24
    EXPECT_EQ(e.reportedQuality, 45);
    EXPECT_EQ(t.minCycle, -500);
    EXPECT_EQ(t.maxCycle, -500);
    EXPECT_EQ(t.qualityRanges.at("rg")[1], QualCalTable::Range(78, 78));

    // Tables of no section, or of the first two only, load with no groups.
    for (int count : {0, 2}) {
        Load few = load(dir, s.text(count));
        ASSERT_TRUE(few.table) << count;
        EXPECT_EQ(few.table->readGroupIndex("rg"), -1);
        EXPECT_EQ(few.table->arguments.maximum_cycle_value, 500);
    }
}

// Scores and cycles past the range of a long (strtol's LONG_MAX and
// LONG_MIN) are skipped like any other out-of-range value: they neither
// wrap into the key range nor set the cycle range.
TEST(QualCalTable, ScoresAndCyclesBeyondALongAreSkipped) {
    iotest::ScratchDir dir;
    struct Case {
        std::string rt1, rt2, warning;
    } cases[] = {
        {"rg\t9223372036854775807\tD\t0\t100\t1.00", "",
         "Warning: skip this large score 9223372036854775807 in this line: rg\t9223372036854775807\tD\t0\t100\t1.00\n"},
        {"rg\t99999999999999999999\tI\t0\t100\t1.00", "",
         "Warning: skip this large score 99999999999999999999 in this line: rg\t99999999999999999999\tI\t0\t100\t1.00\n"},
        {"", "rg\t-9223372036854775808\tAC\tContext\tD\t0\t100\t1.00",
         "Warning: skip this large score -9223372036854775808 in this line: "
         "rg\t-9223372036854775808\tAC\tContext\tD\t0\t100\t1.00\n"},
        {"", "rg\t30\t-9223372036854775808\tCycle\tM\t0\t100\t1.00",
         "Warning: skip this large cycle -9223372036854775808 in this line: "
         "rg\t30\t-9223372036854775808\tCycle\tM\t0\t100\t1.00\n"},
        {"", "rg\t30\t-99999999999999999999\tCycle\tM\t0\t100\t1.00",
         "Warning: skip this large cycle -9223372036854775808 in this line: "
         "rg\t30\t-99999999999999999999\tCycle\tM\t0\t100\t1.00\n"},
        {"", "rg\t30\t9223372036854775807\tCycle\tM\t0\t100\t1.00",
         "Warning: skip this large cycle 9223372036854775807 in this line: "
         "rg\t30\t9223372036854775807\tCycle\tM\t0\t100\t1.00\n"},
    };
    for (const Case& c : cases) {
        Sections s;
        s.arguments.push_back("mismatches_context_size\t2");
        s.rt0 = {"rg\tM\t0\t30\t100\t1"};
        if (!c.rt1.empty()) s.rt1 = {c.rt1};
        if (!c.rt2.empty()) s.rt2 = {c.rt2};
        for (bool keepCounts : {true, false}) {
            Load l = load(dir, s.text(), keepCounts);
            ASSERT_TRUE(l.table) << l.printed;
            EXPECT_EQ(l.printed, c.warning);
            EXPECT_GT(l.table->minCycle, l.table->maxCycle) << c.rt2;  // no cycle kept
            if (keepCounts) {
                EXPECT_TRUE(l.table->qualityTotals.empty()) << c.rt1;
                EXPECT_TRUE(l.table->contextTotals.empty()) << c.rt2;
                EXPECT_TRUE(l.table->cycleTotals.empty()) << c.rt2;
            }
        }
    }
}

TEST(QualCalTable, LookupArraysComputedCellByCell) {
    iotest::ScratchDir dir;
    Load l = load(dir, calibrated().text());
    ASSERT_TRUE(l.table) << l.printed;
    const QualCalTable& t = *l.table;
    EXPECT_EQ(t.readGroupIndex("rgA"), 0);
    EXPECT_EQ(t.readGroupIndex("rgZ"), 1);
    EXPECT_EQ(t.readGroupIndex("rgB"), -1);  // RecalTable1 rows alone do not make a group
    EXPECT_EQ(t.cycleCount(), 9);           // cycles -2..5 and the unknown slot

    const int maxQ = 93, k = 16, c = 9;
    auto est = [&](double obs, double prior, double err) { return estimateEmpiricalQuality(uint64_t(obs), maxQ, prior, err); };
    const double g = est(1e6, 25, 1e4);
    const double p20 = est(1e6, g, 1e4), p30 = est(1e6, g, 1e3);
    const double dAC = est(1e5, p30, 1e3) - p30;
    const double dy3 = est(1e5, p30, 10) - p30, dyMinus2 = est(1e5, p30, 3e3) - p30, dy5 = est(1e5, p20, 5e4) - p20;
    // Every level shifts the quality, each its own way.
    ASSERT_NE(p30, g);
    ASSERT_LT(dAC, 0);
    ASSERT_GT(dy3, 0);
    ASSERT_LT(dyMinus2, 0);
    ASSERT_NE(dAC, dyMinus2);
    const std::vector<uint8_t>& m = t.arrays[0];
    ASSERT_EQ(m.size(), size_t((30 - 20 + 2) * (k + 1) * c + 1));
    EXPECT_EQ(t.ranges[0], QualCalTable::Range(20, 30));
    auto cell = [&](int q, int x, int cycle) { return int(t.lookup(0, 0, q, x, cycle >= -2 && cycle <= 5 ? cycle + 2 : c - 1)); };
    const int ac = 4, unknownContext = 16, unknownCycle = 99;
    EXPECT_EQ(m[0], g);
    EXPECT_EQ(cell(25, 3, 1), g);  // a key between the rows: the group's value
    EXPECT_EQ(cell(20, 3, 1), p20);
    EXPECT_EQ(cell(20, 3, 5), p20 + dy5);
    EXPECT_EQ(cell(30, unknownContext, unknownCycle), p30);
    EXPECT_EQ(cell(30, ac, 1), p30 + dAC);
    EXPECT_EQ(cell(30, 9, 3), p30 + dy3);
    EXPECT_EQ(cell(30, ac, 3), p30 + dAC + dy3);
    EXPECT_EQ(cell(30, ac, -2), p30 + dAC + dyMinus2);
    EXPECT_EQ(cell(30, unknownContext, -2), p30 + dyMinus2);
    // Insertions: the group's value alone, in BI characters; no deletion row.
    EXPECT_EQ(t.arrays[1], std::vector<uint8_t>{uint8_t(est(1e6, 45, 1e3) + 33)});
    EXPECT_TRUE(t.arrays[2].empty());
    EXPECT_EQ(t.arrays[5].size(), 1u);  // rgZ: deletions only
    EXPECT_TRUE(t.readGroupTotals.empty());  // counts go once the arrays are built

    // Recalibrating a read: its bases' qualities looked up by quality,
    // context and cycle.
    std::string bases = "GACGTACGTAC";
    std::vector<uint8_t> q = {30, 30, 30, 20, 5, 6, 30, 30, 2, 30, 40};
    std::string bi(bases.size(), 'N'), bd(bases.size(), 'N');
    std::vector<uint8_t> quals = q;
    ASSERT_TRUE(t.recalibrate(0, int(bases.size()), bases.data(), 0, false, false, false, quals.data(),
                              reinterpret_cast<uint8_t*>(bi.data()), reinterpret_cast<uint8_t*>(bd.data())));
    std::vector<int> expected = {int(p30), int(p30), int(p30 + dAC + dy3), int(p20), 5, int(g), int(p30 + dAC),
                                 int(p30), 2, int(p30), int(g)};
    EXPECT_EQ(std::vector<int>(quals.begin(), quals.end()), expected);
    EXPECT_EQ(bi, std::string(bases.size(), char(est(1e6, 45, 1e3) + 33)));
    EXPECT_EQ(bd, std::string(bases.size(), 'N'));

    // The second read of a pair, reverse strand: cycles count down from -1
    // at the last base, and contexts read the complement rightwards.
    quals = q;
    t.recalibrate(0, int(bases.size()), bases.data(), 0, true, true, true, quals.data(),
                  reinterpret_cast<uint8_t*>(bi.data()), reinterpret_cast<uint8_t*>(bd.data()));
    // Base 9 (A, cycle -2): its context, the complements of A and C read
    // rightwards, is GT, which has no row.
    EXPECT_EQ(quals[9], p30 + dyMinus2);
    // Unknown groups and platforms change nothing.
    quals = q;
    EXPECT_FALSE(t.recalibrate(-1, int(bases.size()), bases.data(), 0, false, false, false, quals.data(), nullptr, nullptr));
    EXPECT_FALSE(t.recalibrate(0, int(bases.size()), bases.data(), -1, false, false, false, quals.data(), nullptr, nullptr));
    EXPECT_EQ(quals, q);
}

TEST(QualCalTable, QualitiesBelowSixAndTablesWithoutCycles) {
    iotest::ScratchDir dir;
    Sections s;
    s.rt0 = {"rg\tM\t0\t30\t1000\t1", "rg\tI\t0\t45\t1000\t0", "rg\tD\t0\t45\t1000\t0"};
    s.rt1 = {"rg\t30\tM\t0\t1000\t100"};
    s.rt2 = {"rg\t30\tAA\tContext\tM\t0\t500\t1"};
    Load l = load(dir, s.text());
    ASSERT_TRUE(l.table) << l.printed;
    const QualCalTable& t = *l.table;
    EXPECT_EQ(t.cycleCount(), 1);
    const double g = estimateEmpiricalQuality(1000, 93, 30, 1);
    const double p30 = estimateEmpiricalQuality(1000, 93, g, 100);
    const double aa = estimateEmpiricalQuality(500, 93, p30, 1);
    // All qualities at or below 2: no base is rewritten and none has a
    // context, but BI and BD are (from their unknown-context cells).
    std::string bases = "AAAAAA";
    std::vector<uint8_t> low = {2, 2, 1, 0, 2, 2};
    std::string bi(6, 'N'), bd(6, 'N');
    std::vector<uint8_t> quals = low;
    t.recalibrate(0, 6, bases.data(), 0, false, false, false, quals.data(), reinterpret_cast<uint8_t*>(bi.data()),
                  reinterpret_cast<uint8_t*>(bd.data()));
    EXPECT_EQ(quals, low);
    const char indel = char(estimateEmpiricalQuality(1000, 93, 45, 0) + 33);
    EXPECT_EQ(bi, std::string(6, indel));
    EXPECT_EQ(bd, std::string(6, indel));
    // Without cycle rows every base uses slot 0; AA is the only context.
    quals = {30, 30, 30, 5, 6, 94};
    t.recalibrate(0, 6, bases.data(), 0, false, false, false, quals.data(), reinterpret_cast<uint8_t*>(bi.data()),
                  reinterpret_cast<uint8_t*>(bd.data()));
    EXPECT_EQ(std::vector<int>(quals.begin(), quals.end()), (std::vector<int>{int(p30), int(aa), int(aa), 5, int(g), int(g)}));
    // A record without base qualities ('*', all 0xff) keeps them missing;
    // its BI and BD are still rewritten.
    const std::vector<uint8_t> missing(6, 0xff);
    quals = missing;
    bi = bd = std::string(6, 'N');
    t.recalibrate(0, 6, bases.data(), 0, false, false, false, quals.data(), reinterpret_cast<uint8_t*>(bi.data()),
                  reinterpret_cast<uint8_t*>(bd.data()));
    EXPECT_EQ(quals, missing);
    EXPECT_EQ(bi, std::string(6, indel));
    // A flow-platform read longer than the cycle range: keyed (its cycles
    // past the range unknown) in scratch grown to its length.
    std::string flow;
    for (int i = 0; i < 600; ++i) flow += "TG";  // one flow cycle per pair: cycles 1 to 600
    std::vector<uint8_t> flowQuals(flow.size(), 30);
    std::string flowBi(flow.size(), 'N'), flowBd(flow.size(), 'N');
    EXPECT_TRUE(t.recalibrate(0, int(flow.size()), flow.data(), 5, false, false, false, flowQuals.data(),
                              reinterpret_cast<uint8_t*>(flowBi.data()), reinterpret_cast<uint8_t*>(flowBd.data())));
    EXPECT_EQ(flowQuals, std::vector<uint8_t>(flow.size(), uint8_t(p30)));
}

TEST(QualCalTable, InsertionsAndDeletionsLookedUpTogetherAsApart) {
    // rgI: insertion and deletion rows over the same keys (45, 40) with
    // their own counts, contexts and cycles; rgJ: deletions over a wider
    // range than insertions, which the lookup keeps apart.
    iotest::ScratchDir dir;
    Sections s;
    s.rt0 = {"rgI\tM\t0\t30\t100000\t100", "rgI\tI\t0\t45\t100000\t20", "rgI\tD\t0\t45\t100000\t300",
             "rgJ\tI\t0\t45\t100000\t20", "rgJ\tD\t0\t45\t100000\t300"};
    s.rt1 = {"rgI\t30\tM\t0\t100000\t100", "rgI\t45\tI\t0\t100000\t20",  "rgI\t40\tI\t0\t50000\t60",
             "rgI\t45\tD\t0\t100000\t300", "rgI\t40\tD\t0\t50000\t10", "rgJ\t45\tI\t0\t100000\t20",
             "rgJ\t45\tD\t0\t100000\t300", "rgJ\t30\tD\t0\t100000\t900"};
    for (const char* rg : {"rgI", "rgJ"})
        for (const char* e : {"I", "D"}) {
            const std::string head = std::string(rg) + "\t45\t";
            const bool ins = e[0] == 'I';
            s.rt2.push_back(head + (ins ? "ACG" : "CGT") + "\tContext\t" + e + "\t0\t30000\t" + (ins ? "90" : "2"));
            s.rt2.push_back(head + (ins ? "TTT" : "ACG") + "\tContext\t" + e + "\t0\t30000\t" + (ins ? "1" : "70"));
            s.rt2.push_back(head + "2\tCycle\t" + e + "\t0\t20000\t" + (ins ? "80" : "1"));
            s.rt2.push_back(head + "-3\tCycle\t" + e + "\t0\t20000\t" + (ins ? "2" : "60"));
            s.rt2.push_back(std::string(rg) + "\t40\t1\tCycle\t" + e + "\t0\t20000\t" + (ins ? "40" : "3"));
        }
    Load l = load(dir, s.text());
    ASSERT_TRUE(l.table) << l.printed;
    QualCalTable& t = *l.table;
    ASSERT_FALSE(t.indelPairs.at(size_t(t.readGroupIndex("rgI"))).empty());
    ASSERT_TRUE(t.indelPairs.at(size_t(t.readGroupIndex("rgJ"))).empty());
    ASSERT_NE(t.lookup(0, 1, 78, 64, 0), t.lookup(0, 2, 78, 64, 0));

    // Reads of random bases (a few not bases), qualities and BI/BD values
    // (below the minimum, in and out of the ranges, insertion and deletion
    // values unlike each other), recalibrated with the interleaved copy and
    // then with the separate arrays alone.
    const std::string alphabet = "ACGTACGTACGTN";
    const std::string indelValues = "NNNNI%~?";  // keys 78, 73, 37, 126, 63
    uint32_t seed = 12345;
    auto draw = [&](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    struct Rewritten {
        std::vector<uint8_t> quals;
        std::string bi, bd;
        bool operator==(const Rewritten&) const = default;
    };
    std::vector<std::tuple<int, std::string, bool, bool, Rewritten>> reads;
    for (int n = 0; n < 200; ++n) {
        std::string bases;
        Rewritten r;
        const int length = 1 + int(draw(160));
        for (int j = 0; j < length; ++j) {
            bases += alphabet[draw(uint32_t(alphabet.size()))];
            r.quals.push_back(uint8_t(draw(45)));
            r.bi += indelValues[draw(uint32_t(indelValues.size()))];
            r.bd += indelValues[draw(uint32_t(indelValues.size()))];
        }
        reads.emplace_back(int(draw(2)), bases, draw(2) == 1, draw(2) == 1, r);
    }
    auto rewrite = [&](const QualCalTable& table) {
        std::vector<Rewritten> out;
        for (const auto& [group, bases, reverse, second, in] : reads) {
            Rewritten r = in;
            table.recalibrate(group, int(bases.size()), bases.data(), 0, reverse, true, second, r.quals.data(),
                              reinterpret_cast<uint8_t*>(r.bi.data()), reinterpret_cast<uint8_t*>(r.bd.data()));
            out.push_back(r);
        }
        return out;
    };
    const std::vector<Rewritten> together = rewrite(t);
    for (std::vector<uint8_t>& pairs : t.indelPairs) pairs.clear();
    const std::vector<Rewritten> apart = rewrite(t);
    ASSERT_EQ(together.size(), apart.size());
    size_t changed = 0;
    for (size_t i = 0; i < reads.size(); ++i) {
        EXPECT_EQ(together[i].bi, apart[i].bi) << "read " << i;
        EXPECT_EQ(together[i].bd, apart[i].bd) << "read " << i;
        EXPECT_EQ(together[i].quals, apart[i].quals) << "read " << i;
        changed += together[i].bi != std::get<4>(reads[i]).bi && together[i].bd != std::get<4>(reads[i]).bd;
    }
    EXPECT_GT(changed, reads.size() / 2);
}
