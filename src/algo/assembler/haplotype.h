// Candidate haplotypes and what carries them from the assemblers to the
// callers: a haplotype's location, CIGAR and score, its events against the
// reference haplotype, one region's assembly results, and the region's set
// of distinct haplotypes in the order found.
#pragma once
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/assembler/cigar.h"
#include "algo/assembler/graph.h"

struct GenomeLoc {
    int contigIndex = 0;
    int begin = 0;
    int end = 0;           // exclusive
    const char* contig = "";  // not owned; empty: unmapped
    // "%s:%d-%d" as stored, or "unmapped".
    std::string toString() const;
};

struct HaplotypeEvent;
using EventMap = std::vector<HaplotypeEvent>;

class Haplotype {
public:
    Haplotype() = default;
    // Borrows the bases.
    Haplotype(const char* b, uint64_t len, const GenomeLoc& loc, bool ref)
        : bases(b), length(len), location(loc), isRef(ref) {}
    // A copy owns its bases when the original does.
    Haplotype(const Haplotype& o);
    Haplotype& operator=(const Haplotype& o);
    virtual ~Haplotype();

    // "bases=%s,len=%d,GenomeLoc=%s,isRef=%c,score=%d*.001,cigar=%s".
    std::string toString() const;
    // Appends the SNPs, insertions and deletions of the CIGAR against the
    // reference haplotype (which must contain this haplotype's span).
    void computeEvents(const Haplotype& ref, EventMap& out) const;

    const char* bases = nullptr;
    uint64_t length = 0;
    GenomeLoc location;
    bool isRef = false;
    double score = 0;
    Cigar cigar;
    bool ownsBases = false;
};

// A difference against the reference haplotype: an indel starts at the
// reference base before it, and its allele at the haplotype base before it.
struct HaplotypeEvent {
    enum Type : int { SNP = 0, INSERTION = 1, DELETION = 2 };
    int type;
    GenomeLoc location;
    const Haplotype* haplotype;  // borrowed
    int offset;                  // of the allele in the haplotype's bases
    int alleleLength;
    std::string allele() const { return std::string(haplotype->bases + offset, size_t(alleleLength)); }
};

// The haplotype's text, then ",events=EventMap{" and "location/allele," per
// event, then "}"; no newline.
void printHaplotypeEvents(FILE* f, const Haplotype& hap, const Haplotype& ref);

// A new array of length + 1 bytes with a NUL after the bases (two bytes
// for an empty one); freed with delete[].
char* copyBases(const char* bases, uint64_t length);

// Byte order over the shorter length, then shorter first.
bool haplotypeBasesLess(const Haplotype& a, const Haplotype& b);

// The outcome of one k-mer size: 0 nothing assembled, 1 no reference
// source or sink after cleaning, 2 assembled.
class AssemblyResult {
public:
    // Throws "graph is NULL, status is %d" for a status above 0 without a graph.
    AssemblyResult(int status, std::unique_ptr<SeqGraph> graph);
    int kmerSize() const { return graph ? graph->kmerSize : -1; }
    int status;
    std::unique_ptr<SeqGraph> graph;
};

// One region's assembly: results by k-mer size (owned), its own copies of
// the distinct haplotypes (length, then bytes) in the order added, and the
// reference haplotype (the first copy added with isRef).
class AssemblyResultSet {
public:
    AssemblyResultSet() = default;
    AssemblyResultSet(const AssemblyResultSet&) = delete;
    AssemblyResultSet& operator=(const AssemblyResultSet&) = delete;
    ~AssemblyResultSet() { clear(); }

    // Misuse (a null argument, another result of the same size) throws
    // std::runtime_error. False when nothing was added.
    bool add(const Haplotype* hap);
    bool add(AssemblyResult* result);
    bool add(const Haplotype* hap, AssemblyResult* result);
    bool contains(const char* bases, uint64_t length) const;
    void clear();

    const std::vector<Haplotype*>& haplotypeList() const { return haplotypes; }

    std::map<int, AssemblyResult*> results;
    std::vector<Haplotype*> haplotypes;
    Haplotype* refHaplotype = nullptr;

private:
    struct Less {
        bool operator()(const Haplotype* a, const Haplotype* b) const;
    };
    std::set<const Haplotype*, Less> set_;
};
