/*
 * Checks how duplicate counters turn into metrics text and come back from it. The full layout is
 * split by rows() and compared field by field, with the histogram looked at separately. The
 * partial layout is written by formatDedupMetrics and fed through an in-memory stream to
 * readPartialMetrics, which adds to the counters and names its caller passes in. The library size
 * estimate and the Histogram bins are tested on their own.
 */
#include "algo/dedup/dedupmetrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/dedup/histogram.h"

namespace {

// The rows of a full metrics text (header line excluded), split at tabs.
std::vector<std::vector<std::string>> rows(const std::string& text) {
    std::vector<std::vector<std::string>> out;
    size_t at = text.find('\n') + 1;
    // The empty line ahead of the histogram ends the rows, so bins are not taken for libraries.
    while (at < text.size() && text[at] != '\n') {
        size_t end = text.find('\n', at);
        std::vector<std::string> fields;
        for (size_t p = at;;) {
            size_t tab = text.find('\t', p);
            // The search for a tab can run into the next row; a tab beyond this row's newline
            // means that the last field is reached, and it is cut at end.
            if (tab == std::string::npos || tab > end) {
                fields.push_back(text.substr(p, end - p));
                break;
            }
            fields.push_back(text.substr(p, tab - p));
            p = tab + 1;
        }
        out.push_back(fields);
        at = end + 1;
    }
    return out;
}

// Reads a partial metrics text; the error text, or "" on success.
std::string readPartial(const std::string& text, std::vector<DedupCounterMap>& counters,
                        std::vector<std::string>& names, int32_t& maxIndex) {
    FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    std::string error;
    // Only invalid_argument becomes a returned text; another exception leaves the helper and fails
    // the test.
    try {
        readPartialMetrics(in, "p1", counters, names, maxIndex);
    } catch (const std::invalid_argument& e) {
        error = e.what();
    }
    fclose(in);
    return error;
}

}  // namespace

TEST(DedupMetrics, LibrarySizeEstimate) {
    // The root of 400 / X - 1 + exp(-500 / X) = 0 lies at X ~ 1077.09.
    EXPECT_EQ(estimateLibrarySize(500, 400), 1077);
    EXPECT_EQ(estimateLibrarySize(500, 500), 0);  // no duplicates
    EXPECT_EQ(estimateLibrarySize(500, 0), 0);    // nothing unique: no root
    EXPECT_EQ(estimateLibrarySize(0, 0), 0);
    // Beyond 32 bits of pairs.
    int64_t big = int64_t(3) << 31;
    // Here big is 6442450944 pairs, of which 257698037 are duplicates. The estimate is put back
    // into the equation, whose value must then be within 1e-6 of 0, so no expected size has to be
    // spelled out.
    int64_t estimate = estimateLibrarySize(big, big - big / 25);
    double x = double(estimate);
    EXPECT_NEAR(double(big - big / 25) / x - 1 + std::exp(-double(big) / x), 0.0, 1e-6);
}

TEST(DedupMetrics, FullFileRowsAndHistogram) {
    std::vector<DedupCounterMap> counters(1);
    counters[0] = {{"paired", 1000}, {"duped_paired", 200}, {"duped", 210}, {"unpaired", 40},
                   {"duped_unpaired", 10}, {"unmapped", 7}, {"optical_dup", 0}};
    std::string text = formatDedupMetrics(counters, false, {"lib1"});
    EXPECT_EQ(text.substr(0, text.find('\n')),
              "LIBRARY\tUNPAIRED_READS_EXAMINED\tREAD_PAIRS_EXAMINED\tUNMAPPED_READS\tUNPAIRED_READ_DUPLICATES\t"
              "READ_PAIR_DUPLICATES\tREAD_PAIR_OPTICAL_DUPLICATES\tPERCENT_DUPLICATION\tESTIMATED_LIBRARY_SIZE");
    auto r = rows(text);
    ASSERT_EQ(r.size(), 1u);
    // Paired reads are halved into pairs: 1000 gives 500 examined and 200 gives 100 duplicates.
    // The ratio counts reads, (10 + 200) / (40 + 1000) = 0.201923, and 1077 is the estimate for
    // 500 pairs with 400 unique.
    EXPECT_EQ(r[0], std::vector<std::string>({"lib1", "40", "500", "7", "10", "100", "0", "0.201923", "1077"}));
    size_t histogram = text.find("\n\n#HISTOGRAM\nBIN\tVALUE\n");
    ASSERT_NE(histogram, std::string::npos);
    EXPECT_NE(text.find("1.0\t"), std::string::npos);
    EXPECT_NE(text.find("\n100.0\t"), std::string::npos);
    int lines = 0;
    // 23 is the length of the heading searched for above, so only the newlines of the bin lines
    // are counted, 1.0 to 100.0.
    for (size_t p = histogram + 23; p < text.size(); p++) lines += text[p] == '\n';
    EXPECT_EQ(lines, 100);

    // Two libraries: no histogram; a library of secondary reads only: 0%.
    counters.push_back({{"secondary_supplementary", 5}});
    text = formatDedupMetrics(counters, false, {"lib1", "lib two"});
    EXPECT_EQ(text.find("#HISTOGRAM"), std::string::npos);
    r = rows(text);
    ASSERT_EQ(r.size(), 2u);
    // With no reads examined the ratio would be 0 / 0, and the row must still show plain zeros.
    EXPECT_EQ(r[1], std::vector<std::string>({"lib two", "0", "0", "0", "0", "0", "0", "0.000000", "0"}));
}

TEST(DedupMetrics, PartialFilesRoundTrip) {
    std::vector<DedupCounterMap> counters(2);
    counters[0] = {{"paired", 10}, {"duped", 2}};
    counters[1] = {{"unpaired", 3}};
    std::string text = formatDedupMetrics(counters, true, {"lib1", "lib two"});
    // Counts stay in reads here, 10 and not 5 pairs, and duped comes before paired although the
    // initializer has them the other way round.
    EXPECT_EQ(text, "#LIBRARY lib1\n#LIBRARY lib two\n0 duped 2\n0 paired 10\n1 unpaired 3\n");
    // The run's loci, for the merge to tell parts that overlap; readers
    // that only sum counters pass the comment by.
    const std::string named = formatDedupMetrics(counters, true, {"lib1", "lib two"}, "chrA:1-5,NO_COOR");
    EXPECT_EQ(named, "#SHARD chrA:1-5,NO_COOR\n" + text);
    {
        std::vector<DedupCounterMap> c;
        std::vector<std::string> n;
        int32_t m = 0;
        // Starting from "stale" shows that the call sets the loci. The second text has no #SHARD
        // line and must clear them, not leave those of the first.
        std::string loci = "stale";
        FILE* in = fmemopen(const_cast<char*>(named.data()), named.size(), "r");
        readPartialMetrics(in, "p1", c, n, m, &loci);
        fclose(in);
        EXPECT_EQ(loci, "chrA:1-5,NO_COOR");
        EXPECT_EQ(c[0]["paired"], 10u);
        in = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
        readPartialMetrics(in, "p1", c, n, m, &loci);
        fclose(in);
        EXPECT_EQ(loci, "");
    }
    std::vector<DedupCounterMap> sum;
    std::vector<std::string> names;
    int32_t maxIndex = 0;
    EXPECT_EQ(readPartial(text, sum, names, maxIndex), "");
    // This text names no library, yet index 0 is accepted because names still holds those of the
    // first call.
    EXPECT_EQ(readPartial("# other comment\n0 paired 5\n", sum, names, maxIndex), "");
    // A name with a blank comes back as its first word.
    EXPECT_EQ(names, std::vector<std::string>({"lib1", "lib"}));
    // The first text held index 1, so this is not a running maximum over the texts read.
    EXPECT_EQ(maxIndex, 0);
    // 10 from the first text plus 5 from the second; library 1 occurs in the first alone.
    EXPECT_EQ(sum[0]["paired"], 15u);
    EXPECT_EQ(sum[1]["unpaired"], 3u);
    // Unreadable lines, and indexes of libraries no file read so far named.
    for (const char* bad : {"0 paired\n", "-1 paired 3\n", "x paired 3\n", "0 paired -3\n", "2 paired 3\n",
                            "2147483647 paired 3\n"})
        EXPECT_EQ(readPartial(bad, sum, names, maxIndex), "Dedup: cannot read file p1") << bad;
}

TEST(Histogram, BinsAndSums) {
    Histogram a(1, 1, 2147483647), b(1, 1, 2147483647);
    a.add(1);
    a.add(3);
    a.add(3);
    b.add(5);
    // Value v is counted at index v - 1, and the vector reaches only to the highest value added.
    EXPECT_EQ(a.counts, std::vector<int32_t>({1, 0, 2}));
    // The sum must lengthen a from three bins to five to take in b's value 5.
    a += b;
    EXPECT_EQ(a.counts, std::vector<int32_t>({1, 0, 2, 0, 1}));
    EXPECT_EQ(a.maxSeen, 5);
    Histogram capped(1, 1, 3);
    capped.add(100);
    // The third constructor argument caps the number of bins, while maxSeen keeps the uncapped
    // 100.
    EXPECT_EQ(capped.counts.size(), 3u);
    EXPECT_EQ(capped.maxSeen, 100);
    a.reset();
    EXPECT_TRUE(a.counts.empty());
    EXPECT_EQ(a.maxSeen, 1);
}
