// The annotators at merged sites (no pileup, no read clips): they finish the
// raw fields the gVCF inputs carried (RAW_MQ, per-sample SB and MIN_DP) and
// remove what no longer applies. Expected FS is scipy's fisher_exact on the
// same table, SOR and MQ the plain formulas, all worked out by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/vcall/annotator.h"
#include "algo/vcall/genotypelikelihoods.h"
#include "readdata/variant.h"
#include "readdata/vcfheader.h"

namespace {

struct MergedSite {
    VcfHeader header;
    Allele ref{"A", 1, 0};
    std::vector<Allele> alts{Allele{"G", 1, 0}};
    std::vector<GenotypeLikelihoods> gls = std::vector<GenotypeLikelihoods>(2);
    AnnotationFields enabled;
    AnnotationContext site;
    VariantContext record;

    MergedSite() {
        header.addSample("S1");
        header.addSample("S2");
        for (const char* id : {"DP", "MQ", "QD", "FS", "SOR", "MQ0", "BaseQRankSum", "MQRankSum", "ReadPosRankSum"})
            enabled.insert(id);
        // S1 called hom-ref, S2 called het.
        for (auto& g : gls) g.ploidy = 2, g.log10Likelihoods = {0, -1, -2};
        site.pos = 999;
        site.ref = &ref;
        site.alts = &alts;
        site.genotypeLikelihoods = &gls;
        site.qual = 300;
        site.typeMask = 1;
        site.bestGenotypeCounts = {{2, 0}, {1, 1}};
        site.header = &header;
        site.enabled = &enabled;
        record.addInfo("DP", 30);
        record.addInfo("RAW_MQ", "%s", "54000.70");
        record.addFormat("S1", "MIN_DP", 10);
        record.addFormat("S1", "DP", 10);
        record.addFormat("S1", "SB", "%s", "3,4,0,0");
        record.addFormat("S2", "DP", 20);
        record.addFormat("S2", "SB", "%s", "6,2,1,7");
    }
    void annotate(const char* id) { findAnnotator(id)->annotate(record, site); }
    std::string info(const char* key) {
        const VariantContext::Values& v = record.getInfo(key);
        return v.empty() ? "" : v[0];
    }
};

TEST(MergedSiteAnnotators, FinishTheRawFields) {
    MergedSite m;
    for (const char* id : {"FS", "MQ0", "MQ"}) m.annotate(id);
    // MQ from RAW_MQ (whole part) over DP less the hom-ref samples' MIN_DP:
    // sqrt(54000 / 20); DP is not rewritten; QD over S2's FORMAT DP.
    EXPECT_NEAR(atof(m.info("MQ").c_str()), 51.96, 0.005);
    EXPECT_EQ(m.info("DP"), "30");
    EXPECT_EQ(m.info("RAW_MQ"), "");
    EXPECT_NEAR(atof(m.info("QD").c_str()), 15.0, 0.005);
    // FS and SOR from the summed SB tables (9,6,1,7).
    EXPECT_EQ(m.info("FS"), "11.290");
    EXPECT_EQ(m.info("SOR"), "2.803");
    EXPECT_EQ(m.info("MQ0"), "0");
    for (const char* s : {"S1", "S2"}) {
        EXPECT_TRUE(m.record.getFormat(s, "SB").empty()) << s;
        EXPECT_TRUE(m.record.getFormat(s, "MIN_DP").empty()) << s;
        EXPECT_FALSE(m.record.getFormat(s, "DP").empty()) << s;
    }
}

TEST(MergedSiteAnnotators, WithoutRawValuesOrCalls) {
    // An MQ already there stays (RAW_MQ goes); no SB on a called sample: no
    // FS or SOR.
    MergedSite m;
    m.record.addInfo("MQ", "%s", "42.00");
    m.record.eraseFormat("S1", "SB");
    m.record.eraseFormat("S2", "SB");
    m.annotate("MQ");
    m.annotate("FS");
    EXPECT_EQ(m.info("MQ"), "42.00");
    EXPECT_EQ(m.info("RAW_MQ"), "");
    EXPECT_EQ(m.info("FS"), "");
    EXPECT_EQ(m.info("SOR"), "");
    // No DP: no MQ.
    MergedSite n;
    n.record.eraseInfo("DP");
    n.annotate("MQ");
    EXPECT_EQ(n.info("MQ"), "");
    // A site of no type drops the rank sums the inputs carried.
    MergedSite r;
    r.site.typeMask = 0;
    r.record.addInfo("BaseQRankSum", "%s", "1.5");
    r.record.addInfo("MQRankSum", "%s", "-0.2");
    r.annotate("BaseQRankSum");
    EXPECT_EQ(r.info("BaseQRankSum"), "");
    EXPECT_EQ(r.info("MQRankSum"), "");
}

}  // namespace
