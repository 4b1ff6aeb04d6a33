/*
 * Compares BAM files and their indexes with what htslib and samtools make of them.
 * compareWithSamtoolsIndex has samtools index a copy, picks regions, and lets regionReads query
 * both files through their own index; the first region with different reads is returned as text.
 * The remaining functions prepare sample files and fetch samtools' text output for comparison.
 */
#include "bamwritertestutil.h"

#include <htslib/sam.h>

#include <random>
#include <stdexcept>
#include <vector>

#include "bamtestutil.h"

namespace {

// Zero-based and half-open, as htslib's queries take it: beg is included, end is not.
struct Region {
    int tid;
    hts_pos_t beg, end;
};

// Name, flag and position of every read htslib's iterator yields for each
// region, one entry per region.
std::vector<std::string> regionReads(const std::string& bam, const std::string& index,
                                     const std::vector<Region>& regions) {
    samFile* f = sam_open(bam.c_str(), "r");
    if (!f) throw std::runtime_error("htslib cannot open " + bam);
    sam_hdr_t* h = sam_hdr_read(f);
    // The index path is given explicitly, so that htslib does not look for one beside the BAM by
    // itself.
    hts_idx_t* idx = sam_index_load2(f, bam.c_str(), index.c_str());
    if (!h || !idx) throw std::runtime_error("htslib cannot load " + index);
    bam1_t* b = bam_init1();
    std::vector<std::string> out;
    for (const Region& r : regions) {
        std::string reads;
        hts_itr_t* it = sam_itr_queryi(idx, r.tid, r.beg, r.end);
        // A query that gives no iterator counts as a region without reads. The loop ends at any
        // negative result, the end of the region or an error.
        while (it && sam_itr_next(f, it, b) >= 0)
            reads += std::string(bam_get_qname(b)) + "/" + std::to_string(b->core.flag) + "@" +
                     std::to_string(b->core.pos) + " ";
        hts_itr_destroy(it);
        out.push_back(reads);
    }
    bam_destroy1(b);
    hts_idx_destroy(idx);
    sam_hdr_destroy(h);
    sam_close(f);
    return out;
}

}  // namespace

std::string compareWithSamtoolsIndex(const std::string& bam, const std::string& ourIndex, int n,
                                     unsigned seed) {
    // samtools writes its index beside the file it reads, so working on a copy keeps our own
    // ".bai" from being overwritten.
    std::string theirs = bam + ".theirs.bam";
    if (iotest::run("cp '" + bam + "' '" + theirs + "' && samtools index '" + theirs + "'") != 0)
        return "samtools index failed on " + bam;

    samFile* f = sam_open(bam.c_str(), "r");
    sam_hdr_t* h = f ? sam_hdr_read(f) : nullptr;
    if (!h) return "cannot read the header of " + bam;
    std::vector<Region> regions;
    // The fixed seed gives the same regions on each run, so a reported difference can be
    // reproduced.
    std::mt19937 rng(seed);
    int contigs = sam_hdr_nref(h);
    for (int t = 0; t < contigs; t++) regions.push_back({t, 0, sam_hdr_tid2len(h, t)});
    for (int i = 0; i < n && contigs > 0; i++) {
        int t = int(rng() % unsigned(contigs));
        hts_pos_t len = sam_hdr_tid2len(h, t);
        // Every third region is at most 300 bases long; the others reach 70000 and can cross
        // several of the index's 16 kb windows.
        hts_pos_t span = i % 3 == 0 ? 1 + rng() % 300 : 1 + rng() % 70000;
        hts_pos_t beg = hts_pos_t(rng() % uint64_t(len));
        // Cut at the contig's end: on 20000 bases, a start of 19000 with a span of 5000 ends at
        // 20000.
        regions.push_back({t, beg, std::min(len, beg + span)});
    }
    sam_hdr_destroy(h);
    sam_close(f);

    std::vector<std::string> ours = regionReads(bam, ourIndex, regions);
    std::vector<std::string> expected = regionReads(theirs, theirs + ".bai", regions);
    std::remove(theirs.c_str());
    std::remove((theirs + ".bai").c_str());
    for (size_t i = 0; i < regions.size(); i++)
        if (ours[i] != expected[i])
            return "region " + std::to_string(regions[i].tid) + ":" + std::to_string(regions[i].beg) + "-" +
                   std::to_string(regions[i].end) + ": ours [" + ours[i] + "] samtools [" + expected[i] + "]";
    return "";
}

std::vector<std::string> writerSampleBams(const std::string& dir) {
    std::string tests = "/usr/share/htslib-test/test/";
    return {
        exampleBam(),
        makeBam(dir, "synthetic", syntheticSam(3000, 3)),
        makeBam(dir, "unmap2", iotest::readFile(tests + "ce#unmap2.sam")),
        makeBam(dir, "large", iotest::readFile(tests + "ce#large_seq.sam")),
    };
}

std::string samRecords(const std::string& bam) {
    // Removes the tag together with the tab before it, so the neighbouring fields stay separated
    // by one tab.
    return shellOutput("samtools view '" + bam + "' | sed -E 's/\\tPG:Z:[^\\t]*//'");
}

std::string idxstats(const std::string& bam) { return shellOutput("samtools idxstats '" + bam + "'"); }
