#include "readdata/gvcfwriter.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "driver/shardloci.h"
#include "readdata/iohandle.h"
#include "readdata/linearindex.h"
#include "readdata/tabix.h"
#include "readdata/variant.h"

namespace {

// Block records carry one sample column, keyed by this name.
const std::vector<std::string> kBlockSamples = {"samples"};

constexpr int kContigNameSize = 1024;

bool listsMatch(const GQBlock& b) {
    if (b.empty()) return true;
    size_t n = b.end - b.start;
    return b.gq.size() == n && b.dp.size() == n && b.bases.size() == n;
}

// Reads one whole line (with its newline, if any) in pieces; false on a
// read error. An empty line means the end of the data.
bool readWholeLine(IOHandle* in, std::string& line) {
    char piece[1024];
    line.clear();
    for (;;) {
        ssize_t n = in->read_until(piece, sizeof piece - 1, '\n');
        if (n < 0) return false;
        if (n == 0) return true;
        line.append(piece, size_t(n));
        if (line.back() == '\n') return true;
    }
}

// A file position at or before the last record of s: the entry of its
// index's last window (the first record reaching that window, or starting
// in that bin), so that finding the last record reads a window's records,
// not the contig's.
off_t tailPosition(const GenomeIndex::ContigIndex* s) {
    int64_t tail = 0;
    if (auto* t = dynamic_cast<const Tabix::Index*>(s)) {
        for (auto it = t->linear.rbegin(); it != t->linear.rend() && tail == 0; ++it) tail = *it;
    } else if (auto* l = dynamic_cast<const LinearIndex::ChrIndex*>(s)) {
        // The last entry is the end of the data.
        if (l->bins.size() >= 2) tail = l->bins[l->bins.size() - 2];
    }
    return off_t(tail >= s->start && tail <= s->current ? tail : s->start);
}

// The ID of a "##contig=<...>" header line, or empty.
std::string contigLineId(const std::string& line) {
    static const std::string prefix = "##contig=<";
    if (line.rfind(prefix, 0) != 0) return std::string();
    size_t at = prefix.size();
    while (at < line.size()) {
        size_t next = line.find_first_of(",>", at);
        if (next == std::string::npos) next = line.size();
        if (line.compare(at, 3, "ID=") == 0) return line.substr(at + 3, next - at - 3);
        at = next + 1;
    }
    return std::string();
}

}  // namespace

void mergeGQBlock(GQBlock& b1, GQBlock& b2) {
    if (!(b1.start <= b2.end)) throw GQBlockLayoutError("b1.start <= b2.end");
    if (b2.start > b1.end) {  // a gap: nothing to join
        if (!(b2.end >= b1.end)) throw GQBlockLayoutError("b2.end >= b1.end");
        return;
    }
    uint32_t oldStart = b1.start;
    if (b2.end <= b1.end) {
        // b2 lies within b1's span: b1, cut to end where b2 ends, takes its place.
        size_t n = b2.end - b1.start;
        b1.truncateLists(n);
        b1.end = b2.end;
        std::swap(b1, b2);
        b1.reset(oldStart);
        return;
    }
    size_t n = b1.end - b2.start;  // b2's entries that b1 covers already
    if (b1.lo == b2.lo) {
        if (b1.minPL.size() != b2.minPL.size()) throw GQBlockLayoutError("b1.minPL.size() == b2.minPL.size()");
        b1.gq.append(b2.gq, n);
        b1.dp.append(b2.dp, n);
        b1.bases.append(b2.bases, n);
        for (size_t k = 0; k < b1.minPL.size(); k++) b1.minPL[k] = std::min(b1.minPL[k], b2.minPL[k]);
        b1.end = b2.end;
        std::swap(b1, b2);
        b1.reset(oldStart);
    } else if (n > 0) {
        // Another band: the later block starts where the earlier one ends.
        b2.gq.eraseFront(n);
        b2.dp.eraseFront(n);
        b2.bases.eraseFront(n);
        b2.start = b1.end;
    }
}

GVCFWriter::GVCFWriter(const std::string& owner, const GenomeIndex::Options& opts) : VCFWriter(owner, opts) {}

GVCFWriter::~GVCFWriter() {}

VCFWriter* GVCFWriter::clone() { return asPart(new GVCFWriter(name, options)); }

void GVCFWriter::layoutError(const char* condition) {
    std::string where = mergingFile ? std::string(" in file ") + mergingFile : std::string(" in a shard part");
    throw std::runtime_error(name + ": gVCF blocks out of order" + where + " (" + condition + ")");
}

void GVCFWriter::writeBlock(GQBlock& block, int mode) {
    if (mode != 0) {
        bool ok = block.write(out, contigName.c_str());
        if (mode < 0 && current) current->setStart(out->seek(0, SEEK_CUR));
        if (!ok) fail(": failed to write to file " + path, out);
    } else if (!block.empty()) {
        if (!listsMatch(block) || !current) layoutError("block lists");
        std::unique_ptr<VariantContext> record(VariantContext::fromGQBlock(block, contigName.c_str(), "samples"));
        {
            IndexEntry entry(this, uint32_t(record->pos), uint32_t(record->end));
            record->write(out, kBlockSamples);
        }
        if (out->error_code()) fail(": failed to write to file " + path, out);
    }
    block.reset(block.end);
}

void GVCFWriter::skipCovered(GenomeIndex::ContigIndex* s, IOHandle* part, GQBlock& first, uint32_t l) {
    auto readFailed = [&]() {
        throw std::runtime_error(name + ": failed to read from temp file, " + part->error_text());
    };
    if (s->count <= 0) {  // no records to skip (a loaded index may not even place them)
        first.reset(std::max(l, gqblk.end));
        return;
    }
    if (part->seek(s->start, SEEK_SET) < 0) readFailed();
    int skipped = 0;
    bool found = false;
    off_t linePosition = s->start;
    std::string line;
    for (;;) {
        linePosition = part->seek(0, SEEK_CUR);
        if (!readWholeLine(part, line)) readFailed();
        if (line.empty()) break;
        std::string_view contig;
        int64_t start, end;
        if (!parseRecordStart(line, &contig, &start, &end)) continue;
        if (contig != s->name) break;
        first.end = uint32_t(start);
        if (start >= int64_t(l)) {
            found = true;
            if (gqblk.end > first.end) {
                size_t keep = first.end > gqblk.start ? first.end - gqblk.start : 0;
                gqblk.end = first.end;
                gqblk.truncateLists(keep);
            }
            break;
        }
        skipped++;
    }
    // Every record of the part starts before l: the pending block is kept
    // whole, and the part's first block is empty where it ends.
    if (!found) first.end = std::max(l, gqblk.end);
    if (part->seek(linePosition, SEEK_SET) < 0) readFailed();
    s->trim(skipped, linePosition);
    // The index of a partial output counts its chunks, not its records, so
    // the count cannot tell whether records are left: the scan can.
    if (found && s->count < 1) s->count = 1;
    if (!found) s->count = 0;
    first.reset(first.end);
}

void GVCFWriter::merge(VCFWriter::Result* base, IOHandle* part) {
    Result* result = dynamic_cast<Result*>(base);
    GenomeIndex::ContigIndex* s = result ? result->ci : nullptr;
    uint32_t l;
    if (s && current && current->name == s->name) {
        l = gqblk.start;
    } else {
        if (!(s == nullptr && options.sharded)) {
            // In a partial output, a contig that wrote nothing else keeps its
            // only block open as its leading line, so that a later merge can
            // still join it with the previous partial output's last block.
            writeBlock(gqblk, options.sharded && leadingLine && !gqblk.empty() ? -1 : 0);
            leadingLine = false;
        }
        if (current) {
            endCurrentContig();
            if (!s && options.sharded) writeBlock(gqblk, 1);
        }
        if (!s) {
            gqblk.reset(0);
            return;
        }
        startMergedContig(s->name);
        contigName = s->name;
        gqblk.reset(0);
        leadingLine = options.sharded;
        l = 0;
    }
    GQBlock& first = result->first;
    GQBlock& last = result->last;
    if (!listsMatch(first) || !listsMatch(last)) layoutError("block lists");

    if (first.end > l && last.start > l) {
        // The normal case: the part begins where the previous one ended.
    } else if (first.end <= l && l < last.start) {
        skipCovered(s, part, first, l);
    } else {
        // The whole part lies before l.
        s->count = 0;
        if (last.end < l) last.reset(l);
        first.reset(l);
    }

    if (gqblk.end < gqblk.start) gqblk.end = gqblk.start;
    if (!(gqblk.start <= first.end)) layoutError("gqblk.start <= tgqblk0.end");
    try {
        mergeGQBlock(gqblk, first);
        mergeGQBlock(first, last);
    } catch (const GQBlockLayoutError& e) {
        layoutError(e.what());
    }
    if (!gqblk.empty()) {
        writeBlock(gqblk, leadingLine ? -1 : 0);
        leadingLine = false;
    }
    std::swap(gqblk, first);
    if (!gqblk.empty()) {
        writeBlock(gqblk, leadingLine ? -1 : 0);
        leadingLine = false;
    }
    if (s->count > 0) {
        if (leadingLine) {
            writeBlock(gqblk, -1);  // an empty line opens the contig
            leadingLine = false;
        }
        appendPart(s, part);
    }
    std::swap(gqblk, last);
}

uint32_t GVCFWriter::firstRecordBegin(GenomeIndex::ContigIndex* s, IOHandle* in) {
    std::string line;
    if (in->seek(s->start, SEEK_SET) < 0 || !readWholeLine(in, line)) failedRead(in);
    std::string_view contig;
    int64_t start, end;
    if (!parseRecordStart(line, &contig, &start, &end) || contig != s->name) return UINT32_MAX;
    return uint32_t(std::clamp<int64_t>(start, 0, UINT32_MAX));
}

void GVCFWriter::checkPartialHeader(const char* file, const std::vector<std::string>& lines) {
    std::string samples, contigs, bands;
    for (const std::string& line : lines) {
        if (line.rfind("#CHROM", 0) == 0) samples = line;
        if (line.rfind("##contig=", 0) == 0) contigs += line + '\n';
        if (line.rfind("##GVCFBlock", 0) == 0) bands += line + '\n';
    }
    if (headerFile.empty()) {
        headerFile = file;
        headerSamples = samples;
        headerContigs = contigs;
        headerBands = bands;
        return;
    }
    const char* differs = samples != headerSamples   ? "samples"
                          : contigs != headerContigs ? "contigs"
                          : bands != headerBands     ? "gVCF blocks"
                                                     : nullptr;
    if (differs)
        throw std::runtime_error(name + ": partial output " + file + " does not match " + headerFile + ": its " +
                                 differs + " differ");
}

bool GVCFWriter::readBlockLine(IOHandle* in, GQBlock& block, std::string* contig) {
    const off_t mark = in->seek(0, SEEK_CUR);
    std::vector<char> text(kContigNameSize);
    bool ok = block.read(in, text.data(), int(text.size()));
    // Contig names have no length limit: a name the buffer cannot hold is
    // read again with room for the whole line.
    std::string line;
    if (!ok && mark >= 0 && in->seek(mark, SEEK_SET) >= 0 && readWholeLine(in, line) &&
        line.size() + 2 > text.size() && line.size() + 2 <= size_t(INT_MAX) && in->seek(mark, SEEK_SET) >= 0) {
        text.assign(line.size() + 2, 0);
        ok = block.read(in, text.data(), int(text.size()));
    }
    if (!ok) throw std::runtime_error(name + ": invalid FGQB line format in file " + mergingFile);
    *contig = text.data();
    return text[0] != 0;
}

void GVCFWriter::merge(const char* file) {
    // Files without records still count when they hold a pending block: a
    // partial output over a stretch of one reference block has nothing else.
    std::unique_ptr<GenomeIndex> fileIndex(loadFileIndex(file, true));
    std::unique_ptr<IOHandle> in(out->open(file, "r"));
    if (!in) throw std::runtime_error(name + ": failed to open file " + file + ", " + strerror(errno));
    struct Naming {
        const char*& slot;
        ~Naming() { slot = nullptr; }
    } naming{mergingFile};
    mergingFile = file;

    GQBlock ahead;
    std::string aheadContig;
    bool haveAhead;
    if (fileIndex->count == 0) {
        // Pass the header without copying it; without a block line the
        // file adds nothing.
        copyHeader(in.get(), file, true, false);
        if (!readBlockLine(in.get(), ahead, &aheadContig)) return;
        if (in->seek(0, SEEK_SET) < 0) failedRead(in.get());
    }
    std::vector<std::string> headerLines;
    copyHeader(in.get(), file, true, true, &headerLines);
    checkPartialHeader(file, headerLines);
    const off_t dataStart = in->seek(0, SEEK_CUR);
    checkPartialPlace(file, fileIndex.get(), in.get(), dataStart, headerLines);
    if (dataStart < 0 || in->seek(dataStart, SEEK_SET) < 0) failedRead(in.get());
    haveAhead = readBlockLine(in.get(), ahead, &aheadContig);
    // A partial output opens with a block line and follows the records of
    // each contig with one; a complete output has none.
    const bool partial = haveAhead;

    // Block lines of contigs without records follow each other; the line
    // after a contig's records stands where its index ends.
    off_t cursor = in->seek(0, SEEK_CUR);
    std::string lineContig;
    std::string lastWithRecords;  // only this contig can go on in the next file
    for (const Contig& contig : fileIndex->contigs) {
        GenomeIndex::ContigIndex* s = fileIndex->find(contig.name);
        if (s && s->count > 0) lastWithRecords = contig.name;
    }
    for (const Contig& contig : fileIndex->contigs) {
        GenomeIndex::ContigIndex* s = fileIndex->find(contig.name);
        if (!s) continue;
        if (haveAhead && aheadContig != contig.name) {
            if (s->count == 0) continue;
            layoutError("r.ci->count == 0");
        }
        Result r;
        // Where this file's data on the contig begins, when it has any.
        bool hasData = s->count > 0;
        uint32_t begin = UINT32_MAX;
        if (haveAhead) {
            std::swap(r.first, ahead);
            haveAhead = false;
            hasData = true;
            begin = r.first.start;
        } else {
            r.first.reset(0);
            if (s->count > 0) begin = firstRecordBegin(s, in.get());
        }
        off_t at = s->count > 0 ? off_t(s->current) : cursor;
        if (in->seek(at, SEEK_SET) < 0) failedRead(in.get());
        bool isLine = readBlockLine(in.get(), r.last, &lineContig);
        if (isLine) cursor = in->seek(0, SEEK_CUR);
        // An index that another tool made reaches past the block lines: the
        // copy would take them for records and the contig would seem to end.
        if (partial && s->count > 0 && !isLine)
            throw std::runtime_error(name + ": the index of partial output " + file + " does not end the records of " +
                                     contig.name + " where its block line begins (an index made by another tool?)");
        if (isLine && lineContig == contig.name) {
            hasData = true;
            begin = std::min(begin, r.last.start);
        }
        // Data before what the earlier files gave this contig would be
        // taken for data that is merged already and dropped.
        const bool continues = current && current->name == contig.name;
        if (continues && hasData && begin < contigFloor)
            throw std::runtime_error(name + ": partial output " + file + " has data on " + contig.name +
                                     " before the data merged so far; partial outputs must be given in genome order");
        if (!continues) contigFloor = hasData && begin != UINT32_MAX ? begin : 0;
        if (!isLine || lineContig != contig.name) {
            if (isLine) {  // the next contig's leading block
                std::swap(ahead, r.last);
                aheadContig = lineContig;
                haveAhead = true;
            }
            if (s->count > 0) {
                r.last.reset(UINT32_MAX);  // the contig ended inside this file
            } else {
                // The contig's only block is its last one, still open.
                std::swap(r.last, r.first);
                r.first.reset(0);
            }
        }
        // A complete output has no block lines: it ends the contig only as
        // far as its records go, and a later file may continue it (the
        // pieces of a run over a few loci). The next file's records are
        // kept from just past the last record merged so far.
        const bool resumable = !partial && contig.name == lastWithRecords && s->count > 0;
        const uint32_t resume = continues && gqblk.empty() ? gqblk.start : 0;
        mergeBorrowed(r, s, in.get());
        if (resumable && gqblk.empty() && gqblk.start == UINT32_MAX)
            gqblk.reset(std::max(resume, lastRecordBegin(s, in.get()) + 1));
    }
}

void GVCFWriter::failedRead(IOHandle* in) const {
    throw std::runtime_error(name + ": failed to read from file " + mergingFile + ", " + in->error_text());
}

uint32_t GVCFWriter::lastRecordBegin(GenomeIndex::ContigIndex* s, IOHandle* in) {
    if (in->seek(tailPosition(s), SEEK_SET) < 0) failedRead(in);
    uint32_t last = 0;
    std::string line;
    while (in->seek(0, SEEK_CUR) < s->current) {
        if (!readWholeLine(in, line)) failedRead(in);
        if (line.empty()) break;
        std::string_view contig;
        int64_t start, end;
        if (!parseRecordStart(line, &contig, &start, &end) || contig != s->name) break;
        last = uint32_t(std::clamp<int64_t>(start, 0, UINT32_MAX - 1));
    }
    return last;
}

int64_t GVCFWriter::contigRankOf(const std::string& contig) {
    auto [it, added] = contigRank.emplace(contig, int64_t(rankedContigs.size()));
    if (added) rankedContigs.push_back(contig);
    return it->second;
}

std::string GVCFWriter::placeText(Place place, bool end) const {
    // An end is exclusive: its text is the last base, 1-based.
    return rankedContigs[size_t(place.first)] + ":" + std::to_string(end ? place.second : place.second + 1);
}

void GVCFWriter::checkPartialPlace(const char* file, GenomeIndex* fileIndex, IOHandle* in, off_t cursor,
                                   const std::vector<std::string>& headerLines) {
    // The first header that lists contigs gives their order; later files
    // list the same (checkPartialHeader). Contigs it lacks rank after them,
    // in the order they come.
    if (rankedContigs.empty())
        for (const std::string& line : headerLines) {
            std::string id = contigLineId(line);
            if (!id.empty()) contigRankOf(id);
        }
    auto refuse = [&](const std::string& what) {
        throw std::runtime_error(name + ": partial output " + file + " " + what +
                                 ": give the partial outputs in genome order, each stretch once");
    };

    // The loci the file's run covered, when it names them: the files'
    // loci must follow each other. Their data may overlap a little at the
    // cuts (what a region across a cut gave): the join keeps the earlier
    // file's.
    const std::string shardKey = std::string("##") + kShardHeaderKey + "=";
    const std::string* shardLine = nullptr;  // the last: the writing run's
    for (const std::string& line : headerLines)
        if (line.rfind(shardKey, 0) == 0) shardLine = &line;
    if (shardLine) {
        const std::string& line = *shardLine;
        std::vector<ShardSpan> spans;
        if (!parseShardSpans(std::string_view(line).substr(shardKey.size()), spans))
            throw std::runtime_error(name + ": partial output " + file + " has a malformed line " + line);
        const std::string text = line.substr(shardKey.size());
        bool any = false;
        Place begin, end;
        for (const ShardSpan& span : spans) {
            if (span.contig == kNoCoorName) continue;
            const int64_t rank = contigRankOf(span.contig);
            if (!any || Place{rank, span.begin} < begin) begin = {rank, span.begin};
            if (!any || Place{rank, span.end} > end) end = {rank, span.end};
            any = true;
        }
        if (lociFile == file) refuse("is given twice");
        if (any && !lociFile.empty() && begin < lociEnd)
            refuse("(--shard " + text + ") begins before the end of partial output " + lociFile + " (--shard " +
                   lociText + ")");
        if (any && end > lociEnd) {
            lociEnd = end;
            lociFile = file;
            lociText = text;
        }
    }

    // The data: no file may begin before the data of the files before it
    // (it would be taken for data merged already), nor on a contig before
    // the one they reached.
    bool any = false;
    Place begin, end;
    auto cover = [&](const std::string& contig, int64_t from, int64_t to) {
        const int64_t rank = contigRankOf(contig);
        const Place a{rank, from}, b{rank, to};
        if (!any || a < begin) begin = a;
        if (!any || b > end) end = b;
        any = true;
    };
    // Records: the first and the last of each contig (the whole data of a
    // complete output, and what a partial output holds between its blocks).
    // Within the file the contigs must follow the header's order too.
    std::vector<std::pair<int64_t, GenomeIndex::ContigIndex*>> byRank;
    std::vector<off_t> blockLines{cursor};
    for (const Contig& contig : fileIndex->contigs) {
        GenomeIndex::ContigIndex* s = fileIndex->find(contig.name);
        if (!s || s->count <= 0) continue;
        blockLines.push_back(off_t(s->current));
        const uint32_t first = firstRecordBegin(s, in);
        if (first == UINT32_MAX) continue;
        byRank.emplace_back(contigRankOf(contig.name), s);
        cover(contig.name, first, int64_t(first) + 1);
        const uint32_t last = lastRecordBegin(s, in);
        cover(contig.name, last, int64_t(last) + 1);
    }
    std::sort(byRank.begin(), byRank.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t k = 1; k < byRank.size(); k++)
        if (byRank[k].second->start < byRank[k - 1].second->start)
            throw std::runtime_error(name + ": partial output " + file + " holds its records of " +
                                     byRank[k - 1].second->name + " after those of " + byRank[k].second->name +
                                     ", against the contig order of its header");
    // Blocks: the lines after the header and after each contig's records
    // (a partial output's blocks at its contig edges; empty ones hold no
    // data).
    for (off_t at : blockLines) {
        if (in->seek(at, SEEK_SET) < 0) failedRead(in);
        GQBlock block;
        std::string contig;
        while (readBlockLine(in, block, &contig))
            if (!block.empty()) cover(contig, block.start, block.end);
    }
    if (!any) return;
    if (!dataEndFile.empty() && begin.first < dataEnd.first)
        refuse("begins at " + placeText(begin, false) + ", before the end of partial output " + dataEndFile +
               " at " + placeText(dataEnd, true));
    if (!dataBeginFile.empty() && begin < dataBegin)
        refuse("begins at " + placeText(begin, false) + ", before partial output " + dataBeginFile + " at " +
               placeText(dataBegin, false));
    if (end > dataEnd) {
        dataEnd = end;
        dataEndFile = file;
    }
    if (begin > dataBegin || dataBeginFile.empty()) {
        dataBegin = begin;
        dataBeginFile = file;
    }
}
