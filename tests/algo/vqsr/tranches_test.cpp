// Tranches: the threshold and counting rules, the file format and its
// reader, and the recalibration file's small helpers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <stdexcept>

#include "algo/vqsr/recalibrate.h"
#include "algo/vqsr/tranches.h"

namespace {

struct D {
    double lod;
    bool truth, known = false, snp = true, ti = false;
};

std::vector<VariantDatum> make(const std::vector<D>& rows) {
    std::vector<VariantDatum> out;
    for (const D& r : rows) {
        VariantDatum d;
        d.lod = r.lod;
        d.truth = r.truth;
        d.known = r.known;
        d.snp = r.snp;
        d.ti = r.ti;
        out.push_back(d);
    }
    return out;
}

std::vector<Datum*> pointers(std::vector<VariantDatum>& data) {
    std::vector<Datum*> list;
    for (VariantDatum& d : data) list.push_back(&d);
    return list;
}

std::string tempPath(const char* name) { return std::string(TEST_BINARY_DIR) + "/" + name; }

std::string readText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Tranches, ThresholdsAndCounts) {
    // lods 1..10; truth at 2, 5, 7, 9.
    std::vector<D> rows;
    for (int i = 1; i <= 10; i++) rows.push_back({double(i), i == 2 || i == 5 || i == 7 || i == 9});
    rows[9].known = true;  // lod 10, a known transition
    rows[9].ti = true;
    rows[8].known = true;  // lod 9, a known transversion
    rows[7].ti = true;     // lod 8, a novel transition
    rows[6].snp = false;   // lod 7, a novel indel: outside the Ti/Tv ratios
    rows[6].ti = false;
    auto data = make(rows);
    auto list = pointers(data);
    struct Case {
        double level;
        double minLod;
        int known, novel, calls;
        double novelTiTv;
    };
    // 1 - count/4 over truth data at or above: level 100 -> threshold 0,
    // met from the first datum; level 75 -> 0.25 met at lod 3 (three truth
    // data from there); level 50 -> 0.5 at lod 6.
    const Case cases[] = {
        {100, 1, 2, 8, 4, 1.0 / 6},
        {75, 3, 2, 6, 3, 1.0 / 4},
        {50, 6, 2, 3, 2, 1.0 / 1},
        {25, 8, 2, 1, 1, 0.0},
    };
    std::vector<double> levels;
    for (const Case& c : cases) levels.push_back(c.level);
    std::vector<Tranche*> tranches = findTranches(list, levels, 1);
    ASSERT_EQ(tranches.size(), 4u);
    for (size_t k = 0; k < 4; k++) {
        const Case& c = cases[3 - k];  // ascending levels
        const Tranche& t = *tranches[k];
        EXPECT_EQ(t.targetTruthSensitivity, c.level);
        EXPECT_EQ(t.minVQSLod, c.minLod) << c.level;
        EXPECT_EQ(t.numKnown, c.known) << c.level;
        EXPECT_EQ(t.numNovel, c.novel) << c.level;
        EXPECT_EQ(t.callsAtTruthSites, c.calls) << c.level;
        EXPECT_EQ(t.accessibleTruthSites, 4);
        EXPECT_DOUBLE_EQ(t.novelTiTv, c.novelTiTv) << c.level;
        EXPECT_EQ(t.knownTiTv, 1.0);
        EXPECT_EQ(t.name, "anonymous");
    }
    std::string path = tempPath("tranches_test.tranches");
    // Written in any order, the rows come out ascending with the previous
    // row's level in each name.
    std::swap(tranches[0], tranches[3]);
    writeTranchesFile(tranches, path.c_str());
    std::string text = readText(path);
    EXPECT_EQ(text.substr(0, text.find('\n', text.find("truthSensitivity\n"))),
              "# Variant quality score tranches file\n# Version number 5\n"
              "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,"
              "accessibleTruthSites,callsAtTruthSites,truthSensitivity");
    EXPECT_NE(text.find("\n25.00,2,1,1.0000,0.0000,8.0000,VQSRTrancheSNP0.00to25.00,SNP,4,1,0.2500\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\n100.00,2,8,1.0000,0.1667,1.0000,VQSRTrancheSNP75.00to100.00,SNP,4,4,1.0000\n"),
              std::string::npos)
        << text;
    std::vector<Tranche*> back = readTranchesFile(path.c_str());
    ASSERT_EQ(back.size(), 4u);
    EXPECT_EQ(back[0]->targetTruthSensitivity, 100);
    EXPECT_EQ(back[0]->name, "VQSRTrancheSNP75.00to100.00");
    EXPECT_EQ(back[3]->targetTruthSensitivity, 25);
    EXPECT_EQ(back[3]->minVQSLod, 8);
    EXPECT_EQ(back[3]->model, 1);
    for (Tranche* t : tranches) delete t;
    for (Tranche* t : back) delete t;
    unlink(path.c_str());
}

TEST(Tranches, LevelEdges) {
    auto data = make({{-2, false}, {1, true}, {3, false}, {4, true}});
    auto list = pointers(data);
    // Level 0 needs a position above the last truth datum: the highest
    // datum is truth, so none.
    EXPECT_TRUE(findTranches(list, {0.0}, 1).empty());
    // Below 0: a threshold above 1, never met.
    EXPECT_TRUE(findTranches(list, {-5.0}, 1).empty());
    // Above 100: index 0 meets it and creating the tranche fails.
    try {
        findTranches(list, {100.5}, 1);
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Target false discovery rate(FDS) is unreasonable 100.500000");
    }
    // No truth data: every value NaN, no tranche; no data at all: none.
    auto none = make({{1, false}, {2, false}});
    auto noneList = pointers(none);
    EXPECT_TRUE(findTranches(noneList, {90.0, 100.0}, 1).empty());
    std::vector<Datum*> empty;
    EXPECT_TRUE(findTranches(empty, {90.0}, 1).empty());
    // Equal levels give equal tranches; equal lods are all kept together.
    auto ties = make({{1, true}, {1, false}, {1, true}, {2, true}});
    auto tieList = pointers(ties);
    std::vector<Tranche*> t = findTranches(tieList, {90.0, 90.0}, 3);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0]->minVQSLod, 1);
    EXPECT_EQ(t[0]->numNovel, 4);
    EXPECT_EQ(t[0]->callsAtTruthSites, 3);
    EXPECT_EQ(t[1]->minVQSLod, 1);
    for (Tranche* p : t) delete p;
    // NaN scores sort last.
    auto nan = make({{NAN, true}, {2, true}, {1, false}});
    auto nanList = pointers(nan);
    EXPECT_EQ(sortByLod(nanList).back(), nanList[0]);
}

TEST(Tranches, ReaderRules) {
    std::string path = tempPath("tranches_reader.tranches");
    auto write = [&](const std::string& text) {
        std::ofstream(path) << text;
    };
    const std::string head = "# c\ntargetTruthSensitivity,numKnown\n\n";
    write(head + "90.00,1,2,0.5,0.6,-1.25,VQSRTrancheINDEL0.00to90.00,indel,3,4,0.5\n" +
          "99.00,1,2,0.5,0.6,-3.5,X,BoTh,3,4,0.5\n");
    std::vector<Tranche*> t = readTranchesFile(path.c_str());
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0]->model, 3);
    EXPECT_EQ(t[1]->model, 2);
    EXPECT_EQ(t[1]->name, "VQSRTrancheINDEL0.00to90.00");
    EXPECT_EQ(t[1]->minVQSLod, -1.25);
    for (Tranche* p : t) delete p;
    struct Bad {
        std::string line;
        std::string message;
    };
    const Bad bad[] = {
        {"90.00,1,2,0.5,0.6,-1.25,X,MNP,3,4,0.5\n", "Unsupported model=MNP in tranche file " + path},
        {"90.00,1,2,0.5,0.6,-1.25,X,snv,3,4,0.5\n", "Unsupported model=snv in tranche file " + path},
        {"90.00,1,2,0.5,0.6,-1.25,X,SNP,3,4\n", "Unsupported tranche file " + path},
        {"   \n", "Unsupported tranche file " + path},
        {"90.00,1,2,0.5,0.6,-1.25," + std::string(256, 'n') + ",SNP,3,4,0.5\n", "Unsupported tranche file " + path},
        {"101.00,1,2,0.5,0.6,-1.25,X,SNP,3,4,0.5\n", "Target false discovery rate(FDS) is unreasonable 101.000000"},
        // Not a number is no level in [0, 100] either.
        {"nan,1,2,0.5,0.6,-1.25,X,SNP,3,4,0.5\n", "Target false discovery rate(FDS) is unreasonable nan"},
        {"-NAN,1,2,0.5,0.6,-1.25,X,SNP,3,4,0.5\n", "Target false discovery rate(FDS) is unreasonable -nan"},
        // Filter names that would break the output VCF's FILTER header line
        // or column.
        {"90.00,1,2,0.5,0.6,-1.25,VQSRTranche>SNP,SNP,3,4,0.5\n", "Unsupported tranche file " + path},
        {"90.00,1,2,0.5,0.6,-1.25,Tranche A,SNP,3,4,0.5\n", "Unsupported tranche file " + path},
        {"90.00,1,2,0.5,0.6,-1.25,A;B,SNP,3,4,0.5\n", "Unsupported tranche file " + path},
        {"90.00,1,2,0.5,0.6,-1.25,A=B,SNP,3,4,0.5\n", "Unsupported tranche file " + path},
    };
    for (const Bad& b : bad) {
        write(head + b.line);
        try {
            readTranchesFile(path.c_str());
            ADD_FAILURE() << b.line;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), b.message);
        }
    }
    write(head);
    EXPECT_TRUE(readTranchesFile(path.c_str()).empty());
    unlink(path.c_str());
    try {
        readTranchesFile(path.c_str());
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), "cannot open file " + path + ", No such file or directory");
    }
    EXPECT_STREQ(variantTypeName(4), "MNP");
    EXPECT_STREQ(variantTypeName(5), "");
}

TEST(RecalFile, AssemblyAndInfo) {
    const std::pair<const char*, const char*> paths[] = {
        {"/ref/hs.fa", "hg19"},    {"/x/hg38/hg19.fa", "hg19"}, {"/x/hg18.fa", "hg18"},
        {"b36.fa", "b36"},         {"human_v37.fa", "b37"},     {"GRCh38/hg38.fa", "hg38"},
        {"HG38.fa", "hg19"},
    };
    for (const auto& [path, want] : paths) EXPECT_STREQ(assemblyName(path), want) << path;

    VariantDatum d;
    d.pos = 99;  // POS 100, REF of 5 bases
    d.len = 5;
    d.lod = -1.23456;
    d.bad = d.training = true;
    EXPECT_EQ(recalInfo({"DP", "FS"}, d), "END=104;NEGATIVE_TRAIN_SITE;POSITIVE_TRAIN_SITE;VQSLOD=-1.2346;culprit=NULL");
    d.bad = false;
    d.culprit = 1;
    d.len = 1;
    EXPECT_EQ(recalInfo({"DP", "FS"}, d), "END=100;POSITIVE_TRAIN_SITE;VQSLOD=-1.2346;culprit=FS");
}

}  // namespace
