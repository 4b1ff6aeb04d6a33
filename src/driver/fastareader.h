// Random access to the bases of a FASTA reference through its ".fai" index.
// Each worker thread fetches through its own clone: clones share the loaded
// index and the open descriptor and read it with positioned reads.
#pragma once
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "driver/types.h"

class FastaIndex {
public:
    struct Entry {
        int32_t index = 0;
        uint32_t length = 0;
        uint32_t basesPerLine = 0;
        uint32_t bytesPerLine = 0;
        uint64_t offset = 0;
    };

    // Reads a ".fai" file into this (empty) index: 0, or -1 with the cause
    // printed on standard error.
    int load(const char* faiPath);
    // Writes the index as ".fai" text, one line per contig in name order.
    int save(const char* faiPath) const;
    const Entry* find(const char* name) const;

    std::vector<std::string> names;  // file order
    std::map<std::string, Entry> entries;
};

class FastaReader {
public:
    // Opens the FASTA file and loads its index (never builds one); throws
    // std::invalid_argument("Invalid input file") after printing the cause.
    explicit FastaReader(const char* fastaPath);
    // A clone for another thread: shares the index and the descriptor.
    FastaReader(const FastaReader& other);
    FastaReader& operator=(const FastaReader&) = delete;
    ~FastaReader();

    // Copies the upper-cased bases of [begin, end) of a contig into out.
    // Returns the count written (clipped to the contig), 0 for an empty
    // range, -1 for an unknown contig or a read error (printed). Safe to
    // call from more than one thread: a thread's clone is also read by the
    // pool tasks that encode its CRAM containers.
    int fetch(const char* contig, Locus begin, Locus end, char* out);
    // Appends the contigs in index order; names already in byName are skipped.
    void getContigs(std::vector<Contig>& contigs, std::map<std::string, int>& byName) const;

    std::string path;
    std::string indexPath;  // the ".fai" file loaded
    FastaIndex* index = nullptr;
    FILE* file = nullptr;
    bool isClone = false;

private:
    // Whether the index entry agrees with the file where it is cheap to
    // look, the first time this reader fetches the contig: the byte before
    // the first base ends the header line, the first line ends where the
    // entry says, a line end follows the last base. Prints "Malformed FASTA
    // index entry at line %d" on disagreement.
    bool entryMatchesFile(const char* contig, const FastaIndex::Entry& e);

    int64_t filePos = -1;  // where the stream stands, -1 when unknown
    std::vector<char> checked;  // per index line: 1 checked, 2 failed
    std::mutex fetchMutex;      // the stream position and checked are shared state
};
