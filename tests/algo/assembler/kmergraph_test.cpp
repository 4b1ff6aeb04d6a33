#include "algo/assembler/kmergraph.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <stdexcept>

#include "algo/assembler/dangling.h"
#include "algo/assembler/graphops.h"
#include "asmtestutil.h"
#include "readdata/bamheader.h"
#include "readdata/read.h"

namespace {

// One region's input and its k-mer graph for one size.
struct Built {
    KmerTable table;
    KmerGraphInput input{3, 10};
    int32_t counter = 0;
    std::unique_ptr<KmerGraphBuilder> builder;
    std::unique_ptr<KmerGraph> graph;
    std::vector<std::string> keep;  // owns the sequences' bases

    void add(const std::string& seq, const std::string& sample = "s", int count = 1, bool isRef = false) {
        keep.push_back(seq);
        input.addSequence("n" + std::to_string(input.pending.size()), sample, nullptr, 0, int(seq.size()), count, isRef);
        input.pending.back().bases = nullptr;
    }
    void ref(const std::string& seq) { add(seq, "XXX_UNNAMED_XXX", 1, true); }
    KmerGraph* build(int k, int capacity = 1, bool allowRepeats = false, bool startOnlyKnown = false) {
        auto it = input.pending.begin();
        for (auto& s : keep) (it++)->bases = s.data();
        builder = std::make_unique<KmerGraphBuilder>(k, capacity, &table, &input, allowRepeats, startOnlyKnown);
        graph = builder->buildGraph(&counter, 0);
        return graph.get();
    }
    KmerVertex vertexOf(const std::string& kmer) const {
        for (KmerVertex v = graph->firstVertex(); v; v = v->next)
            if (std::string(v->kmer->bases, v->kmer->length) == kmer) return v;
        return nullptr;
    }
    KmerEdge edge(const std::string& a, const std::string& b) const {
        KmerVertex x = vertexOf(a), y = vertexOf(b);
        return x && y ? graph->findEdge(x, y) : nullptr;
    }
};

std::string kmerText(KmerVertex v) { return std::string(v->kmer->bases, v->kmer->length); }

// A base other than b.
std::string otherBase(char b) { return b == 'A' ? "C" : "A"; }

}  // namespace

TEST(KmerGraph, HashAndTable) {
    EXPECT_EQ(kmerHash("AC", 2), uint64_t('A') * 33 + 'C');
    EXPECT_EQ(kmerHash("\xff", 1), uint64_t(-1));  // bytes are signed
    KmerTable t;
    std::string a = "ACGTA", b = "ACGTA", c = "TTTTT";
    EXPECT_EQ(t.idOf(a.data(), 5, kmerHash(a.data(), 5)), 0u);
    EXPECT_EQ(t.idOf(c.data(), 5, kmerHash(c.data(), 5)), 1u);
    EXPECT_EQ(t.idOf(b.data(), 5, kmerHash(b.data(), 5)), 0u);
    // Thousands of k-mers: ids in first-seen order across block and table growth.
    std::vector<std::string> many;
    std::mt19937 rng(1);
    std::set<std::string> seen{a, c};
    while (many.size() < 3000) {
        std::string s = randomBases(rng, 12);
        if (seen.insert(s).second) many.push_back(s);
    }
    for (size_t i = 0; i < many.size(); ++i) EXPECT_EQ(t.idOf(many[i].data(), 12, kmerHash(many[i].data(), 12)), i + 2);
    for (size_t i = 0; i < many.size(); ++i) EXPECT_EQ(t.idOf(many[i].data(), 12, kmerHash(many[i].data(), 12)), i + 2);
    EXPECT_EQ(t.kmerCount, 3002u);
    EXPECT_EQ(std::string(t.records[2999].kmer->bases, 12), many[2997]);
}

TEST(KmerGraph, ReadSegmentsAndSampleNames) {
    // N and low qualities cut segments.
    Read r;
    std::string bases = "ACGTNACGTACGTTTGA";
    std::vector<uint8_t> q(bases.size(), 30);
    q[14] = 5;  // below the minimum
    r.name = "r1";
    r.seqCache = bases.data();
    ReadGroup rg;
    rg.sample = "NA1";
    r.readGroup = &rg;
    KmerGraphInput in(2, 10);
    in.addRead(r, 0, int(bases.size()), q.data());
    ASSERT_EQ(in.pending.size(), 3u);
    auto it = in.pending.begin();
    EXPECT_EQ(it->name(), "r1_0_4");
    EXPECT_EQ(it->sampleName, "NA1");
    EXPECT_EQ(it->start, 0);
    EXPECT_EQ(it->stop, 4);
    ++it;
    EXPECT_EQ(it->name(), "r1_5_14");
    ++it;
    EXPECT_EQ(it->name(), "r1_15_17");
    EXPECT_EQ(it->count, 1);
    EXPECT_FALSE(it->isRef);
    // A window, a group without SM, and runs too short to keep.
    ReadGroup noSm;
    noSm.index = 4;
    r.readGroup = &noSm;
    KmerGraphInput in2(5, 10);
    in2.addRead(r, 2, 14, q.data() + 2);  // "GTNACGTACGTT"
    ASSERT_EQ(in2.pending.size(), 1u);
    EXPECT_EQ(in2.pending.front().name(), "r1_3_12");
    EXPECT_EQ(in2.pending.front().sampleName, "sample5");
    EXPECT_EQ(in2.pending.front().bases, bases.data() + 2);
}

TEST(KmerGraph, ReadSegmentsAreTheLongRunsOfGoodBases) {
    // Against the runs found one base at a time: windows of every length up
    // to 80 at several offsets, Ns (not n) and qualities on both sides of
    // the minimum, 128 and above among them (compared unsigned).
    std::mt19937 rng(7);
    for (int minQual : {0, 1, 10, 130, 255}) {
        for (int len = 0; len <= 80; ++len) {
            std::string bases(len + 8, 'A');
            std::vector<uint8_t> q(bases.size());
            const int density = int(rng() % 4);  // 0: no bad positions
            for (size_t i = 0; i < bases.size(); ++i) {
                bases[i] = "ACGTn"[rng() % 5];
                if (density && int(rng() % 16) < density) bases[i] = 'N';
                q[i] = uint8_t(rng() % 256);
                if (!density || rng() % 2) q[i] = uint8_t(std::max(minQual, 40));
            }
            Read r;
            r.name = "r";
            r.seqCache = bases.data();
            for (int from : {0, 3}) {
                for (int minLength : {1, 3, 17}) {
                    KmerGraphInput in(minLength, uint8_t(minQual));
                    in.addRead(r, from, from + len, q.data() + from);
                    std::vector<std::pair<int, int>> want, got;
                    for (int i = 0; i < len;) {
                        auto good = [&](int j) { return bases[from + j] != 'N' && q[from + j] >= minQual; };
                        if (!good(i)) {
                            ++i;
                            continue;
                        }
                        int e = i;
                        while (e < len && good(e)) ++e;
                        if (e - i >= minLength) want.emplace_back(i, e);
                        i = e;
                    }
                    for (const PendingSequence& p : in.pending) {
                        EXPECT_EQ(p.bases, bases.data() + from);
                        got.emplace_back(p.start, p.stop);
                    }
                    EXPECT_EQ(got, want) << "length " << len << " from " << from << " min " << minLength << "/"
                                         << minQual;
                }
            }
        }
    }
}

TEST(KmerGraph, Threading) {
    const std::string ref = "ACGTTGCATGACCTAGGCTA";
    {
        Built b;
        b.ref(ref);
        b.add("ACG");  // shorter than k: skipped
        b.add(ref.substr(2, 10));
        b.add(ref.substr(2, 10));
        KmerGraph* g = b.build(5);
        ASSERT_TRUE(g);
        EXPECT_EQ(g->vertexCount(), ref.size() - 4);
        EXPECT_EQ(kmerText(g->refSource), "ACGTT");
        EXPECT_EQ(kmerText(g->refSink), "GGCTA");
        // Reads ride the reference edges; counts raised backward from the
        // start through single in-edges (k - 2 bases up).
        EXPECT_EQ(b.edge("GTTGC", "TTGCA")->multiplicity, 3);
        EXPECT_EQ(b.edge("CGTTG", "GTTGC")->multiplicity, 3);
        EXPECT_EQ(b.edge("ACGTT", "CGTTG")->multiplicity, 3);
    }
    {
        // The reference start k-mer again later: a second vertex, no cycle.
        Built b;
        b.ref("ACGTACCACGTA");
        KmerGraph* g = b.build(4, 1, true);
        ASSERT_TRUE(g);
        EXPECT_EQ(g->vertexCount(), 9u);
        EXPECT_EQ(g->edgeCount(), 8u);
    }
    {
        Built b;
        b.ref("ACGTACCACGTA");
        EXPECT_EQ(b.build(4), nullptr);  // a repeated reference k-mer
    }
    {
        // Reads through the reference start's k-mer: the first makes a
        // vertex of its own for it, the second follows that one.
        Built b;
        b.ref("ACGTTGCATGACCTAG");
        b.add("GGGACGTCC");
        b.add("GGGACGTCC");
        KmerGraph* g = b.build(4);
        ASSERT_TRUE(g);
        EXPECT_EQ(g->vertexCount(), 13u + 6u);
        std::vector<KmerVertex> starts;
        for (KmerVertex v = g->firstVertex(); v; v = v->next)
            if (kmerText(v) == "ACGT") starts.push_back(v);
        ASSERT_EQ(starts.size(), 2u);
        EXPECT_EQ(starts[0], g->refSource);
        ASSERT_EQ(starts[1]->in.size(), 1u);
        EXPECT_EQ(starts[1]->in.front()->multiplicity, 2);
        EXPECT_EQ(starts[1]->out.front()->multiplicity, 2);
    }
}

// A run of N in the reference (an assembly gap) repeats its k-mers without
// refusing the graph: the run becomes a chain of its own vertices, one per
// position, and reads beside it thread as elsewhere. A repeated k-mer
// without N still refuses it.
TEST(KmerGraph, NRunsInTheReferenceAreNoRepeats) {
    struct Case {
        const char* ref;
        bool built;
    };
    for (const Case& c : {Case{"NNNNNNNNACGTTGCATGACC", true}, Case{"ACGTTGCATGACCNNNNNNNN", true},
                          Case{"AGGANNNNNNNNTTGCATGACC", true}, Case{"ACGTTGNNNNNNNNACGTACC", false},
                          Case{"ACGTTGCANNNNNNACGTTGC", false}}) {
        SCOPED_TRACE(c.ref);
        const std::string ref = c.ref;
        Built b;
        b.ref(ref);
        b.add("TTGCATGACC");
        b.add("TTGCATGACC");
        KmerGraph* g = b.build(4);
        ASSERT_EQ(g != nullptr, c.built);
        if (!g) continue;
        // One vertex per reference position, the reads on the reference's
        // own vertices, and the reference path spelling the reference.
        EXPECT_EQ(g->vertexCount(), ref.size() - 3);
        std::string spelled = kmerText(g->refSource);
        for (KmerVertex v = g->refSource; v != g->refSink;) {
            ASSERT_EQ(v->out.size(), 1u);
            ASSERT_TRUE(v->out.front()->isRef);
            v = v->out.front()->target;
            spelled += kmerText(v).back();
        }
        EXPECT_EQ(spelled, ref);
        EXPECT_EQ(b.edge("TGCA", "GCAT")->multiplicity, 3);
        EXPECT_EQ(b.vertexOf("NNNN")->annotation, "");
    }
}

TEST(KmerGraph, SampleCountsDecidePruningMultiplicity) {
    const std::string ref = "ACGTTGCATGACCTAGGCTA";
    const std::string alt = ref.substr(0, 9) + "C" + ref.substr(10);  // a SNP at 9
    for (int capacity : {1, 2}) {
        Built one;
        one.ref(ref);
        one.add(alt, "s1");
        one.add(alt, "s1");
        one.build(5, capacity);
        Built two;
        two.ref(ref);
        two.add(alt, "s1");
        two.add(alt, "s2");
        two.build(5, capacity);
        KmerEdge e1 = one.edge(alt.substr(5, 5), alt.substr(6, 5));
        KmerEdge e2 = two.edge(alt.substr(5, 5), alt.substr(6, 5));
        ASSERT_TRUE(e1 && e2);
        EXPECT_EQ(e1->multiplicity, 2);
        EXPECT_EQ(e2->multiplicity, 2);
        if (capacity == 1) {
            EXPECT_EQ(e1->pruningMultiplicity(), 2);  // the largest count of one sample
            EXPECT_EQ(e2->pruningMultiplicity(), 1);
        } else {
            EXPECT_EQ(e1->pruningMultiplicity(), 1);  // the creation count stays
        }
    }
}

TEST(KmerGraph, Failures) {
    {
        Built b;
        b.ref("ACGTTGCATG");
        b.ref("TTTTGGGGCC");
        try {
            b.build(4);
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Found two refSources! prev: 0, new: 7 MV_7_TTTT", 0), 0u)
                << e.what();
        }
    }
    {
        // A sequence of another sample threaded before the reference
        // registers a k-mer the reference then reaches.
        Built b;
        b.add("GGCATGCC", "a");
        b.ref("ACGTTGCATGA");
        try {
            b.build(4);
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "unique vertex merged into the reference graph MV_9_TGCA -> MV_1_GCAT");
        }
    }
    Built b;
    b.ref("ACGTT");
    EXPECT_THROW(b.build(0), std::runtime_error);
}

// A k-mer followed by a byte other than ACGT must not take the k-mer that
// another sequence cached for "any other byte".
TEST(KmerGraph, OtherBytesNeverShareACachedSuccessor) {
    Built b;
    b.ref("TTTTTTTTGGGGGGG");
    b.add("ACGTNACGT", "s");
    b.add("ACGTRACGT", "s");
    b.build(5);
    std::set<std::string> kmers;
    for (uint64_t i = 0; i < b.table.kmerCount; ++i)
        kmers.insert(std::string(b.table.records[i].kmer->bases, 5));
    EXPECT_TRUE(kmers.count("CGTNA"));
    EXPECT_TRUE(kmers.count("CGTRA"));
}

// K-mer ids against a plain model of the table and its successor cache:
// ids in first-seen order; a non-reference sequence takes the successor
// cached for (previous id, next base's code) when there is one, upper and
// lower case sharing a code, other bytes never cached; the reference always
// looks up. The table must list the model's k-mers in its order, and every
// edge of the graph must join ids consecutive in some sequence.
TEST(KmerGraph, IdsFollowTheSuccessorCacheModel) {
    std::mt19937 rng(5);
    const std::string alphabet = "ACGTACGTACGTACGTacgtNR";
    for (int round = 0; round < 40; ++round) {
        const int k = std::vector<int>{3, 4, 5, 10, 25}[size_t(round) % 5];
        auto randomBases = [&](int n, bool plain) {
            std::string s;
            for (int i = 0; i < n; ++i) s += plain ? "ACGT"[rng() % 4] : alphabet[rng() % alphabet.size()];
            return s;
        };
        // A repeat-poor reference with a little lower case; reads copied from
        // it with changes, some long runs of other bytes, some whole.
        std::string ref = randomBases(60 + int(rng() % 200), true);
        if (round % 2) ref[rng() % ref.size()] = "acgt"[rng() % 4];
        std::vector<std::string> reads;
        for (int i = 0; i < 30; ++i) {
            const size_t from = rng() % (ref.size() - k);
            std::string r = ref.substr(from, std::min<size_t>(ref.size() - from, size_t(k + int(rng() % 60))));
            for (int c = int(rng() % 4); c > 0; --c) r[rng() % r.size()] = alphabet[rng() % alphabet.size()];
            if (i % 7 == 3) r += randomBases(k + 5, false);
            reads.push_back(r);
        }
        Built b;
        b.ref(ref);
        for (size_t i = 0; i < reads.size(); ++i) b.add(reads[i], i % 3 ? "s1" : "s2");
        KmerGraph* g = b.build(k, 1, true);
        ASSERT_TRUE(g);

        std::map<std::string, int64_t> ids;
        std::vector<std::string> order;
        std::map<std::pair<int64_t, int>, int64_t> successor;
        std::set<std::pair<int64_t, int64_t>> steps;
        auto idOf = [&](const std::string& kmer) {
            auto [it, added] = ids.emplace(kmer, int64_t(order.size()));
            if (added) order.push_back(kmer);
            return it->second;
        };
        auto codeOf = [](char c) {
            const size_t i = std::string("ACGT").find(char(toupper(c)));
            return i == std::string::npos ? 4 : int(i);
        };
        // Ids are taken in input order (threading then goes sample by sample).
        std::vector<std::pair<std::string, bool>> seqs{{ref, true}};
        for (const std::string& r : reads) seqs.push_back({r, false});
        for (const auto& [seq, isRef] : seqs) {
            if (int(seq.size()) < k) continue;
            int64_t prev = idOf(seq.substr(0, size_t(k)));
            for (size_t pos = 1; pos + size_t(k) <= seq.size(); ++pos) {
                const int code = codeOf(seq[pos + size_t(k) - 1]);
                auto cached = successor.find({prev, code});
                int64_t id;
                if (!isRef && code != 4 && cached != successor.end()) {
                    id = cached->second;
                } else {
                    id = idOf(seq.substr(pos, size_t(k)));
                    if (code != 4) successor[{prev, code}] = id;
                }
                steps.insert({prev, id});
                prev = id;
            }
        }
        SCOPED_TRACE("round " + std::to_string(round) + " k " + std::to_string(k));
        ASSERT_EQ(b.table.kmerCount, order.size());
        for (size_t i = 0; i < order.size(); ++i)
            ASSERT_EQ(std::string(b.table.records[i].kmer->bases, size_t(k)), order[i]) << "id " << i;
        for (KmerEdge e = g->firstEdge(); e; e = e->next)
            EXPECT_TRUE(steps.count({e->source->kmerId, e->target->kmerId}))
                << e->source->kmerId << " -> " << e->target->kmerId;
    }
}

// Without the backward raise, and with one vertex per k-mer (a reference
// without repeats, reads copied from it with a few changes that make none),
// an edge's count is the number of times its two k-mers follow each other in
// the sequences, each sequence weighing its count, and its pruning
// multiplicity the largest such number within one sample. The one exception:
// the reference's first k-mer, reached inside a read (some reads start
// before the reference), is a vertex of its own per k-mer before it.
TEST(KmerGraph, EdgeCountsAreTheTimesTheirKmersFollowEachOther) {
    std::mt19937 rng(7);
    for (int round = 0; round < 8; ++round) {
        const size_t k = round % 2 ? 25 : 10;
        auto holdsRepeat = [&](const std::string& seq) {
            std::set<std::string> kmers;
            for (size_t i = 0; i + k <= seq.size(); ++i)
                if (!kmers.insert(seq.substr(i, k)).second) return true;
            return false;
        };
        std::string ref;
        do ref = randomBases(rng, 300);
        while (holdsRepeat(ref));
        Built b;
        b.ref(ref);
        // Per pair of k-mers, per sample: the times the pair is seen.
        std::map<std::pair<std::string, std::string>, std::map<std::string, int64_t>> pairs;
        const std::string first = ref.substr(0, k);
        auto note = [&](const std::string& seq, const std::string& sample, int count) {
            std::string at = seq.substr(0, k);
            for (size_t i = 0; i + k < seq.size(); ++i) {
                std::string next = seq.substr(i + 1, k);
                if (next == first) next = "after " + at;
                pairs[{at, next}][sample] += count;
                at = next;
            }
        };
        note(ref, "XXX_UNNAMED_XXX", 1);
        for (int i = 0; i < 80; ++i) {
            std::string r;
            do {
                const size_t from = rng() % (ref.size() - 40);
                r = ref.substr(from, std::min(ref.size() - from, size_t(40 + rng() % 150)));
                if (i % 6 == 1) r = randomBases(rng, 4 + int(rng() % 3)) + ref.substr(0, 60);
                for (int c = i % 3; c > 0; --c) {
                    const size_t at = rng() % r.size();
                    r[at] = otherBase(r[at])[0];
                }
            } while (holdsRepeat(r));
            const std::string sample = i % 4 ? "s1" : "s2";
            const int count = i % 5 ? 1 : 3;
            b.add(r, sample, count);
            note(r, sample, count);
        }
        auto it = b.input.pending.begin();
        for (auto& seq : b.keep) (it++)->bases = seq.data();
        KmerGraphBuilder builder(int(k), 1, &b.table, &b.input, false, false);
        builder.raiseCountsBackward = false;
        std::unique_ptr<KmerGraph> g = builder.buildGraph(&b.counter, 0);
        ASSERT_TRUE(g);
        SCOPED_TRACE("round " + std::to_string(round));
        auto name = [&](KmerVertex v) {
            if (kmerText(v) != first || v == g->refSource) return kmerText(v);
            EXPECT_EQ(v->in.size(), 1u);
            return v->in.empty() ? std::string() : "after " + kmerText(v->in.front()->source);
        };
        std::set<std::string> vertices;
        for (KmerVertex v = g->firstVertex(); v; v = v->next) EXPECT_TRUE(vertices.insert(name(v)).second);
        EXPECT_EQ(g->edgeCount(), pairs.size());
        for (KmerEdge e = g->firstEdge(); e; e = e->next) {
            auto p = pairs.find({name(e->source), name(e->target)});
            ASSERT_NE(p, pairs.end());
            int64_t total = 0, most = 0;
            for (const auto& [sample, n] : p->second) {
                total += n;
                most = std::max(most, n);
            }
            EXPECT_EQ(e->multiplicity, total);
            EXPECT_EQ(e->pruningMultiplicity(), most);
        }
    }
}

// A build refused for repeats in the reference skips the other samples'
// ids only when asked and only when the reference's group comes first.
TEST(KmerGraph, RefusedBuildsSkipTheOtherSamplesIdsWhenAsked) {
    struct Case {
        bool skip;
        bool refGroupLast;  // a sequence of the reference's sample after the reads
        uint64_t kmers;     // in the table after the refused build
    };
    // Reference TTTTTTGCA at k 4: TTTT, TTTG, TTGC, TGCA; the reads add
    // ACGT CGTA GTAC and CCAG CAGG; the late one GGGA GGAT.
    for (const Case& c : {Case{false, false, 9}, Case{true, false, 4}, Case{true, true, 11}, Case{false, true, 11}}) {
        SCOPED_TRACE(std::to_string(c.skip) + " " + std::to_string(c.refGroupLast));
        Built b;
        b.ref("TTTTTTGCA");
        b.add("ACGTAC", "s");
        b.add("CCAGG", "t");
        if (c.refGroupLast) b.add("GGGAT", "XXX_UNNAMED_XXX");
        auto it = b.input.pending.begin();
        for (auto& seq : b.keep) (it++)->bases = seq.data();
        KmerGraphBuilder builder(4, 1, &b.table, &b.input, false, false);
        builder.skipIdsAfterRefRepeats = c.skip;
        EXPECT_EQ(builder.buildGraph(&b.counter, 0), nullptr);
        EXPECT_EQ(b.table.kmerCount, c.kmers);
    }
}

// Per k-mer: in how many sequences it occurs twice or more, against the
// k-mer texts; sequences from few bases and copied stretches repeat often,
// at any distance and with runs of ids that overlap in every way.
TEST(KmerGraph, RepeatCountsAreTheSequencesHoldingAKmerTwice) {
    std::mt19937 rng(5);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int k = 3 + round % 4;
        auto piece = [&](int n) {
            std::string s;
            const int bases = 2 + int(rng() % 3);
            for (int i = 0; i < n; ++i) s += "ACGT"[rng() % bases];
            return s;
        };
        Built b;
        b.ref(randomBases(rng, 40));
        for (int i = 0; i < 30; ++i) {
            std::string s = piece(5 + int(rng() % 30));
            // Copies of earlier stretches of itself or of an earlier sequence.
            for (int c = int(rng() % 3); c > 0; --c) {
                const std::string& from = rng() % 2 ? s : b.keep[rng() % b.keep.size()];
                const size_t at = rng() % from.size();
                s += from.substr(at, 1 + rng() % 20) + piece(int(rng() % 4));
            }
            b.add(s, i % 3 ? "s1" : "s2");
        }
        ASSERT_NE(b.build(k, 1, true), nullptr);
        std::vector<int32_t> expected(b.table.kmerCount, 0);
        for (const std::string& seq : b.keep) {
            std::map<std::string, int> times;
            for (size_t i = 0; i + size_t(k) <= seq.size(); ++i) ++times[seq.substr(i, size_t(k))];
            for (const auto& [kmer, n] : times)
                if (n > 1) ++expected[b.table.idOf(kmer.data(), k, kmerHash(kmer.data(), k))];
        }
        EXPECT_EQ(b.table.kmerCount, expected.size());  // every k-mer was in the table
        EXPECT_EQ(b.builder->repeatCounts, expected);
    }
}

// Tables, builders and graphs reuse the memory of those before them on the
// thread: a build after bigger and smaller ones is the same as the first.
TEST(KmerGraph, BuildsAfterOthersOnTheThreadAreTheSame) {
    std::mt19937 rng(11);
    auto randomBases = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "ACGT"[rng() % 4];
        return s;
    };
    const std::string ref = randomBases(300);
    std::vector<std::string> reads;
    for (int i = 0; i < 40; ++i) {
        std::string r = ref.substr(rng() % 200, 100);
        r[rng() % 100] = "ACGT"[rng() % 4];
        reads.push_back(r);
    }
    auto dumpOf = [&](int k) {
        Built b;
        b.ref(ref);
        for (auto& r : reads) b.add(r);
        KmerGraph* g = b.build(k);
        char* text = nullptr;
        size_t length = 0;
        FILE* f = open_memstream(&text, &length);
        dumpKmerGraph(f, *g, "g", 2);
        fclose(f);
        std::string out(text, length);
        free(text);
        return out + std::to_string(b.table.kmerCount);
    };
    const std::string first = dumpOf(25);
    {
        // A much bigger build in between grows every buffer.
        Built big;
        const std::string bigRef = randomBases(5000);
        big.ref(bigRef);
        for (int i = 0; i < 200; ++i) big.add(bigRef.substr(rng() % 4800, 150));
        ASSERT_NE(big.build(25), nullptr);
    }
    dumpOf(10);
    {
        // A build that fails while counts along recorded chains are still
        // pending (the third read runs along the edges the second recorded,
        // then the reference reaches a read's k-mer).
        Built failed;
        for (int i = 0; i < 3; ++i) failed.add("GGCATGCC", "XXX_UNNAMED_XXX");
        failed.ref("ACGTTGCATGA");
        EXPECT_THROW(failed.build(4), std::runtime_error);
    }
    EXPECT_EQ(dumpOf(25), first);
}

TEST(KmerGraph, ThreadStartsAndPruning) {
    // Every k-mer repeated: nothing threaded; with startOnlyAtKnownVertex a
    // read needs a k-mer the reference registered.
    Built rep;
    rep.ref("ACGTTGCATGACC");
    rep.add("AAAAAAAA");
    rep.add("CCCCCCCCCGATCGA");
    KmerGraph* g = rep.build(4, 1, false, true);
    EXPECT_EQ(g->vertexCount(), 10u);

    // Chains: the chain with one strong edge (its last) stays whole, the
    // one without any goes with its vertices.
    const std::string ref = "ACGTTGCATGACCTAGGCTATTCA";
    Built b;
    b.ref(ref);
    std::string weak = ref.substr(0, 8) + "G" + ref.substr(9);    // once
    std::string strong = ref.substr(0, 14) + "G" + ref.substr(15);  // three times
    b.add(weak);
    for (int i = 0; i < 3; ++i) b.add(strong);
    g = b.build(5);
    size_t before = g->vertexCount();
    pruneLowWeightChains(*g, 2);
    EXPECT_EQ(b.vertexOf(weak.substr(8, 5)), nullptr);
    EXPECT_NE(b.vertexOf(strong.substr(14, 5)), nullptr);
    EXPECT_EQ(g->vertexCount(), before - 5);
}

// Pruning against a model of chains as classes of edges joined through
// vertices of one in-edge and one out-edge, on random acyclic graphs.
TEST(KmerGraph, PruningEqualsTheChainModel) {
    std::mt19937 rng(4);
    for (int round = 0; round < 100; ++round) {
        KmerTable table;
        std::string bases = randomBases(rng, 400);
        int32_t counter = 0;
        KmerGraph g(5, 1, &counter);
        std::vector<KmerVertex> v;
        int n = 5 + int(rng() % 25);
        for (int i = 0; i < n; ++i) {
            KmerVertex x = g.addVertex();
            x->kmer = table.records[table.idOf(bases.data() + i, 5, kmerHash(bases.data() + i, 5))].kmer;
            x->id = g.nextId();
            v.push_back(x);
        }
        for (int e = 0; e < n + int(rng() % n); ++e) {
            int a = int(rng() % n), c = int(rng() % n);
            if (a >= c) continue;
            g.addOrUpdateEdge(v[a], v[c], g.createEdge(rng() % 9 == 0, 1 + int(rng() % 3)));
        }
        // Model: union edges e -> f when f is the only out-edge of e's
        // target and that target has one in-edge.
        std::map<KmerEdge, KmerEdge> parent;
        std::function<KmerEdge(KmerEdge)> find = [&](KmerEdge e) {
            return parent[e] == e ? e : parent[e] = find(parent[e]);
        };
        for (KmerEdge e = g.firstEdge(); e; e = e->next) parent[e] = e;
        for (KmerEdge e = g.firstEdge(); e; e = e->next)
            if (e->target->in.size() == 1 && e->target->out.size() == 1) parent[find(e)] = find(e->target->out[0]);
        std::set<KmerEdge> strongClass;
        for (KmerEdge e = g.firstEdge(); e; e = e->next)
            if (e->isRef || e->pruningMultiplicity() >= 2) strongClass.insert(find(e));
        std::set<std::pair<int, int>> keptEdges;
        for (KmerEdge e = g.firstEdge(); e; e = e->next)
            if (strongClass.count(find(e))) keptEdges.insert({e->source->id, e->target->id});
        pruneLowWeightChains(g, 2);
        std::set<std::pair<int, int>> got;
        for (KmerEdge e = g.firstEdge(); e; e = e->next) got.insert({e->source->id, e->target->id});
        EXPECT_EQ(got, keptEdges);
        for (KmerVertex x = g.firstVertex(); x; x = x->next)
            EXPECT_TRUE(!x->in.empty() || !x->out.empty() || g.vertexCount() == 1);
    }
}

// Edges on no chain (a cycle through vertices of one in- and one out-edge)
// go whatever their counts, and their vertices with them.
TEST(KmerGraph, PruningDropsCyclesOffEveryChain) {
    KmerTable table;
    const std::string bases = "ACGTTGCATGACC";
    int32_t counter = 0;
    KmerGraph g(5, 1, &counter);
    std::vector<KmerVertex> v;
    for (int i = 0; i < 5; ++i) {
        KmerVertex x = g.addVertex();
        x->kmer = table.records[table.idOf(bases.data() + i, 5, kmerHash(bases.data() + i, 5))].kmer;
        x->id = g.nextId();
        v.push_back(x);
    }
    g.addOrUpdateEdge(v[0], v[1], g.createEdge(true, 1));
    g.addOrUpdateEdge(v[2], v[3], g.createEdge(false, 9));
    g.addOrUpdateEdge(v[3], v[4], g.createEdge(false, 9));
    g.addOrUpdateEdge(v[4], v[2], g.createEdge(false, 9));
    pruneLowWeightChains(g, 2);
    ASSERT_EQ(g.edgeCount(), 1u);
    EXPECT_EQ(g.firstEdge()->source, v[0]);
    EXPECT_EQ(g.vertexCount(), 2u);
}

TEST(Dangling, Tails) {
    const std::string ref = "GATCCTAGGACTTGCATAGCTAGGTCAGTCAAGTCGATGTCACGGATTCAGCGTA";
    auto run = [&](const std::string& read, int minLen, Built& b) {
        b.ref(ref);
        b.add(read);
        b.add(read);
        KmerGraph* g = b.build(10);
        DanglingRecovery d(-1, &b.table, g);
        return d.recoverDanglingTails(2, minLen);
    };
    {
        // One base differs at altPath position 1; the bases after it match.
        Built b;
        std::string read = ref.substr(10, 35) + otherBase(ref[45]) + ref.substr(46, 6);
        EXPECT_EQ(run(read, 4, b), 1);
        KmerVertex snp = b.vertexOf(read.substr(26, 10));
        ASSERT_TRUE(snp);
        EXPECT_TRUE(b.graph->findEdge(snp, b.vertexOf(ref.substr(37, 10))));
    }
    {
        Built b;  // the differing base is the tail's last: nothing to join
        EXPECT_EQ(run(ref.substr(10, 35) + otherBase(ref[45]), 1, b), 0);
    }
    {
        // Three tail vertices: not tried below the length 4, tried at
        // exactly 3 (the ancestor counts as the one more vertex).
        Built b;
        std::string read = ref.substr(10, 35) + otherBase(ref[45]) + ref.substr(46, 2);
        EXPECT_EQ(run(read, 4, b), 0);
        Built c;
        EXPECT_EQ(run(read, 3, c), 1);
    }
}

TEST(Dangling, Heads) {
    const std::string ref = "GATCCTAGGACTTGCATAGCTAGGTCAGTCAAGTCGATGTCACGGATTCAGCGTA";
    auto run = [&](const std::string& read, Built& b) {
        b.ref(ref);
        b.add(read);
        b.add(read);
        KmerGraph* g = b.build(10);
        DanglingRecovery d(-1, &b.table, g);
        return d.recoverDanglingHeads(2, 4);
    };
    {
        // A SNP six bases into the read: the head joins the reference
        // vertex above its matched stretch.
        Built b;
        std::string read = ref.substr(15, 6) + otherBase(ref[21]) + ref.substr(22, 25);
        EXPECT_EQ(run(read, b), 1);
        // Up from the branch, new vertices lead to the reference path.
        KmerVertex x = b.vertexOf(read.substr(1, 10));
        ASSERT_TRUE(x);
        for (int steps = 0; x && !x->refMark && steps < 20; ++steps) x = x->in.empty() ? nullptr : x->in[0]->source;
        ASSERT_TRUE(x);
        EXPECT_TRUE(x->refMark);
    }
    {
        // Three mismatches in a 17-base match (k = 10 allows 1).
        Built b;
        std::string read = ref.substr(15, 6) + otherBase(ref[21]) + ref.substr(22, 25);
        read[1] = read[1] == 'A' ? 'C' : 'A';
        read[3] = read[3] == 'A' ? 'C' : 'A';
        EXPECT_EQ(run(read, b), 0);
    }
    {
        // A head shorter than the matched stretch grows along the reference.
        Built b;
        std::string read = ref.substr(20, 2) + otherBase(ref[22]) + ref.substr(23, 20);
        size_t before = 0;
        b.ref(ref);
        b.add(read);
        b.add(read);
        KmerGraph* g = b.build(10);
        before = g->vertexCount();
        DanglingRecovery d(-1, &b.table, g);
        EXPECT_EQ(d.recoverDanglingHeads(2, 1), 1);
        EXPECT_GT(g->vertexCount(), before);
    }
}

// The head join looks for mismatches in the alignment's first match only: a
// head whose branch carries an indel above a clean match (reads starting a
// few bases before an insertion or a deletion) is left open, while the same
// reads with a substitution there are joined.
TEST(Dangling, HeadsCarryingAnIndelAreNotJoined) {
    const std::string ref = "GATCCTAGGACTTGCATAGCTAGGTCAGTCAAGTCGATGTCACGGATTCAGCGTA";
    struct Case {
        const char* what;
        std::string read;
        int joined;
    };
    const Case cases[] = {
        {"substitution", ref.substr(15, 6) + otherBase(ref[21]) + ref.substr(22, 25), 1},
        {"one-base insertion", ref.substr(15, 6) + "G" + ref.substr(21, 25), 0},
        {"two-base deletion", ref.substr(15, 6) + ref.substr(23, 25), 0},
    };
    for (const Case& c : cases) {
        Built b;
        b.ref(ref);
        b.add(c.read);
        b.add(c.read);
        KmerGraph* g = b.build(10);
        // The read's first k-mer starts a head: no in-edge, off the reference.
        KmerVertex top = b.vertexOf(c.read.substr(0, 10));
        ASSERT_TRUE(top) << c.what;
        EXPECT_TRUE(top->in.empty() && !top->refMark) << c.what;
        DanglingRecovery d(-1, &b.table, g);
        EXPECT_EQ(d.recoverDanglingHeads(2, 4), c.joined) << c.what;
        // A join is a non-reference edge from a reference vertex into the
        // branch (or into vertices grown above it); the reads add none.
        int reachesRef = 0;
        for (KmerVertex v = g->firstVertex(); v; v = v->next)
            for (KmerEdge e : v->out)
                if (e->source->refMark && !e->target->refMark && !e->isRef) ++reachesRef;
        EXPECT_EQ(reachesRef > 0, c.joined == 1) << c.what;
    }
}
