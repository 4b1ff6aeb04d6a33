/*
 * Runs the sharding, walking and merging stage on a small made-up genome and compares what the
 * ShardRecorder algos write with text worked out here. Genome supplies the contig list, recorder
 * builds the algos, and execute runs one Merger and the Walkers over a shared Sharder until the
 * pool joins. One test draws options and regions from a seed, the other fixes them to check window
 * borders. An output file is read only after its algo was finished and deleted.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "driver/algo.h"
#include "driver/driveroptions.h"
#include "driver/fastareader.h"
#include "driver/sharder.h"
#include "driver/thread_coop.h"
#include "driver/walker.h"
#include "tempdir.h"

namespace {
class Genome {
public:
    // The scratch folder member is built before this body runs, so the index files have a place to
    // go and vanish with the object.
    Genome() {
        dir = scratch.path();
        // The bases are never fetched: the index alone shapes the genome.
        std::ofstream(dir + "/ref.fa") << ">c1\nACGT\n";
        std::ofstream(dir + "/ref.fa.fai") << "c1\t1000\t4\t60\t61\nc2\t2345\t4\t60\t61\nc3\t10\t4\t60\t61\n"
                                           << "c4\t1\t4\t60\t61\nc5\t5000\t4\t60\t61\n";
        reference = new FastaReader((dir + "/ref.fa").c_str());
        reference->getContigs(contigs, contigIndex);
        // The index is taken before the push, so it equals the position of the new entry: 5, after
        // c1 to c5. Code below relies on this entry being last.
        contigIndex[kNoCoorName] = int(contigs.size());
        contigs.push_back(Contig{kNoCoorName, 0, 0});
    }
    // The reader goes first; the folder holding its files is removed afterwards, when the members
    // are destroyed.
    ~Genome() {
        delete reference;
    }
    TempDir scratch;
    std::string dir;
    FastaReader* reference;
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
};

// Puts the algo name in front as argv[0]. The argv pointers lead into `words`, this function's own
// copy, so they are valid only until it returns.
Algo* recorder(DriverContext* ctx, std::vector<std::string> words) {
    words.insert(words.begin(), "ShardRecorder");
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    return findAlgo("ShardRecorder")->create(ctx, int(argv.size()), argv.data());
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The "execute" stage on its own: a merger and `threadCount` workers.
void execute(Genome& g, DriverOptions& o, const std::vector<Shard>& regions, std::vector<Algo*>& algos) {
    thread_coop pool;
    // Walkers and merger hold pointers to this local, so join must come before it goes out of
    // scope.
    Sharder sharder(regions, o);
    // The merger takes a pool function of its own, so threadCount + 1 functions run in all.
    pool.spawn(Merger(&sharder, algos));
    for (int i = 0; i < o.threadCount; i++)
        pool.spawn(Walker(&sharder, &g.contigs, &g.contigIndex, &o, algos, &pool, i));
    pool.join();
    std::lock_guard<std::mutex> lock(sharder.mutex);
    EXPECT_TRUE(sharder.finishedLocked());
    // Whatever was charged to the account must be given back by the end, under small and large
    // limits alike.
    EXPECT_EQ(sharder.memoryAccount, 0);
}

std::string shardLine(int index, const char* contig, uint32_t b, uint32_t e, int region) {
    return "shard\t" + std::to_string(index) + "\t" + contig + "\t" + std::to_string(b) + "\t" + std::to_string(e) +
           "\t" + std::to_string(region) + "\n";
}
}  // namespace

// Every shard reaches each algo's merge exactly once and in genome order,
// whatever the threads, shard sizes, queue groups, steal policies and limits.
TEST(Walker, EveryShardMergedOnceInOrder) {
    g_progressSetting = 0;
    Genome g;
    for (unsigned seed = 1; seed <= 120; seed++) {
        // The generator depends on the seed alone, so the seed in a failure message is enough to
        // repeat the case.
        std::mt19937 rng(seed);
        DriverOptions o;
        o.reference = g.reference;
        o.threadCount = 1 + int(rng() % 8);
        // 1000000 is longer than any contig, so that choice leaves each region as a single shard.
        const uint32_t lengths[] = {50, 97, 400, 1000, 1000000};
        o.shardLength = lengths[rng() % 5];
        o.windowStep = 1 + rng() % 300;
        o.shardGroupRefLen = rng() % 2 ? 1 : int32_t(rng() % 3000);
        o.shardGroupChrNum = 1 + int32_t(rng() % 3);
        o.interStealPolicy = int32_t(rng() % 3);
        o.intraStealPolicy = int32_t(rng() % 3);
        o.schedulerCapacity = rng() % 2 ? 2 : 1000000;
        o.schedulerMemoryCapacity = rng() % 2 ? (100 << 20) : 6442450944LL;

        // Regions: whole contigs or intervals, some in pieces sharing their
        // region id, perhaps followed by the reads without coordinates.
        std::vector<Shard> regions;
        int32_t id = 0;
        // Stops before the last contig, which is the "NO_COOR" entry and is added separately
        // below.
        for (size_t c = 0; c + 1 < g.contigs.size(); c++) {
            // A skipped contig does not use up an id, so region ids stay consecutive.
            if (rng() % 4 == 0) continue;
            const Contig& contig = g.contigs[c];
            int pieces = 1 + int(rng() % 3);
            uint32_t at = 0;
            for (int p = 0; p < pieces && at <= contig.length; p++) {
                Shard s;
                s.contig = contig.name;
                // The + 1 keeps the modulus above zero and lets a piece begin at the contig's end,
                // which makes it empty.
                s.begin = at + uint32_t(rng() % (contig.length - at + 1));
                s.end = s.begin + uint32_t(rng() % (contig.length - s.begin + 1));
                s.region = id;
                regions.push_back(s);
                // Leaves a gap of at least one base between pieces, so they never touch or
                // overlap.
                at = s.end + 1;
            }
            id++;
        }
        const bool noCoor = rng() % 2;
        if (noCoor) {
            Shard s;
            s.contig = kNoCoorName;
            s.region = id;
            regions.push_back(s);
        }

        // Expected: each region cut in list order; the "NO_COOR" shard is cut
        // first (index 0) when other regions precede it, and merged last.
        const bool wraps = noCoor && regions.size() > 1;
        std::string expected;
        int index = wraps ? 1 : 0;
        for (const Shard& r : regions) {
            if (wraps && r.contig == kNoCoorName) {
                expected += shardLine(0, r.contig, 0, 0, r.region);
                continue;
            }
            uint32_t b = r.begin;
            // The body runs once even for an empty region, which therefore still yields one shard.
            // With length 97, region 100-330 gives 100-197, 197-294 and 294-330.
            do {
                // The sum is made in 64 bits so that it cannot wrap before the comparison.
                uint32_t e = uint64_t(b) + o.shardLength < r.end ? b + o.shardLength : r.end;
                expected += shardLine(index++, r.contig, b, e, r.region);
                b = e;
            } while (b < r.end);
        }

        DriverContext ctx;
        std::vector<Algo*> algos;
        // Two algos with different seeds and files share each run, so a result handed to the wrong
        // algo would show.
        for (int a = 0; a < 2; a++)
            algos.push_back(recorder(&ctx, {"--seed", std::to_string(seed * 2 + a), g.dir + "/out" + std::to_string(a)}));
        execute(g, o, regions, algos);
        for (Algo* a : algos) {
            a->finish();
            delete a;
        }
        const std::string engines =
            "finish\nengines\t" + std::to_string(o.threadCount) + "\t" + std::to_string(o.threadCount) + "\n";
        for (int a = 0; a < 2; a++)
            ASSERT_EQ(readFile(g.dir + "/out" + std::to_string(a)), expected + engines)
                << "seed " << seed << " threads " << o.threadCount << " shard " << o.shardLength;
    }
}

// A shard is fed window by window; the "NO_COOR" shard gets no windows.
TEST(Walker, Windows) {
    g_progressSetting = 0;
    Genome g;
    DriverOptions o;
    o.reference = g.reference;
    o.threadCount = 1;
    o.shardLength = 2500;
    o.windowStep = 1000;
    Shard r;
    r.contig = g.contigs[4].name;
    r.begin = 100;
    r.end = 5000;
    Shard nc;
    nc.contig = kNoCoorName;
    nc.region = 1;
    DriverContext ctx;
    std::vector<Algo*> algos = {recorder(&ctx, {"--windows", "--no-coor", g.dir + "/out"})};
    execute(g, o, {r, nc}, algos);
    algos[0]->finish();
    delete algos[0];
    // From 100, 2500 bases reach 2600; the next shard would reach 5100 and is cut at 5000. Windows
    // of 1000 restart at each shard's begin, so the last of each is shorter. The last shard line
    // has index 0 and an empty window list.
    EXPECT_EQ(readFile(g.dir + "/out"),
              "shard\t1\tc5\t100\t2600\t0\t100-1100,1100-2100,2100-2600\n"
              "shard\t2\tc5\t2600\t5000\t0\t2600-3600,3600-4600,4600-5000\n"
              "shard\t0\tNO_COOR\t0\t0\t1\t\n"
              "finish\nengines\t1\t1\n");
}
