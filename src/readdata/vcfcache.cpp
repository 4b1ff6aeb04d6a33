#include "readdata/vcfcache.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "driver/fastareader.h"
#include "readdata/bgzfhandle.h"
#include "readdata/iohandle.h"
#include "readdata/resourcecontigs.h"
#include "readdata/tabix.h"
#include "readdata/vcfheader.h"

namespace {

const int32_t kDefaultBlockSize = 16384;

// Lines longer than this are listed apart so that fetch need not walk back
// over every line since a long deletion or a symbolic record started; the
// walk starts this far before the range.
const uint32_t kShortSpan = 256;

std::atomic<int64_t> gMaxRecordSize{0};

// Free default-size blocks of one thread. Blocks released on a thread go to
// its pool, whichever thread took them; the pool frees them when the thread
// ends.
struct BlockPool {
    CacheBlock* head = nullptr;
    CacheBlock* tail = nullptr;
    int32_t count = -1;  // -1: not set up; -2: the thread is ending

    void setUp() {
        if (count == -1) count = 0;
    }
    ~BlockPool() {
        while (head) {
            CacheBlock* b = head;
            head = b->next;
            ::operator delete(b);
        }
        tail = nullptr;
        count = -2;
    }
};

thread_local BlockPool tlsPool;

CacheBlock* newBlock(int32_t size) {
    CacheBlock* b = static_cast<CacheBlock*>(::operator new((size_t)size));
    b->capacity = size - (int32_t)sizeof(CacheBlock);
    return b;
}

void resetBlock(CacheBlock* b) {
    b->next = nullptr;
    b->used = 0;
    b->minStart = UINT32_MAX;
    b->maxEnd = 0;
}

std::runtime_error vcfError(const char* format, const std::string& a, const std::string& b = std::string()) {
    std::vector<char> buf(1024 + a.size() + b.size());
    snprintf(buf.data(), buf.size(), format, a.c_str(), b.c_str());
    return std::runtime_error(buf.data());
}

}  // namespace

// ---- line parsing ------------------------------------------------------------

namespace {

// The decimal number at the start of text, 1 to 2^31 - 1; -1 for no digits
// (a sign, '.', an empty text), a larger number or, when whole, anything
// after the digits.
int64_t parsePosition(const char* text, bool whole) {
    int64_t v = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (v > INT32_MAX) return -1;
        v = v * 10 + (*p - '0');
    }
    if (p == text || (whole && *p) || v < 1 || v > INT32_MAX) return -1;
    return v;
}

}  // namespace

int parseVcfLine(VcfLine& line, char* text) {
    char* tab = strchr(text, '\t');
    if (!tab) return -1;
    *tab = 0;
    line.text = text;
    char* p = tab + 1;
    tab = strchr(p, '\t');
    if (!tab) return -1;
    *tab = 0;
    // A position is 1 to 2^31 - 1: a wrapped start (POS 0, negative or past
    // 2^32) would sort the line past the contig's end and end every window
    // there, dropping the lines after it without a word.
    const int64_t pos = parsePosition(p, true);
    if (pos < 1) return -2;
    line.start = (uint32_t)(pos - 1);
    p = tab + 1;
    line.offsets[VcfLine::kId] = (int32_t)(p - text);
    for (int c = VcfLine::kRef; c <= VcfLine::kSamples; ++c) {
        tab = strchr(p, '\t');
        if (!tab) {
            int32_t nul = (int32_t)(p + strlen(p) - text);
            for (; c <= VcfLine::kSamples; ++c) line.offsets[c] = nul;
            break;
        }
        *tab = 0;
        p = tab + 1;
        line.offsets[c] = (int32_t)(p - text);
    }
    const char* info = line.info();
    for (const char* e = strstr(info, "END="); e; e = strstr(e + 1, "END=")) {
        if (e == info || e[-1] == ';') {
            // END is the 1-based last position: at or after POS.
            const int64_t end = parsePosition(e + 4, false);
            if (end <= (int64_t)line.start) return -2;
            line.end = (uint32_t)end;
            return 0;
        }
    }
    line.end = line.start + (uint32_t)strlen(line.ref());
    return 0;
}

// ---- VCFCache ----------------------------------------------------------------

int64_t VCFCache::parseMaxRecordSize(const char* text) {
    if (!text) return 16777216;
    char* rest = nullptr;
    int64_t v = strtol(text, &rest, 10);
    switch (*rest) {
    case 0: break;
    case 'K': case 'k': v <<= 10; break;
    case 'M': case 'm': v <<= 20; break;
    case 'G': case 'g': v <<= 30; break;
    default: v = 0;
    }
    // Below one default block, or beyond what a 32-bit block size holds,
    // the limit cannot be honoured: take the default.
    if (v <= 0 || v > (int64_t)1 << 30) return 16777216;
    return v;
}

int64_t VCFCache::maxRecordSize() {
    int64_t v = gMaxRecordSize.load(std::memory_order_relaxed);
    if (v == 0) {
        v = parseMaxRecordSize(getenv("MAX_VCF_RECORD_SIZE"));
        gMaxRecordSize.store(v, std::memory_order_relaxed);
    }
    return v;
}

VCFCache::VCFCache(const char* p) : path(p) {
    maxRecordSize();
    tlsPool.setUp();
    stream = openIOHandle(p, "r");
    if (!stream) throw vcfError("Failed to open vcf file %s", path);
    std::unique_ptr<IOHandle> guard(stream);

    char buf[1024];
    ssize_t n = stream->read_across(buf, sizeof buf - 1);
    if (n < 0) throw vcfError("Failed to read vcf file %s: %s", path, stream->error_text());
    if (n == 0) throw vcfError("Empty vcf file %s", path);
    buf[n] = 0;
    int major = 0, minor = 0;
    if (sscanf(buf, "##fileformat=VCFv%d.%d", &major, &minor) != 2)
        throw vcfError("Unrecognized format for vcf file %s", path);
    if (major != 4) {
        char msg[1024];
        snprintf(msg, sizeof msg, "Unsupported format v%d.%d for vcf file %s", major, minor, path.c_str());
        throw std::runtime_error(msg);
    }

    std::unique_ptr<GenomeIndex> idx(GenomeIndex::create(p, GenomeIndex::Options()));
    if (!idx->load(p)) throw vcfError("Failed to load index for %s", path);
    checkIndexDescribesFile(*idx);
    index = idx.release();
    guard.release();
}

VCFCache::VCFCache(const VCFCache& source)
    : path(source.path), index(source.index), sharedIndex(true), blockSize(source.blockSize) {
    tlsPool.setUp();
    stream = source.stream->clone();
    if (!stream) throw vcfError("Failed to open vcf file %s: %s", path, source.stream->error_text());
}

VCFCache::~VCFCache() {
    clearCache();
    delete stream;
    if (!sharedIndex) delete index;
}

void VCFCache::setContig(const char* name) {
    GenomeIndex::ContigIndex* ci = index->find(name);
    if (ci == contig) return;
    contig = ci;
    contigEndChecked = false;
    loadedBegin = loadedEnd = 0;
    clearCache();
}

void VCFCache::fetch(uint32_t begin, uint32_t end, std::vector<const VcfLine*>& out) const {
    for (const HeldLine& h : held) {
        ++examined;
        if (h.line.start >= end) return;
        if (h.line.end > begin) out.push_back(&h.line);
    }
    auto from = lines.begin();
    if (startsInOrder && begin >= loadedBegin && begin < end) {
        // A line starting before lower reaches begin only when it is longer
        // than kShortSpan, and those are listed in spanning (all that end
        // after loadedBegin); the later lines follow in file order.
        const uint32_t lower = begin > kShortSpan ? begin - kShortSpan : 0;
        for (const VcfLine* l : spanning) {
            if (l->start >= lower) break;
            ++examined;
            if (l->end > begin) out.push_back(l);
        }
        from = std::partition_point(lines.begin(), lines.end(), [lower](const VcfLine& l) { return l.start < lower; });
    }
    for (auto l = from; l != lines.end(); ++l) {
        ++examined;
        if (l->start >= end) break;
        if (l->end > begin) out.push_back(&*l);
    }
}

void VCFCache::clearLines() {
    lines.clear();
    spanning.clear();
    held.clear();
    startsInOrder = true;
    streamFollows = false;
}

void VCFCache::load(uint32_t begin, uint32_t end) {
    if (begin < loadedBegin) {
        loadedBegin = begin;
        loadedEnd = 0;
        clearCache();
    } else if (begin > loadedBegin) {
        // Before the lines go: the views of dropped blocks all end by begin.
        spanning.erase(std::remove_if(spanning.begin(), spanning.end(),
                                      [begin](const VcfLine* l) { return l->end <= begin; }),
                       spanning.end());
        held.erase(std::remove_if(held.begin(), held.end(), [begin](const HeldLine& h) { return h.line.end <= begin; }),
                   held.end());
        while (cache.head && cache.head->maxEnd <= begin) dropHeadBlock(begin);
        releasePinnedBlocks(begin);
        if (!cache.head) clearLines();
        loadedBegin = begin;
    }
    if (loadedEnd >= end) return;
    uint32_t s = std::max(loadedBegin, loadedEnd);
    uint32_t m = std::max<uint64_t>(end, std::min<uint64_t>((uint64_t)s + 2000, UINT32_MAX));
    readRecords(s, m);
    loadedEnd = m;
}

// A long line keeps its block, and so every later one, until the window
// passes its end. Once all other lines of the first block end by begin, the
// long lines that still reach it are copied out and the block goes. The last
// block stays: reading goes on after its last line.
void VCFCache::releasePinnedBlocks(uint32_t begin) {
    while (cache.head && cache.head != cache.tail) {
        const CacheBlock* b = cache.head;
        if (measured != b) {
            // Once per block: its lines lead the queue.
            measuredShortEnd = 0;
            for (auto l = lines.begin(); l != lines.end() && b->holds(l->text); ++l)
                if (l->end - l->start <= kShortSpan) measuredShortEnd = std::max(measuredShortEnd, l->end);
            measured = b;
        }
        if (measuredShortEnd > begin) break;
        dropHeadBlock(begin);
    }
}

// Frees the first block and its lines, which lead the queue; those that still
// reach begin (long lines only) are copied out first.
void VCFCache::dropHeadBlock(uint32_t begin) {
    CacheBlock* b = cache.head;
    while (!lines.empty() && b->holds(lines.front().text)) {
        const VcfLine& l = lines.front();
        if (!spanning.empty() && spanning.front() == &l) spanning.erase(spanning.begin());
        if (l.end > begin) {
            const char* last = l.samples();
            const size_t size = size_t(last + strlen(last) + 1 - l.text);
            HeldLine& h = held.emplace_back();
            h.text.reset(new char[size]);
            memcpy(h.text.get(), l.text, size);
            h.line = l;
            h.line.text = h.text.get();
        }
        lines.pop_front();
    }
    cache.head = b->next;
    if (!cache.head) cache.tail = nullptr;
    --cache.count;
    freeBlock(b);
    measured = nullptr;
}

std::string VCFCache::indexMismatch(const GenomeIndex& idx) const {
    return ": " + path + (dynamic_cast<const Tabix*>(&idx) ? ".tbi" : ".idx") +
           ": index does not match the file (re-index it)";
}

void VCFCache::checkIndexDescribesFile(const GenomeIndex& idx) {
    auto* bgzf = dynamic_cast<BGZFHandle*>(stream);
    if (!bgzf || !dynamic_cast<const Tabix*>(&idx)) return;
    const int64_t size = bgzf->completeSize();
    if (size < 0) return;  // cut short: the reading reports it
    // The end of the indexed data, and the last line start the index knows
    // before it (where a chunk begins; the header's start without any).
    uint64_t end = 0, from = 0;
    for (const auto& entry : idx.indices)
        if (entry.second) end = std::max(end, (uint64_t)entry.second->current);
    if ((end >> 16) >= uint64_t(size) - 28) return;
    for (const auto& entry : idx.indices)
        if (const auto* ci = dynamic_cast<const Tabix::Index*>(entry.second))
            for (const auto& bin : ci->bins)
                for (const auto& chunk : bin.second)
                    if ((uint64_t)chunk.first < end) from = std::max(from, (uint64_t)chunk.first);
    // Lines are read whole from there, as a region reads them: the first one
    // that starts at or past the end must be none, or a header or "#FGQB" one.
    seekTo((int64_t)from);
    char text[1024];
    bool lineStart = true;
    uint64_t at = from;
    for (;;) {
        const ssize_t n = stream->read_until_across(text, sizeof text - 1, '\n');
        if (n < 0)
            throw std::runtime_error("Error reading vcf file " + path + ", " + stream->error_text() +
                                     indexMismatch(idx));
        const uint64_t now = (uint64_t)stream->seek(0, SEEK_CUR);
        if (n == 0) {
            // An empty block inside the file reads as nothing but moves on.
            if (now == at) break;
            at = now;
            continue;
        }
        if (lineStart && at >= end && text[0] != '#') {
            text[n] = 0;
            text[strcspn(text, "\t\n")] = 0;
            throw std::runtime_error("Corrupted index for " + path + ", records of " + text +
                                     " lie past their end in the index");
        }
        lineStart = text[n - 1] == '\n';
        at = now;
    }
    seekTo(0);
}

void VCFCache::seekTo(int64_t position) {
    if (stream->seek(position, SEEK_SET) < 0)
        throw std::runtime_error("Error reading vcf file " + path + ", " + stream->error_text());
}

void VCFCache::checkNothingFollows(int64_t end, int64_t pos) {
    if (contigEndChecked || (uint64_t)end < (uint64_t)contig->current) return;
    contigEndChecked = true;
    seekTo(pos);
    char field[1024];
    const ssize_t n = stream->read_until_across(field, sizeof field - 1, '\t');
    seekTo(pos);
    if (n <= 0 || field[n - 1] != '\t') return;
    field[n - 1] = 0;
    if (contig->name == field)
        throw std::runtime_error("Corrupted index for " + path + ", records of " + contig->name +
                                 " lie past their end in the index");
}

void VCFCache::appendBlock(CacheBlock* block) {
    block->next = nullptr;
    if (cache.tail) cache.tail->next = block;
    else cache.head = block;
    cache.tail = block;
    ++cache.count;
}

void VCFCache::readRecords(uint32_t b, uint32_t e) {
    if (!contig) return;
    int64_t pos = stream->seek(0, SEEK_CUR);
    GenomeIndex::Chunks chunks;
    bool checkSorted;
    // Reading the index's ranges rather than the file from the first line
    // found: a long line found there may start far before b, and the lines
    // between it and b would all be read and kept.
    bool seeking;
    const uint32_t from = b;
    if (!lines.empty() && streamFollows && (b <= lines.back().start || b == loadedEnd)) {
        // Continue: the lines after the cached ones follow in the file.
        chunks.emplace_back(pos, contig->current);
        checkSorted = true;
        seeking = false;
        b = std::max(b, lines.back().start);
    } else {
        clearCache();
        if (!contig->query(b, e, &chunks) || chunks.empty()) return;
        pos = chunks[0].first;
        seekTo(pos);
        checkSorted = false;
        seeking = true;
    }
    // The stream stands where the index points, nothing read there yet.
    bool atIndexedOffset = seeking;
    size_t chunk = 0;
    const char* contigName = contig->name.c_str();

    while (b < e && chunk < chunks.size()) {
        CacheBlock* block = allocBlock();
        char* w = block->data();
        int64_t room = block->capacity - 1;
        while (room > 0) {
            if ((uint64_t)pos >= (uint64_t)chunks[chunk].second) {
                if (++chunk >= chunks.size()) {
                    checkNothingFollows(chunks.back().second, pos);
                    break;
                }
                pos = chunks[chunk].first;
                seekTo(pos);
                atIndexedOffset = true;
                continue;
            }
            ssize_t n = stream->read_until_across(w, (size_t)room, '\n');
            if (n < 0) {
                freeBlock(block);
                // No block begins where the index points: the index is of
                // another file (one sorted again, say).
                throw std::runtime_error("Error reading vcf file " + path + ", " + stream->error_text() +
                                         (atIndexedOffset ? indexMismatch(*index) : std::string()));
            }
            atIndexedOffset = false;
            if (n == 0) {
                // An empty BGZF block inside the file (concatenated files)
                // also reads as 0 bytes; the stream has then moved past it.
                int64_t now = stream->seek(0, SEEK_CUR);
                if (now != pos && (uint64_t)now < (uint64_t)chunks[chunk].second) {
                    pos = now;
                    continue;
                }
                // The index knows of data past the end of the file, unless
                // its chunk runs to the end of a complete file, as older
                // indexers ended a contig's last one.
                auto* bgzf = dynamic_cast<BGZFHandle*>(stream);
                if ((uint64_t)pos < (uint64_t)chunks[chunk].second &&
                    !(bgzf && bgzf->chunkEndsWithFile(chunks[chunk].first, chunks[chunk].second))) {
                    freeBlock(block);
                    throw std::runtime_error("Truncated vcf file " + path);
                }
                chunk = chunks.size();
                break;
            }
            if (w[n - 1] != '\n') {
                if (n < room) {
                    freeBlock(block);
                    throw std::runtime_error("Truncated vcf file " + path);
                }
                if (block->used == 0) {
                    // The line does not fit an empty block: grow the blocks.
                    int64_t current = blockSize ? blockSize : kDefaultBlockSize;
                    if (current >= maxRecordSize()) {
                        freeBlock(block);
                        throw std::runtime_error("Cannot handle vcf lines longer than " + std::to_string(room) +
                                                 " in file " + path);
                    }
                    blockSize = (int32_t)std::min<int64_t>(2 * current, maxRecordSize());
                }
                seekTo(pos);
                break;
            }
            w[n - 1] = 0;
            int64_t next = stream->seek(0, SEEK_CUR);
            if (w[0] == '#') {
                pos = next;
                continue;
            }
            VcfLine line;
            const int parsed = parseVcfLine(line, w);
            ++examined;
            if (parsed < 0) {
                // The line's text lives in the block: name the record first.
                std::string what = "Corrupted vcf file " + path;
                if (parsed == -2)
                    what += std::string(", invalid POS or END in the record at ") + w + ":" + (w + strlen(w) + 1);
                freeBlock(block);
                throw std::runtime_error(what);
            }
            if (strcmp(line.text, contigName) != 0) {
                freeBlock(block);
                throw std::runtime_error("Corrupted index for " + path + indexMismatch(*index));
            }
            if (line.end <= b) {
                if (checkSorted) {
                    freeBlock(block);
                    throw std::runtime_error("Unsorted vcf file " + path);
                }
                pos = next;
                continue;
            }
            if (seeking && line.end <= from) {
                // After a long line that reaches the window: lines of the
                // index's ranges that end before it.
                pos = next;
                continue;
            }
            if (line.start >= e && block->used == 0) {
                chunks.clear();
                seekTo(pos);
                // Every line starting before e that reaches the window was in
                // the ranges: the file goes on from here.
                if (!lines.empty()) streamFollows = true;
                break;
            }
            block->minStart = std::min(block->minStart, line.start);
            block->maxEnd = std::max(block->maxEnd, line.end);
            if (!lines.empty() && line.start < lines.back().start) startsInOrder = false;
            lines.push_back(line);
            if (line.end - line.start > kShortSpan) spanning.push_back(&lines.back());
            w += n;
            room -= n;
            block->used += (int32_t)n;
            checkSorted = true;
            if (seeking && line.start >= from) {
                // From the first line in the window on, the contig's data is
                // read in order.
                chunks.assign(1, std::make_pair((off_t)pos, (off_t)contig->current));
                chunk = 0;
                seeking = false;
                streamFollows = true;
            }
            b = line.start;
            pos = next;
        }
        if (block->used > 0) appendBlock(block);
        else freeBlock(block);
    }
}

void VCFCache::readHeader(VcfHeader& header) {
    int64_t pos = stream->seek(0, SEEK_CUR);
    seekTo(0);
    header.parse(stream);
    seekTo(pos);
}

bool VCFCache::checkContigs(const std::vector<Contig>& refContigs, const std::map<std::string, int>& refIndex,
                            bool strict) {
    VcfHeader header;
    readHeader(header);
    return checkHeaderContigs(header, refContigs, refIndex, strict);
}

bool VCFCache::checkHeaderContigs(const VcfHeader& header, const std::vector<Contig>& refContigs,
                                  const std::map<std::string, int>& refIndex, bool strict) const {
    VcfHeader::ContigGroups groups = header.getContigs();
    if (groups.empty()) return true;
    // With several assemblies, the one whose names the file's index lists
    // most often; the first wins ties.
    auto chosen = groups.begin();
    size_t best = 0;
    for (auto g = groups.begin(); g != groups.end(); ++g) {
        size_t listed = 0;
        for (const Contig& c : g->second) listed += index->indices.count(c.name);
        if (g == groups.begin() || listed > best) {
            chosen = g;
            best = listed;
        }
    }
    bool failed = false;
    size_t matched = 0;
    for (const Contig& c : chosen->second) {
        auto ref = refIndex.find(c.name);
        if (ref == refIndex.end()) {
            if (strict) {
                fprintf(stderr, "Contig %s from the vcf file %s is not present in the reference\n", c.name,
                        path.c_str());
                failed = true;
            }
            continue;
        }
        if (c.length == 0xffffffffu || c.length == refContigs[ref->second].length) {
            ++matched;
        } else {
            fprintf(stderr, "Contig %s has a different size in the vcf file %s than in the reference\n", c.name,
                    path.c_str());
            failed = true;
        }
    }
    if (!chosen->second.empty() && matched == 0) warnUnmatchedVcf(path, true);
    return !failed;
}

int64_t VCFCache::warnSkippedContigs(const std::map<std::string, int>& refIndex, const std::string& algo) {
    // Positions are below 2^31; the records are read one window at a time so
    // that a dense contig never sits in memory whole.
    const uint64_t kLimit = uint64_t(1) << 31;
    const uint64_t kStep = uint64_t(1) << 20;
    int64_t total = 0;
    std::vector<const VcfLine*> found;
    GenomeIndex::Chunks chunks;
    for (const auto& [name, contigIndex] : index->indices) {
        if (refIndex.count(name)) continue;
        VCFCache probe(*this);
        probe.setContig(name.c_str());
        int64_t n = 0;
        for (uint64_t b = 0; b < kLimit; b += kStep) {
            chunks.clear();
            if (!contigIndex->query(uint32_t(b), uint32_t(kLimit), &chunks)) break;
            uint32_t e = uint32_t(std::min(b + kStep, kLimit));
            probe.load(uint32_t(b), e);
            found.clear();
            probe.fetch(uint32_t(b), e, found);
            for (const VcfLine* line : found) n += line->start >= b;
        }
        if (n == 0) continue;
        fprintf(stderr, "Warning: %s: %lld records of %s on contig %s are not processed, the reference lacks the contig\n",
                algo.c_str(), (long long)n, path.c_str(), name.c_str());
        total += n;
    }
    return total;
}

void VCFCache::setCacheBlockSize(size_t n) {
    if (cache.head) throw std::logic_error("((&cache)->stqh_first == __null)");
    uint32_t v = (uint32_t)n;
    uint32_t size = v ? (uint32_t)(((uint64_t)1 << (32 - __builtin_clz(v))) & 0xffffffffu) : 0;
    blockSize = size <= (uint32_t)kDefaultBlockSize ? 0 : (int32_t)std::min<uint32_t>(size, 1u << 30);
}

CacheBlock* VCFCache::allocBlock() {
    CacheBlock* b;
    if (blockSize != 0) {
        b = newBlock(blockSize);
    } else if (tlsPool.count > 0) {
        b = tlsPool.head;
        tlsPool.head = b->next;
        if (!tlsPool.head) tlsPool.tail = nullptr;
        --tlsPool.count;
    } else {
        b = newBlock(kDefaultBlockSize);
    }
    resetBlock(b);
    return b;
}

void VCFCache::freeBlock(CacheBlock* block) {
    tlsPool.setUp();
    if (block->capacity > kDefaultBlockSize || tlsPool.count < 0) {
        ::operator delete(block);
        return;
    }
    block->next = tlsPool.head;
    tlsPool.head = block;
    if (!tlsPool.tail) tlsPool.tail = block;
    ++tlsPool.count;
}

void VCFCache::clearCache() {
    tlsPool.setUp();
    if (blockSize == 0 && tlsPool.count >= 0 && cache.head) {
        if (tlsPool.tail) tlsPool.tail->next = cache.head;
        else tlsPool.head = cache.head;
        tlsPool.tail = cache.tail;
        tlsPool.count += cache.count;
    } else {
        while (cache.head) {
            CacheBlock* b = cache.head;
            cache.head = b->next;
            freeBlock(b);
        }
    }
    cache.head = cache.tail = nullptr;
    cache.count = 0;
    measured = nullptr;
    clearLines();
}

int checkVcfContigs(FastaReader* reference, const char* path, bool strict) {
    if (!reference) return 1;
    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    reference->getContigs(contigs, byName);
    VCFCache reader(path);
    return reader.checkContigs(contigs, byName, strict) ? 1 : 0;
}
