#include "algo/TNsv/svload.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

bool parsePair(int type, const std::vector<char*>& f, SvEvidence& ev) {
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
    LocalRead& r = ev.pairs.reads.emplace_back();
    r.name = f[5];
    r.mapq = uint8_t(mapq);
    r.flag = uint16_t(flags);
    r.contig = f[0];
    r.start = start;
    r.end = end;
    r.mateContig = f[9];
    r.mateStart = r.mateEnd = mateStart;
    r.cigar = f[8];
    ev.pairs.pairs.try_emplace(r.name).first->second.AddPE(&r, DISCORDANTREADPAIRCOMB(type), sample);
    return true;
}

}  // namespace

bool ParseEvidenceLine(char* line, const SvLoadOptions& opt, SvEvidence& ev) {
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
    return type == 3 ? parseSplit(f, opt, ev) : parsePair(type, f, ev);
}

bool LoadSVEvidence(const std::string& path, const SvLoadOptions& opt, SvEvidence& ev, std::string& error) {
    FILE* fp = fopen(path.c_str(), "r");
    if (!fp) {
        error = strerror(errno);
        return false;
    }
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&buf, &cap, fp)) > 0) {
        // Only the line end goes: a last line without one keeps its last byte.
        if (n > 0 && buf[n - 1] == '\n')
            buf[--n] = '\0';
        if (n > 0 && buf[n - 1] == '\r')
            buf[--n] = '\0';
        if (!ParseEvidenceLine(buf, opt, ev))
            ++ev.malformed;
    }
    bool ok = !ferror(fp);
    if (!ok)
        error = strerror(errno);
    free(buf);
    fclose(fp);
    return ok;
}

}  // namespace sv
