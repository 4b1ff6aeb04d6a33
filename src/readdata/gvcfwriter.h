// The VCF writer of the variant callers, for gVCF and plain VCF output. A
// reference block that reaches a shard's end may continue in the next
// shard, so each shard hands its first and last blocks to its result instead
// of its part file; the writer keeps one pending block between parts, joins
// it with the next part's first block, writes what is complete, and keeps
// that part's last block pending. A partial output (a run over some shards
// only) keeps the blocks at its contig edges open as "#FGQB" lines, which a
// later merge of partial outputs joins.
#pragma once
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "readdata/gqblock.h"
#include "readdata/vcfwriter.h"

class GVCFWriter : public VCFWriter {
public:
    // A shard's part: its contig index plus its first and last blocks.
    class Result : public VCFWriter::Result {
    public:
        GQBlock first;
        GQBlock last;
    };

    GVCFWriter(const std::string& name, const GenomeIndex::Options& options);
    ~GVCFWriter() override;

    VCFWriter* clone() override;
    using VCFWriter::merge;
    void merge(VCFWriter::Result* result, IOHandle* part) override;
    void merge(const char* path) override;

    // Writes the block and empties it. mode 0: as a record; 1: as a "#FGQB"
    // line; -1: as a "#FGQB" line that the current contig's indexed range
    // then starts after.
    void writeBlock(GQBlock& block, int mode);

    const GQBlock& pendingBlock() const { return gqblk; }

private:
    // Drops the part's leading records that the pending block already
    // covers (those starting before l).
    void skipCovered(GenomeIndex::ContigIndex* s, IOHandle* part, GQBlock& first, uint32_t l);
    // Reads one block line of the partial output being merged.
    bool readBlockLine(IOHandle* in, GQBlock& block, std::string* contig);
    [[noreturn]] void layoutError(const char* condition);
    // Partial outputs joined into one file must describe the same samples,
    // contigs and reference-confidence bands: the first file that adds
    // anything sets them, later ones must match it.
    void checkPartialHeader(const char* file, const std::vector<std::string>& lines);
    // The start of the first record of s in the partial output being
    // merged, or UINT32_MAX when it cannot be read as a record of s.
    uint32_t firstRecordBegin(GenomeIndex::ContigIndex* s, IOHandle* in);
    // The start of the last record of s in the file being merged (a scan
    // of its last records).
    uint32_t lastRecordBegin(GenomeIndex::ContigIndex* s, IOHandle* in);
    // Partial outputs are joined in the order given, in their header's
    // contig order: a file whose loci (its "##shard" line) begin before the
    // end of an earlier file's would give that stretch twice or with
    // another run's values; a file whose data begins before an earlier
    // file's data, or on a contig before the last one reached, would be
    // written out of order. Such files are refused. cursor is where the
    // file's data begins (after its header).
    void checkPartialPlace(const char* file, GenomeIndex* fileIndex, IOHandle* in, off_t cursor,
                           const std::vector<std::string>& headerLines);
    // A place in the partial outputs: contig rank, 0-based position.
    typedef std::pair<int64_t, int64_t> Place;
    int64_t contigRankOf(const std::string& contig);
    std::string placeText(Place place, bool end) const;
    // Ends a merge that could not read or seek in the file being merged.
    [[noreturn]] void failedRead(IOHandle* in) const;

    GQBlock gqblk;  // the pending block
    bool leadingLine = false;
    std::string contigName;  // of the current contig, or of the one just ended
    const char* mergingFile = nullptr;
    // Merging partial outputs: the header that the first one set, and the
    // lowest position merged so far on the current contig.
    std::string headerFile;
    std::string headerSamples, headerContigs, headerBands;
    uint32_t contigFloor = 0;
    // The contig order of the partial outputs (their header's); of the
    // files merged so far, the furthest end of the loci they name, and the
    // furthest begin and end of their data, with the files that hold them.
    std::map<std::string, int64_t> contigRank;
    std::vector<std::string> rankedContigs;
    Place lociEnd{-1, 0};
    std::string lociFile, lociText;
    Place dataBegin{-1, 0}, dataEnd{-1, 0};
    std::string dataBeginFile, dataEndFile;
};

// Blocks whose order or extent breaks the layout the writers produce.
class GQBlockLayoutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Joins b1 (the earlier block) with b2 where they continue each other; a
// joined block ends up in b2 and b1 is emptied. Throws GQBlockLayoutError
// for blocks out of order.
void mergeGQBlock(GQBlock& b1, GQBlock& b2);
