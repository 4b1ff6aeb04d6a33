// Realigner: indel realignment. Rewrites the reads as ReadWriter does, but
// around realignment targets (known indels, read indels and clustered point
// events) realigns the reads to the consensus that lowers their summed
// mismatch quality most, and fixes the mates of the reads it moves.
//
// Each engine widens its shard by 3500 bases on both sides, scans the
// widened stretch for targets window by window, and hands every read, in
// nearly coordinate order, to its mate fixer: unchanged, or through a
// target. The fixer writes only the records whose (final) position lies in
// the shard itself, so a read in a margin is realigned for context by both
// neighbours and written by its own shard.
#pragma once
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/readproc/readwriter.h"
#include "algo/readproc/realignermatefixer.h"

class VCFCache;
struct VcfLine;
class AlignedRead;

// Bit mask of diagnostic output on standard error (the "dbglevel"
// environment variable): 1 emitted reads, 2 cleaning trace, 4 cleaned
// targets, 8 events, 16 locus marks, 32 mate fixer, 64 windows.
extern int realignDebugLevel;
// 'A' 0, 'C' 1, 'G' 2, 'T' 3, every other byte 4; a base is regular when
// its code is at most 3.
extern uint8_t baseCodeTable[256];
inline bool isRegularBase(char c) { return baseCodeTable[uint8_t(c)] <= 3; }

// Evidence of one position of a scanned stretch.
struct LocusEvidence {
    enum : uint32_t { kIndel = 1, kPoint = 2, kInsertion = 4 };
    uint32_t flags = 0;
    int32_t farestPos = -1;  // furthest read or known-event end reaching here
};

// A realignment target in the making: merged events of nearby positions.
struct RealignEvent {
    enum : int { kPointType = 1, kIndelType = 2 };
    RealignEvent(const char* contig, uint32_t locStart, uint32_t locStop, int32_t farestPos, int type);
    // Merges a following event into this one.
    void merge(const RealignEvent& next);
    // Cleaned only when true: an interval [eventStart, eventStop] shorter
    // than 500 bases.
    bool isReportable() const {
        return eventStop >= eventStart && eventStart >= 0 && eventStop - eventStart < 500;
    }
    // Where the target begins: its interval's start, else its first event.
    uint32_t start() const { return eventStart >= int32_t(locStart) ? uint32_t(eventStart) : locStart; }

    const char* contig;
    uint32_t locStart;
    uint32_t locStop;
    int32_t farestPos;
    int32_t eventStart = -1;
    int32_t eventStop = -1;
    int type;
    std::vector<int> pointEvents;
};

// Kind of a VCF record: 0 no ALT allele, 1 SNP, 2 MNP, 3 indel, 4 mixed.
enum VariantKind : int { kVariantNone = 0, kVariantSnp = 1, kVariantMnp = 2, kVariantIndel = 3, kVariantMixed = 4 };
int variantType(const char* ref, int refLength, const std::vector<std::string>& alts);

class Realigner : public ReadWriter {
public:
    class Engine : public ReadWriter::Engine {
    public:
        Engine(Realigner* owner, DriverContext* threadContext);
        ~Engine() override;
        void beginShard() override;
        void processReads(uint32_t windowBegin, uint32_t windowEnd) override;

        // Marks the evidence of [b, e) and appends or merges its events
        // into pendingTargets.
        void execCreateTarget(uint32_t b, uint32_t e);
        // Hands on, unchanged, the reads of the list up to the first one
        // that ends after pos.
        void emitReadsUpTo(uint32_t pos, std::list<Read*>& list);
        // Gathers a reportable target's reads from the list, cleans them
        // and hands them on.
        void execTargetAlign(const RealignEvent& target, std::list<Read*>& list);
        void cleanReads(const RealignEvent& target, std::vector<Read*>& reads,
                        std::unordered_map<Read*, AlignedRead*>& cleanedReads);
        void outputCleanedReads(std::vector<Read*>& readsToClean, std::vector<Read*>& readsNotToClean,
                                std::unordered_map<Read*, AlignedRead*>& cleanedReads);

        RealignMateFixer mateFixer;
        std::vector<LocusEvidence> evidence;
        uint32_t scanEnd = 0;
        std::vector<RealignEvent> pendingTargets;
        std::vector<VCFCache*> knownSites;
        int chunkSize;
        bool allGroupsExcluded;
        bool anyGroupExcluded;
        bool hasTargetList;
        const ContigIntervalMap* targetIntervals;
        int intervalCursor = 0;
        const std::vector<Interval>* contigIntervals = nullptr;
        Read* lastEmitted = nullptr;
        uint32_t widenedBegin = 0;
        uint32_t widenedEnd = 0;

    private:
        // Drops the list's nodes up to lastEmitted (all of them when it is
        // not there); false when lastEmitted is set and not in the list.
        bool skipEmitted(std::list<Read*>& list);
        // Whether a read of a target may be realigned.
        bool isCleanable(const Read& read) const;
        // Recomputes NM and MD (where present) of a realigned record.
        void refreshTags(BamRecord& record);

        std::vector<const VcfLine*> lines_;
        std::vector<char> refBuffer_;
        std::vector<BamRecord*> scratch_;
    };

    Realigner(DriverContext* ctx, int argc, char** argv);
    ~Realigner() override;
    Algo::Engine* createEngine(DriverContext* threadContext) override;

    std::vector<std::string> knownSitesPaths;
    std::vector<VCFCache*> knownSites;
    int chunkSize = 10000;
    bool hasTargetList = false;
    ContigIntervalMap targetIntervals;
    bool allGroupsExcluded = false;
    bool anyGroupExcluded = false;
};

// Read platforms whose reads are never realigned.
bool isExcludedPlatform(const char* platform);
// Debug text of a record: name, flag, contig index, position + 1, mapping
// quality, CIGAR, mate contig ("=" when the same), mate position + 1,
// insert size, bases and qualities + 33 (each aux field after a tab with
// withAux); no newline.
void printRecord(FILE* out, const BamRecord& record, bool withAux);
