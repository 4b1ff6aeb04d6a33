// The gene table of CoverageMetrics' gene_list: a text dump of the UCSC
// refGene table (16 tab-separated columns per transcript). Coding
// transcripts are kept, grouped into genes by gene name (name2) and numbered
// in the order genes first get a kept transcript; queries return the genes
// with an exon overlapping an interval. Positions are taken as stored:
// 0-based starts, exclusive ends, as an Interval has them.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct RefSeqGene;

struct RefSeqTranscript {
    int32_t bin = 0;
    int32_t txStart = 0, txEnd = 0;
    int32_t cdsStart = 0, cdsEnd = 0;
    int32_t exonCount = 0;
    std::vector<int32_t> exonStarts, exonEnds, exonFrames;  // exonCount entries each
    int32_t score = 0;
    int32_t cdsStartStat = 0, cdsEndStat = 0;  // indexes of the coding-status keywords
    std::string name;
    const char* chrom = nullptr;  // the key of the table's chromosome entry
    RefSeqGene* gene = nullptr;

    // An exon of the transcript overlaps [begin, end); an interval inside an
    // intron does not.
    bool overlaps(int32_t begin, int32_t end) const;
};

struct RefSeqGene {
    int32_t id = -1;
    std::string name;
    std::vector<RefSeqTranscript*> transcripts;  // file order
};

class RefSeqTable {
public:
    // Fills an empty table; false after one message on standard error (the
    // lines before a bad one stay loaded).
    bool load(const std::string& path);
    // out is cleared, then filled in file order; true when not empty.
    bool getOverlapTranscripts(const char* chrom, int32_t begin, int32_t end,
                               std::vector<const RefSeqTranscript*>& out) const;
    // The genes of the overlapping transcripts, in the order of their first
    // overlapping transcript, each once.
    bool getOverlapGenes(const char* chrom, int32_t begin, int32_t end,
                         std::vector<const RefSeqGene*>& out) const;

    // Chromosome name (byte order) -> its kept transcripts in file order.
    std::map<std::string, std::vector<RefSeqTranscript*>> transcriptsByChrom;
    // Gene name -> gene; map nodes keep their address for the table's life.
    std::map<std::string, RefSeqGene> genesByName;
    std::vector<RefSeqGene*> genesById;  // entry i: the gene with id i

private:
    std::vector<std::unique_ptr<RefSeqTranscript>> owned;
};

// Clears list, appends the integers of the comma-separated text (an empty
// piece is 0, so a trailing comma adds one 0) and returns their number.
// Writes a NUL over each comma.
int parseIntList(char* text, std::vector<int32_t>& list);
