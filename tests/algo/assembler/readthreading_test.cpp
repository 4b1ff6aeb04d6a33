/*
 * Exercises the read threading assembler from hand-made reads to finished haplotypes. The helpers
 * own the bases and qualities that the reads, clips and reference haplotype are built over, so
 * they have to outlive the assembler calls. A typical test turns clips into a k-mer graph input
 * with addReads, passes that to buildGraphs or assemble, and inspects the results or the haplotype
 * set. Later tests enter further down the same path, at candidate paths and at ready sequence
 * graphs. The random windows come from fixed seeds, so a failure repeats.
 */
#include "algo/assembler/readthreading.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>

#include "asmtestutil.h"
#include "graphtestutil.h"
#include "readdata/readclip.h"

namespace {

// Reads made by hand: bases, qualities and an alignment start.
struct ReadPool {
    // Held through unique_ptr, like the bases and qualities, because clips and reads keep raw
    // pointers to them: the vectors may reallocate as the pool grows, while the objects pointed to
    // stay where they are.
    std::vector<std::unique_ptr<Read>> reads;
    std::vector<std::unique_ptr<std::string>> bases;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> quals;
    // Held by value, so a later add() may move the clips; a pointer to one, such as a mate link,
    // is only good once the last read is in.
    std::vector<ReadClip> clips;

    // Builds one unclipped read with exclusive ends: 12 bases at 1000 give a clip of 0-12 on the
    // read and 1000-1012 on the reference. Empty qualities become 30 for each base; a given vector
    // needs one value per base, since the read gets only a bare pointer.
    Read* add(const std::string& seq, int pos, std::vector<uint8_t> q = {}, const char* name = "r") {
        bases.push_back(std::make_unique<std::string>(seq));
        if (q.empty()) q.assign(seq.size(), 30);
        quals.push_back(std::make_unique<std::vector<uint8_t>>(q));
        auto r = std::make_unique<Read>();
        r->name = name;
        r->seqCache = bases.back()->data();
        r->quals = quals.back()->data();
        r->seqLen = int(seq.size());
        r->pos = pos;
        r->end = pos + int(seq.size());
        ReadClip c;
        c.read = r.get();
        c.readBeg = 0;
        c.readEnd = int(seq.size());
        c.refBeg = Locus(pos);
        c.refEnd = Locus(pos + seq.size());
        clips.push_back(c);
        reads.push_back(std::move(r));
        return reads.back().get();
    }
};

// A reference window starting at 1000. The haplotype is assigned in the body because it is given
// the data pointer and length of refBases, which must hold the bases by then. Its CIGAR is a
// single M over the window, so 300 bases give 300M.
struct Region {
    std::string refBases;
    Haplotype ref;
    explicit Region(std::string bases) : refBases(std::move(bases)) {
        ref = Haplotype(refBases.data(), refBases.size(), GenomeLoc{0, 1000, 1000 + int(refBases.size()), "c"}, true);
        ref.cigar.add(int(refBases.size()), CigarOperator::M);
    }
};

// The new base differs from the old in every case: A becomes C, anything else becomes A. The index
// is not checked, so it must lie inside the string.
std::string withSnp(std::string s, size_t at) {
    s[at] = s[at] == 'A' ? 'C' : 'A';
    return s;
}

}  // namespace

// Reads carrying a SNP and a deletion give those haplotypes with their
// CIGARs against the window; the reference comes first.
TEST(ReadThreading, AssemblesVariants) {
    std::mt19937 rng(12);
    Region region(randomBases(rng, 300));
    const std::string& ref = region.refBases;
    std::string snp = withSnp(ref, 120);
    std::string del = ref.substr(0, 200) + ref.substr(203);
    ReadPool pool;
    // Every read covers its variant with room on both sides. SNP reads start at 40 to 95 and are
    // 120 long, so all hold offset 120; deletion reads start at 130 to 174 and are 110 long, so
    // all span the junction at 200. As they start before the junction, their offsets are the same
    // in del and ref.
    for (int i = 0; i < 12; ++i) {
        pool.add(snp.substr(40 + i * 5, 120), 1040 + i * 5);
        pool.add(del.substr(130 + i * 4, 110), 1130 + i * 4);
    }
    ReadThreadingAssembler rta;
    std::unique_ptr<KmerGraphInput> input(rta.addReads(pool.clips, region.ref, {}, nullptr));
    AssemblyResultSet set;
    rta.assemble(input.get(), region.ref, set);
    ASSERT_GE(set.haplotypes.size(), 3u);
    EXPECT_EQ(set.haplotypes[0], set.refHaplotype);
    std::set<std::string> cigars;
    for (Haplotype* h : set.haplotypes) {
        cigars.insert(CigarUtils::cigarString(h->cigar));
        EXPECT_EQ(h->location.toString(), "c:1000-1300");
    }
    EXPECT_TRUE(cigars.count("300M"));
    bool snpFound = false, delFound = false;
    for (Haplotype* h : set.haplotypes) {
        std::string b(h->bases, h->length);
        snpFound |= b == snp;
        if (b == del) {
            delFound = true;
            EXPECT_EQ(h->cigar.getReferenceLength(), 300);
            ASSERT_EQ(h->cigar.size(), 3u);
            EXPECT_EQ(h->cigar[1].length, 3);
            EXPECT_EQ(h->cigar[1].op, CigarOperator::D);
        }
    }
    EXPECT_TRUE(snpFound);
    EXPECT_TRUE(delFound);
    // The sum matches the size only if no key other than 10 and 25 is present, so no larger retry
    // size was used.
    EXPECT_EQ(set.results.count(10) + set.results.count(25), set.results.size());
    EXPECT_GE(set.results.size(), 1u);
}

TEST(ReadThreading, KmerSizesAndRetries) {
    std::mt19937 rng(5);
    {
        // A window shorter than every size: status 0 only, no retry.
        Region short8("ACGTACGA");
        ReadThreadingAssembler rta;
        std::unique_ptr<KmerGraphInput> input(rta.addReads({}, short8.ref, {}, nullptr));
        std::vector<AssemblyResult*> out;
        rta.buildGraphs(input.get(), short8.ref, out);
        ASSERT_EQ(out.size(), 2u);
        // buildGraphs hands out bare pointers, so the caller frees each result.
        for (auto* r : out) {
            EXPECT_EQ(r->status, 0);
            delete r;
        }
        AssemblyResultSet set;
        rta.assemble(input.get(), short8.ref, set);
        EXPECT_EQ(set.haplotypes.size(), 1u);
        EXPECT_TRUE(set.results.empty());
    }
    // Builds a window of 60 + repeat + 50 + repeat + 60 bases and returns the k-mer size of the
    // one graph made. Any other number of results comes back negated: 0 means none and -2 means
    // two, so neither can be taken for a size.
    auto firstSize = [&](int repeat, bool noRetry) {
        std::string unit = randomBases(rng, repeat);
        Region r(randomBases(rng, 60) + unit + randomBases(rng, 50) + unit + randomBases(rng, 60));
        ReadThreadingAssembler rta;
        rta.noKmerSizeRetry = noRetry;
        std::unique_ptr<KmerGraphInput> input(rta.addReads({}, r.ref, {}, nullptr));
        std::vector<AssemblyResult*> out;
        rta.buildGraphs(input.get(), r.ref, out);
        int k = out.size() == 1 ? out[0]->kmerSize() : -int(out.size());
        for (auto* x : out) delete x;
        return k;
    };
    // A repeat of 40 bases: 10, 25 and 35 see repeated reference k-mers.
    EXPECT_EQ(firstSize(40, false), 45);
    // Of 100 bases: only the last try, which allows repeats, gives a graph.
    EXPECT_EQ(firstSize(100, false), 85);
    EXPECT_EQ(firstSize(40, true), 0);  // no retry: nothing
    ReadThreadingAssembler bad;
    bad.kmerSizes = {0};
    Region r(randomBases(rng, 50));
    std::unique_ptr<KmerGraphInput> input(bad.addReads({}, r.ref, {}, nullptr));
    testing::internal::CaptureStderr();
    std::vector<AssemblyResult*> out;
    bad.buildGraphs(input.get(), r.ref, out);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("HCAssembler ERROR:bad minkKmerSize"), std::string::npos);
    for (auto* x : out) delete x;
}

// Over a mate overlap equal bases get min(q, 20) and differing ones 0;
// given alleles count 1000; long reads overlapping far in do not overflow.
TEST(ReadThreading, AddReads) {
    std::mt19937 rng(2);
    Region region(randomBases(rng, 2000));
    ReadPool pool;
    // b starts six bases into a, so a's offsets 6 to 11 lie over b's 0 to 5; the mate links below
    // carry the same numbers.
    std::string a = region.refBases.substr(0, 12), b = region.refBases.substr(6, 12);
    b[2] = b[2] == 'A' ? 'C' : 'A';  // differs from a at a's offset 8
    // The 12 at offset 7 is under the cap of 20 and must come through unchanged, while the 35s
    // around it drop to 20.
    pool.add(a, 1000, {30, 30, 30, 30, 30, 30, 35, 12, 35, 35, 35, 35}, "p");
    pool.add(b, 1006, std::vector<uint8_t>(12, 40), "p");
    std::string longRead = region.refBases.substr(0, 1500);
    pool.add(longRead, 1000, {}, "long");
    pool.add(region.refBases.substr(1200, 500), 2200, {}, "long");
    // Links once the clips stay put.
    pool.clips[0].mate = &pool.clips[1];
    pool.clips[1].mate = &pool.clips[0];
    pool.clips[0].overlapOffset = 6;
    pool.clips[0].overlapLength = 6;
    pool.clips[1].overlapOffset = 0;
    pool.clips[1].overlapLength = 6;
    pool.clips[2].mate = &pool.clips[3];
    pool.clips[3].mate = &pool.clips[2];
    pool.clips[2].overlapOffset = 1200;
    pool.clips[2].overlapLength = 300;
    pool.clips[3].overlapOffset = 0;
    pool.clips[3].overlapLength = 300;
    Haplotype allele(region.refBases.data() + 10, 40, region.ref.location, false);
    ReadThreadingAssembler rta;
    char* text = nullptr;
    size_t len = 0;
    // text and len are set when the stream is flushed or closed, so they are read only after
    // fclose, and the buffer is then the caller's to free.
    FILE* debug = open_memstream(&text, &len);
    std::unique_ptr<KmerGraphInput> input(rta.addReads(pool.clips, region.ref, {&allele}, debug));
    fclose(debug);
    std::string dbg(text, len);
    free(text);
    EXPECT_EQ(dbg.substr(0, 22), "sorted read clips : \n ");
    // Qualities print as value plus 33: 30 is ?, 20 is 5, 12 is - and 0 is !. Each mate caps its
    // own values, so b's second base shows 20 although a has 12 there.
    EXPECT_NE(dbg.find(a + " Q:??????5-!555\n"), std::string::npos) << dbg;
    EXPECT_NE(dbg.find(b + " Q:55!555IIIIII\n"), std::string::npos) << dbg;
    auto it = input->pending.begin();
    EXPECT_EQ(it->name(), "ref");
    EXPECT_EQ(it->sampleName, "XXX_UNNAMED_XXX");
    EXPECT_TRUE(it->isRef);
    ++it;
    EXPECT_EQ(it->name(), "activeAllele0");
    EXPECT_EQ(it->count, 1000);
    // The 0 splits a into 8 and 3 bases and b into 2 and 9, all under 10, so the entry after the
    // allele is already the first long read.
    ++it;
    // The mates' segments are cut by the differing base (quality 0) into
    // pieces shorter than the smallest k-mer size.
    EXPECT_EQ(it->name(), "long_0_1500");
    ++it;
    EXPECT_EQ(it->name(), "long_0_500");
    EXPECT_EQ(input->minSegmentLength, 10);
}

// 16 candidates are aligned one by one in path order, 17 in a sorted batch.
TEST(ReadThreading, SeparateAndBatchCandidates) {
    std::mt19937 rng(9);
    Region region(randomBases(rng, 200));
    for (int count : {16, 17}) {
        std::vector<Path> paths;
        std::set<std::string> seen;
        // Repeated strings are thrown away, and the loop still ends because 160 positions offer
        // far more than 17 different ones. Scores fall 0, -1, -2 with the index, so a haplotype
        // can be traced back to its path.
        while (int(paths.size()) < count) {
            std::string h = withSnp(region.refBases, 20 + rng() % 160);
            if (seen.insert(h).second) paths.push_back(Path{-1.0 * paths.size(), h, false});
        }
        paths.push_back(Path{0, region.refBases, true});  // already in the set: dropped
        paths.push_back(paths[0]);                          // a second copy: dropped
        AssemblyResultSet set;
        set.add(&region.ref);
        ReadThreadingAssembler rta;
        int32_t counter = 0;
        auto* result = new AssemblyResult(2, std::make_unique<SeqGraph>(10, &counter));
        rta.addHaplotypesFromPaths(result, paths, set, region.ref.location, region.refBases.data(), 200);
        // The two dropped paths do not count towards the limit: 18 paths go in for 16 candidates
        // and are still taken one by one.
        ASSERT_EQ(int(set.haplotypes.size()), count + 1);
        std::vector<std::string> order;
        for (size_t i = 1; i < set.haplotypes.size(); ++i) {
            order.push_back(std::string(set.haplotypes[i]->bases, set.haplotypes[i]->length));
            EXPECT_EQ(CigarUtils::cigarString(set.haplotypes[i]->cigar), "200M");
        }
        std::vector<std::string> inPathOrder;
        for (int i = 0; i < count; ++i) inPathOrder.push_back(paths[size_t(i)].bases);
        if (count == 16) {
            EXPECT_EQ(order, inPathOrder);
            EXPECT_DOUBLE_EQ(set.haplotypes[2]->score, -1.0);
        } else {
            std::sort(inPathOrder.begin(), inPathOrder.end());
            EXPECT_EQ(order, inPathOrder);
        }
    }
    // A candidate covering fewer than 30 reference bases is dropped.
    Region tiny(randomBases(rng, 29));
    AssemblyResultSet set;
    ReadThreadingAssembler rta;
    int32_t counter = 0;
    auto* result = new AssemblyResult(2, std::make_unique<SeqGraph>(10, &counter));
    rta.addHaplotypesFromPaths(result, {Path{0, withSnp(tiny.refBases, 10), false}}, set, tiny.ref.location,
                               tiny.refBases.data(), 29);
    EXPECT_TRUE(set.haplotypes.empty());
    // Nothing was added to the set, so the result is still the test's own to delete.
    delete result;
}

TEST(ReadThreading, GraphChecksAndTidying) {
    ReadThreadingAssembler rta;
    TestGraph one("ACGTACGTAC");
    // A lone vertex gets an empty second vertex and a reference edge of weight 0 leading to it.
    // The spelled reference stays the same, which checkGraph confirms below.
    EXPECT_EQ(rta.tidySequenceGraph(*one.g), 2);
    EXPECT_EQ(graphText(*one.g), "0:ACGTACGTAC 1:- | 0>1:0r");
    Region r("ACGTACGTAC");
    EXPECT_NO_THROW(rta.checkGraph(*one.g, r.ref));
    TestGraph other("ACGTTCGTAC G | 0>1:1r");
    try {
        rta.checkGraph(*other.g, r.ref);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Mismatch between the reference haplotype and the reference path. for graph "
                     "SeqBaseGraph_kmerSize=3_ graph = ACGTTCGTACG haplotype = ACGTACGTAC");
    }
    // The edge has no r mark, so no vertex starts a reference path.
    TestGraph none("A C | 0>1");
    try {
        rta.checkGraph(*none.g, r.ref);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "reference source vertex is NULL_Vertex");
    }
    Region empty("");
    AssemblyResultSet set;
    testing::internal::CaptureStderr();
    rta.collectHaplotypes({one.g.get()}, empty.ref, {}, set);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("HCAssembler WARN :Warning in Smith-Waterman: zero ref length"),
              std::string::npos);
}
