// The pair-HMM models: what each hands the engine per read position, their
// parameters and messages, and the post-processing of a read's row.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "algo/vcall/pairhmm_models.h"
#include "algo/vcall/pairhmm_naive.h"
#include "algo/vcall/pairhmm_testutil.h"
#include "readdata/bamheader.h"

using namespace hmmtest;
using naivehmm::Position;
using naivehmm::RecordingHmm;

namespace {

// Hands the model a RecordingHmm in place of a scoring engine, so what comes back is the qualities
// passed to initRow, one entry per clip position. The recorder ignores haplotypes, which is why a
// haplotype length of 1 is enough. The vector is indexed from the start of the clip, not of the
// read.
std::vector<Position> prepared(const PairHMM::Model& model, const ReadClip& clip) {
    RecordingHmm e;
    const int n = clip.readEnd - clip.readBeg;
    e.resize(n, 1, model.paddedLength(n));
    model.prepareRead(clip, e, false);
    return e.positions;
}

// The member pointer picks one of the four qualities, so a test can compare a whole clip at once
// and a wrong value at any position fails it.
std::vector<int> field(const std::vector<Position>& pos, int Position::*f) {
    std::vector<int> out;
    for (const Position& p : pos) out.push_back(p.*f);
    return out;
}

// The call's parentheses are needed: the commas of a bare braced list inside EXPECT_EQ would be
// split into separate macro arguments.
std::vector<int> row(std::initializer_list<int> values) { return std::vector<int>(values); }

// setParam's result and what it printed.
std::pair<bool, std::string> setParams(PairHMM::Model& model, const std::map<std::string, double>& params) {
    // The capture has to end before another one starts, so it is closed in the return expression
    // even when setParam fails.
    testing::internal::CaptureStderr();
    const bool ok = model.setParam(params);
    return {ok, testing::internal::GetCapturedStderr()};
}

}  // namespace

TEST(PairHMMModels, PcrPenaltyRows) {
    EXPECT_TRUE(HaploModel::pcrPenaltyTable(0.0).empty());
    // Each table is indexed by repeat length, from 0 to 20, and the values never rise as the
    // repeat gets longer. HaploModelPositionValues below relies on the conservative row: entry 9
    // is 38 and entry 14 is 37.
    const std::vector<uint8_t> hostile = {40, 40, 39, 38, 37, 36, 34, 32, 28, 23, 17, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10};
    const std::vector<uint8_t> aggressive = {40, 40, 40, 39, 39, 39, 38, 38, 37, 37, 36, 35, 34, 33, 32, 30, 28, 26, 23, 20, 17};
    const std::vector<uint8_t> conservative = {40, 40, 40, 40, 39, 39, 39, 39, 39, 38, 38, 38, 37, 37, 37, 36, 36, 35, 34, 33, 33};
    EXPECT_EQ(HaploModel(PcrIndelModel::HOSTILE).pcrPenalty, hostile);
    EXPECT_EQ(HaploModel(PcrIndelModel::AGGRESSIVE).pcrPenalty, aggressive);
    EXPECT_EQ(HaploModel(PcrIndelModel::CONSERVATIVE).pcrPenalty, conservative);
    HaploModel none(PcrIndelModel::NONE);
    EXPECT_TRUE(none.pcrPenalty.empty());
    // The rate rebuilds the table, and 0 empties it again.
    EXPECT_TRUE(none.setParam({{"pcrErrorRate", 3}}));
    // A rate of 3 gives the same table as the CONSERVATIVE preset.
    EXPECT_EQ(none.pcrPenalty, conservative);
    EXPECT_TRUE(none.setParam({{"pcrErrorRate", 0}}));
    EXPECT_TRUE(none.pcrPenalty.empty());

    // Starting from NONE shows that the mixed-case name really sets the output. The longer word
    // then has to fail without touching it, so a prefix match is not enough.
    PcrIndelModel m = PcrIndelModel::NONE;
    EXPECT_TRUE(parsePcrIndelModel("Aggressive", m));
    EXPECT_EQ(m, PcrIndelModel::AGGRESSIVE);
    EXPECT_FALSE(parsePcrIndelModel("aggressively", m));
    EXPECT_EQ(m, PcrIndelModel::AGGRESSIVE);
}

TEST(PairHMMModels, TandemRepeatLength) {
    // Index i is the base before the candidate unit, which starts at i + 1. Copies are counted
    // forward from there and then backward, ending at i.
    struct Case {
        const char* s;
        int i, expect;
    } cases[] = {
        {"ACACACG", 0, 2},   // unit CA twice after A
        {"AAAC", 1, 3},      // no forward repeat: unit A, two copies back
        {"AAAAAAAA", 0, 8},  // homopolymer from the start
        {"AAAAAAAA", 3, 8},
        {"ACGTACGTACGTT", 3, 3},  // unit ACGT, two copies after, one before
        {"ACGTTT", 4, 3},         // no room for two copies forward: unit T, two back
        {"GATTACA", 2, 2},
    };
    // In GATTACA at 2, neither T nor TA repeats forward from index 3, so the unit falls back to
    // the single T. The T at index 2 is one copy back, which gives 2.
    for (const Case& c : cases)
        EXPECT_EQ(HaploModel::tandemRepeatLength(c.s, int(strlen(c.s)), c.i), c.expect) << c.s << " at " << c.i;
}

// The repeat length by its definition, string by string, over every
// position of short sequences from a small alphabet (many repeats).
TEST(PairHMMModels, TandemRepeatLengthMatchesDefinition) {
    // Needs i <= n - 2, since the unit starts at i + 1. Lengths are tried from 1 to 8 and the
    // first one that repeats wins, so a homopolymer is counted in single bases and not in pairs.
    auto naive = [](const std::string& s, int i) {
        const int n = int(s.size());
        int unit = 1, copies = 1;
        for (int len = 1; len <= std::min(8, n - 1 - i); ++len) {
            if (i + 1 + 2 * len > n) continue;
            const std::string u = s.substr(size_t(i + 1), size_t(len));
            // Here k counts the copies after the first one. In ACGTACGTACGTT at 3, ACGT at index 4
            // is followed by one more at 8, so k = 1 and copies = 2.
            int k = 0;
            while (i + 1 + (k + 2) * len <= n && s.substr(size_t(i + 1 + (k + 1) * len), size_t(len)) == u) ++k;
            if (k >= 1) {
                unit = len;
                copies = k + 1;
                break;
            }
        }
        // If no length repeated, unit and copies are still 1, and the backward count uses the
        // single base after i.
        const std::string u = s.substr(size_t(i + 1), size_t(unit));
        int before = 0;
        // Steps back by whole units from the one that ends at i. In the ACGT example the first
        // step starts at 3 - 4 + 1 = 0 and matches; the next would start at -4, so the total is 2
        // + 1 = 3.
        while (i - (before + 1) * unit + 1 >= 0 && s.substr(size_t(i - (before + 1) * unit + 1), size_t(unit)) == u)
            ++before;
        return copies + before;
    };
    // A hand-written generator with unsigned wraparound gives the same sequences on every
    // platform.
    uint32_t state = 12345;
    for (int trial = 0; trial < 400; ++trial) {
        std::string s;
        // Lengths run from 2 to 41; 2 is the shortest that leaves a valid i.
        const int n = 2 + trial % 40;
        for (int j = 0; j < n; ++j) {
            state = state * 1103515245u + 12345u;
            // Every third trial draws from A and C alone, which makes repeats frequent. The shift
            // skips the low bits, which have short periods in this kind of generator.
            s += "ACGT"[(state >> 16) % (trial % 3 == 0 ? 2 : 4)];
        }
        for (int i = 0; i < n - 1; ++i)
            ASSERT_EQ(HaploModel::tandemRepeatLength(s.data(), n, i), naive(s, i)) << s << " at " << i;
    }
}

TEST(PairHMMModels, IntegerAndRealParameters) {
    // Integer parameters tolerate a tiny rounding error but are not rounded: 60.0000000001 passes,
    // while 60.5 and -0.4 fail. The limits are tested at their edges, such as -2147483648 accepted
    // and 2147483648 refused. NaN is "not an integer" for an integer parameter and "out of range"
    // for a real one. An unknown name is accepted without a message.
    struct Case {
        const char* name;
        double value;
        bool ok;
        const char* message;
    } cases[] = {
        {"mapQualCap", 60.0000000001, true, ""},
        {"mapQualCap", 60.5, false, "PairHMM param mapQualCap value 60.500000 is not an integer\n"},
        {"baseQualThresh", -0.4, false, "PairHMM param baseQualThresh value -0.400000 is not an integer\n"},
        {"constantGCP", 256, false, "PairHMM param constantGCP value 256.000000 is out of range\n"},
        {"constantGCP", -1, false, "PairHMM param constantGCP value -1.000000 is out of range\n"},
        {"filterPoorModeledRead", -2147483648.0, true, ""},
        {"filterPoorModeledRead", 2147483648.0, false,
         "PairHMM param filterPoorModeledRead value 2147483648.000000 is out of range\n"},
        {"log10MismapRate", -1e308, true, ""},
        {"log10MismapRate", -INFINITY, false, "PairHMM param log10MismapRate value -inf is out of range\n"},
        {"maxErrorsForRead", NAN, false, "PairHMM param maxErrorsForRead value nan is out of range\n"},
        {"mapQualCap", NAN, false, "PairHMM param mapQualCap value nan is not an integer\n"},
        {"noSuchParameter", 1.5, true, ""},
    };
    for (const Case& c : cases) {
        // A new model for each case keeps one value from affecting the next.
        HaploModel model(PcrIndelModel::CONSERVATIVE);
        const auto [ok, err] = setParams(model, {{c.name, c.value}});
        EXPECT_EQ(ok, c.ok) << c.name << " " << c.value;
        EXPECT_EQ(err, c.message) << c.name << " " << c.value;
    }
    // Accepted values land in their fields; a rejected one leaves its field
    // and the others still apply.
    HaploModel model(PcrIndelModel::CONSERVATIVE);
    // The map is walked in key order if iterated, and baseQualThresh sorts before the other three,
    // so stopping at the first bad value would leave them unset and fail the checks below.
    const auto [ok, err] = setParams(model, {{"mapQualCap", 60.0000000001},
                                             {"baseQualThresh", 1.5},
                                             {"log10MismapRate", -3},
                                             {"filterPoorModeledRead", 0}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(model.mapQualCap, 60);
    // 18 is the default, kept because 1.5 was refused.
    EXPECT_EQ(model.baseQualThresh, 18);
    EXPECT_EQ(model.log10MismapRate, -3);
    EXPECT_EQ(model.filterPoorModeledRead, 0);
    IndelModel indel(45, 10);
    EXPECT_TRUE(indel.setParam({{"indelGCP", 12}, {"mapQualCap", 1000}}));
    EXPECT_EQ(indel.indelGCP, 12);
}

TEST(PairHMMModels, TumorNormalSplitsParameters) {
    // The second argument is the sample index of the normal, matched against
    // ReadGroup::sampleIndex further down.
    TumorNormalModel tn(PcrIndelModel::CONSERVATIVE, 1);
    EXPECT_EQ(tn.normal.mapQualCap, 60);
    EXPECT_EQ(tn.tumor.mapQualCap, 0);
    // A prefixed key overrides the plain one for its set.
    EXPECT_TRUE(tn.setParam({{"tumor:mapQualCap", 30}, {"mapQualCap", 50}}));
    EXPECT_EQ(tn.tumor.mapQualCap, 30);
    EXPECT_EQ(tn.normal.mapQualCap, 50);

    TumorNormalModel a(PcrIndelModel::NONE, 0);
    auto [ok, err] = setParams(a, {{"normal:baseQualThresh", 1.5}});
    EXPECT_FALSE(ok);
    // The message names the parameter without its "normal:" prefix.
    EXPECT_EQ(err, "PairHMM param baseQualThresh value 1.500000 is not an integer\n");
    EXPECT_EQ(a.tumor.baseQualThresh, 18);

    // The tumor set fails first, so the normal set is not touched.
    TumorNormalModel b(PcrIndelModel::NONE, 0);
    std::tie(ok, err) = setParams(b, {{"tumor:baseQualThresh", 1.5}, {"normal:constantGCP", 20}});
    EXPECT_FALSE(ok);
    // The value 20 is valid, yet the default 10 stays. This differs from a single model, where the
    // other parameters still apply after a rejection.
    EXPECT_EQ(b.normal.constantGCP, 10);

    // Reads choose their set by their read group's sample.
    ReadGroup normalGroup, tumorGroup;
    normalGroup.sampleIndex = 1;
    tumorGroup.sampleIndex = 0;
    const std::vector<uint8_t> q45(4, 45);
    // Base quality 45 lies between the two caps, 30 and 50, and mapping quality 70 lies above
    // both, so the resulting base quality tells which set was used.
    HmmRead r1("n", "ACGT", q45, 70), r2("t", "ACGT", q45, 70), r3("x", "ACGT", q45, 70);
    r1.readGroup = &normalGroup;
    r2.readGroup = &tumorGroup;
    // Addresses are compared because two sets could hold equal values. The read without a read
    // group goes to the tumor set.
    EXPECT_EQ(&tn.setFor(clipOf(r1)), &tn.normal);
    EXPECT_EQ(&tn.setFor(clipOf(r2)), &tn.tumor);
    EXPECT_EQ(&tn.setFor(clipOf(r3)), &tn.tumor);
    // The normal's cap 50 against mapping quality 70; the tumor's 30.
    EXPECT_EQ(field(prepared(tn, clipOf(r1)), &Position::baseQual), row({45, 45, 45, 45}));
    EXPECT_EQ(field(prepared(tn, clipOf(r2)), &Position::baseQual), row({30, 30, 30, 30}));
    tn.setParam({{"normal:mapQualCap", 20}});
    EXPECT_EQ(field(prepared(tn, clipOf(r1)), &Position::baseQual), row({20, 20, 20, 20}));
}

TEST(PairHMMModels, IndelModelGapOpenFromTagsOrRuns) {
    IndelModel model(45, 10);
    const std::vector<uint8_t> table = {45, 45, 45, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 30};
    // The index is the run length, and the last index is 19. Longer runs, such as the 25 below,
    // get the last entry.
    EXPECT_EQ(model.gapOpenByRunLength, table);

    // A run of 4 gets 44, a run of 25 gets 30, single bases 45.
    const std::string bases = "CAAAAG" + std::string(25, 'T') + "C";
    HmmRead plain("r", bases, std::vector<uint8_t>(bases.size(), 200));
    const std::vector<Position> pos = prepared(model, clipOf(plain));
    // Every base of a run gets the value of the whole run, not only its first base.
    std::vector<int> expect = {45, 44, 44, 44, 44, 45};
    expect.insert(expect.end(), 25, 30);
    expect.push_back(45);
    EXPECT_EQ(field(pos, &Position::insQual), expect);
    EXPECT_EQ(field(pos, &Position::delQual), expect);
    // 200 is 128 + 72, so the recorded quality is 72.
    EXPECT_EQ(pos[0].baseQual, 200 & 127);  // masked, not capped
    EXPECT_EQ(pos[0].gcp, 10);

    // Both tags: taken from them at the clip's offsets; one tag alone: runs.
    HmmRead tagged("t", "ACGTT", {30, 30, 30, 30, 30}, 60, "ABCDE", "EDCBA");
    const std::vector<Position> tp = prepared(model, clipOf(tagged, 1, 4));
    // The clip end is exclusive, so positions 1 to 3 give 33, 34 and 35. The deletion tag runs the
    // other way, so swapping the two tags would fail the test.
    EXPECT_EQ(field(tp, &Position::insQual), row({'B' - 33, 'C' - 33, 'D' - 33}));
    EXPECT_EQ(field(tp, &Position::delQual), row({'D' - 33, 'C' - 33, 'B' - 33}));
    HmmRead half("h", "ACGTT", {30, 30, 30, 30, 30}, 60, "ABCDE");
    EXPECT_EQ(field(prepared(model, clipOf(half)), &Position::insQual), row({45, 45, 45, 45, 45}));
}

TEST(PairHMMModels, HaploModelPositionValues) {
    HaploModel model(PcrIndelModel::CONSERVATIVE);
    // Base qualities capped by the mapping quality (40), below 18 -> 6.
    // Gap-open capped by the repeat penalty except at the last base; the
    // homopolymer AAAAAAAAAAAAAA has repeat length 14 at its start (37).
    const std::string bases = "GAAAAAAAAAAAAAAC";
    std::vector<uint8_t> quals(bases.size(), 50);
    // 17 and 18 sit on either side of the threshold: the first becomes 6 and the second is kept.
    quals[0] = 17;
    quals[1] = 18;
    quals[2] = 128 + 25;  // masked to 25
    HmmRead r("r", bases, quals, 40);
    const std::vector<Position> pos = prepared(model, clipOf(r));
    EXPECT_EQ(pos[0].baseQual, 6);
    EXPECT_EQ(pos[1].baseQual, 18);
    EXPECT_EQ(pos[2].baseQual, 25);
    EXPECT_EQ(pos[3].baseQual, 40);
    EXPECT_EQ(pos[0].insQual, 37);  // repeat of 14 A after G
    EXPECT_EQ(pos.back().insQual, 45);
    EXPECT_EQ(pos.back().delQual, 45);
    EXPECT_EQ(pos[5].gcp, 10);

    // Tags below 6 are raised to 6; a clip of one base gets no cap.
    HmmRead tagged("t", "AAAAAAAAAC", std::vector<uint8_t>(10, 30), 60, "##########", "IIIIIIIIII");
    const std::vector<Position> tp = prepared(model, clipOf(tagged));
    // '#' is 35, so the tag value is 35 - 33 = 2 before it is raised.
    EXPECT_EQ(tp[0].insQual, 6);
    EXPECT_EQ(tp[0].delQual, 38);  // 'I' = 40, capped at repeat length 9
    // The only base of this clip is also its last, so its 'I' stays 40 although the read continues
    // with more A's.
    const std::vector<Position> one = prepared(model, clipOf(tagged, 4, 5));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].delQual, 40);

    // A 5000-base read without tags: 45 everywhere, never reading past the
    // shared 4096-byte 'N' buffer.
    std::mt19937 rng(1);
    const std::string longBases = randomBases(rng, 5000);
    HmmRead longRead("long", longBases, std::vector<uint8_t>(5000, 30), 60);
    HaploModel none(PcrIndelModel::NONE);
    const std::vector<Position> lp = prepared(none, clipOf(longRead));
    EXPECT_EQ(field(lp, &Position::insQual), std::vector<int>(5000, 45));
    EXPECT_EQ(field(lp, &Position::delQual), std::vector<int>(5000, 45));
}

TEST(PairHMMModels, HaploModelFloorAndPoorlyModelledReads) {
    HaploModel model(PcrIndelModel::CONSERVATIVE);
    // The lengths 50 and 51 lie on either side of the step where the flagging threshold goes from
    // -4 to -8.
    HmmRead shortRead("s", std::string(50, 'A'), std::vector<uint8_t>(50, 30));
    HmmRead longRead("l", std::string(51, 'A'), std::vector<uint8_t>(51, 30));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The floor is the best non-reference value minus 4.5. In the first row -2 is the best, since
    // the reference's -1 does not count, so -9 and -20 rise to -6.5. The reference is itself
    // raised, as -30 to -5.5 in the second row. Flagging puts NaN in the first cell alone, so -9
    // stays beside it in the sixth row.
    struct Case {
        const char* what;
        Read* read;
        std::vector<double> row;
        int ref;
        std::vector<double> expect;  // NaN: positive NaN
    } cases[] = {
        {"floor from the best non-reference", &shortRead, {-1, -2, -9, -20}, 0, {-1, -2, -6.5, -6.5}},
        {"the reference does not set the floor", &shortRead, {-30, -1, -2}, 0, {-5.5, -1, -2}},
        {"lone reference below -4: flagged", &shortRead, {-4.5}, 0, {nan}},
        {"lone reference above -4", &shortRead, {-3.5}, 0, {-3.5}},
        {"51 bases: threshold -8", &longRead, {-7.9, -30}, -1, {-7.9, -12.4}},
        {"51 bases, best below -8: flagged", &longRead, {-8.1, -9}, -1, {nan, -9}},
        {"a NaN value does not raise the best", &shortRead, {-1, nan, -20}, -1, {-1, nan, -5.5}},
    };
    // Taken by non-const reference because finishRead rewrites the row in place.
    for (Case& c : cases) {
        ReadClip clip = clipOf(*c.read);
        model.finishRead(clip, c.row.data(), int(c.row.size()), c.ref);
        for (size_t k = 0; k < c.row.size(); ++k) {
            if (std::isnan(c.expect[k])) {
                // NaN never compares equal, so it is tested by kind and sign. The sign matters
                // because the front end's test marks a row to be skipped with a negative NaN.
                EXPECT_TRUE(std::isnan(c.row[k]) && !std::signbit(c.row[k])) << c.what << " " << k;
            } else {
                EXPECT_NEAR(c.row[k], c.expect[k], 1e-12) << c.what << " " << k;
            }
        }
    }
    // With the filter off, the same -4.5 that was flagged above is left unchanged.
    model.setParam({{"filterPoorModeledRead", 0}});
    std::vector<double> lone = {-4.5};
    model.finishRead(clipOf(shortRead), lone.data(), 1, 0);
    EXPECT_EQ(lone[0], -4.5);
}

TEST(PairHMMModels, ReadDumpLine) {
    HaploModel model(PcrIndelModel::NONE);
    HmmRead r("read7", "ACGTA", {10, 20, 30, 40, 50}, 60, "", "ABCDE");
    ReadClip clip = clipOf(r, 1, 4);
    RecordingHmm e;
    e.resize(5, 1, 5);
    testing::internal::CaptureStderr();
    model.prepareRead(clip, e, true);
    // Qualities 20, 30 and 40 print as '5', '?' and 'I' with 33 added. The missing insertion tag
    // prints as N, and 'N' - 33 is 45, the gap-open value that untagged reads get.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "read7\t1002-1004\tCGT\t5?I\tNNN\tBCD\n");
    // An empty clip still prints all its tabs, and the position range stays because it does not
    // come from readBeg and readEnd.
    clip.readEnd = clip.readBeg;
    testing::internal::CaptureStderr();
    model.prepareRead(clip, e, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "read7\t1002-1004\t\t\t\t\n");
}
