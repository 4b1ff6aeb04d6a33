// Loci and interval lists: locus text ("chr1:100-200"), Picard interval
// lists, BED files and plain locus files turned into 0-based intervals with
// an exclusive end, padded, merged and mapped per contig.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "driver/types.h"

// Parses one locus text in place: contig, contig:pos, contig:start-end,
// contig:start-, contig:start+length or NO_COOR[:...]. On success the text
// is cut at its ':' so that out.contig (pointing at the text) names only the
// contig. On failure out is partly filled and the text is unchanged.
bool parseLocus(Interval& out, char* text);

// "%s:%u-%u" with 1-based begin: the inverse of parseLocus for ranges.
std::string formatLocus(const Interval& interval);

// Trims white space at both ends of line in place and cuts it at every tab;
// fields is cleared first. Returns the number of fields (at least 1).
int splitFields(char* line, std::vector<char*>& fields);

// Adds the comma-separated loci of text (cut in place) to map; the map's
// intervals point at its keys. Prints "Failed to parse interval string %s"
// and returns false on a malformed piece; null or empty text is fine. With
// rangeTexts, the pieces read as "contig:range" are appended to it, for
// checkAmbiguousLoci.
bool parseLocusListToMap(char* text, ContigIntervalMap& map, std::vector<std::string>* rangeTexts = nullptr);

// False, with the message, when one of the locus texts read as
// "contig:range" is itself the whole name of one of the run's contigs: the
// text names two things, and the braced forms tell them apart.
bool checkAmbiguousLoci(const std::vector<std::string>& rangeTexts, const std::map<std::string, int>& runContigs);

// Sorts and merges each contig's intervals (empty ones dropped, overlapping
// or touching ones joined) and removes contigs left empty. Returns the
// number of intervals left.
size_t normalizeContigMap(ContigIntervalMap& map);

class IntervalList {
public:
    enum Kind { kLocusList = 0, kPicard = 1, kBed = 2 };

    struct Entry {
        const char* contig = nullptr;  // points at the key in contigIndex
        Locus begin = 0;
        Locus end = 0;
        uint8_t strand = 0;            // 0 "+", 1 "-" (Picard lists only)
        std::string name;              // Picard name column
        // Joins the names of merged targets with "|".
        void mergeName(const std::string& incoming);
    };

    IntervalList() = default;
    IntervalList(const IntervalList&) = delete;
    IntervalList& operator=(const IntervalList&) = delete;

    // Reads a Picard, BED or locus-list file into this (empty) list. The
    // cause of a failure is printed on standard error.
    bool load(const char* path);
    // Adds the comma-separated loci of one command-line argument.
    bool parseText(const char* text);
    // Widens (positive) or narrows (negative) every non-empty entry.
    void pad(int padding);
    // Sorts each contig's entries and merges overlapping or touching ones.
    void normalize();
    // Appends every entry under its contig name, in contig-number order.
    void toContigMap(ContigIntervalMap& map) const;
    // The Picard header against the reference (mode 0) or the read inputs'
    // contigs (mode 1); true when the list has no header contigs.
    bool checkContigs(const std::vector<Contig>& contigs, int mode) const;
    // The per-contig entries of a Picard list; throws for other kinds.
    const std::vector<std::vector<Entry>>& targets() const;
    // Name of contig number i.
    const char* contigName(int i) const { return contigNames[i]; }
    // checkAmbiguousLoci over the locus texts of the list.
    bool checkAmbiguous(const std::map<std::string, int>& runContigs) const;

    int kind = kLocusList;
    std::vector<Contig> headerContigs;
    std::map<std::string, int> contigIndex;
    std::vector<std::vector<Entry>> perContig;
    int64_t count = 0;

private:
    // Contig number of name, entered with the next number when new.
    int addContig(const std::string& name);
    void append(int contig, Locus begin, Locus end, uint8_t strand, std::string name);
    bool readPicard(FILE* f);
    bool readBed(FILE* f);
    bool readLocusList(FILE* f);

    std::vector<const char*> contigNames;  // by contig number
    std::vector<std::string> rangeTexts;   // locus texts cut at their first ':'
};
