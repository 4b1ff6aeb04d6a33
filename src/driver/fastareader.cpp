/*
 * Gives random access to the bases of a FASTA file through its .fai index. Constructing a reader
 * opens the file and loads the index; fetch then turns a contig range into file offsets, checks
 * the contig's index entry against the file on first use, and copies the bases without line ends.
 * A copied reader has its own stream and position but shares the index, so the reader that loaded
 * the index must outlive its copies. Within fetch a mutex guards the stream, its remembered
 * position and the check results.
 */
#include "driver/fastareader.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "driver/sysutil.h"

namespace {
// Reads one unsigned decimal column: blanks, then at least one digit.
bool readColumn(const char*& p, uint64_t limit, uint64_t& value) {
    while (*p == ' ' || *p == '\t') p++;
    if (!isdigit((unsigned char)*p)) return false;
    uint64_t v = 0;
    for (; isdigit((unsigned char)*p); p++) {
        uint64_t digit = uint64_t(*p - '0');
        // Tests for overflow before it happens. With limit 4294967295 and v = 429496729, digit 5
        // is accepted, while digit 6 lowers the bound to 429496728 and is refused.
        if (v > (limit - digit) / 10) return false;
        v = v * 10 + digit;
    }
    // A column must end at white space or at the end of the text, so "12x" is an error and not 12.
    if (*p && !isspace((unsigned char)*p)) return false;
    value = v;
    return true;
}

// Asks only whether the path exists; a missing read permission shows up later, when the file is
// opened.
bool exists(const char* path) { return access(path, F_OK) == 0; }
}  // namespace

int FastaIndex::load(const char* faiPath) {
    FILE* f = fopen(faiPath, "r");
    if (!f) {
        fprintf(stderr, "Failed to open FASTA index file %s: %s\n", faiPath, strerror(errno));
        return -1;
    }
    char line[4096];
    int lineNo = 0;
    int status = 0;
    while (fgets(line, sizeof line, f)) {
        lineNo++;
        char* tab = strchr(line, '\t');
        uint64_t length = 0, offset = 0, basesPerLine = 0, bytesPerLine = 0;
        const char* p = tab + 1;
        // p moves on from column to column, so the order of these calls is the column order. The
        // limits equal the ranges of the Entry fields, so the casts below lose nothing.
        bool ok = tab && readColumn(p, UINT32_MAX, length) && readColumn(p, UINT64_MAX, offset) &&
                  readColumn(p, UINT32_MAX, basesPerLine) && readColumn(p, UINT32_MAX, bytesPerLine);
        // Offsets of a non-empty contig cannot be computed without whole
        // lines of at least one base each.
        if (ok && length > 0 && (basesPerLine == 0 || bytesPerLine < basesPerLine)) ok = false;
        if (!ok) {
            fprintf(stderr, "Malformed FASTA index entry at line %d\n", lineNo);
            status = -1;
            break;
        }
        *tab = '\0';
        // The name ends at its first blank or unprintable character: "chr1 description" is stored
        // as "chr1".
        char* end = line;
        while (*end && isgraph((unsigned char)*end)) end++;
        *end = '\0';
        // Tested on the shortened name and before entries[line], which would hand back the earlier
        // entry to be overwritten.
        if (entries.count(line)) {
            fprintf(stderr, "Duplicate FASTA index entry at line %d\n", lineNo);
            status = -1;
            break;
        }
        Entry& e = entries[line];
        // The position the name is about to take in names. It later selects the contig's slot in
        // checked and, plus 1, gives its line in the index file.
        e.index = int32_t(names.size());
        e.length = uint32_t(length);
        e.basesPerLine = uint32_t(basesPerLine);
        e.bytesPerLine = uint32_t(bytesPerLine);
        e.offset = offset;
        names.push_back(line);
    }
    // After a bad line the entries read so far remain; the reader's constructor discards the whole
    // index in that case.
    fclose(f);
    return status;
}

int FastaIndex::save(const char* faiPath) const {
    FILE* f = fopen(faiPath, "w");
    if (!f) {
        fprintf(stderr, "Failed to create FASTA index file %s: %s\n", faiPath, strerror(errno));
        return -1;
    }
    for (auto& [name, e] : entries)
        fprintf(f, "%s\t%u\t%lu\t%u\t%u\n", name.c_str(), e.length, (unsigned long)e.offset, e.basesPerLine,
                e.bytesPerLine);
    // Buffered output may be written only at fclose, so its result is what reveals a full disk.
    return fclose(f) == 0 ? 0 : -1;
}

const FastaIndex::Entry* FastaIndex::find(const char* name) const {
    auto it = entries.find(name);
    return it == entries.end() ? nullptr : &it->second;
}

FastaReader::FastaReader(const char* fastaPath) : path(fastaPath) {
    file = fopen(fastaPath, "r");
    if (!file) {
        fprintf(stderr, "Failed to open FASTA file %s: %s\n", fastaPath, strerror(errno));
        throw std::invalid_argument("Invalid input file");
    }
    filePos = 0;
    index = new FastaIndex;
    char fai[1024];
    // Two names are tried: for "ref.fa" first "ref.fa.fai", then "ref.fai" with the last extension
    // replaced.
    snprintf(fai, sizeof fai, "%s.fai", fastaPath);
    bool found = exists(fai);
    if (!found) {
        const char* dot = strrchr(fastaPath, '.');
        if (dot && dot - fastaPath < (ptrdiff_t)sizeof fai) {
            size_t stem = size_t(dot - fastaPath);
            // Copies no terminator; the snprintf that follows adds it along with ".fai".
            memcpy(fai, fastaPath, stem);
            snprintf(fai + stem, sizeof fai - stem, ".fai");
            found = exists(fai);
        }
    }
    if (!found) fprintf(stderr, "Failed to find FASTA index file for %s\n", fastaPath);
    if (found) indexPath = fai;
    if (!found || index->load(fai) < 0) {
        // The destructor does not run when a constructor throws, so the file and the index are
        // released by hand.
        fclose(file);
        delete index;
        throw std::invalid_argument("Invalid input file");
    }
}

// The check results are not copied, so a clone checks each contig again through its own stream.
FastaReader::FastaReader(const FastaReader& other)
    : path(other.path), indexPath(other.indexPath), index(other.index), isClone(true) {
    file = fopenPread(other.file, 0);
    if (!file) {
        fprintf(stderr, "Failed to open FASTA file %s: %s\n", path.c_str(), strerror(errno));
        throw std::invalid_argument("Invalid input file");
    }
    filePos = 0;
}

FastaReader::~FastaReader() {
    if (file) fclose(file);
    // A clone only borrows the index; deleting it there would free it twice.
    if (!isClone) delete index;
}

// The result is kept per contig: 0 not yet checked, 1 matching, 2 not matching. A mismatch is
// printed once and later calls just return false. The caller must hold fetchMutex, as the stream
// is moved, and must pass a contig of at least one base.
bool FastaReader::entryMatchesFile(const char* contig, const FastaIndex::Entry& e) {
    if (checked.size() < index->names.size()) checked.resize(index->names.size(), 0);
    char& state = checked[size_t(e.index)];
    if (state) return state == 1;
    // Reads the bytes at [at, at + n); fewer at the end of the file.
    auto bytesAt = [&](uint64_t at, size_t n, char* buf) -> size_t {
        // The stream leaves the place fetch remembered, so the next read has to seek.
        filePos = -1;
        if (fseeko(file, off_t(at), SEEK_SET) != 0) return 0;
        size_t got = fread(buf, 1, n, file);
        // Reading up to the end of the file is normal here, and a leftover end-of-file flag must
        // not affect later reads.
        clearerr(file);
        return got;
    };
    const uint64_t L = e.basesPerLine, W = e.bytesPerLine, O = e.offset;
    const uint64_t ends = W - L;  // terminator bytes of a full line
    bool ok = true;
    char buf[2];
    // A line end just before the first base: the header line's.
    if (O == 0 || bytesAt(O - 1, 1, buf) != 1 || buf[0] != '\n') ok = false;
    // The first full line ends where the entry says.
    if (ok && e.length > L && ends > 0 && ends <= 2) {
        const char* terminator = ends == 1 ? "\n" : "\r\n";
        // Only the bytes obtained are compared; if there are none, the file is cut short and fetch
        // reports it.
        const size_t got = bytesAt(O + L, size_t(ends), buf);
        if (got > 0 && memcmp(buf, terminator, got) != 0) ok = false;
    }
    // The last base is a base followed by a line end or the end of the
    // file (a file cut before it is reported by the fetch as truncated).
    if (ok && ends > 0) {
        // For length 130, 60 bases and 61 bytes per line and offset 6, base 129 is at 6 + 9 + 61 *
        // 2 = 137. The division is sound because load refuses a non-empty contig with 0 bases per
        // line.
        const uint64_t last = O + (e.length - 1) % L + W * ((e.length - 1) / L);
        const size_t got = bytesAt(last, 2, buf);
        if ((got >= 1 && (buf[0] == '\n' || buf[0] == '\r')) || (got == 2 && buf[1] != '\n' && buf[1] != '\r'))
            ok = false;
    }
    state = ok ? 1 : 2;
    if (!ok) {
        fprintf(stderr, "The FASTA index %s does not match contig %s of %s\n", indexPath.c_str(), contig, path.c_str());
        fprintf(stderr, "Malformed FASTA index entry at line %d\n", e.index + 1);
    }
    return ok;
}

// Returns the number of bases stored, 0 for an empty range or one starting past the contig, and -1
// on failure. The end is cut to the contig's length, and out gets no terminating zero. After a
// failure out may already be partly written.
int FastaReader::fetch(const char* contig, Locus begin, Locus end, char* out) {
    const FastaIndex::Entry* e = index->find(contig);
    if (!e) return -1;
    if (begin >= end || begin >= e->length) return 0;
    std::lock_guard<std::mutex> lock(fetchMutex);
    if (!entryMatchesFile(contig, *e)) return -1;
    const uint32_t stop = end < e->length ? end : e->length;
    const uint64_t L = e->basesPerLine, W = e->bytesPerLine, O = e->offset;
    // With 60 bases and 61 bytes per line and offset 6, the range 125 to 130 covers the bytes from
    // 6 + 5 + 122 = 133 up to 138.
    const uint64_t from = O + begin % L + W * (begin / L);
    const uint64_t to = O + stop % L + W * (stop / L);
    // A fetch that continues where the last one stopped needs no seek and keeps the stream's
    // buffer.
    if (filePos != (int64_t)from) {
        if (fseeko(file, (off_t)from, SEEK_SET) != 0) {
            fprintf(stderr, "Failed to seek to contig %s:%u in FASTA file %s: %s\n", contig, begin, path.c_str(),
                    strerror(errno));
            filePos = -1;
            return -1;
        }
        filePos = (int64_t)from;
    }
    const uint32_t want = stop - begin;
    uint32_t stored = 0;
    uint64_t at = from;
    char chunk[4096];
    while (stored < want) {
        size_t n = size_t(to - at < sizeof chunk ? to - at : sizeof chunk);
        size_t got = fread(chunk, 1, n, file);
        if (got < n) {
            if (ferror(file))
                fprintf(stderr, "Error reading FASTA file %s: %s\n", path.c_str(), strerror(errno));
            else
                fprintf(stderr, "Truncated contig %s in FASTA file %s\n", contig, path.c_str());
            clearerr(file);
            // After a short read the position is unknown, so the next fetch is made to seek.
            filePos = -1;
            return -1;
        }
        // A line's bases at a time (a loop the compiler vectorises), then
        // its end-of-line bytes.
        uint64_t linePos = (at - O) % W;
        // A chunk may start or stop anywhere in a line, even between the bytes of a line end;
        // linePos carries that place along.
        for (size_t i = 0; i < got && stored < want;) {
            const size_t room = size_t(W - linePos);
            if (linePos < L) {
                const size_t run = std::min({size_t(L - linePos), room, got - i, size_t(want - stored)});
                // Clearing this bit turns lower-case letters into upper case: 'a' (0x61) becomes
                // 'A' (0x41).
                for (size_t k = 0; k < run; k++) out[stored + k] = char(chunk[i + k] & ~0x20);
                stored += uint32_t(run), i += run, linePos += run;
            } else {
                const size_t run = std::min(room, got - i);
                i += run, linePos += run;
            }
            if (linePos == W) linePos = 0;
        }
        at += got;
    }
    // at has reached to, which is where the stream stands, so an adjacent next range can read on
    // directly.
    filePos = (int64_t)at;
    return int(want);
}

void FastaReader::getContigs(std::vector<Contig>& contigs, std::map<std::string, int>& byName) const {
    for (const std::string& name : index->names) {
        // A name that is already known keeps its number and length. Numbers are positions in
        // contigs, so new names can be appended to a list that already has entries.
        if (byName.count(name)) continue;
        byName[name] = int(contigs.size());
        contigs.push_back(Contig{name.c_str(), 0, index->entries.at(name).length});
    }
}
