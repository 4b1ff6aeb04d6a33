// Realignment of low-confidence split-read evidence through an external
// short-read aligner: the candidates the inversion and deletion/duplication
// passes keep, the FASTQ written for the aligner, the read-back of its SAM
// and the records written from where the reads aligned.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "algo/TNsv/svcalls.h"
#include "algo/TNsv/svsplit.h"
#include "algo/TNsv/svvcf.h"

namespace sv {

constexpr uint32_t kNoHit = 2147483647;

// One candidate whose ends the aligner is to place. Which end is refined
// depends on the list it is in (see the read-back).
struct RealignCandidate {
    std::string seq1;  // the read (the L read of a two-read candidate)
    std::string contig;
    std::string seq2;  // the R read of a two-read candidate
    int32_t support = 0;
    int32_t end1 = 0;
    int32_t end2 = 0;
    int32_t offset1 = 0;
    int32_t offset2 = 0;
    int32_t orientation = 0;
    std::array<double, 4> mapq{};
    float ratio1 = 0, ratio2 = 0;
    std::vector<float> depth1, depth2;
    char refBase = 'N';
};

using CandidateList = std::vector<RealignCandidate>;

// The lists by read-name prefix; FS and FD never receive a candidate.
struct RealignLists {
    CandidateList IS, ID, DS, DD, FS, FD;
};

// Read-name prefix to candidate kind.
enum RealignKind { kRS = 0, kDS = 1, kIS = 2, kDD = 3, kID = 4, kFS = 5, kFD = 6 };
extern const std::map<std::string, int> realignPrefixes;

// The depth files of the pileup prefixes (normal first, then tumour).
struct DepthTable {
    explicit DepthTable(std::vector<std::string> p) : prefixes(std::move(p)), caches(prefixes.size()) {}
    std::vector<std::string> prefixes;
    std::vector<DepthCache> caches;
    std::vector<float> around(uint32_t position, const std::string& contig) {
        return MeanDepthsAround(caches, prefixes, position, contig);
    }
    std::vector<float> over(uint32_t a, uint32_t b, const std::string& contig) {
        return MeanDepths(caches, prefixes, a, b, contig, contig);
    }
    bool twoPrefixes() const { return prefixes.size() == 2; }
};

struct SplitHit {
    std::string contig;
    uint32_t position = kNoHit;
    int32_t mapq = 0;
    int32_t support = 0;
    double avgMapq = 0;
};

using RealignMap = std::map<std::string, std::vector<SplitRecord*>>;
using HitMap = std::map<std::string, std::vector<SplitHit>>;

struct RealignParams {
    long MinSVSize = 150;
    long MaxSVSize = 1000000;
    long MinMutLen = 40;
    long MinReadSupport = 8;
    long InitMinMutLen = 70;
    long InitMinReadSupport = 5;
};

// True when the two (sequence, junction) pairs overlap without a mismatch at
// some shift (the overlap search of the merge, without its pieces).
bool SequencesOverlap(const std::pair<std::string, size_t>& entry, const std::string& seq, size_t junction);

// The active records whose joined sequence (either strand) overlaps no
// sequence a call already used.
void ChooseRealignRecords(SvCallState& st, RealignMap& map);

// False when a write failed.
bool WriteCandidateFastq(const CandidateList& list, FILE* fq, const char* prefix);
bool WriteCandidatePairFastq(const CandidateList& list, FILE* fq, const char* prefix);
bool WriteRealignFastq(const std::vector<SplitRecord*>& records, const std::string& contig, const SplitGroups& groups,
                       const SplitRecords& splits, std::vector<SplitHit>& hits, FILE* fq, const RealignParams& p);

// 0 when the whole file was read, -1 when it stopped at a line that is not
// SAM or at a read name the exchange did not write (messages on standard
// error; badLine, when given, gets the line's number and text, cut to 200
// bytes).
int ReadRealignedSam(const std::string& path, const RealignMap& map, DepthTable& depth, HitMap& hits,
                     RealignLists& lists, long MaxSVSize, std::string* badLine = nullptr);

// Per (contig, forward strand): the L-read positions of one candidate.
using CollectedReads = std::map<std::pair<std::string, bool>, std::vector<int32_t>>;
void RefineWithCollectedReads(RealignCandidate& c, int32_t Q, bool forward, const std::string& rname,
                              const CollectedReads& collected, DepthTable& depth);

struct StoredLRead {
    int32_t position = int32_t(kNoHit);
    std::vector<float> depths;
};
using StoredLReads = std::map<std::pair<std::string, bool>, StoredLRead>;
void PairIdRead(RealignCandidate& c, int32_t J, bool forward, const std::vector<float>& D, const std::string& rname,
                const StoredLReads& stored, double& bestSum);

void WriteInversionCandidates(const CandidateList& list, SvVcfFile& out, const char* alt, unsigned& svCounter,
                              long MinSVSize, long MaxSVSize);
void WriteDelDupCandidates(const CandidateList& list, SvVcfFile& out, unsigned& svCounter, long MinSVSize,
                           long MaxSVSize);
void WriteSplitHits(SvCallState& st, const RealignMap& map, const HitMap& hits, bool fus, long MinSVSize,
                    long MaxSVSize);

// Runs `/bin/sh -c '<mapCmd> "$1" <"$2" >"$3" 2>"$4"'` with the paths as
// arguments (standard error kept when verbose), in a process group that a
// failing or stopped run ends. Throws when the shell cannot be started or
// the command fails, with the tail of its standard error.
void RunAligner(const std::string& mapCmd, const std::string& reference, const std::string& fastq,
                const std::string& sam, const std::string& errPath, bool verbose);

// The whole exchange, in a private folder made from tmpPrefix (registered
// with the run's temporary files) and removed at the end whatever happens.
// Throws on failure, an aligner output that is not SAM of the reads given
// among them.
void RealignCandidates(SvCallState& st, DepthTable& depth, RealignLists& lists, const RealignParams& p,
                       const std::string& mapCmd, const std::string& reference, const std::string& tmpPrefix,
                       bool fus, bool verbose);

}  // namespace sv
