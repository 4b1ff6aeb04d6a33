#include "algo/TNsv/svload.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace sv {

namespace {

// Whole-field decimal numbers; anything else makes the line malformed.
template <typename T>
bool number(const char* text, T& out) {
    const char* end = text + strlen(text);
    if (text == end)
        return false;
    auto [p, ec] = std::from_chars(text, end, out);
    return ec == std::errc() && p == end;
}

bool parseSplit(const std::vector<char*>& f, const SvLoadOptions& opt, SvEvidence& ev) {
    // f[0] is field 2 (the contig)
    if (f.size() < 8)
        return false;
    int64_t pos, pos2;
    int32_t readCount, mapqSum, depth = 0;
    if (!number(f[1], pos) || !number(f[2], pos2) || !number(f[3], readCount) || !number(f[7], mapqSum))
        return false;
    if (f.size() > 8 && !number(f[8], depth))
        return false;
    if (readCount <= 0)
        return false;  // no reads: no average mapping quality
    char side = f[4][0];
    if ((side != 'L' && side != 'R') || f[4][1] != '\0')
        return false;
    if (!opt.synMode && !(opt.minMapq < float(mapqSum) / float(readCount)))
        return true;  // dropped for its mapping quality
    SplitRecord r;
    r.pos = uint32_t(pos);
    r.pos2 = uint32_t(pos2);
    r.readCount = readCount;
    r.side = side;
    r.anchoredSeq = f[5];
    r.clippedSeq = f[6];
    r.mapqSum = mapqSum;
    r.depth = depth;
    ev.splits[f[0]].push_back(std::move(r));
    ++ev.splitKept;
    return true;
}

// With fileLater the end is filed under its name once the whole file is read
// (filePendingEnds), else at once.
bool parsePair(int type, const std::vector<char*>& f, SvEvidence& ev, bool fileLater) {
    if (f.size() < 11)
        return false;
    uint32_t start, end, flags, mateStart;
    int sample, mapq;
    if (!number(f[1], start) || !number(f[2], end) || !number(f[3], sample) || !number(f[6], flags) ||
        !number(f[7], mapq) || !number(f[10], mateStart))
        return false;
    if (sample != 0 && sample != 1)
        return false;
    if (flags & 0x900)
        return true;  // secondary and supplementary alignments are not pair ends
    PairEvidence& pe = ev.pairs;
    LocalRead& r = pe.reads.emplace_back();
    const size_t nameLength = strlen(f[5]);
    r.name = {pe.text.store(f[5], nameLength), nameLength};
    r.mapq = uint8_t(mapq);
    r.flag = uint16_t(flags);
    r.contig = pe.contigName(f[0]);
    r.start = start;
    r.end = end;
    r.mateContig = pe.contigName(f[9]);
    r.mateStart = r.mateEnd = mateStart;
    r.cigar = pe.text.store(f[8], strlen(f[8]));
    r.lineType = int8_t(type);
    r.lineSample = int8_t(sample);
    if (!fileLater)
        pe.pairs.try_emplace(r.name).first->second.AddPE(&r, DISCORDANTREADPAIRCOMB(type), sample);
    return true;
}

// The first eight bytes of a name as a number that orders as the bytes do
// (names hold no NUL byte: shorter names pad with zeros and sort first).
uint64_t namePrefix(std::string_view name) {
    uint64_t key = 0;
    const size_t n = std::min<size_t>(name.size(), 8);
    for (size_t i = 0; i < 8; ++i)
        key = key << 8 | (i < n ? uint8_t(name[i]) : 0);
    return key;
}

// Files the ends [from, reads.size()) under their names: sorted by name
// (file order within one name), so the map is built in order and every end
// is added as if filed line by line, without a tree search per line.
void filePendingEnds(PairEvidence& pe, size_t from) {
    struct Key {
        uint64_t prefix;
        uint32_t index;
    };
    LocalReadArena& reads = pe.reads;
    std::vector<Key> keys(reads.size() - from);
    for (size_t i = 0; i < keys.size(); ++i)
        keys[i] = {namePrefix(reads[from + i].name), uint32_t(from + i)};
    std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
        if (a.prefix != b.prefix)
            return a.prefix < b.prefix;
        if (a.index == b.index)
            return false;
        const std::string_view x = reads[a.index].name;
        const std::string_view y = reads[b.index].name;
        if (x.size() > 8 || y.size() > 8) {
            int c = x.compare(y);
            if (c != 0)
                return c < 0;
        }
        return a.index < b.index;
    });
    ReadPair* pair = nullptr;
    std::string_view name;
    for (const Key& k : keys) {
        const LocalRead& r = reads[k.index];
        if (!pair || name != r.name) {
            name = r.name;
            pair = &pe.pairs.try_emplace(pe.pairs.end(), name)->second;
        }
        pair->AddPE(&r, DISCORDANTREADPAIRCOMB(r.lineType), r.lineSample);
    }
}

}  // namespace

namespace {
bool parseLine(char* line, const SvLoadOptions& opt, SvEvidence& ev, bool fileLater) {
    char* tab = strchr(line, '\t');
    if (!tab)
        return false;
    *tab = '\0';
    int type;
    if (!number(line, type) || type < 0 || type > 3)
        return false;
    // One list for every line: no allocation per line.
    thread_local std::vector<char*> f;
    SplitTabs(tab + 1, f);
    return type == 3 ? parseSplit(f, opt, ev) : parsePair(type, f, ev, fileLater);
}
}  // namespace

// The line as the caller reports it: the whole line when it has no tab, the
// type and the rest when the type is wrong, else every field after the type.
static std::string describeMalformed(char* line, size_t n) {
    for (size_t k = 0; k < n; ++k)
        if (line[k] == '\0')
            line[k] = '\t';  // the parse cut the fields in place
    std::string text(line, n);
    size_t tab = text.find('\t');
    if (tab == std::string::npos)
        return " " + text;
    int type;
    std::string typeText = text.substr(0, tab);
    if (!number(typeText.c_str(), type) || type < 0 || type > 3)
        return " " + text;
    std::string out;
    for (size_t i = tab; i != std::string::npos;) {
        size_t next = text.find('\t', i + 1);
        out += " " + text.substr(i + 1, next == std::string::npos ? std::string::npos : next - i - 1);
        i = next;
    }
    return out;
}

// A line as messages show it: the parse's cuts undone (cut: its NUL bytes
// were tabs), at most 200 bytes, what is not printable as '?'.
static std::string shownText(const char* line, size_t n, bool cut) {
    constexpr size_t kShown = 200;
    std::string text(line, std::min(n, kShown));
    for (char& c : text) {
        if (c == '\0' && cut)
            c = '\t';
        else if ((unsigned char)c < 0x20 && c != '\t')
            c = '?';
        else if ((unsigned char)c >= 0x7f)
            c = '?';
    }
    return n > kShown ? text + "..." : text;
}

bool ParseEvidenceLine(char* line, const SvLoadOptions& opt, SvEvidence& ev) {
    return parseLine(line, opt, ev, false);
}

bool LoadSVEvidence(const std::string& path, const SvLoadOptions& opt, SvEvidence& ev, std::string& error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = strerror(errno);
        return false;
    }
    const size_t firstEnd = ev.pairs.reads.size();
    // Big blocks; a line cut at a block's end moves to the front of the
    // buffer and the next read completes it.
    std::vector<char> buf(size_t(8) << 20);
    size_t have = 0;
    bool ok = true, atEnd = false, stop = false;
    size_t lineNumber = 0;
    auto parse = [&](char* line, size_t n) {
        ++lineNumber;
        // Only the line end goes: a last line without one keeps its last byte.
        if (n > 0 && line[n - 1] == '\r')
            --n;
        line[n] = '\0';
        // A NUL byte would end the line early: such a line is no evidence.
        const bool text = memchr(line, '\0', n) == nullptr;
        if (stop || (text && parseLine(line, opt, ev, true)))
            return;
        if (++ev.malformed == 1) {
            ev.firstMalformed = lineNumber;
            ev.firstMalformedText = shownText(line, n, text);
        }
        if (opt.stopAtMalformed) {
            ev.malformedLine = describeMalformed(line, n);
            stop = true;
        }
    };
    while (!atEnd && !stop) {
        if (have == buf.size())
            buf.resize(buf.size() * 2);  // a line longer than the buffer
        const ssize_t got = read(fd, buf.data() + have, buf.size() - have);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            error = strerror(errno);
            ok = false;
            break;
        }
        atEnd = got == 0;
        have += size_t(got);
        char* p = buf.data();
        char* end = p + have;
        for (char* nl; (nl = static_cast<char*>(memchr(p, '\n', size_t(end - p)))); p = nl + 1)
            parse(p, size_t(nl - p));
        if (atEnd && p < end) {
            // the last line, without a line end: room for its terminator
            const size_t n = size_t(end - p);
            std::string last(p, n);
            last.push_back('\0');
            parse(last.data(), n);
            p = end;
        }
        have = size_t(end - p);
        memmove(buf.data(), p, have);
    }
    close(fd);
    filePendingEnds(ev.pairs, firstEnd);
    return ok;
}

}  // namespace sv
