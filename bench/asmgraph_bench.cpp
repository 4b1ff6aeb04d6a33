// Assembly-graph stages per region (see bench/asmgraph.sh): the reads of
// each region are read from the BAM through the BAM handle, clipped to the
// region's window as the callers clip them, and for k = 10 and 25 the
// k-mer graph is built, pruned and repaired, turned into a simplified
// sequence graph and searched for its best paths. Prints microseconds per
// region for each stage, and the peak resident size.
// usage: asmgraph_bench REF.fa SAMPLE.bam REGIONS.bed [MAX_REGIONS]
#include <sys/resource.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/bestpaths.h"
#include "algo/assembler/dangling.h"
#include "algo/assembler/graphops.h"
#include "algo/assembler/kmergraph.h"
#include "algo/assembler/readthreading.h"
#include "algo/assembler/simplify.h"
#include "driver/fastareader.h"
#include "readdata/bamhandle.h"
#include "readdata/bamindex.h"
#include "readdata/read.h"
#include "readdata/readclip.h"

using Clock = std::chrono::steady_clock;

namespace {
double since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

struct Region {
    std::string contig;
    int tid;
    uint32_t b, e;
};
}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: asmgraph_bench REF.fa SAMPLE.bam REGIONS.bed [MAX_REGIONS]\n");
        return 1;
    }
    const size_t maxRegions = argc > 4 ? size_t(atoi(argv[4])) : 500;
    FastaReader fasta(argv[1]);
    std::unique_ptr<BAMHandle> bam(openBamHandle(argv[2], &fasta, true));
    BamHeader* header = bam->getHeader();
    std::vector<Region> regions;
    {
        std::ifstream in(argv[3]);
        std::string c;
        uint32_t b, e;
        while (in >> c >> b >> e && regions.size() < maxRegions) {
            int tid = -1;
            for (int i = 0; i < header->n_targets; ++i)
                if (c == header->target_name[i]) tid = i;
            // Regions on contigs the BAM header does not name are dropped, and a long region is
            // cut to its first 300 bases: 1000-1500 becomes 1000-1300.
            if (tid >= 0) regions.push_back({c, tid, b, std::min(e, b + 300)});
        }
    }
    // One fetch state serves the whole run; each region only seeks it again.
    auto fetch = FetchStateRegistry::create(bam.get());
    // Index 0 of each array belongs to k = 10 and index 1 to k = 25, the order of ks.
    double tRead = 0, tBuild[2] = {0, 0}, tRepair[2] = {0, 0}, tSimplify[2] = {0, 0}, tPaths[2] = {0, 0};
    long reads = 0, graphs[2] = {0, 0};
    const int ks[2] = {10, 25};
    for (const Region& r : regions) {
        // The window reaches 100 bases beyond the region on both sides. The test keeps the
        // unsigned subtraction from wrapping: a begin of 50 gives 0.
        const uint32_t wb = r.b > 100 ? r.b - 100 : 0, we = r.e + 100;
        std::string ref(we - wb, 'N');
        int got = fasta.fetch(r.contig.c_str(), wb, we, ref.data());
        if (got <= 0) continue;
        // The fetch can return fewer bases than asked for, so the string and the end of the
        // reference haplotype follow the returned count, not we.
        ref.resize(size_t(got));
        Haplotype refHap(ref.data(), ref.size(), GenomeLoc{0, int(wb), int(wb) + got, r.contig.c_str()}, true);

        // The clock starts after the reference fetch, so FASTA access is not part of the read
        // stage.
        auto t0 = Clock::now();
        std::vector<std::unique_ptr<BAMRead>> owned;
        std::list<Read*> list;
        fetch->seek(r.tid, int32_t(wb), int32_t(we), 0);
        for (; fetch->record; fetch->advance()) {
            const BamRecord* rec = fetch->record;
            // Skips unmapped, secondary, quality-failed, duplicate and supplementary records (0x4,
            // 0x100, 0x200, 0x400, 0x800) and those with a mapping quality below 20.
            if (rec->flag & 0xF04 || rec->mapq < 20) continue;
            owned.emplace_back(BAMRead::make(rec, nullptr, false));
            // The result is unused: the call puts its work into the timed read stage.
            owned.back()->sequence();
            // The list holds bare pointers; owned keeps the reads alive and so has to outlast the
            // list and the clips made from it.
            list.push_back(owned.back().get());
        }
        std::vector<ReadClip> clips;
        makeReadClips(wb, we, 10, list, clips, false);
        linkMateClips(clips);
        ReadThreadingAssembler rta;
        // Both values of k build from this one input and draw their vertex ids from the counters
        // of the same rta.
        std::unique_ptr<KmerGraphInput> input(rta.addReads(clips, refHap, {}, nullptr));
        tRead += since(t0);
        reads += long(list.size());

        for (int ki = 0; ki < 2; ++ki) {
            const int k = ks[ki];
            auto t = Clock::now();
            KmerTable table;
            KmerGraphBuilder builder(k, 1, &table, input.get(), false, false);
            std::unique_ptr<KmerGraph> g = builder.buildGraph(&rta.kmerVertexIdCounter, 0);
            tBuild[ki] += since(t);
            // A build that gives no graph still counts in the build time but adds nothing to the
            // later stages.
            if (!g) continue;
            ++graphs[ki];
            t = Clock::now();
            pruneLowWeightChains(*g, 2);
            DanglingRecovery rec(-1, &table, g.get());
            rec.recoverDanglingTails(2, 4);
            rec.recoverDanglingHeads(2, 4);
            tRepair[ki] += since(t);
            t = Clock::now();
            // Declared outside the try block so that the handler can drop a partly simplified
            // graph.
            std::unique_ptr<SeqGraph> seq;
            try {
                keepRefConnectedVertices(*g);
                seq = makeSequenceGraph(*g, &rta.seqVertexIdCounter);
                // Freeing the k-mer graph here puts that cost into the simplify figure. rec was
                // given a bare pointer to it and must not be used from here on.
                g.reset();
                trimNonRefEnds(*seq);
                // Only a result of 2 goes on to the path search; the time spent is counted either
                // way.
                if (rta.tidySequenceGraph(*seq) != 2) seq.reset();
            } catch (const std::exception&) {
                seq.reset();
            }
            tSimplify[ki] += since(t);
            if (!seq) continue;
            t = Clock::now();
            std::vector<Path> paths;
            searchBestPaths(*seq, 128, paths, false);
            tPaths[ki] += since(t);
        }
    }
    // Every stage is divided by the number of regions, not by the graphs built, so the stage
    // figures add up to the total.
    const double n = double(regions.size());
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    printf("%zu regions, %.1f reads per region; us per region:\n", regions.size(), reads / n);
    printf("  reads+clips %.1f\n", tRead / n);
    for (int ki = 0; ki < 2; ++ki)
        printf("  k=%d: build %.1f  prune+recover %.1f  simplify %.1f  best paths %.1f  (graphs %ld)\n", ks[ki],
               tBuild[ki] / n, tRepair[ki] / n, tSimplify[ki] / n, tPaths[ki] / n, graphs[ki]);
    printf("  total %.1f\n", (tRead + tBuild[0] + tBuild[1] + tRepair[0] + tRepair[1] + tSimplify[0] + tSimplify[1] +
                              tPaths[0] + tPaths[1]) / n);
    // Linux reports ru_maxrss in kilobytes.
    printf("peak RSS %ld MB\n", ru.ru_maxrss / 1024);
    return 0;
}
