// Structural-variant evidence: the scan that turns one window of tumour and
// normal reads into lines of the evidence file the SV caller reads.
//
// The evidence file is tab-separated text without header, one record per
// line, the first field the record type:
//   0, 1, 2  one end of a discordant read pair (DISCORDANTREADPAIRCOMB of
//            svpairs.h: abnormal insert size, both ends on one strand, mate
//            unmapped): type, contig, start, end
//            (0-based, exclusive), sample (1 tumour, 0 normal), strand group
//            (1 forward, 0 reverse), name, flags (derived byte << 16 | SAM
//            flag), mapq, CIGAR, mate contig, mate start
//   3        a consensus of tumour reads soft-clipped at one junction: type,
//            contig, pos (1-based), pos + 1, read count, side ('L': the
//            clipped part precedes the anchored part), anchored bases,
//            clipped bases, mapq sum, tumour depth at the junction
// A window writes its pair lines by type (0, 1, 2), then its split lines by
// junction position.
#pragma once
#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <vector>

#include "driver/types.h"

class Read;

namespace sv {

// The scan's settings, in this order (the algo keeps them as one block).
struct SvEvidenceParams {
    int maxLocusGap = 0;
    int minReadSupport = 3;
    int maxSeqPadding = 150;  // accepted and kept; the scan does not read it
    int minMutLen = 10;
    int initMinReadSupport = 1;
    int synMode = 0;
    int minIsize = -500;
    int maxIsize = 1000;
};

// A clipped read at a junction, then a consensus of such reads. The
// sequences point into the reads' stored bases, which outlive the scan.
struct SoftClipRecord {
    uint32_t pos = 0;  // junction, 0-based: 'L' first anchored base, 'R' first base after the anchor
    const char* clip = nullptr;
    int32_t clipLen = 0;
    const char* anchor = nullptr;
    int32_t anchorLen = 0;
    int side = 0;  // 0 'L', 1 'R'
    uint32_t readCount = 0;
    uint32_t mapqSum = 0;
    int32_t partialMatch = 0;
    int32_t supportedClipLen = 0;
    int state = 0;  // 0 open, 1 joined a group, 2 excluded
};

// One window's scan. Keeps its working lists between windows so that a
// worker's scans reuse their memory; everything else lives for one call.
class EvidenceScanner {
public:
    // Writes the window's evidence to `out`: reads of read-group sample
    // `tumorSampleId` are tumour, all others normal. [begin, end) is the
    // window, `reads` its reads in coordinate order, `contigs` the read
    // inputs' dictionary (names the mates' contigs). True when a split line
    // was written.
    bool scan(FILE* out, int tumorSampleId, const char* contig, uint32_t begin, uint32_t end,
              const std::list<Read*>& reads, const SvEvidenceParams& params, const std::vector<Contig>& contigs);

private:
    struct Cluster {
        std::vector<SoftClipRecord> side[2];
        uint32_t lo[2] = {2147483647u, 2147483647u};
        uint32_t hi[2] = {0, 0};
    };
    struct Consensus {
        const Cluster* cluster;
        std::vector<SoftClipRecord> records;
    };
    // A match block of a support read: reference [refBeg, refEnd) from read offset.
    struct Triple {
        uint32_t refBeg, refEnd, offset;
    };

    void collectPairs(uint32_t begin, uint32_t end, const std::list<Read*>& reads);
    void collectClips(uint32_t begin, uint32_t end, const std::list<Read*>& reads);
    void addToCluster(const SoftClipRecord& rec);
    uint32_t buildConsensus();
    void buildSide(Cluster& cluster, int side, uint32_t& maxWidth, Consensus& out);
    void applySupport(const Read& read, bool tumour);
    void listTriples(const Read& read);
    bool writeSplitLines(FILE* out, const char* contig, uint32_t contigLength, uint32_t begin, uint32_t end);

    const SvEvidenceParams* params_ = nullptr;
    int tumorSampleId_ = -1;
    std::vector<const Read*> pairs_[3][2][2];  // [type][sample][strand group]
    std::vector<uint64_t> depth_;
    std::vector<const Read*> support_;
    std::vector<SoftClipRecord> readRecords_;
    std::map<uint32_t, Cluster> clusters_;
    std::vector<Consensus> consensus_;
    std::vector<Triple> triples_;
    std::vector<uint32_t> order_;
};

// The scan of one window with a scanner of its own.
bool CollectSVEvidence(FILE* out, int tumorSampleId, const char* contig, uint32_t begin, uint32_t end,
                       const std::list<Read*>& reads, const SvEvidenceParams& params,
                       const std::vector<Contig>& contigs);

// The read-pair lines of the three types: a type is written when the tumour's
// reverse or forward list holds more reads than its threshold.
void WriteDiscordantPairs(FILE* out, const std::vector<const Read*> (&lists)[3][2][2], const int thresholds[3],
                          const std::vector<Contig>& contigs, const char* contig);
void WritePairCategory(int type, FILE* out, const std::vector<const Read*> (&lists)[2][2], int threshold,
                       const char* contig, const std::vector<Contig>& contigs);

}  // namespace sv
