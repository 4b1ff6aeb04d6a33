// One step of splitting RNA reads at their junctions: every read with N
// operators becomes one piece per aligned section (hard clips standing for
// the rest of the read), the step's splices are collected, and pieces whose
// ends reach a few mismatching bases into an intron seen in the step are
// clipped back to the junction.
#pragma once
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "readdata/read.h"

struct BamRecord;

// One output candidate: a read made for a section or a clip (owned), or
// the input read itself.
struct SplitPiece {
    Read* read = nullptr;
    bool owned = false;
    int64_t unclippedStart = 0;
    int64_t unclippedEnd = 0;
    int64_t keptBegin = 0;
    int64_t keptEnd = 0;

    // Takes the unclipped range and the full kept range from the read.
    void resetRanges();
    bool hasPendingClip() const;
};

struct Splice {
    int64_t start;
    int64_t end;
    bool operator<(const Splice& o) const { return start != o.start ? start < o.start : end < o.end; }
    bool operator==(const Splice& o) const { return start == o.start && end == o.end; }
};

// The reference bases a step may compare against: [begin, end).
struct StepReference {
    const char* bases = nullptr;
    int64_t begin = 0;
    int64_t end = 0;
    bool covers(int64_t from, int64_t to) const { return bases && from >= begin && to <= end && from <= to; }
};

// Recomputes NM and MD of a new record, or fails the run.
typedef void (*TagRefresher)(void* context, BamRecord& record);

class JunctionSplitter {
public:
    struct Settings {
        int readahead = 300;
        bool ignoreOverhang = false;
        int overhangMaxBases = 40;
        int overhangMaxMismatches = 1;
    };
    JunctionSplitter() = default;
    ~JunctionSplitter();
    JunctionSplitter(const JunctionSplitter&) = delete;
    JunctionSplitter& operator=(const JunctionSplitter&) = delete;

    // One step over [o, m): the pieces of the reads (in list order) that
    // end after o and start before m, split pieces first, then the pieces
    // held for the overhang check; the caller owns the reads of owned
    // pieces and puts them in record order. pieceCount and spliceCount are the step's
    // histogram counts.
    void split(int64_t o, int64_t m, const std::list<Read*>& reads, const StepReference& ref,
               std::vector<SplitPiece>& out, int& pieceCount, int& spliceCount);

    Settings settings;
    // Called for every record made (NM and MD); may be null.
    TagRefresher refreshTags = nullptr;
    void* refreshContext = nullptr;

    // Exposed for the unit tests.
    // Records a splice once; checks the held pieces against a new one.
    void recordSplice(const Splice& splice);
    // Checks a piece against the step's splices, then holds it.
    void addPiece(SplitPiece piece);
    // Clips the piece when one of its ends overhangs the splice with too
    // many mismatches; true when it was clipped.
    bool checkOverhang(SplitPiece& piece, const Splice& splice);
    // Cuts the piece's read down to its kept range.
    void applyClip(SplitPiece& piece);
    void reset(const StepReference& ref);

    std::vector<SplitPiece> pieces;
    std::set<Splice> splices;
    std::map<int64_t, std::set<Splice>> byStart;
    std::map<int64_t, std::set<Splice>> byEnd;

private:
    // A new read from its fields (name, flags, mates, aux of source).
    // sourceRecord, when not null, is source already in record form.
    Read* makeRead(const Read& source, int32_t pos, const std::vector<uint32_t>& cigar, int offset, int length,
                   const BamRecord* sourceRecord = nullptr);
    // The piece of a read's operators [f, t) (t exclusive); b and d are the
    // reference and read lengths of the operators before f.
    SplitPiece makeSection(const Read& read, int f, int t, int64_t b, int64_t d, const BamRecord* sourceRecord);
    void splitRead(Read* read, int64_t lower, int64_t upper, std::vector<SplitPiece>& direct);
    void place(SplitPiece piece, std::vector<SplitPiece>& direct);

    // Cuts the per-base text fields of the whole read ("BI", "BD") of the
    // new record down to the bases it keeps, [offset, offset + length).
    void cutPerBaseFields(int sourceLength, int offset, int length);

    StepReference ref_;
    BamRecord* scratch_ = nullptr;
    std::string fieldScratch_;
};

// Folds D and N operators next to the leading and trailing hard clips into
// them, dropping P operators there; returns the length folded into the
// leading one.
int64_t foldClipNeighbours(std::vector<uint32_t>& cigar);
