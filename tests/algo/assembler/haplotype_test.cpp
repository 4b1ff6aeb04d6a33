/*
 * Checks how haplotypes are printed, compared and turned into events, how AssemblyResultSet
 * collects them, and how Trimmer cuts them to a smaller window. Small builders make a haplotype
 * from bases, a start and a CIGAR, and event maps are flattened to strings so that one comparison
 * covers type, location and allele. The trimmer tests share a fixture with a 500-base reference at
 * 750 to 1250, so index i in its text is position 750 + i. Haplotypes the trimmer returns are
 * deleted by the test that asked for them.
 */
#include "algo/assembler/haplotype.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "algo/assembler/trimmer.h"
#include "asmtestutil.h"

namespace {
// The end of the location comes from the CIGAR, not from the number of bases: 3M2I5M at 100 has 10
// bases but covers 8 reference positions, 100-108.
Haplotype hap(const char* bases, int begin, const char* cigar, bool isRef = false, const char* contig = "chr1") {
    Haplotype h(bases, strlen(bases), GenomeLoc{0, begin, begin + parseCigar(cigar).getReferenceLength(), contig},
                isRef);
    h.cigar = parseCigar(cigar);
    return h;
}

// Each event ends with a space, so the expected strings need one too.
std::string events(const Haplotype& h, const Haplotype& ref) {
    EventMap m;
    h.computeEvents(ref, m);
    std::string s;
    for (auto& e : m)
        s += std::to_string(e.type) + "@" + e.location.toString() + "/" + e.allele() + " ";
    return s;
}
}  // namespace

TEST(Haplotype, TextAndEvents) {
    Haplotype ref = hap("ACGTTTTTAC", 100, "10M", true);
    EXPECT_EQ(ref.toString(), "bases=ACGTTTTTAC,len=10,GenomeLoc=chr1:100-110,isRef=t,score=0*.001,cigar=10M");
    Haplotype s = hap("ACGTTTTTAC", 100, "10M");
    // Scores print as whole thousandths, rounded and not cut off: -1.2345 is -1234.5 thousandths
    // and shows as -1235, while 0.0004 is 0.4 and shows as 0.
    s.score = -1.2345;
    EXPECT_NE(s.toString().find("score=-1235*.001"), std::string::npos);
    s.score = 0.0004;
    EXPECT_NE(s.toString().find("score=0*.001"), std::string::npos);
    EXPECT_EQ((GenomeLoc{0, 5, 9, ""}.toString()), "unmapped");

    struct Case {
        const char* bases;
        int begin;
        const char* cigar;
        // Indels are anchored on the base before them. With 3M3D4M at 100 the anchor is 102 and
        // bases 103 to 105 are gone, hence 102-106 with allele G; with 3M2I5M the allele is the
        // anchor G plus the inserted GG.
        const char* events;
    } cases[] = {
        {"ACGGGTTTTT", 100, "3M2I5M", "1@chr1:102-103/GGG "},
        {"ACGTTAC", 100, "3M3D4M", "2@chr1:102-106/G "},
        {"TTTTAC", 104, "6M", ""},                     // from offset 4 of the reference
        {"TTGTAC", 104, "6M", "0@chr1:106-107/G "},
        {"GGACGTTTTTAC", 100, "2I10M", ""},             // a leading insertion is not reported
        {"ACGTTTTTACGG", 100, "10M2I", ""},             // nor a trailing one
        {"CGTTTTTAC", 100, "1D9M", ""},                 // a deletion at the window's first base
        {"GGACGTTTTT", 100, "2S8M", ""},
    };
    for (const Case& c : cases) {
        Haplotype h = hap(c.bases, c.begin, c.cigar);
        EXPECT_EQ(events(h, ref), c.events) << c.cigar;
    }
    std::string b = "ACGTTTTTAC";
    // Index 4 of a window starting at 100, so the one event expected is at 104-105.
    b[4] = 'G';
    Haplotype h4(b.c_str(), 10, ref.location, false);
    h4.cigar = parseCigar("10M");
    EXPECT_EQ(captured([&](FILE* f) { printHaplotypeEvents(f, h4, ref); }),
              "bases=ACGTGTTTAC,len=10,GenomeLoc=chr1:100-110,isRef=f,score=0*.001,cigar=10M,"
              "events=EventMap{chr1:104-105/G,}");
}

TEST(Haplotype, AssemblyResultSet) {
    AssemblyResultSet set;
    Haplotype a = hap("ACGT", 0, "4M");
    EXPECT_TRUE(set.add(&a));
    EXPECT_FALSE(set.add(&a));
    EXPECT_EQ(set.haplotypes.size(), 1u);
    EXPECT_EQ(set.refHaplotype, nullptr);
    Haplotype r1 = hap("AC", 0, "2M", true), r2 = hap("AAA", 0, "3M", true);
    EXPECT_TRUE(set.add(&r1));
    EXPECT_TRUE(set.add(&r2));
    ASSERT_NE(set.refHaplotype, nullptr);
    EXPECT_EQ(std::string(set.refHaplotype->bases), "AC");  // the first reference copy stays
    // Index 1 is the entry made from r1, as a was added first. The set holds its own copy of the
    // bases, at another address than the caller's.
    EXPECT_TRUE(set.haplotypes[1]->ownsBases);
    EXPECT_NE(set.haplotypes[1]->bases, r1.bases);
    EXPECT_TRUE(set.contains("AAA", 3));
    // Same length as the stored AAA, so this fails if only lengths are compared.
    EXPECT_FALSE(set.contains("AAC", 3));
    // Order of the set: shorter first, then bytes.
    EXPECT_TRUE(haplotypeBasesLess(hap("AAC", 0, "3M"), hap("AAG", 0, "3M")));
    EXPECT_TRUE(haplotypeBasesLess(hap("AC", 0, "2M"), hap("ACA", 0, "3M")));

    int32_t counter = 0;
    auto* r = new AssemblyResult(2, std::make_unique<SeqGraph>(10, &counter));
    EXPECT_TRUE(set.add(r));
    EXPECT_FALSE(set.add(r));
    // Its graph has k-mer size 10 like that of r, but it is another object. Adding r again merely
    // returns false; adding this one throws.
    AssemblyResult other(2, std::make_unique<SeqGraph>(10, &counter));
    // Gives the message of a runtime_error, or an empty string when nothing is thrown, so a
    // missing exception shows up as a failed comparison.
    auto thrown = [](auto f) {
        try {
            f();
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(thrown([&] { set.add(&other); }), "a different assembly result with the same kmerSize was already added");
    EXPECT_EQ(thrown([&] { set.add(static_cast<Haplotype*>(nullptr)); }), "input haplotype == NULL");
    EXPECT_EQ(thrown([&] { set.add(static_cast<AssemblyResult*>(nullptr)); }), "NULL AssemblyResult");
    EXPECT_EQ(thrown([&] { set.add(&a, nullptr); }), "input assembly result == NULL");
    // Status 1 demands a graph. Status 0 may come without one, and the k-mer size is then -1.
    EXPECT_EQ(thrown([] { AssemblyResult(1, nullptr); }), "graph is NULL, status is 1");
    EXPECT_EQ(AssemblyResult(0, nullptr).kmerSize(), -1);
    // The haplotype already there: the result is still taken.
    auto* r25 = new AssemblyResult(2, std::make_unique<SeqGraph>(25, &counter));
    testing::internal::CaptureStdout();
    EXPECT_TRUE(set.add(&a, r25));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(set.results.size(), 2u);
    set.clear();
    EXPECT_TRUE(set.haplotypes.empty() && set.results.empty() && !set.refHaplotype);
    // The caller gets an array to release with delete[]. Even for length 0 it must hold a
    // terminator, which the string comparison reads.
    std::unique_ptr<char[]> empty(copyBases("", 0));
    EXPECT_STREQ(empty.get(), "");
}

namespace {
// A region's reference window [750, 1250) of repeating text, and a
// haplotype with one SNP or one deletion.
struct TrimCase {
    std::string refBases;
    Haplotype ref;
    // Owns the text the haplotypes point at: keep[i] belongs to haps[i], so both must grow
    // together.
    std::vector<std::string> keep;
    std::vector<std::unique_ptr<Haplotype>> haps;
    TrimCase() {
        std::mt19937 rng(3);
        refBases = randomBases(rng, 500);
        ref = Haplotype(refBases.data(), 500, GenomeLoc{0, 750, 1250, "c"}, true);
        ref.cigar = parseCigar("500M");
    }
    void addHaplotype(const std::string& bases, const char* cigar) {
        keep.push_back(bases);
        // Built with its length but no bases yet; list() fills in the pointer.
        auto h = std::make_unique<Haplotype>(nullptr, bases.size(), ref.location, false);
        h->cigar = parseCigar(cigar);
        haps.push_back(std::move(h));
    }
    std::vector<Haplotype*> list() {
        std::vector<Haplotype*> l{&ref};
        for (size_t i = 0; i < haps.size(); ++i) {
            // Pointers are set here and not in addHaplotype because a later push_back can move the
            // strings. After adding another haplotype, call list() again before using any of them.
            haps[i]->bases = keep[i].data();
            l.push_back(haps[i].get());
        }
        return l;
    }
};
}  // namespace

TEST(Trimmer, Spans) {
    // Widened by the 100 passed to the trimmer, this is exactly the fixture's window, 750-1250.
    const GenomeLoc R{0, 850, 1150, "c"};
    {
        TrimCase t;
        std::string snp = t.refBases;
        snp[250] = snp[250] == 'A' ? 'C' : 'A';  // position 1000
        t.addHaplotype(snp, "500M");
        for (bool callable : {false, true}) {
            GenomeLoc A{0, 1, 2, "c"}, E{0, 1, 2, "c"};
            std::vector<Haplotype*> out;
            Trimmer::trimToActiveRegion(R, 100, &t.ref, t.list(), A, E, out, callable, nullptr);
            // The SNP covers 1000-1001. With callable set, A is that bare span; otherwise it
            // carries the same 20 bases of padding on each side as E.
            EXPECT_EQ(A.toString(), callable ? "c:1000-1001" : "c:980-1021");
            EXPECT_EQ(E.toString(), "c:980-1021");
            ASSERT_EQ(out.size(), 2u);
            // 20 + 1 + 20 bases.
            EXPECT_EQ(out[0]->length, 41u);
            EXPECT_EQ(out[0]->location.toString(), "c:980-1021");
            for (Haplotype* h : out) delete h;
        }
        // A somatic caller's padding of 50.
        GenomeLoc A, E;
        std::vector<Haplotype*> out;
        Trimmer::trimToActiveRegion(R, 100, &t.ref, t.list(), A, E, out, false, nullptr, Trimmer::kSomaticSnpPadding);
        EXPECT_EQ(A.toString(), "c:950-1051");
        for (Haplotype* h : out) delete h;
    }
    {
        TrimCase t;
        std::string del = t.refBases.substr(0, 111) + t.refBases.substr(115);  // [860, 865)
        t.addHaplotype(del, "111M4D385M");
        GenomeLoc A, E;
        std::vector<Haplotype*> out;
        Trimmer::trimToActiveRegion(R, 100, &t.ref, t.list(), A, E, out, false, nullptr);
        // The event with its anchor is 860-865. Padding of 150 would give 710-1015, and the start
        // is held at 850, where R begins. E then reaches 25 further on each side.
        EXPECT_EQ(A.toString(), "c:850-1015");
        EXPECT_EQ(E.toString(), "c:825-1040");
        ASSERT_EQ(out.size(), 2u);
        // The deletion haplotype comes first because it is shorter, 211 bases against 215. From
        // 825 to the first deleted base at 861 is 36M, then 4D, and 865 to 1040 is 175M.
        EXPECT_EQ(CigarUtils::cigarString(out[0]->cigar), "36M4D175M");
        for (Haplotype* h : out) delete h;
    }
}

TEST(Trimmer, DropsAndDuplicates) {
    const GenomeLoc R{0, 850, 1150, "c"};
    TrimCase t;
    std::string snp = t.refBases;
    snp[250] = snp[250] == 'A' ? 'C' : 'A';
    std::string far = t.refBases;
    far[20] = far[20] == 'A' ? 'C' : 'A';  // outside E: the same as the reference there
    t.addHaplotype(far, "500M");
    t.addHaplotype(snp, "500M");
    t.addHaplotype("GGGGG" + t.refBases.substr(0, 495), "5S495M");  // a clip: logged, left out
    t.addHaplotype(t.refBases.substr(0, 250) + "T" + t.refBases.substr(250), "250M1I250M");
    GenomeLoc A, E;
    std::vector<Haplotype*> out;
    // The trimmer logs to the stream given as its last argument, so capture has to start before
    // the call.
    testing::internal::CaptureStderr();
    Trimmer::trimToActiveRegion(R, 100, &t.ref, t.list(), A, E, out, false, stderr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Trimmer ERROR:Unsupported cigar operator in trimCigar"), std::string::npos);
    // The insertion is anchored at 999 and the SNP is at 1000, so together they span 999-1001.
    // Padding of 150 on each side gives 849-1151, which is 302 bases, or 303 with the inserted T.
    EXPECT_NE(err.find("after trimm :\ncallableSpan : c:999-1001\npadding      : 150\n"), std::string::npos);
    // The reference (the far SNP collapsed into it: the first of the two
    // stays), the SNP, then the insertion: shorter first.
    EXPECT_EQ(E.toString(), "c:849-1151");
    ASSERT_EQ(out.size(), 3u);
    // The reference and the SNP haplotype have equal length, so their bases decide which comes
    // first. The sum checks that exactly one is the reference without fixing its place.
    EXPECT_EQ(out[0]->isRef + out[1]->isRef + out[2]->isRef, 1);
    EXPECT_FALSE(out[2]->isRef);
    EXPECT_EQ(out[0]->length, 302u);
    EXPECT_EQ(out[1]->length, 302u);
    EXPECT_EQ(out[2]->length, 303u);
    for (Haplotype* h : out) delete h;
    // No event at all: nothing changes.
    TrimCase none;
    // Arbitrary start values, so that an unwanted write to the spans would be noticed.
    GenomeLoc A2{0, 7, 8, "c"}, E2 = A2;
    Trimmer::trimToActiveRegion(R, 100, &none.ref, none.list(), A2, E2, out, false, nullptr);
    EXPECT_EQ(A2.toString(), "c:7-8");
    out.clear();
    Trimmer::trimToActiveRegion(R, 100, nullptr, {}, A2, E2, out, false, nullptr);
    EXPECT_TRUE(out.empty());
}
