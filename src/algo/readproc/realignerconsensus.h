// The reads and candidate consensuses of one realignment target, the
// scoring of reads against consensuses, the choice of the best one and the
// realignment of the reads that prefer it.
//
// Offsets are counted in the target's reference window, which starts at
// leftMostIndex on the contig; a read's bases and qualities are its aligned
// bases, from the first one after its leading soft clip.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

struct BamRecord;
class Read;
class thread_coop;

typedef std::vector<uint32_t> CigarWords;  // BAM-encoded: length << 4 | operator

// The working copy of one read of a target.
class AlignedRead {
public:
    AlignedRead(Read* read, int leadClip, int trailClip);
    virtual ~AlignedRead();
    AlignedRead(const AlignedRead&) = delete;
    AlignedRead& operator=(const AlignedRead&) = delete;

    // newCigar = the read's CIGAR without its clips: from the first element
    // that is not S, H or P up to the next such element.
    void setUnclippedCigar();
    // newCigar = c between the read's own leading and trailing clips.
    void setClippedCigar(const CigarWords& c);
    // Frees a built record; whether the read is to be realigned: a new
    // CIGAR that differs from the read's, at most limit bases away.
    bool finalizeUpdate(int limit);
    // End (exclusive) on the reference of newCigar placed at newStart (the
    // read's own start when -1).
    int64_t newEnd() const;
    // The realigned record (built once): the read's record with newCigar,
    // newStart, the bin and realignedMappingQual. With handOver the caller
    // owns it.
    BamRecord* getRecord(bool handOver);

    int alignedLength() const;  // bases between the clips
    const char* bases() const;  // from the first aligned base
    const uint8_t* quals() const;

    Read* read;
    int leadClip;
    int trailClip;
    BamRecord* record = nullptr;
    int newStart = -1;
    CigarWords newCigar;
    int realignedMappingQual;
    int mismatchScore = 0;
    int alignedScore = 0;
};

struct Consensus {
    int refPos = 0;
    int mismatchSum = 0;
    CigarWords cigar;
    std::string str;
};

// The consensus of a known indel at pos (REF length r, ALT text alt).
// Throws "altLen == refLen in createConsensus" for equal lengths.
void createConsensus(const std::string& ref, int leftMostIndex, int pos, int r, const std::string& alt,
                     Consensus& out);
// The reference window with the read's single indel; false when the read
// has none or more than one, starts before the window, runs past it or
// inserts a base that is not A, C, G or T.
bool consensusFromRead(const std::string& ref, int leftMostIndex, const AlignedRead& read, Consensus& out);
// The CIGAR with its single indel moved left to the start of its repeat,
// never past the aligned block before it; a copy when the CIGAR has not
// exactly one I or D.
CigarWords leftAlignIndel(const CigarWords& cigar, const char* ref, int refLength, const char* bases,
                          int refIndex, int readIndex);

// Summed quality of the read's bases that differ from seq (both bases
// regular) at the read's own offset moved by e; 99 per base past the end of
// seq. May return early once above limit.
int mismatchQualSum(const AlignedRead& read, const std::string& seq, int leftMostIndex, int e, int limit);
// Summed quality of the read's bases that differ from the reference along
// its own CIGAR.
int mismatchingQualities(const AlignedRead& read, const std::string& ref, int leftMostIndex);
// The read's best offset on the consensus and its score there.
struct BestOffset {
    int position;
    int score;
};
BestOffset findBestOffset(const AlignedRead& read, const Consensus& consensus, int leftMostIndex);

// The consensus that lowers the reads' summed score most (the earliest on
// ties), with the reads that prefer it and their offsets; null when there
// is no consensus.
Consensus* findBestConsensus(const std::string& ref, int leftMostIndex, const std::vector<AlignedRead*>& reads,
                             std::vector<Consensus>& consensuses, std::vector<int>& readIndexes,
                             std::vector<int>& offsets);
// The same result, with the consensuses scored in tasks of about chunkSize
// read-consensus pairs on the pool. A task's exception is rethrown after
// every task has ended.
Consensus* findBestConsensusCoop(thread_coop* pool, const std::string& ref, int leftMostIndex,
                                 const std::vector<AlignedRead*>& reads, std::vector<Consensus>& consensuses,
                                 std::vector<int>& readIndexes, std::vector<int>& offsets, int chunkSize);
// One task: consensuses [first, last), pairs into their rows of the table.
void cleanReads_findBestConChunk(const std::string& ref, unsigned int leftMostIndex,
                                 const std::vector<AlignedRead*>& reads, std::vector<Consensus>& consensuses,
                                 std::vector<int>& table, int first, int last, std::atomic<int>& bestMismatchSum);

// Realigns a read at offset q of the consensus: new start and CIGAR (an
// empty CIGAR keeps the read as it is); false when the consensus CIGAR does
// not start as M-indel or I-M.
bool updateRead(const Consensus& consensus, int leftMostIndex, AlignedRead& read, int q);
// Whether the realignment leaves fewer columns of mismatches than before.
bool reducesEntropy(const std::vector<AlignedRead*>& reads, const std::string& ref, int leftMostIndex, FILE* stream);

// What one target's choice needs and gives.
struct ConsensusChoice {
    const std::string* ref;
    int leftMostIndex;
    std::vector<AlignedRead*>* altReads;
    std::vector<Consensus>* consensuses;
    int64_t totalRawMismatchSum;
    int chunkSize;
    thread_coop* pool;  // null: sequential search
    FILE* debug;        // cleaning trace, or null
    // Length of the window's contig: the window's bytes past it are zeros
    // that match any base, and no read may be placed on them.
    int64_t contigLength = INT64_MAX;
};
// Picks the best consensus and, when the gain is worth it, realigns the
// reads that prefer it: each realigned AlignedRead moves from altReads into
// cleaned. Returns the improvement (-1 without a consensus).
double chooseAndRealign(const ConsensusChoice& choice, std::unordered_map<Read*, AlignedRead*>& cleaned);

// Debug printers of the cleaning trace.
void printAlignedRead(FILE* out, const AlignedRead& read);
void printConsensus(FILE* out, const Consensus& consensus);
