/*
 * Builds candidate haplotypes for a reference window from the alleles that aligned reads show at
 * each position, without a k-mer graph. Run::assemble counts alleles into table_, adds those found
 * by realigning soft clips, and lets choose split the surviving positions into features_ with
 * several alleles and singles_ with one allele that is not the reference. With two or more
 * features the reads are walked again to see which alleles occur together, and these scaffolds are
 * merged into colors, each giving one haplotype. Every step reads what the previous one stored in
 * Run, so the order is fixed.
 */
#include "algo/assembler/featuregraph.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/assembler/smithwaterman.h"
#include "driver/logger.h"
#include "readdata/read.h"
#include "readdata/readclip.h"

namespace {
Logger logger("FeatureGraphAssembler");

const SWScores kClipScores{25, -50, -110, -6};

// ---------------------------------------------------------------- options

long integerOption(const char* algo, const std::string& name, const char* value) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(value, &end, 10);
    // An unmoved end means that no digit was read. The int bounds let FeatureGraphSettings::set
    // cast the result without loss.
    if (end == value || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        throw std::invalid_argument(std::string(algo) + ": invalid " + name + " " + value);
    return v;
}

double ratioOption(const char* algo, const std::string& name, const char* value) {
    char* end = nullptr;
    double v = strtod(value, &end);
    if (end == value) throw std::invalid_argument(std::string(algo) + ": invalid " + name + " " + value);
    return v;
}

// ---------------------------------------------------------------- tables

struct Allele {
    // The read bases standing for one reference position: one base for a match or mismatch, more
    // when inserted bases are included, and empty when the position is deleted.
    std::string text;
    int count;
};

// The alleles seen at one reference position. index maps an allele's text to its place in alleles,
// which stays in order of first sight; scaffolds and colors store these places as allele numbers,
// so the two members must change together.
struct Feature {
    int pos = 0;
    char refBase = 0;
    int depth = 0;
    std::vector<Allele> alleles;
    std::map<std::string, int> index;

    void add(const std::string& text, int count) {
        auto [it, fresh] = index.try_emplace(text, int(alleles.size()));
        if (fresh)
            alleles.push_back({text, count});
        else
            alleles[size_t(it->second)].count += count;
        ++depth;
    }
    int find(const std::string& text) const {
        auto it = index.find(text);
        return it == index.end() ? -1 : it->second;
    }
};

// Soft-clip sequences, longer first, then bytes.
struct LongerFirst {
    // extendRecords depends on this order: when a sequence comes up, each longer one it could be a
    // prefix of has already been grouped.
    bool operator()(const std::string& a, const std::string& b) const {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    }
};
using ClipMap = std::map<std::string, std::vector<const Read*>, LongerFirst>;

// Clips that agree from the alignment's edge outward, represented by the longest. derived keeps
// the positions and alleles its realignment produced, so that buildScaffolds can credit them to
// each read of the group. The reads must stay sorted for the binary search there.
struct SoftClipRecord {
    std::string sequence;
    std::vector<const Read*> reads;  // sorted by pointer
    std::vector<std::pair<int, std::string>> derived;
};

// The clips that meet the aligned part of their reads at one position. Leading sequences are
// stored from that edge outward, so they run backwards; trailing ones run forwards.
struct ClipSide {
    ClipMap leading, trailing;
    std::vector<SoftClipRecord> leadingRecords, trailingRecords;
};

// Scaffold order: entry by entry, a smaller index first, -1 after all.
struct ScaffoldLess {
    // Since -1 comes last, the map lists the scaffolds that begin at feature 0 first, then those
    // beginning at feature 1, and so on. buildColors takes its layers in this order. Both vectors
    // must have the same length.
    bool operator()(const std::vector<int>& a, const std::vector<int>& b) const {
        for (size_t i = 0; i < a.size(); ++i) {
            if (a[i] == b[i]) continue;
            unsigned x = unsigned(a[i]), y = unsigned(b[i]);  // -1 is the largest
            return x < y;
        }
        return false;
    }
};

// One distinct scaffold with the number of reads that showed it. The entries other than -1 lie
// within the half-open range first..last.
struct ScaffoldRecord {
    std::vector<int> entries;
    int support;
    int first, last;
};

// A haplotype in the making: the union of the scaffolds merged so far, with their supports added
// up. An entry of -1 is still undecided.
struct Color {
    std::vector<int> entries;
    double support;
};

// Everything of one call.
class Run {
public:
    // Settings, reference and clips are held by reference and must outlive the object. The soft
    // clip table has one slot more than the window, because a leading clip may end at E_ itself.
    Run(const FeatureGraphSettings& s, int debug, const Haplotype& ref, const std::vector<ReadClip>& clips)
        : s_(s), debug_(debug), ref_(ref), clips_(clips) {
        B_ = ref.location.begin;
        E_ = ref.location.end;
        W_ = E_ - B_;
        table_.resize(size_t(std::max(W_, 0)));
        for (int i = 0; i < W_; ++i) {
            table_[size_t(i)].pos = B_ + i;
            table_[size_t(i)].refBase = ref.bases[i];
        }
        if (s.fg_extend_softclip) clipTable_.resize(size_t(std::max(W_, 0)) + 1);
    }

    void assemble(AssemblyResultSet& caller);

private:
    // collect and buildScaffolds both filter with this test, so the second pass sees the same
    // reads whose alleles were counted. The window and the clip are half-open, so merely touching
    // is not enough.
    bool used(const ReadClip& c) const {
        const Read& r = *c.read;
        return c.readEnd - c.readBeg >= s_.minReadLength && r.mapq >= s_.minMappingQuality && !(r.extFlags & 0x01) &&
               int64_t(c.refBeg) < E_ && int64_t(c.refEnd) > B_;
    }
    // One buffer serves all clips, so the result must be used up before the next call.
    const uint8_t* qualities(const ReadClip& c) {
        const int n = c.readEnd - c.readBeg;
        if (qualBuf_.size() < size_t(std::max(n, 1))) qualBuf_.resize(size_t(std::max(n, 1)));
        return getClipQuals(qualBuf_.data(), c);
    }
    // The quality of read offset o: the clip's (mates merged) inside it.
    static uint8_t qualAt(const ReadClip& c, const uint8_t* q, int o) {
        return o >= c.readBeg && o < c.readEnd ? q[o - c.readBeg] : c.read->qualities()[o];
    }
    template <class Close>
    void walkAlleles(const ReadClip& c, const uint8_t* q, Close close) const;
    void collect();
    void collectSoftClips(const ReadClip& c, const uint8_t* q);
    void extendSoftClips();
    void extendRecords(int i, ClipMap& map, std::vector<SoftClipRecord>& records, bool leading);
    void choose();
    void buildScaffolds();
    void buildColors();
    Haplotype* haplotypeOf(const std::vector<int>& color) const;
    std::string featureLine(const char* label, const Feature& f, const std::vector<int>* counts) const;

    const FeatureGraphSettings& s_;
    int debug_;
    const Haplotype& ref_;
    const std::vector<ReadClip>& clips_;
    int B_, E_, W_;
    std::vector<Feature> table_;
    std::vector<ClipSide> clipTable_;
    std::vector<Feature> features_, singles_;
    std::map<std::vector<int>, int, ScaffoldLess> scaffolds_;
    std::vector<Color> colors_;
    std::vector<uint8_t> qualBuf_;
};

// The read's alleles over [max(B, clip begin), min(E, clip end)): a base of
// quality above the minimum, an insertion with the base after it (whatever
// its quality), an empty allele per deleted position.
template <class Close>
void Run::walkAlleles(const ReadClip& c, const uint8_t* q, Close close) const {
    // Reports each position through close once its allele is complete, which is known only when
    // the next position starts. A read ATCG with 1M1I2M from position 100 gives A at 100, TC at
    // 101 and G at 102; with a deletion at 101 instead, that position gets an empty text.
    const Read& r = *c.read;
    const char* bases = r.sequence();
    const Locus lo = Locus(std::max<int64_t>(B_, c.refBeg)), hi = Locus(std::min<int64_t>(E_, c.refEnd));
    Read::BlockIter it;
    r.beginBlocks(it, lo, hi, Read::kBlockAligned | Read::kBlockInsertion | Read::kBlockDeletion);
    bool open = false;
    int openPos = 0;
    std::string text;
    auto closeOpen = [&]() {
        if (open) close(openPos, text);
        open = false;
    };
    while (r.nextBlock(it)) {
        if (it.kind == Read::kBlockAligned) {
            for (Locus p = it.blockRefBeg; p < it.refPos && int64_t(p) < E_; ++p) {
                const int o = int(it.blockReadBeg + (p - it.blockRefBeg));
                // An insertion has already opened this position, so its base completes that allele
                // whatever its quality.
                if (open && int(p) == openPos) {
                    text += bases[o];
                    continue;
                }
                closeOpen();
                // The comparison is strict: a base of exactly the minimum quality leaves the read
                // without an allele here, which differs from the empty text of a deletion.
                if (qualAt(c, q, o) > s_.fg_min_base_qual) {
                    open = true;
                    openPos = int(p);
                    text.assign(1, bases[o]);
                }
            }
        } else if (it.kind == Read::kBlockInsertion) {
            const int p = int(it.blockRefBeg);
            // An insertion belongs to the base after it, and that base is outside the window.
            if (p >= E_) break;
            std::string ins(bases + it.blockReadBeg, it.readPos - it.blockReadBeg);
            if (open && p == openPos) {
                text += ins;
            } else {
                closeOpen();
                open = true;
                openPos = p;
                text = ins;
            }
        } else if (it.kind == Read::kBlockDeletion) {
            for (Locus p = it.blockRefBeg; p < it.refPos && int64_t(p) < E_; ++p) {
                // An insertion directly before a deletion keeps its text at the first deleted
                // position. The remaining ones get empty alleles.
                if (open && int(p) == openPos) continue;
                closeOpen();
                open = true;
                openPos = int(p);
                text.clear();
            }
        }
    }
    closeOpen();
}

void Run::collectSoftClips(const ReadClip& c, const uint8_t* q) {
    const Read& r = *c.read;
    const char* bases = r.sequence();
    // Leading clip: the stretch between the clip's start and the first aligned base is read from
    // the aligned base outward, as if it lay on the reference without indels. For refBeg 95,
    // readBeg 0 and an alignment starting at 100, position 99 is read offset 4.
    const int lo = int(std::max<int64_t>(B_, c.refBeg));
    const int a = int(std::min<int64_t>(E_, r.pos));
    if (lo < a) {
        std::string run;
        for (int p = a - 1; p >= lo; --p) {
            const int o = int(c.readBeg + (p - int64_t(c.refBeg)));
            // The first weak base ends the sequence instead of being skipped, because the
            // sequences must stay contiguous for prefix grouping and alignment.
            if (o < 0 || o >= r.seqLen || !(qualAt(c, q, o) > s_.fg_min_base_qual)) break;
            run += bases[o];
        }
        if (!run.empty()) clipTable_[size_t(a - B_)].leading[run].push_back(&r);
    }
    const int t = int(std::max<int64_t>(B_, r.end));
    const int hi = int(std::min<int64_t>(E_, c.refEnd));
    if (t < hi) {
        std::string run;
        for (int p = t; p < hi; ++p) {
            // Offsets are counted back from the clip's end, since indels within the aligned part
            // shift any offset counted from its start.
            const int o = int(p + int64_t(c.readEnd) - int64_t(c.refEnd));
            if (o < 0 || o >= r.seqLen || !(qualAt(c, q, o) > s_.fg_min_base_qual)) break;
            run += bases[o];
        }
        if (!run.empty()) clipTable_[size_t(t - B_)].trailing[run].push_back(&r);
    }
}

void Run::collect() {
    for (const ReadClip& c : clips_) {
        if (!used(c)) continue;
        const uint8_t* q = qualities(c);
        walkAlleles(c, q, [this](int p, const std::string& text) { table_[size_t(p - B_)].add(text, 1); });
        if (s_.fg_extend_softclip) collectSoftClips(c, q);
    }
}

void Run::extendRecords(int i, ClipMap& map, std::vector<SoftClipRecord>& records, bool leading) {
    if (map.empty()) return;
    // Groups: a proper prefix of a grouped sequence joins the first such group.
    for (auto& [seq, reads] : map) {
        // With ACGT already grouped, ACG and AC join it, while ACT starts a group of its own. A
        // sequence that fits several groups goes to the first.
        auto g = std::find_if(records.begin(), records.end(), [&](const SoftClipRecord& x) {
            return x.sequence.size() > seq.size() && x.sequence.compare(0, seq.size(), seq) == 0;
        });
        if (g == records.end()) {
            records.push_back(SoftClipRecord{seq, reads, {}});
        } else {
            g->reads.insert(g->reads.end(), reads.begin(), reads.end());
        }
    }
    std::string refPart;
    if (leading) {
        // Reversed like the leading clips themselves, so that both texts begin at the alignment's
        // edge. The trailing side needs no reversal and uses the reference from i to the window's
        // end.
        refPart.assign(ref_.bases, size_t(i - B_));
        std::reverse(refPart.begin(), refPart.end());
    }
    for (SoftClipRecord& rec : records) {
        std::sort(rec.reads.begin(), rec.reads.end());
        if (!leading) refPart.assign(ref_.bases + (i - B_), size_t(E_ - i));
        if (refPart.empty()) continue;
        Cigar cigar;
        SMITHWATERMAN::SWResult res(&cigar);
        // The thread's aligner, kept: its block is reserved once and grows in
        // place, which a fresh aligner per record would pay for every time.
        thread_local SMITHWATERMAN::SWPairwiseAlignmentWithAlterPath sw;
        sw.overhand_strategy = SMITHWATERMAN::LEADING_AS_INDEL;
        sw.align(res, refPart.data(), int(refPart.size()), rec.sequence.data(), int(rec.sequence.size()), &kClipScores);
        // The threshold is a score per clip base. At 15 a clip of 10 bases needs 150; ten matches
        // score 250, and nine with one mismatch 9 * 25 - 50 = 175. The product is taken in 64 bits
        // to avoid overflow.
        if (cigar.empty() || res.score < int64_t(s_.fg_extend_softclip_thresh) * int64_t(rec.sequence.size())) continue;
        std::string seq = rec.sequence;
        // Turned back to reading direction, so that the walk below goes left to right for both
        // sides.
        if (leading) {
            std::reverse(cigar.begin(), cigar.end());
            std::reverse(seq.begin(), seq.end());
        }
        // A leading clip ends at i, so its start lies the length of the aligned reference before
        // it: for i = 100 and 3M1D2M that is 94.
        const int start = leading ? i - cigar.getReferenceLength() : i;
        // The whole group counts for each allele derived from its longest sequence, including
        // reads whose own clip ended sooner.
        const int count = int(rec.reads.size());
        int p = start;
        size_t k = 0;
        bool open = false;
        int openPos = 0;
        std::string text;
        auto close = [&]() {
            if (!open) return;
            Feature& f = table_[size_t(openPos - B_)];
            auto [it, fresh] = f.index.try_emplace(text, int(f.alleles.size()));
            if (fresh)
                f.alleles.push_back({text, count});
            else
                f.alleles[size_t(it->second)].count += count;
            ++f.depth;
            rec.derived.push_back({openPos, text});
            open = false;
        };
        for (const CigarItem& e : cigar) {
            if (e.op->isMatch() || e.op == CigarOperator::D) {
                for (int n = 0; n < e.length; ++n, ++p) {
                    close();
                    text.clear();
                    if (e.op != CigarOperator::D) text += seq[k++];
                    open = true;
                    openPos = p;
                }
            } else if (e.op == CigarOperator::I) {
                // No base is open when the CIGAR begins with an insertion. The reference base
                // before it then serves as its anchor, or nothing at the window's first position,
                // where no such base is available.
                if (!open) {
                    open = true;
                    if (p > B_) {
                        openPos = p - 1;
                        text.assign(1, ref_.bases[p - 1 - B_]);
                    } else {
                        openPos = p;
                        text.clear();
                    }
                }
                text.append(seq, k, size_t(e.length));
                k += size_t(e.length);
            } else {
                throw std::runtime_error("invalid cigar op ");
            }
        }
        close();
        // The walk has to arrive exactly at the edge where the aligned part of the reads begins.
        if (leading && p != i) throw std::runtime_error("pos != s + i");
    }
}

// Runs after collect has filled the maps and before choose, because it adds alleles to table_.
// Slot W_ is included for leading clips that end at the window's end.
void Run::extendSoftClips() {
    for (int i = 0; i <= W_; ++i) {
        ClipSide& side = clipTable_[size_t(i)];
        extendRecords(B_ + i, side.leading, side.leadingRecords, true);
        extendRecords(B_ + i, side.trailing, side.trailingRecords, false);
    }
}

// Copies the surviving alleles into new features, which renumbers them. table_ is in order of
// position, so features_ and singles_ are too, and a position enters at most one of them;
// haplotypeOf needs both properties.
void Run::choose() {
    for (const Feature& f : table_) {
        if (f.depth < s_.fg_min_depth || f.alleles.empty()) continue;
        Feature copy;
        copy.pos = f.pos;
        copy.refBase = f.refBase;
        copy.depth = f.depth;
        for (const Allele& a : f.alleles) {
            // The reference base is one base long as well, so it has to pass the SNP limits like
            // any other. Deletions and insertions use the indel limits.
            const bool snp = a.text.size() == 1;
            const int support = snp ? s_.fg_min_snp_support : s_.fg_min_indel_support;
            const double ratio = snp ? s_.fg_min_snp_ratio : s_.fg_min_indel_ratio;
            // Both the absolute and the relative limit must hold. With depth 40 and ratio 0.25 a
            // count of 10 passes and 9 fails.
            if (a.count < support || double(f.depth) * ratio > double(a.count)) continue;
            copy.index[a.text] = int(copy.alleles.size());
            copy.alleles.push_back(a);
            ++copy.depth;
        }
        if (copy.alleles.empty()) continue;
        // A single survivor is no choice between haplotypes. If it is the reference base the
        // position is dropped; otherwise it goes into every haplotype.
        if (copy.alleles.size() == 1) {
            if (copy.alleles[0].text == std::string(1, copy.refBase)) continue;
            singles_.push_back(std::move(copy));
        } else {
            features_.push_back(std::move(copy));
        }
    }
}

// Gives each read a vector with one allele number per feature, -1 where it shows no chosen allele,
// and counts equal vectors. For three features, a read with allele 0 at the first and allele 2 at
// the last counts for [0, -1, 2].
void Run::buildScaffolds() {
    const size_t F = features_.size();
    std::vector<int> featureAt(size_t(std::max(W_, 0)), -1);
    for (size_t k = 0; k < F; ++k) featureAt[size_t(features_[k].pos - B_)] = int(k);
    std::vector<int> scaffold(F, -1);
    // Files the finished read's vector and clears it for the next one. Vectors without any allele
    // are not counted, so buildColors can rely on each scaffold having a first entry.
    auto count = [&]() {
        if (std::any_of(scaffold.begin(), scaffold.end(), [](int x) { return x != -1; })) ++scaffolds_[scaffold];
        std::fill(scaffold.begin(), scaffold.end(), -1);
    };
    // Texts that choose rejected are not found and leave the entry at -1. A later note for the
    // same feature overwrites an earlier one.
    auto note = [&](int p, const std::string& text) {
        if (p < B_ || p >= E_) return;
        int k = featureAt[size_t(p - B_)];
        if (k < 0) return;
        int a = features_[size_t(k)].find(text);
        if (a >= 0) scaffold[size_t(k)] = a;
    };
    auto fromRecords = [&](const std::vector<SoftClipRecord>& records, const Read* r) {
        // Within one slot and side the first group containing the read supplies its alleles, and
        // the search ends there.
        for (const SoftClipRecord& rec : records)
            if (std::binary_search(rec.reads.begin(), rec.reads.end(), r)) {
                for (auto& [p, text] : rec.derived) note(p, text);
                return;
            }
    };
    const Read* previous = nullptr;
    for (const ReadClip& c : clips_) {
        if (!used(c)) continue;
        // Clips of one read add to the same vector as long as they follow each other in the list,
        // so the filing waits until the read changes. The last read is filed after the loop.
        if (c.read != previous) count();
        previous = c.read;
        const uint8_t* q = qualities(c);
        const Read& r = *c.read;
        const int64_t a = std::min<int64_t>(E_, r.pos);
        // These conditions and the slot repeat those of collectSoftClips, so the lookup reaches
        // the records in which the read's clip was stored.
        if (s_.fg_extend_softclip && std::max<int64_t>(B_, c.refBeg) < a)
            fromRecords(clipTable_[size_t(a - B_)].leadingRecords, &r);
        walkAlleles(c, q, note);
        const int64_t t = std::max<int64_t>(B_, r.end);
        if (s_.fg_extend_softclip && t < std::min<int64_t>(E_, c.refEnd))
            fromRecords(clipTable_[size_t(t - B_)].trailingRecords, &r);
    }
    count();
    for (auto it = scaffolds_.begin(); it != scaffolds_.end();)
        it = it->second < s_.fg_min_scaffold_support ? scaffolds_.erase(it) : std::next(it);
}

// Only positions where both have an allele can conflict, so testing the scaffold's own range is
// enough. [0, -1, 1] accepts [-1, 2, 1] but not [1, 2, -1].
bool compatible(const Color& c, const ScaffoldRecord& r) {
    for (int k = r.first; k < r.last; ++k)
        if (r.entries[size_t(k)] != -1 && c.entries[size_t(k)] != -1 && r.entries[size_t(k)] != c.entries[size_t(k)])
            return false;
    return true;
}

// Greedy merging. Given [0,0,-1] with 5 reads, [1,1,-1] with 3 and [-1,0,1] with 4, the first two
// become colors; the third fits only the first, which turns into [0,0,1] with support 9. The
// second color keeps its gap until the end, when it is filled.
void Run::buildColors() {
    const int F = int(features_.size());
    std::vector<ScaffoldRecord> records;
    for (auto& [entries, support] : scaffolds_) {
        ScaffoldRecord r{entries, support, -1, 0};
        for (int k = 0; k < F; ++k)
            if (entries[size_t(k)] != -1) {
                if (r.first < 0) r.first = k;
                r.last = k + 1;
            }
        records.push_back(std::move(r));
    }
    size_t next = 0;
    for (int L = 1; L <= F; ++L) {
        // One layer holds the scaffolds whose first allele is at feature L - 1. The scan only
        // moves forward, which works because the map is sorted by that feature.
        std::vector<ScaffoldRecord*> layer;
        while (next < records.size() && records[next].first == L - 1) layer.push_back(&records[next++]);
        if (layer.size() > 1)
            std::sort(layer.begin(), layer.end(), [](const ScaffoldRecord* x, const ScaffoldRecord* y) {
                // The strongest scaffold of a layer chooses its color first. The comparison of
                // entries only makes ties come out the same way each time.
                if (x->support != y->support) return x->support > y->support;
                for (size_t k = 0; k < x->entries.size(); ++k)
                    if (x->entries[k] != y->entries[k]) return x->entries[k] > y->entries[k];
                return false;
            });
        for (ScaffoldRecord* r : layer) {
            Color* best = nullptr;
            // Among fitting colors the one with most support wins, and the earlier one on a tie.
            // The pointer is looked up anew for each scaffold, since adding a color may move the
            // vector's elements.
            for (Color& c : colors_)
                if (compatible(c, *r) && (!best || c.support > best->support)) best = &c;
            if (!best) {
                colors_.push_back(Color{r->entries, double(r->support)});
                continue;
            }
            for (size_t k = 0; k < r->entries.size(); ++k) {
                if (r->entries[k] == -1) continue;
                if (best->entries[k] != -1 && best->entries[k] != r->entries[k])
                    throw std::runtime_error("coloring result is not compatiable");
                best->entries[k] = r->entries[k];
            }
            best->support += r->support;
        }
    }
    // Descending by entries, -1 above every index.
    std::stable_sort(colors_.begin(), colors_.end(), [](const Color& x, const Color& y) {
        for (size_t k = 0; k < x.entries.size(); ++k) {
            if (x.entries[k] == y.entries[k]) continue;
            if (x.entries[k] == -1) return true;
            if (y.entries[k] == -1) return false;
            return x.entries[k] > y.entries[k];
        }
        return false;
    });
    // The sort above decides which colors survive the cut. A negative limit keeps them all.
    if (s_.fg_max_haplotype >= 0 && colors_.size() > size_t(s_.fg_max_haplotype)) colors_.resize(size_t(s_.fg_max_haplotype));

    // Printed before the gaps are filled, because a filled entry could make a color conflict with
    // scaffolds it accepts now.
    if (debug_) {
        // Support of each allele from the scaffolds that some kept color takes.
        std::string text = "Features covered by color:\n";
        for (int k = 0; k < F; ++k) {
            std::vector<int> counts(features_[size_t(k)].alleles.size(), 0);
            for (const ScaffoldRecord& r : records) {
                if (r.entries[size_t(k)] < 0) continue;
                if (std::any_of(colors_.begin(), colors_.end(), [&](const Color& c) { return compatible(c, r); }))
                    counts[size_t(r.entries[size_t(k)])] += r.support;
            }
            text += featureLine("Features", features_[size_t(k)], &counts);
        }
        fputs(text.c_str(), stderr);
    }
    for (Color& c : colors_)
        for (int k = 0; k < F; ++k)
            if (c.entries[size_t(k)] == -1) {
                const auto& alleles = features_[size_t(k)].alleles;
                // A color without evidence for a feature gets its highest-numbered allele with a
                // count, so no -1 reaches haplotypeOf.
                int last = 0;
                for (size_t a = 0; a < alleles.size(); ++a)
                    if (alleles[a].count > 0) last = int(a);
                c.entries[size_t(k)] = last;
            }
}

// Writes the window's sequence from left to right, with r as the first reference position not yet
// written. For a window 100..106 and allele TC at 103 it writes 3 reference bases, TC and 2 more
// reference bases, and the CIGAR becomes 3M1I3M. The caller has to delete the result.
Haplotype* Run::haplotypeOf(const std::vector<int>& color) const {
    std::string text;
    Cigar cigar;
    int r = B_;
    // A single never equals the reference base, so one is enough to rule out a reference
    // haplotype. Each chosen feature allele must then equal its reference base as well.
    bool isRef = singles_.empty();
    size_t fi = 0, si = 0;
    auto visit = [&](int p, const std::string& allele) {
        if (p > r) {
            text.append(ref_.bases + (r - B_), size_t(p - r));
            cigar.add(p - r, CigarOperator::M);
        }
        if (allele.empty()) {
            cigar.add(1, CigarOperator::D);
        } else {
            // The last base of the text takes the reference position and the bases before it count
            // as inserted. Merging in add joins this M with neighbouring match runs.
            text += allele;
            if (allele.size() > 1) cigar.add(int(allele.size()) - 1, CigarOperator::I);
            cigar.add(1, CigarOperator::M);
        }
        r = p + 1;
    };
    for (;;) {
        while (fi < features_.size() && color[fi] == -1) ++fi;
        const bool haveF = fi < features_.size(), haveS = si < singles_.size();
        if (!haveF && !haveS) break;
        if (haveF && haveS && features_[fi].pos == singles_[si].pos)
            throw std::runtime_error("p_scaffold == p_singleFeature");
        // Merges the two lists by position. visit needs ascending positions, since it can only
        // copy reference forward from r.
        if (haveF && (!haveS || features_[fi].pos < singles_[si].pos)) {
            const Feature& f = features_[fi];
            const std::string& allele = f.alleles[size_t(color[fi])].text;
            isRef = isRef && allele.size() == 1 && allele[0] == f.refBase;
            visit(f.pos, allele);
            ++fi;
        } else {
            visit(singles_[si].pos, singles_[si].alleles[0].text);
            ++si;
        }
    }
    if (E_ > r) {
        text.append(ref_.bases + (r - B_), size_t(E_ - r));
        cigar.add(E_ - r, CigarOperator::M);
    }
    Haplotype* h = new Haplotype(copyBases(text.data(), text.size()), text.size(),
                                 GenomeLoc{0, B_, E_, ref_.location.contig}, isRef);
    h->ownsBases = true;
    h->cigar = std::move(cigar);
    // The CIGAR built from the alleles is replaced by one from a fresh alignment against the whole
    // window.
    if (s_.alignToReference) {
        Cigar aligned;
        CigarUtils::computeCigar(ref_.bases, W_, h->bases, int(h->length), aligned);
        h->cigar = std::move(aligned);
    }
    return h;
}

// counts, when given, must have one number per allele of f and replaces the stored counts. A
// deletion is shown as a dash, and text too long for the buffer is cut short.
std::string Run::featureLine(const char* label, const Feature& f, const std::vector<int>* counts) const {
    char buf[256];
    snprintf(buf, sizeof buf, "%s at %s:%u(%c,%d) ", label, ref_.location.contig, unsigned(f.pos), f.refBase, f.depth);
    std::string s = buf;
    for (size_t a = 0; a < f.alleles.size(); ++a) {
        int n = counts ? (*counts)[a] : f.alleles[a].count;
        if (f.alleles[a].text.empty())
            snprintf(buf, sizeof buf, "-(%d) ", n);
        else
            snprintf(buf, sizeof buf, "%s(%d) ", f.alleles[a].text.c_str(), n);
        s += buf;
    }
    return s + "\n";
}

// Haplotypes are gathered in a local set together with the reference, sorted, and only then added
// to the caller's set, so they arrive there in ranked order.
void Run::assemble(AssemblyResultSet& caller) {
    AssemblyResultSet local;
    local.add(&ref_);
    collect();
    if (s_.fg_extend_softclip) extendSoftClips();
    choose();
    const bool verbose = debug_ & 4;
    if (verbose) {
        std::string text;
        if (s_.fg_extend_softclip)
            for (int side = 0; side < 2; ++side)
                for (int i = 0; i <= W_; ++i) {
                    const auto& list = side ? clipTable_[size_t(i)].trailingRecords : clipTable_[size_t(i)].leadingRecords;
                    for (const SoftClipRecord& rec : list) {
                        char buf[512];
                        snprintf(buf, sizeof buf, "%s softclip at %s:%u %s generates ", side ? "trailing" : "leading",
                                 ref_.location.contig, unsigned(B_ + i), rec.sequence.c_str());
                        text += buf;
                        for (auto& [p, t] : rec.derived) text += std::to_string(p) + ":" + t + " ";
                        text += "\n";
                    }
                }
        for (const Feature& f : features_) text += featureLine("Features", f, nullptr);
        for (const Feature& f : singles_) text += featureLine("Single Features", f, nullptr);
        fputs(text.c_str(), stderr);
    }
    std::vector<std::pair<Haplotype*, double>> made;
    const size_t F = features_.size();
    // Without features there is one haplotype, carrying just the singles. A single feature needs
    // no linking, so each of its alleles makes one haplotype. Both cases score 0.
    if (F == 0) {
        made.push_back({haplotypeOf({}), 0});
    } else if (F == 1) {
        for (size_t a = 0; a < features_[0].alleles.size(); ++a) made.push_back({haplotypeOf({int(a)}), 0});
    } else {
        buildScaffolds();
        if (verbose) {
            std::string text;
            for (auto& [entries, n] : scaffolds_) {
                for (size_t k = 0; k < F; ++k) {
                    if (entries[k] == -1) continue;
                    const std::string& t = features_[k].alleles[size_t(entries[k])].text;
                    text += std::to_string(k) + ":" + std::to_string(features_[k].pos) + "_" + (t.empty() ? "-" : t) + "+";
                }
                text += "(" + std::to_string(n) + ")\n";
            }
            fputs(text.c_str(), stderr);
        }
        buildColors();
        for (const Color& c : colors_) made.push_back({haplotypeOf(c.entries), c.support});
    }
    for (auto& [h, score] : made) {
        h->score = score;
        if (verbose) fprintf(stderr, "haplotype: %s \n", h->toString().c_str());
        local.add(h);
        delete h;
    }
    if (verbose && F >= 2 && logger.enabled(kLogInfo))
        logger.logf(kLogInfo, "%lu features, %lu scaffolds, %lu colors", (unsigned long)F,
                    (unsigned long)scaffolds_.size(), (unsigned long)colors_.size());
    std::vector<Haplotype*> list = local.haplotypeList();
    // Reference first, then higher score, shorter length and base order. Scores are compared as
    // whole millionths, so smaller differences count as ties. Lengths are equal by the time memcmp
    // runs, so it stays within both sequences.
    std::stable_sort(list.begin(), list.end(), [](const Haplotype* x, const Haplotype* y) {
        if (x->isRef != y->isRef) return x->isRef;
        const long long sx = (long long)(x->score * 1000000), sy = (long long)(y->score * 1000000);
        if (sx != sy) return sx > sy;
        if (x->length != y->length) return x->length < y->length;
        return memcmp(x->bases, y->bases, x->length) < 0;
    });
    if (verbose) fprintf(stderr, "total haplotype: %d \n", int(list.size()));
    for (Haplotype* h : list) caller.add(h);
    if (verbose) {
        fprintf(stderr, "select %d haplotypes\n", int(caller.haplotypes.size()));
        for (size_t i = 0; i < caller.haplotypes.size(); ++i)
            fprintf(stderr, "haplotype %d : %s \n", int(i), caller.haplotypes[i]->toString().c_str());
    }
    local.clear();
}

}  // namespace

// Names listed here must also be handled in set(), which answers false for others. The entry with
// a null name closes the list.
const OptionSpec FeatureGraphSettings::kOptions[] = {
    {"fg_min_base_qual", 1, 0, nullptr},
    {"fg_min_depth", 1, 0, nullptr},
    {"fg_min_indel_support", 1, 0, nullptr},
    {"fg_min_indel_ratio", 1, 0, nullptr},
    {"fg_min_snp_support", 1, 0, nullptr},
    {"fg_min_snp_ratio", 1, 0, nullptr},
    {"fg_min_scaffold_support", 1, 0, nullptr},
    {"fg_max_haplotype", 1, 0, nullptr},
    {"fg_extend_softclip", 1, 0, nullptr},
    {"fg_extend_softclip_thresh", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Returns false for a name it does not know and throws std::invalid_argument for a value it cannot
// read. Values are parsed before they are assigned, so a throw leaves the setting unchanged.
bool FeatureGraphSettings::set(const char* algo, const std::string& name, const char* value) {
    if (name == "fg_min_base_qual") {
        long v = integerOption(algo, name, value);
        // The limit is compared with 8-bit qualities. At 255 no base can pass, because the test
        // asks for more than the minimum.
        if (v < 0 || v > 255) throw std::invalid_argument(std::string(algo) + ": invalid fg_min_base_qual " + value);
        fg_min_base_qual = int(v);
    } else if (name == "fg_min_depth") {
        fg_min_depth = int(integerOption(algo, name, value));
    } else if (name == "fg_min_indel_support") {
        fg_min_indel_support = int(integerOption(algo, name, value));
    } else if (name == "fg_min_indel_ratio") {
        fg_min_indel_ratio = ratioOption(algo, name, value);
    } else if (name == "fg_min_snp_support") {
        fg_min_snp_support = int(integerOption(algo, name, value));
    } else if (name == "fg_min_snp_ratio") {
        fg_min_snp_ratio = ratioOption(algo, name, value);
    } else if (name == "fg_min_scaffold_support") {
        fg_min_scaffold_support = int(integerOption(algo, name, value));
    } else if (name == "fg_max_haplotype") {
        fg_max_haplotype = int(integerOption(algo, name, value));
    } else if (name == "fg_extend_softclip") {
        // Only the exact text 1 turns this on; any other value turns it off without an error.
        fg_extend_softclip = strcmp(value, "1") == 0;
    } else if (name == "fg_extend_softclip_thresh") {
        fg_extend_softclip_thresh = int(integerOption(algo, name, value));
    } else {
        return false;
    }
    return true;
}

// A new Run for each call keeps tables and counts from carrying over between windows.
void FeatureGraphAssembler::assemble(const Haplotype& ref, const std::vector<ReadClip>& clips, AssemblyResultSet& set) {
    Run run(*settings, debugFlags, ref, clips);
    run.assemble(set);
}
