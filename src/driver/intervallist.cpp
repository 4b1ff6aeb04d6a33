#include "driver/intervallist.h"

#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "driver/sysutil.h"

namespace {
// The next line, of any length, into line; buf points at its text. False at
// the end of the file or on a read error (the caller tells them apart).
bool readLine(FILE* f, WholeLine& line, char*& buf) {
    if (!line.read(f)) return false;
    buf = line.data;
    return true;
}

// True after a failed readLine when the file could not be read; prints the
// message with the line number.
bool readFailed(FILE* f, const char* what, int line) {
    if (!ferror(f)) return false;
    fprintf(stderr, "Failed to read %s at line %d: %s\n", what, line, strerror(errno));
    return true;
}

void stripLineEnd(char* s) {
    size_t n = strlen(s);
    while (n > 0 && (s[n - 1] == '\n' || s[n - 1] == '\r')) s[--n] = 0;
}

// The "C" locale's digits and white space (the program never sets another
// locale), tested without the library's per-character table calls.
inline bool isAsciiDigit(char c) { return unsigned(c - '0') < 10; }
inline bool isAsciiSpace(char c) { return c == ' ' || unsigned(c - '\t') < 5; }

// Leading decimal digits, without further checks (Picard and BED columns).
Locus leadingDecimal(const char* s) {
    uint64_t v = 0;
    for (; isAsciiDigit(*s); ++s) v = v * 10 + unsigned(*s - '0');
    return Locus(v);
}

// Reads the decimal digits at p (at least one) into a 32-bit value and moves
// p past them; false on no digit or a value above 4294967295.
bool readDecimal(const char*& p, uint32_t& value) {
    if (!isAsciiDigit(*p)) return false;
    uint64_t v = 0;
    for (; isAsciiDigit(*p); ++p) {
        v = v * 10 + unsigned(*p - '0');
        if (v > UINT32_MAX) return false;
    }
    value = uint32_t(v);
    return true;
}

// A whole column of decimal digits as a 32-bit value.
bool wholeDecimal(const char* s, uint32_t& value) { return readDecimal(s, value) && !*s; }

// Sorts by (begin, end) and merges overlapping or touching intervals; empty
// ones disappear. join(kept, incoming) carries what else merging joins.
// Lists are mostly sorted already and merged in place: a run's interval
// file can hold many thousands of them, and every fresh buffer of that size
// is paid for in page faults before the first shard starts.
template <class T, class Join>
void sortAndMerge(std::vector<T>& items, Join join) {
    auto before = [](const T& a, const T& b) { return a.begin != b.begin ? a.begin < b.begin : a.end < b.end; };
    if (!std::is_sorted(items.begin(), items.end(), before)) std::stable_sort(items.begin(), items.end(), before);
    size_t kept = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        T& item = items[i];
        if (item.begin >= item.end) continue;
        if (kept > 0 && item.begin <= items[kept - 1].end) {
            items[kept - 1].end = std::max(items[kept - 1].end, item.end);
            join(items[kept - 1], item);
        } else {
            if (kept != i) items[kept] = std::move(item);
            ++kept;
        }
    }
    items.erase(items.begin() + ptrdiff_t(kept), items.end());
}

// Keeps a locus text read as "contig:range" (unbraced, with a ':') for the
// ambiguity check.
void noteRangeText(std::vector<std::string>& texts, const std::string& text) {
    if (text[0] != '{' && text.find(':') != std::string::npos) texts.push_back(text);
}

// Calls add(interval) for every non-empty piece of a comma-separated locus
// list cut in place; false on the first malformed piece.
template <class Add>
bool parseLocusPieces(char* text, Add add) {
    char* piece = text;
    for (;;) {
        char* comma = strchr(piece, ',');
        if (comma) *comma = 0;
        const std::string raw = piece;
        Interval iv;
        if (!parseLocus(iv, piece)) {
            fprintf(stderr, "Failed to parse interval string %s\n", piece);
            return false;
        }
        if (*iv.contig) add(iv, raw);
        if (!comma) return true;
        piece = comma + 1;
    }
}
}  // namespace

bool parseLocus(Interval& out, char* text) {
    out.contig = text;
    out.begin = 0;
    out.end = kWholeContigEnd;
    // "{name}" and "{name}:range" name a contig whose name holds ':' (HLA
    // alleles such as HLA-A*01:01:01:01), as samtools reads them; braces
    // cannot be part of a contig name.
    char* closing = nullptr;
    if (text[0] == '{') {
        closing = strchr(text, '}');
        if (!closing || closing == text + 1 || (closing[1] && closing[1] != ':')) return false;
    }
    char* colon = closing ? (closing[1] ? closing + 1 : nullptr) : strchr(text, ':');
    if (closing && !colon) {
        out.contig = text + 1;
        *closing = 0;
        return true;
    }
    if (!colon) return true;
    if (size_t(colon - text) == strlen(kNoCoorName) && strncmp(text, kNoCoorName, colon - text) == 0) {
        *colon = 0;
        return true;
    }
    // Nothing after the colon: the whole contig. Otherwise the whole text
    // must be one of N, N-, N+, N-M and N+M.
    const char* p = colon + 1;
    uint32_t start = 1, second = 0;
    char sep = 0;
    int n = 0;
    if (*p) {
        if (!readDecimal(p, start)) return false;
        n = 1;
        if (*p) {
            sep = *p++;
            if (sep != '-' && sep != '+') return false;
            n = 2;
            if (*p) {
                if (!readDecimal(p, second) || *p) return false;
                n = 3;
            }
        }
    }
    if (start == 0) return false;
    out.begin = start - 1;
    if (n == 1)
        out.end = start;
    else if (n == 3)
        out.end = sep == '+' ? out.begin + second : second;
    if (out.begin > out.end) return false;
    *colon = 0;
    if (closing) {
        out.contig = text + 1;
        *closing = 0;
    }
    return true;
}

std::string formatLocus(const Interval& interval) {
    char range[32];
    snprintf(range, sizeof range, ":%u-%u", interval.begin + 1, interval.end);
    return std::string(interval.contig ? interval.contig : "(null)") + range;
}

namespace {
// Trims white space at both ends of line in place.
char* trimBlanks(char* line) {
    char* s = line;
    while (isAsciiSpace(*s)) ++s;
    size_t n = strlen(s);
    while (n > 0 && isAsciiSpace(s[n - 1])) s[--n] = 0;
    return s;
}
}  // namespace

int splitFields(char* line, std::vector<char*>& fields) {
    fields.clear();
    char* s = trimBlanks(line);
    fields.push_back(s);
    for (char* p = s; (p = strchr(p, '\t')); ) {
        *p++ = 0;
        fields.push_back(p);
    }
    return int(fields.size());
}

bool parseLocusListToMap(char* text, ContigIntervalMap& map, std::vector<std::string>* rangeTexts) {
    if (!text || !*text) return true;
    return parseLocusPieces(text, [&](const Interval& iv, const std::string& raw) {
        if (rangeTexts) noteRangeText(*rangeTexts, raw);
        auto it = map.try_emplace(iv.contig).first;
        it->second.push_back({it->first.c_str(), iv.begin, iv.end});
    });
}

size_t normalizeContigMap(ContigIntervalMap& map) {
    size_t total = 0;
    for (auto it = map.begin(); it != map.end();) {
        sortAndMerge(it->second, [](Interval&, const Interval&) {});
        if (it->second.empty()) {
            it = map.erase(it);
        } else {
            total += it->second.size();
            ++it;
        }
    }
    return total;
}

void IntervalList::Entry::mergeName(const std::string& incoming) {
    if (incoming.empty()) return;
    if (name.empty())
        name = incoming;
    else
        name += "|" + incoming;
}

int IntervalList::addContig(const std::string& contigName) {
    auto [it, added] = contigIndex.try_emplace(contigName, int(contigNames.size()));
    if (added) contigNames.push_back(it->first.c_str());
    return it->second;
}

void IntervalList::append(int contig, Locus begin, Locus end, uint8_t strand, std::string name) {
    if (size_t(contig) >= perContig.size()) perContig.resize(contig + 1);
    Entry& e = perContig[contig].emplace_back();
    e.contig = contigNames[contig];
    e.begin = begin;
    e.end = end;
    e.strand = strand;
    if (!name.empty()) e.name = std::move(name);
}

bool IntervalList::load(const char* path) {
    FILE* f = fopen(path, "r");
    if (!f) {
        fprintf(stderr, "Failed to open file %s: %s\n", path, strerror(errno));
        return false;
    }
    // The kind is detected on the first lines and the file read again from
    // its start; a pipe (a process substitution, say) cannot be rewound and
    // would lose those lines, so its text is read into memory first.
    std::string piped;
    if (fseeko(f, 0, SEEK_CUR) != 0) {
        char chunk[1 << 16];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) piped.append(chunk, n);
        if (readFailed(f, "header", 0)) {
            fclose(f);
            return false;
        }
        if (!piped.empty()) {
            FILE* copy = fmemopen(piped.data(), piped.size(), "r");
            if (!copy) {
                fprintf(stderr, "Failed to open file %s: %s\n", path, strerror(errno));
                fclose(f);
                return false;
            }
            fclose(f);
            f = copy;
        }
    }
    WholeLine text;
    char* buf = nullptr;
    int line = 0;
    int detected = kLocusList;
    while (readLine(f, text, buf)) {
        ++line;
        if (buf[0] == '#') continue;
        if (strncmp(buf, "@HD\t", 4) == 0) {
            detected = kPicard;
            break;
        }
        if (buf[0] == '@') continue;
        if (strncmp(buf, "browser", 7) == 0 || strncmp(buf, "track", 5) == 0 || strchr(buf, '\t')) {
            detected = kBed;
            break;
        }
    }
    if (detected == kLocusList && readFailed(f, "header", line)) {
        fclose(f);
        return false;
    }
    rewind(f);
    kind = detected;
    bool ok;
    const char* failure;
    switch (kind) {
    case kPicard:
        ok = readPicard(f);
        failure = "Failed to load Picard style interval list %s\n";
        break;
    case kBed:
        ok = readBed(f);
        failure = "Failed to load BED file %s\n";
        break;
    default:
        ok = readLocusList(f);
        failure = "Failed to load intervals from file %s\n";
        break;
    }
    fclose(f);
    if (!ok) {
        fprintf(stderr, failure, path);
        return false;
    }
    count = 0;
    for (auto& v : perContig) count += int64_t(v.size());
    return true;
}

bool IntervalList::readPicard(FILE* f) {
    WholeLine text;
    char* buf = nullptr;
    int line = 0;
    int headerErrors = 0;
    bool inBody = false;
    while (readLine(f, text, buf)) {
        ++line;
        if (buf[0] == '#') continue;
        if (buf[0] != '@') {
            inBody = true;
            break;
        }
        // Without its terminator, so that a CRLF file or a final SN/LN field
        // keeps clean names and lengths.
        stripLineEnd(buf);
        char* tab = strchr(buf, '\t');
        if (!tab) continue;
        std::string tag(buf + 1, tab - buf - 1);
        std::map<std::string, std::string> keys;
        for (char* p = tab + 1;;) {
            char* next = strchr(p, '\t');
            if (next) *next = 0;
            char* colon = strchr(p, ':');
            if (colon)
                keys[std::string(p, colon - p)] = colon + 1;
            else
                keys[p] = "";
            if (!next) break;
            p = next + 1;
        }
        if (tag != "SQ") continue;
        auto sn = keys.find("SN");
        if (sn == keys.end()) {
            fprintf(stderr, "Missing SN in @SQ line at line %d\n", line);
            ++headerErrors;
            continue;
        }
        if (contigIndex.count(sn->second)) {
            fprintf(stderr, "Duplicated SN in @SQ line at line %d\n", line);
            ++headerErrors;
            continue;
        }
        int number = addContig(sn->second);
        auto ln = keys.find("LN");
        if (ln == keys.end()) {
            fprintf(stderr, "Missing LN in @SQ line at line %d\n", line);
            ++headerErrors;
            continue;
        }
        Contig c;
        c.name = contigNames[number];
        c.start = 0;
        c.length = leadingDecimal(ln->second.c_str());
        headerContigs.push_back(c);
    }
    if (!inBody && readFailed(f, "header", line)) return false;
    if (headerErrors > 0) return false;
    perContig.resize(headerContigs.size());
    if (!inBody) return true;

    std::vector<char*> fields;
    auto bodyLine = [&]() {
        if (buf[0] == '#') return true;
        int n = splitFields(buf, fields);
        if (n != 5) {
            fprintf(stderr, "5 tab separated columns expected, got %d at line %d\n", n, line);
            return false;
        }
        auto it = contigIndex.find(fields[0]);
        if (it == contigIndex.end()) {
            fprintf(stderr, "Cannot find contig %s at line %d\n", fields[0], line);
            return false;
        }
        // 1-based and inclusive: start at least 1, end at least start - 1.
        uint32_t start, end;
        if (!wholeDecimal(fields[1], start) || !wholeDecimal(fields[2], end) || start == 0 || end < start - 1) {
            fprintf(stderr, "Invalid interval %s:%s-%s at line %d\n", fields[0], fields[1], fields[2], line);
            return false;
        }
        Locus begin = start - 1;
        uint8_t strand;
        if (strcmp(fields[3], "-") == 0) {
            strand = 1;
        } else if (strcmp(fields[3], "+") == 0) {
            strand = 0;
        } else {
            fprintf(stderr, "Invalid strand flag %s at line %d\n", fields[3], line);
            return false;
        }
        if (end > headerContigs[it->second].length)
            fprintf(stderr, "Warning: target out of bound at line %d\n", line);
        append(it->second, begin, end, strand, fields[4]);
        return true;
    };
    // The line that ended the header is the first body line.
    if (!bodyLine()) return false;
    while (readLine(f, text, buf)) {
        ++line;
        if (!bodyLine()) return false;
    }
    return !readFailed(f, "file", line);
}

bool IntervalList::readBed(FILE* f) {
    WholeLine text;
    char* buf = nullptr;
    int line = 0;
    // The lines go through compact records first, so that each contig's
    // entries are allocated once at their final size: a run's BED file can
    // hold many thousands of them, and every regrown buffer is paid for in
    // page faults and moves before the first shard starts.
    struct Record {
        int contig;
        Locus begin, end;
    };
    std::vector<Record> records;
    int lastContig = -1;
    while (readLine(f, text, buf)) {
        ++line;
        if (buf[0] == '#' || strncmp(buf, "browser", 7) == 0 || strncmp(buf, "track", 5) == 0) continue;
        // Only the first three columns matter; the line is cut at every tab
        // up to the third column's end.
        char* field[3] = {trimBlanks(buf), nullptr, nullptr};
        int n = 1;
        for (char* p = field[0]; n <= 3 && (p = strchr(p, '\t')); ++n) {
            *p++ = 0;
            if (n < 3) field[n] = p;
        }
        if (n == 1 && !*field[0]) continue;
        // A line that is not an interval would silently narrow the run.
        if (n < 3) {
            fprintf(stderr, "3 tab separated columns expected, got %d at line %d\n", n, line);
            return false;
        }
        uint32_t begin, end;
        if (!wholeDecimal(field[1], begin) || !wholeDecimal(field[2], end) || begin > end) {
            fprintf(stderr, "Invalid interval %s:%s-%s at line %d\n", field[0], field[1], field[2], line);
            return false;
        }
        // Consecutive lines mostly name the same contig.
        if (lastContig < 0 || strcmp(contigNames[lastContig], field[0]) != 0) lastContig = addContig(field[0]);
        records.push_back({lastContig, begin, end});
    }
    if (readFailed(f, "file", line)) return false;
    if (perContig.size() < contigNames.size()) perContig.resize(contigNames.size());
    std::vector<size_t> sizes(contigNames.size(), 0);
    for (const Record& r : records) ++sizes[r.contig];
    for (size_t i = 0; i < sizes.size(); ++i) perContig[i].reserve(perContig[i].size() + sizes[i]);
    for (const Record& r : records) append(r.contig, r.begin, r.end, 0, {});
    return true;
}

bool IntervalList::readLocusList(FILE* f) {
    WholeLine text;
    char* buf = nullptr;
    int line = 0;
    while (readLine(f, text, buf)) {
        ++line;
        // Trailing blanks and a CRLF ending are not part of the locus.
        size_t n = strlen(buf);
        while (n > 0 && isAsciiSpace(buf[n - 1])) buf[--n] = 0;
        if (buf[0] == '#') continue;
        const std::string raw = buf;
        Interval iv;
        if (!parseLocus(iv, buf)) {
            fprintf(stderr, "Failed to parse string %s at line %d\n", buf, line);
            return false;
        }
        if (!*iv.contig) continue;
        noteRangeText(rangeTexts, raw);
        append(addContig(iv.contig), iv.begin, iv.end, 0, "");
    }
    return !readFailed(f, "file", line);
}

bool IntervalList::parseText(const char* text) {
    std::string copy = text ? text : "";
    return parseLocusPieces(copy.data(), [&](const Interval& iv, const std::string& raw) {
        noteRangeText(rangeTexts, raw);
        append(addContig(iv.contig), iv.begin, iv.end, 0, "");
    });
}

bool IntervalList::checkAmbiguous(const std::map<std::string, int>& runContigs) const {
    return checkAmbiguousLoci(rangeTexts, runContigs);
}

bool checkAmbiguousLoci(const std::vector<std::string>& rangeTexts, const std::map<std::string, int>& runContigs) {
    for (const std::string& text : rangeTexts) {
        if (!runContigs.count(text)) continue;
        const size_t colon = text.find(':');
        const std::string name = text.substr(0, colon), range = text.substr(colon + 1);
        fprintf(stderr,
                "Interval %s is ambiguous: it is a contig's name and a range of contig %s; write {%s} for the "
                "contig or {%s}:%s for the range\n",
                text.c_str(), name.c_str(), text.c_str(), name.c_str(), range.c_str());
        return false;
    }
    return true;
}

void IntervalList::pad(int padding) {
    if (padding == 0) return;
    for (auto& entries : perContig) {
        for (Entry& e : entries) {
            if (e.begin >= e.end) continue;
            if (padding > 0) {
                Locus p = Locus(padding);
                e.begin = e.begin < p ? 0 : e.begin - p;
                e.end = e.end > kWholeContigEnd - p ? kWholeContigEnd : e.end + p;
            } else {
                uint64_t q = uint64_t(-int64_t(padding));
                e.begin = Locus(std::min<uint64_t>(uint64_t(e.begin) + q, kWholeContigEnd));
                e.end = e.end < q ? 0 : Locus(e.end - q);
            }
        }
    }
}

void IntervalList::normalize() {
    for (auto& entries : perContig)
        sortAndMerge(entries, [](Entry& kept, const Entry& incoming) { kept.mergeName(incoming.name); });
}

void IntervalList::toContigMap(ContigIntervalMap& map) const {
    for (size_t i = 0; i < perContig.size(); ++i) {
        if (perContig[i].empty()) continue;
        auto it = map.try_emplace(contigNames[i]).first;
        it->second.reserve(it->second.size() + perContig[i].size());
        for (const Entry& e : perContig[i]) it->second.push_back({it->first.c_str(), e.begin, e.end});
    }
}

bool IntervalList::checkContigs(const std::vector<Contig>& contigs, int mode) const {
    if (headerContigs.empty()) return true;
    if (mode == 0) {
        if (headerContigs.size() != contigs.size()) {
            fprintf(stderr, "interval list header and ref contigs have different number of contigs, %ld vs %ld\n",
                    long(headerContigs.size()), long(contigs.size()));
            return false;
        }
        for (size_t i = 0; i < contigs.size(); ++i) {
            const Contig& h = headerContigs[i];
            const Contig& r = contigs[i];
            if (strcmp(h.name, r.name) != 0) {
                fprintf(stderr, "interval list header and ref contigs have different contig name for contig %d, %s vs %s\n",
                        int(i), h.name, r.name);
                return false;
            }
            if (h.length != r.length) {
                fprintf(stderr, "interval list header and ref contigs have different length for contig %s, %d vs %d\n",
                        h.name, int(h.length), int(r.length));
                return false;
            }
        }
        return true;
    }
    int previous = -1;
    for (const Contig& c : contigs) {
        auto it = contigIndex.find(c.name);
        if (it == contigIndex.end()) {
            fprintf(stderr, "Contig %s in bam files is not in interval list file header\n", c.name);
            return false;
        }
        if (it->second < previous) {
            fprintf(stderr, "Contig %s in bam files is out of order compared to interval list file header\n", c.name);
            return false;
        }
        previous = it->second;
        if (size_t(it->second) >= headerContigs.size() || headerContigs[it->second].length != c.length) {
            fprintf(stderr, "Contig %s in bam file has different size then in the interval list file header\n", c.name);
            return false;
        }
    }
    return true;
}

const std::vector<std::vector<IntervalList::Entry>>& IntervalList::targets() const {
    if (kind != kPicard) throw std::runtime_error("Interval list has no target information");
    return perContig;
}
