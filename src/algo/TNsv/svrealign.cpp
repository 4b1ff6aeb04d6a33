/*
 * Takes split records that are still active, plus the inversion and deletion/duplication
 * candidates kept by earlier passes, has an external aligner place their reads, and turns the
 * placements into imprecise VCF records. RealignCandidates drives the steps in a fixed order:
 * choose records, write one FASTQ, run the shell command, read the SAM back, write the calls. The
 * read name is the only link between a SAM line and its origin: it carries the prefix, a contig or
 * L/R, and an index into a candidate list or a contig's record list. Those lists must therefore
 * keep their order and size from the FASTQ until the last call is written. SvCallState is shared
 * throughout: its used sequences and active groups decide what is chosen and are updated as split
 * hits are consumed.
 */
#include "algo/TNsv/svrealign.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "algo/TNsv/svpairs.h"
#include "driver/runfiles.h"

namespace sv {

// Each prefix that RealignCandidates writes needs an entry here, or the read-back rejects the
// aligner's whole output at the first such read.
const std::map<std::string, int> realignPrefixes = {{"RS", kRS}, {"DS", kDS}, {"IS", kIS}, {"DD", kDD},
                                                    {"ID", kID}, {"FS", kFS}, {"FD", kFD}};

// Only the yes or no matters here, so the shift that OverlapShift reports is dropped.
bool SequencesOverlap(const std::pair<std::string, size_t>& entry, const std::string& seq, size_t junction) {
    long shift;
    return OverlapShift(entry.first, entry.second, seq, junction, shift);
}

// The map holds pointers into st.splits, so those vectors must not grow or be reordered while the
// map is in use. A contig gets an entry only once one of its records is kept.
void ChooseRealignRecords(SvCallState& st, RealignMap& map) {
    for (auto& [contig, records] : st.splits)
        for (SplitRecord& r : records) {
            if (!IsActive(r, st.groups))
                continue;
            // The reverse complement is tested with its own junction, because a call may have
            // stored the same event as read from the other strand.
            std::string rc;
            size_t rcJunction;
            auto joined = JoinSplitSequence(r, rc, rcJunction);
            bool used = false;
            for (const auto& entry : st.usedSequences)
                if (SequencesOverlap(entry, joined.first, joined.second) || SequencesOverlap(entry, rc, rcJunction)) {
                    used = true;
                    break;
                }
            if (!used)
                map[contig].push_back(&r);
        }
}

namespace {

// The sequence is written a second time as the quality line: FASTQ needs one quality character per
// base, and base letters are valid ones. The name is PREFIX_MIDDLE_INDEX, which ReadRealignedSam
// takes apart again.
bool writeRead(FILE* fq, const char* prefix, const std::string& middle, size_t index, const std::string& seq) {
    return fprintf(fq, "@%s_%s_%zu\n%s\n+\n%s\n", prefix, middle.c_str(), index, seq.c_str(), seq.c_str()) >= 0;
}

}  // namespace

bool WriteCandidateFastq(const CandidateList& list, FILE* fq, const char* prefix) {
    bool ok = true;
    // The write stands before "&& ok", so a failed write does not skip the later ones and the
    // failure is still remembered.
    for (size_t i = 0; i < list.size(); ++i)
        ok = writeRead(fq, prefix, list[i].contig, i, list[i].seq1) && ok;
    return ok;
}

bool WriteCandidatePairFastq(const CandidateList& list, FILE* fq, const char* prefix) {
    bool ok = true;
    // L goes before R for each candidate; the read-back uses an R alignment only when the L read
    // of the same candidate was the last L it took in.
    for (size_t i = 0; i < list.size(); ++i) {
        ok = writeRead(fq, prefix, "L", i, list[i].seq1) && ok;
        ok = writeRead(fq, prefix, "R", i, list[i].seq2) && ok;
    }
    return ok;
}

// Leaves hits parallel to records: slot i belongs to record i, and a skipped record keeps kNoHit.
// The read name carries the same i, so indexes in the FASTQ may have gaps but never shift.
bool WriteRealignFastq(const std::vector<SplitRecord*>& records, const std::string& contig, const SplitGroups& groups,
                       const SplitRecords& splits, std::vector<SplitHit>& hits, FILE* fq, const RealignParams& p) {
    bool ok = true;
    hits.resize(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        hits[i].position = kNoHit;
        const SplitRecord& r = *records[i];
        if (!IsActive(r, groups) || r.avgMapq() < 5)
            continue;
        long s = long(SplitSupport({&r}, groups, splits));
        long clip = long(r.clippedSeq.size());
        // Either a shorter clip with more support or a longer clip with less will do. With the
        // default parameters a clip of 50 needs 8 supporting reads, while a clip of 80 passes with
        // 5; a clip of exactly 40 never passes.
        if (!((clip > p.MinMutLen && s >= p.MinReadSupport) || (clip > p.InitMinMutLen && s >= p.InitMinReadSupport)))
            continue;
        ok = writeRead(fq, "RS", contig, i, r.clippedSeq) && ok;
        hits[i].support = int32_t(s);
        hits[i].avgMapq = r.avgMapq();
    }
    return ok;
}

// Pairs one R position Q with the L positions collected on the same contig and strand, and moves
// the candidate to the pair with the smallest span, if that is smaller than its present one.
// Forward reads give (F, Q) as (end1, end2), reverse reads (Q, F). With ends 1000 and 5000 the
// span to beat is 4000; a forward F of 1500 and Q of 1800 give 300, so the ends become 1500 and
// 1800. A tie keeps the earlier pair.
void RefineWithCollectedReads(RealignCandidate& c, int32_t Q, bool forward, const std::string& rname,
                              const CollectedReads& collected, DepthTable& depth) {
    auto it = collected.find({rname, forward});
    if (it == collected.end())
        return;
    long best = std::labs(long(c.end2) - long(c.end1));
    for (int32_t F : it->second) {
        int32_t g = forward ? F : Q, h = forward ? Q : F;
        if (depth.twoPrefixes()) {
            // Positions can fall below zero after the read length or an offset is applied; without
            // the clamp the cast to unsigned would turn them into huge coordinates.
            double x = DepthRatio(depth.over(uint32_t(std::max(g, 0)), uint32_t(std::max(h, 0)), rname));
            // The depth ratio must agree with the order of the ends: g below h needs a ratio of at
            // most 1, h below g one of at least 1. Equal ends pass with any ratio.
            if ((g < h && x > 1) || (h < g && x < 1))
                continue;
        }
        long d = std::labs(long(F) - long(Q));
        if (d < best) {
            c.end1 = g;
            c.end2 = h;
            c.contig = rname;
            best = d;
        }
    }
}

// Joins an R position J to the L position stored for the same contig and strand, keeping the pair
// whose two depth ratios have the lowest sum. With ratio1 0.5 and ratio2 0.6 the caller starts
// bestSum at 1.1; a pair of 0.3 and 0.4 is taken and lowers it to 0.7, after which one of 0.3 and
// 0.5 is refused. The gate on ratio2 keeps its starting value throughout.
void PairIdRead(RealignCandidate& c, int32_t J, bool forward, const std::vector<float>& D, const std::string& rname,
                const StoredLReads& stored, double& bestSum) {
    double r = DepthRatio(D);
    // Written as a negated comparison so that a NaN ratio is turned away as well.
    if (!(r < c.ratio2))
        return;
    auto it = stored.find({rname, forward});
    // An entry may exist without a position: the read-back creates it with the candidate's own
    // depths, and it stays at kNoHit when no L alignment had a lower ratio.
    if (it == stored.end() || it->second.position == int32_t(kNoHit))
        return;
    int32_t m = it->second.position;
    // L must lie before R on the forward strand and after it on the reverse strand; equal
    // positions fail on both.
    if (forward ? !(m < J) : !(J < m))
        return;
    double t = DepthRatio(it->second.depths);
    if (t + r < bestSum) {
        bestSum = t + r;
        c.end1 = m;
        c.end2 = J;
        c.orientation = forward ? 1 : 0;
        c.contig = rname;
        c.depth1 = it->second.depths;
        c.depth2 = D;
    }
}

namespace {

// Accepts the text only when all of it is the number: empty text, trailing characters, a leading
// plus or blank, and values too large for T all fail, as does a minus sign for an unsigned T.
template <typename T>
bool wholeNumber(const char* text, T& out) {
    const char* end = text + strlen(text);
    auto [p, ec] = std::from_chars(text, end, out);
    return text != end && ec == std::errc() && p == end;
}

// What the read-back keeps between lines: the L reads of the current
// two-read candidate.
struct ReadBack {
    // Start values that match no candidate, so an R read that comes before any L read is ignored.
    int lKind = -1;
    long lIndex = -1;
    CollectedReads collected;
    StoredLReads stored;
    double bestSum = 0;
    // Guards against mixing candidates: if the L read of candidate 7 is unmapped, the state still
    // belongs to an earlier one, and the R read of 7 finds no match and changes nothing.
    bool current(int kind, long index) const { return lKind == kind && lIndex == index; }
};

// A line of the aligner's output as messages show it.
std::string shownLine(const std::string& text) {
    constexpr size_t kShown = 200;
    return text.size() > kShown ? text.substr(0, kShown) + "..." : text;
}

}  // namespace

int ReadRealignedSam(const std::string& path, const RealignMap& map, DepthTable& depth, HitMap& hits,
                     RealignLists& lists, long MaxSVSize, std::string* badLine) {
    // Messages name "the aligner's output": the file goes with the exchange.
    FILE* fp = fopen(path.c_str(), "r");
    if (!fp)
        throw std::runtime_error(std::string("cannot read the aligner's output: ") + strerror(errno));
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    ReadBack rb;
    std::vector<char*> f;
    int result = 0;
    std::string text;  // the current line, as read
    size_t lineNumber = 0;
    // Setting result both ends the read loop and becomes the return value. The lambda does not
    // leave the loop body by itself, so each use is followed by a break.
    auto reject = [&](const std::string& message) {
        fprintf(stderr, "%s\n", message.c_str());
        if (badLine)
            *badLine = "line " + std::to_string(lineNumber) + ": " + shownLine(text);
        result = -1;
    };
    auto wrongQname = [&](std::initializer_list<std::string> parts) {
        std::string message = "Wrong Qname:";
        for (const std::string& x : parts)
            message += " " + x;
        reject(shownLine(message));
    };
    while (result == 0 && (n = getline(&line, &cap, fp)) >= 0) {
        ++lineNumber;
        if (line[0] == '@')
            continue;
        // Only the line end goes.
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
            line[--n] = '\0';
        // The copy has to be taken before SplitTabs, which cuts the line up in place; badLine then
        // still shows the line with its tabs.
        text.assign(line, size_t(n));
        SplitTabs(line, f);
        unsigned flag = 0;
        int32_t pos = 0, mapq = 0;
        // SAM has 11 mandatory columns; flag, position and mapping quality are parsed here, so
        // later code can rely on them.
        if (f.size() < 11 || !wholeNumber(f[1], flag) || !wholeNumber(f[3], pos) || !wholeNumber(f[4], mapq)) {
            std::string message = "Wrong line from: the aligner's output:";
            for (char* x : f)
                message += std::string(" ") + x;
            reject(shownLine(message));
            break;
        }
        // PREFIX_MIDDLE_INDEX, the middle (a contig name) free to hold '_'.
        std::string qname = f[0];
        // Splitting at the first and last underscore leaves the others to the contig:
        // RS_chr1_random_12 gives RS, chr1_random and 12. A name with fewer than two underscores
        // is refused.
        size_t first = qname.find('_'), last = qname.rfind('_');
        if (first == std::string::npos || first == last) {
            if (first == std::string::npos)
                wrongQname({qname});
            else
                wrongQname({qname.substr(0, first), qname.substr(first + 1)});
            break;
        }
        std::string prefix = qname.substr(0, first), middle = qname.substr(first + 1, last - first - 1);
        std::string indexText = qname.substr(last + 1);
        auto kind = realignPrefixes.find(prefix);
        // A name the exchange never wrote: the aligner answered for other
        // reads than it was given (FS and FD are never written, and ignored).
        if (kind == realignPrefixes.end()) {
            reject(shownLine("Unrecognized SV prefix: " + prefix));
            break;
        }
        if (kind->second == kFS || kind->second == kFD)
            continue;
        size_t i;
        const bool pairRead = kind->second == kDD || kind->second == kID;
        // Null stands for RS alone at this point, as FS and FD have already been passed over; RS
        // indexes are checked against the contig's record list instead.
        const CandidateList* list = kind->second == kDS   ? &lists.DS
                                    : kind->second == kIS ? &lists.IS
                                    : kind->second == kDD ? &lists.DD
                                    : kind->second == kID ? &lists.ID
                                                          : nullptr;
        auto records = map.find(middle);
        // The number is parsed first, so i is set before the range checks read it. These checks
        // are what allow the unchecked indexing in the switch below.
        bool known = wholeNumber(indexText.c_str(), i) &&
                     (list ? i < list->size() : records != map.end() && i < records->second.size()) &&
                     (!pairRead || middle == "L" || middle == "R");
        if (!known) {
            wrongQname({prefix, middle, indexText});
            break;
        }
        // Names are checked on unmapped reads too: an aligner that renames
        // the reads it cannot place answers for reads it was not given.
        if (flag & 4)
            continue;
        const bool forward = !(flag & 16);
        const std::string rname = f[2];
        // One-read candidates accept only forward alignments on the contig they were written with.
        if ((kind->second == kDS || kind->second == kIS) && (!forward || rname != middle))
            continue;
        switch (kind->second) {
        case kRS: {
            const SplitRecord& rec = *records->second[i];
            std::vector<SplitHit>& hl = hits[middle];
            // Makes room when the caller's hits were not sized by WriteRealignFastq; new slots
            // start at kNoHit.
            if (hl.size() < records->second.size())
                hl.resize(records->second.size());
            SplitHit& h = hl[i];
            long d = std::labs(long(pos) - long(rec.pos)), dh = std::labs(long(h.position) - long(rec.pos));
            // An alignment on the record's own contig replaces one on another contig, and among
            // those on its own contig the nearest to the record wins. For a record at chr1:1000, a
            // hit at chr2:500 gives way to chr1:5000, then to chr1:1200; a later chr2 hit or
            // chr1:1300 changes nothing. A hit on another contig only fills an empty slot.
            bool keep = h.position != kNoHit && (rname != middle || (h.contig == middle && d >= dh));
            if (!keep) {
                h.contig = rname;
                h.position = uint32_t(pos);
                h.mapq = mapq;
            }
            break;
        }
        case kDS: {
            RealignCandidate& c = lists.DS[i];
            // end1 is fixed and end2 moves only closer to it: with ends 10000 and 12000, an
            // alignment at 10600 becomes end2, while one at 13000 is ignored.
            if (std::labs(long(pos) - c.end1) < std::labs(long(c.end2) - c.end1))
                c.end2 = pos;
            break;
        }
        case kIS: {
            RealignCandidate& c = lists.IS[i];
            long J = long(pos) + c.offset1;
            // K is the distance from end2 in the direction given by orientation, so a negative
            // value means the wrong side. With orientation -1 and end2 at 5000, J at 4200 gives
            // 800, and J at 5300 gives -300 and is dropped.
            long K = (J - c.end2) * c.orientation;
            if (K < 0 || K > MaxSVSize)
                break;
            if (depth.twoPrefixes()) {
                std::vector<float> D = depth.around(uint32_t(std::max(J, 0L)), c.contig);
                double r = DepthRatio(D);
                // With two depth prefixes the lowest ratio decides, not the distance. ratio1 is
                // lowered along with end1, so each later alignment has to beat the best one so
                // far.
                if (r < c.ratio1) {
                    c.ratio1 = float(r);
                    c.end1 = int32_t(J);
                    (c.orientation == -1 ? c.depth1 : c.depth2) = std::move(D);
                }
            } else if (K < long(c.offset1) + c.end1 - c.end2) {
                c.end1 = int32_t(J);
            }
            break;
        }
        case kDD: {
            RealignCandidate& c = lists.DD[i];
            if (middle == "L") {
                // An aligner may report several alignments for one L read. They add up while the
                // candidate stays the same and are cleared when a new one begins.
                if (!rb.current(kDD, long(i)))
                    rb.collected.clear();
                rb.lKind = kDD;
                rb.lIndex = long(i);
                // Takes the edge of the L read that faces the R read, counting the full read
                // length: a 100-base read at 1000 gives 1100 on the forward strand and 1000 on the
                // reverse. The R read below uses the opposite edges.
                rb.collected[{rname, forward}].push_back(pos + (forward ? int32_t(c.seq1.size()) : 0));
            } else if (rb.current(kDD, long(i))) {
                RefineWithCollectedReads(c, pos + (forward ? 0 : int32_t(c.seq2.size())), forward, rname,
                                         rb.collected, depth);
            }
            break;
        }
        case kID: {
            RealignCandidate& c = lists.ID[i];
            bool isL = middle == "L";
            int32_t offset = isL ? c.offset1 : c.offset2;
            int32_t length = int32_t((isL ? c.seq1 : c.seq2).size());
            // offset counts from the start of the read as written, so on the reverse strand it is
            // measured from the far end. For a 100-base read at 1000 with offset 30, J is 1030
            // forward and 1070 reverse.
            int32_t J = forward ? pos + offset : pos + length - offset;
            std::vector<float> D = depth.around(uint32_t(std::max(J, 0)), rname);
            if (isL) {
                if (!rb.current(kID, long(i))) {
                    rb.stored.clear();
                    rb.collected.clear();
                    // The sum of the candidate's own ratios is the mark to beat, so PairIdRead
                    // replaces its ends only with a pair of lower total.
                    if (depth.twoPrefixes())
                        rb.bestSum = double(c.ratio1) + double(c.ratio2);
                }
                rb.lKind = kID;
                rb.lIndex = long(i);
                if (depth.twoPrefixes()) {
                    // One L position is kept per contig and strand, the one with the lowest ratio.
                    // A new entry starts from the candidate's own depths without a position, so an
                    // alignment that is no better than those is not stored.
                    auto [it, added] = rb.stored.try_emplace({rname, forward});
                    if (added)
                        it->second.depths = c.depth1;
                    if (DepthRatio(D) < DepthRatio(it->second.depths))
                        it->second = {J, D};
                } else {
                    rb.collected[{rname, forward}].push_back(J);
                }
            } else if (rb.current(kID, long(i))) {
                if (depth.twoPrefixes())
                    PairIdRead(c, J, forward, D, rname, rb.stored, rb.bestSum);
                else
                    RefineWithCollectedReads(c, J, forward, rname, rb.collected, depth);
            }
            break;
        }
        }
    }
    free(line);
    fclose(fp);
    return result;
}

// Both ends count towards the size and both limits are inclusive: ends 1000 and 1149 make 150,
// which just meets the default minimum. The ends may come in either order.
void WriteInversionCandidates(const CandidateList& list, SvVcfFile& out, const char* alt, unsigned& svCounter,
                              long MinSVSize, long MaxSVSize) {
    for (const RealignCandidate& c : list) {
        long lo = std::min(c.end1, c.end2), hi = std::max(c.end1, c.end2);
        long size = hi - lo + 1;
        if (size >= MinSVSize && size <= MaxSVSize)
            WriteImpreciseSVRecord(out, alt, c.contig, uint32_t(lo), uint32_t(hi), svCounter, c.refBase);
    }
}

// The orientation says which end is p and which is d; p before d makes a deletion, anything else a
// duplication. With offset1 0, ends 1000 and 1500 and orientation 1, p is 1000 and e is 1501,
// giving a DEL from 1000 to 1500 of size 501. With orientation 0 the same ends give a DUP from
// 1001 to 1499.
void WriteDelDupCandidates(const CandidateList& list, SvVcfFile& out, unsigned& svCounter, long MinSVSize,
                           long MaxSVSize) {
    for (const RealignCandidate& c : list) {
        long p = c.end2, d = c.end1;
        if (c.orientation == 1)
            std::swap(p, d);
        long e = d - c.offset1 + 1;
        long size = std::labs(e - p);
        if (size >= MinSVSize && size <= MaxSVSize)
            WriteImpreciseSVRecord(out, p < d ? "DEL" : "DUP", c.contig, uint32_t(std::min(p, e)),
                                   uint32_t(std::max(p, e) - 1), svCounter, c.refBase);
    }
}

void WriteSplitHits(SvCallState& st, const RealignMap& map, const HitMap& hits, bool fus, long MinSVSize,
                    long MaxSVSize) {
    for (const auto& [contig, records] : map) {
        auto hl = hits.find(contig);
        if (hl == hits.end()) {
            fprintf(stderr, "Unable to find hit record for %s\n", contig.c_str());
            continue;
        }
        for (size_t i = 0; i < records.size() && i < hl->second.size(); ++i) {
            SplitRecord& r = *records[i];
            const SplitHit& h = hl->second[i];
            // Activity is asked again here, since earlier rounds of this loop deactivate records
            // through the same groups.
            if (!IsActive(r, st.groups) || h.position == kNoHit)
                continue;
            long v = long(r.pos), l = long(h.position);
            long clip = long(r.clippedSeq.size());
            char b = FirstBase(r.clippedSeq);
            if (h.contig == contig) {
                // For a left-side record the hit is the lower breakpoint of a deletion, moved past
                // the clipped bases. A record at 5000 with a 60-base clip placed at 3000 gives v
                // 3060 and l 5000, a DEL from 3060 to 4999. A right-side record uses both
                // positions as they are: 4000 placed at 1000 gives a DUP from 1000 to 3999.
                if (r.side == 'L') {
                    long oldL = l;
                    l = v;
                    v = oldL + clip;
                }
                long size = std::labs(l - v);
                if (size >= MinSVSize && size <= MaxSVSize)
                    WriteImpreciseSVRecord(st.out, v < l - 1 ? "DEL" : "DUP", contig, uint32_t(std::min(v, l)),
                                           uint32_t(std::max(v, l) - 1), st.svCounter, b);
            } else {
                if (r.side == 'R')
                    v += clip;
                if (fus)
                    WriteImpreciseSVRecord(st.out, "FUS", contig, uint32_t(std::min(v, l)),
                                           uint32_t(std::max(v, l) - 1), st.svCounter, b);
            }
            // Reached for every record with a hit, even when the size limits or fus kept it from
            // being written, so a placed record is used up either way.
            st.usedSequences.emplace_back(r.anchoredSeq + r.clippedSeq, r.anchoredSeq.size());
            Deactivate(r, st.groups);
        }
    }
}

namespace {

// The last lines of a file, at most about 2 KB.
std::string fileTail(const std::string& path) {
    // A file that cannot be opened yields empty text, and the caller then leaves the tail out of
    // its message.
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.size() > 2048)
        text = text.substr(text.size() - 2048);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

}  // namespace

void RunAligner(const std::string& mapCmd, const std::string& reference, const std::string& fastq,
                const std::string& sam, const std::string& errPath, bool verbose) {
    // The paths reach the shell only as arguments: blanks, quotes and
    // dollars in them change nothing.
    std::string script = mapCmd + " \"$1\" <\"$2\" >\"$3\"" + (verbose ? "" : " 2>\"$4\"");
    // The second "sh" becomes $0, which makes the reference $1, the reads $2, the output $3 and
    // the error file $4. When verbose, $4 is passed but the script does not use it.
    const char* argv[] = {"sh",          "-c",        script.c_str(),   "sh", reference.c_str(),
                          fastq.c_str(), sam.c_str(), errPath.c_str(), nullptr};
    // In a process group of its own, which a failing or stopped run ends
    // whole: nothing the command starts outlives the run.
    pid_t pid;
    int rc = spawnRunChild("/bin/sh", const_cast<char* const*>(argv), &pid);
    if (rc != 0) {
        fprintf(stderr, "Error in realigning\n");
        throw std::runtime_error(std::string("cannot start /bin/sh for the aligner command: ") + strerror(rc));
    }
    int status = waitRunChild(pid);
    if (status < 0)
        throw std::runtime_error(std::string("cannot wait for the aligner command: ") + strerror(errno));
    // A command that the shell cannot find ends up here too, as exit status 127, because the shell
    // itself did start.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return;
    std::string what = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                         : "signal " + std::to_string(WTERMSIG(status));
    // When verbose, the messages went straight to standard error and there is no file to quote.
    std::string tail = verbose ? std::string() : fileTail(errPath);
    fprintf(stderr, "Error in realigning\n");
    throw std::runtime_error("the aligner command failed with " + what +
                             (tail.empty() ? std::string() : "; its last messages:\n" + tail));
}

namespace {

// The private folder of one exchange, registered with the run's temporary
// files (a stopped or failed run removes it) and removed with everything in
// it when the exchange ends.
struct TempFolder {
    std::string path;
    explicit TempFolder(const std::string& prefix) : path(makeTempFolder(prefix, ".", "SV realignment")) {}
    ~TempFolder() { removeTempFolder(path); }
};

}  // namespace

// There is no early return for empty lists, so the aligner command also runs on an empty FASTQ and
// has to accept one.
void RealignCandidates(SvCallState& st, DepthTable& depth, RealignLists& lists, const RealignParams& p,
                       const std::string& mapCmd, const std::string& reference, const std::string& tmpPrefix,
                       bool fus, bool verbose) {
    if (verbose)
        fprintf(stderr, "\rRealigning...   \r");
    RealignMap map;
    ChooseRealignRecords(st, map);
    TempFolder dir(tmpPrefix);
    const std::string fqPath = dir.path + "/reads.fq", samPath = dir.path + "/reads.sam",
                      errPath = dir.path + "/aligner.err";
    HitMap hits;
    {
        FILE* fq = fopen(fqPath.c_str(), "w");
        if (!fq)
            throw std::runtime_error("cannot write the reads for the aligner beside " + tmpPrefix + ": " +
                                     strerror(errno));
        bool ok = WriteCandidateFastq(lists.IS, fq, "IS");
        ok = WriteCandidatePairFastq(lists.ID, fq, "ID") && ok;
        ok = WriteCandidateFastq(lists.DS, fq, "DS") && ok;
        ok = WriteCandidatePairFastq(lists.DD, fq, "DD") && ok;
        // hits[contig] creates the entry that WriteSplitHits later looks up, so each contig in the
        // map has one even if none of its reads was written.
        for (auto& [contig, records] : map)
            ok = WriteRealignFastq(records, contig, st.groups, st.splits, hits[contig], fq, p) && ok;
        ok = !ferror(fq) && ok;
        // fclose comes first in the condition so that the file is closed even after a failed
        // write. It also flushes buffered reads, which must be on disk before the aligner opens
        // the file, and its result catches a disk that fills up only then.
        if (fclose(fq) != 0 || !ok)
            throw std::runtime_error("cannot write the reads for the aligner beside " + tmpPrefix);
    }
    RunAligner(mapCmd, reference, fqPath, samPath, errPath, verbose);
    // Output that is not SAM of the reads given is the aligner's failure,
    // as a failed exit is: the calls it would refine are not silently lost.
    std::string badLine;
    // An exit status of 0 does not prove the output usable, so nothing is written to the VCF until
    // the whole file has been read without a rejected line.
    if (ReadRealignedSam(samPath, map, depth, hits, lists, p.MaxSVSize, &badLine) != 0) {
        fprintf(stderr, "Error in realigning\n");
        throw std::runtime_error("the output of the aligner command is not SAM of the reads it was given (" +
                                 badLine + "): check --sv_map_cmd");
    }
    WriteInversionCandidates(lists.IS, st.out, "INV", st.svCounter, p.MinSVSize, p.MaxSVSize);
    WriteInversionCandidates(lists.ID, st.out, "INV", st.svCounter, p.MinSVSize, p.MaxSVSize);
    WriteDelDupCandidates(lists.DS, st.out, st.svCounter, p.MinSVSize, p.MaxSVSize);
    WriteDelDupCandidates(lists.DD, st.out, st.svCounter, p.MinSVSize, p.MaxSVSize);
    WriteSplitHits(st, map, hits, fus, p.MinSVSize, p.MaxSVSize);
}

}  // namespace sv
