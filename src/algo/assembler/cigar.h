// CIGARs of the assembler and the haplotype callers: the operator table, the
// Cigar vector with its merging append, projection of a read through its
// haplotype, trimming to a window of read bases, left-alignment of indels,
// and the haplotype-to-reference CIGAR (single and batched).
//
// Reads keep their BAM-encoded CIGAR words (Read::cigar); a Cigar is the
// assembler's own form. Operators are numbered as the BAM codes, so both
// forms print with kCigarOpLetters.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// One static object per operator; elements point at them and operators are
// compared by address.
struct CigarOperator {
    bool consumesQuery;
    bool consumesReference;
    char letter;
    uint8_t code;  // the BAM operator code

    // M, = and X, which the CIGAR operations treat alike.
    bool isMatch() const { return code == 0 || code == 7 || code == 8; }
    // The operator of a BAM code 0..8; null for any other code.
    static const CigarOperator* fromCode(int code);

    static const CigarOperator* const M;
    static const CigarOperator* const I;
    static const CigarOperator* const D;
    static const CigarOperator* const N;
    static const CigarOperator* const S;
    static const CigarOperator* const H;
    static const CigarOperator* const P;
    static const CigarOperator* const EQ;
    static const CigarOperator* const X;
};

struct CigarItem {
    int32_t length;
    const CigarOperator* op;
};

class Cigar : public std::vector<CigarItem> {
public:
    // Appends, adding the length to the last element when it has the same
    // operator. Lengths are not checked.
    void add(int32_t length, const CigarOperator* op) {
        if (!empty() && back().op == op)
            back().length += length;
        else
            push_back(CigarItem{length, op});
    }
    int getReadLength() const;
    int getReferenceLength() const;
};

// Affine scores: a gap of length k costs gapOpen + (k - 1) * gapExtend.
struct SWScores {
    int32_t match;
    int32_t mismatch;
    int32_t gapOpen;
    int32_t gapExtend;
};

// The batch aligner's one block of memory (see CigarUtils::prepareWorkspace).
// The join items, tie bits and reached flags are not used: the join keeps
// its few cells per thread and reads the ties from the backward scores.
struct SWWorkspace {
    int32_t* sf = nullptr;          // forward score
    int32_t* vf = nullptr;          // forward insertion value
    int32_t* join = nullptr;        // join score
    int32_t* cand3 = nullptr;       // candidate list, third field
    int32_t* bf = nullptr;          // forward back-track
    int32_t* insLenF = nullptr;     // forward insertion length
    int32_t* sb = nullptr;          // backward score
    int32_t* bb = nullptr;          // backward back-track
    int32_t* vb = nullptr;          // backward insertion value
    int32_t* insLenB = nullptr;     // backward insertion length
    int32_t* tb = nullptr;          // backward tie bits
    int32_t* joinB = nullptr;       // join back-track
    int32_t* cand1 = nullptr;       // candidate list, first field
    int32_t* cand2 = nullptr;       // candidate list, second field
    uint8_t* reached = nullptr;     // reached flags
    char* refBytes = nullptr;       // padded reference
    char* hapBytes = nullptr;       // padded haplotype
    int32_t rows = 0;               // longest haplotype + 21
    int32_t columns = 0;            // reference + 21
    int32_t validRows = 0;          // forward rows the last call left valid
    int32_t backwardRows = 1;       // backward rows (from row 0) the last call left valid
    bool reversedReference = false; // the batch's reference is in the backward fill's order
};

struct CigarUtils {
    // The process-wide scores of every haplotype and read alignment.
    static const SWScores swParameters;
    // Put before and after both sequences when a haplotype is aligned to
    // the reference, so that it is anchored at both ends.
    static constexpr std::string_view swPad{"NNNNNNNNNN"};

    // The read's CIGAR against the reference, from its CIGAR against the
    // haplotype and the haplotype's against the reference; appended to out.
    // Returns the read's start counted from the first reference base that
    // hapToRef covers.
    static int combine(const Cigar& readToHap, const Cigar& hapToRef, Cigar& out, int readStart);
    static std::string cigarString(const Cigar& cigar);

    // The haplotype's padded, trimmed, left-aligned CIGAR against the
    // reference window; false when the alignment needs a soft clip or does
    // not start at the reference's first base.
    static bool computeCigar(const char* ref, int refLength, const char* hap, int hapLength,
                             Cigar& out);
    // Grows the batch workspace (block and size, in bytes; the caller frees
    // the block) for a reference of refLength and haplotypes up to
    // maxHapLength, and lays out its items.
    static void prepareWorkspace(void*& block, uint32_t& size, int refLength, int maxHapLength,
                                 SWWorkspace& ws);
    // computeCigar for one haplotype of a batch sorted by bases: the first
    // forwardValid rows are those of the previous call (see the assembler's
    // batch protocol); the other row counts say which rows the previous and
    // the next haplotype share at the end.
    static bool computeCigarIncremental(const char* ref, int refLength, const char* hap,
                                        int hapLength, int forwardValid, int forwardEnd,
                                        int backwardValid, int backwardEnd, int maxHapLength,
                                        Cigar& out, SWWorkspace& ws, int overhangStrategy = 0);
};

// Replaces the CIGAR by its part over read positions start..end (both
// inclusive). Throws std::runtime_error on N, H or P (CIGAR unchanged).
void trimCigar(Cigar& cigar, int start, int end);

// Moves every indel left as far as the bases allow, one indel at a time,
// only within the match run right before it. out may be cigar itself.
void leftAlignCigarSequentially(const Cigar& cigar, const char* ref, int refLength,
                                const char* read, int readLength, int refIndex, int readIndex,
                                Cigar& out);

// A BAM-encoded CIGAR: "*" for no element, nothing for a negative count.
void printCigar(FILE* f, int count, const uint32_t* elements);
