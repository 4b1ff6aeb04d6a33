/*
 * Keeps for each contig a rising list of file offsets, one per fixed-width bin of start positions,
 * and turns a query position into the stretch of the data file to read. Records are added in order
 * of their start; indexes of separately written parts are joined by translating their offsets. A
 * finished list closes with the end of the contig's data, which queries rely on. Saving may widen
 * sparse bins before it writes the ".idx" file, and loading refuses that file when the data file's
 * size has changed.
 */
#include "readdata/linearindex.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

// ---- LinearIndex::ChrIndex -------------------------------------------------

void LinearIndex::ChrIndex::add(uint32_t s, uint32_t e, off_t offset) {
    // Starts must not go back: need would shrink, and the resize below would drop bins already
    // filled.
    GENOME_INDEX_CHECK(s >= lastBegin, "s >= pos");
    int64_t length = (int64_t)e - (int64_t)s;
    if (length > longest) longest = (int32_t)std::min<int64_t>(length, INT32_MAX);
    size_t need;
    if (bins.empty()) {
        firstBin = (int32_t)(s / (uint32_t)binWidth);
        need = 1;
    } else {
        need = (size_t)((int64_t)(s / (uint32_t)binWidth) - firstBin + 1);
    }
    // New bins take current, the offset at which this record begins, and so do empty bins passed
    // over. With width 100, records starting at 250 and 470 give firstBin 2 and three entries: bin
    // 2 holds the first record's offset, bins 3 and 4 the second's.
    if (bins.size() < need) bins.resize(need, current);
    else if (bins.size() > need) bins.resize(need);
    current = offset;
    lastBegin = s;
    ++count;
}

// A record starting more than longest before begin cannot reach it, so the range starts at the bin
// of begin - longest. With width 100, firstBin 2, longest 120 and begin 450, that is position 330,
// bin 3, entry 1. The range runs to the end of the contig's data whatever end was asked for, so it
// may hold records beyond it.
int LinearIndex::ChrIndex::query(uint32_t begin, uint32_t /*end*/, Chunks* ranges) const {
    if (bins.empty() || binWidth <= 0) return 0;
    uint32_t first = (int64_t)begin > (int64_t)longest ? begin - (uint32_t)std::max(longest, 0) : 0;
    int64_t k = (int64_t)(first / (uint32_t)binWidth) - firstBin;
    if (k >= (int64_t)bins.size()) return 0;
    ranges->emplace_back(bins[std::max<int64_t>(k, 0)], bins.back());
    return 1;
}

void LinearIndex::ChrIndex::add(const ContigIndex& otherBase, const BlockMap& map) {
    const ChrIndex& ci = dynamic_cast<const ChrIndex&>(otherBase);
    if (count == 0) binWidth = ci.binWidth;
    else GENOME_INDEX_CHECK(binWidth == ci.binWidth, "binWidth == ci.binWidth");
    count += ci.count;
    longest = std::max(longest, ci.longest);
    PositionTranslator translate(map, ci.start, current);

    // i is the first bin without an entry here, z the part's closing entry, which is left out.
    // Bins that both sides have keep this side's offset, as its records come first. With bins 2 to
    // 4 here and entries for 4, 5, 6 and the end in the part, i is 5, z is 7, and only bins 5 and
    // 6 are added.
    int64_t i = (int64_t)firstBin + (int64_t)bins.size();
    int64_t z = (int64_t)ci.firstBin + (int64_t)ci.bins.size() - 1;
    if (i < z) {
        bins.resize(z - firstBin, current);
        for (int64_t a = i; a < z; ++a) {
            // Bins between the two sides hold no record, so they point at the part's first one.
            int64_t v = a < ci.firstBin ? ci.bins.front() : ci.bins[a - ci.firstBin];
            bins[a - firstBin] = translate(v);
        }
    }
    current = translate(ci.current);
}

// Takes leading records out of the index, whose data then begins at offset. Entries below offset
// are raised to it; the list rises, so the loop can stop at the first one that is not below.
// longest stays as it was, still an upper bound.
void LinearIndex::ChrIndex::trim(int records, off_t offset) {
    count -= records;
    for (auto& v : bins) {
        if (v >= offset) break;
        v = offset;
    }
    start = offset;
}

// Joins d neighbouring bins into one. total / count is the average record size, so largest divided
// by it estimates the records in the fullest bin, and d is how many times that goes into
// threshold. With 1000 records in 50000 bytes, a largest bin of 1000 bytes and threshold 100, that
// is 20 records and d = 5. A threshold of 0 joins nothing.
void LinearIndex::ChrIndex::optimize(double threshold) {
    if (bins.size() < 2 || binWidth == kGvcfBinWidth || count <= 0) return;
    int64_t total = bins.back() - bins.front();
    int64_t largest = 0;
    for (size_t k = 1; k < bins.size(); ++k) largest = std::max(largest, bins[k] - bins[k - 1]);
    if (largest <= 0 || total <= 0) return;
    double dd = std::floor(threshold * (double)total / ((double)largest * (double)count));
    if (!(dd > 1)) return;
    // The merged width must stay a 32-bit number.
    int64_t d = (int64_t)std::min<double>(dd, (double)(INT32_MAX / binWidth));
    if (d <= 1) return;
    // m counts the bins from position 0 up to the closing entry, and n is m / d rounded up. With
    // firstBin 3, six entries and d = 4, m is 8 and n is 2: the new list is bins[0], bins[1] and
    // the closing entry.
    int64_t m = (int64_t)bins.size() - 1 + firstBin;
    int64_t n = (m + d - 1) / d;
    std::vector<int64_t> merged(n + 1);
    for (int64_t j = 0; j < n; ++j) merged[j] = bins[std::max<int64_t>(0, j * d - firstBin)];
    merged[n] = bins.back();
    bins.swap(merged);
    binWidth = (int32_t)(binWidth * d);
    firstBin = 0;
}

// ---- LinearIndex -----------------------------------------------------------

LinearIndex::LinearIndex(const Options& opts)
    : GenomeIndex(opts),
      binWidth(opts.gvcf ? kGvcfBinWidth : kVcfBinWidth),
      optimizeThreshold(opts.sharded ? 0 : 100) {}

GenomeIndex* LinearIndex::clone() const {
    LinearIndex* li = new LinearIndex(Options());
    li->setContigs(contigs);
    li->magic = magic;
    li->type = type;
    li->version = version;
    li->indexedFile = indexedFile;
    li->indexedFileSize = indexedFileSize;
    li->indexedFileTime = indexedFileTime;
    li->md5 = md5;
    li->flags = flags;
    li->properties = properties;
    li->binWidth = binWidth;
    // Loading or widening can leave the contigs with another width than the one set at
    // construction, so the first contig that has an index decides.
    for (const auto& it : indices) {
        if (it.second) {
            li->binWidth = static_cast<const ChrIndex*>(it.second)->binWidth;
            break;
        }
    }
    li->optimizeThreshold = optimizeThreshold;
    return li;
}

GenomeIndex::ContigIndex* LinearIndex::newContigIndex(const char* name) const {
    return new ChrIndex(name, binWidth);
}

namespace {

// With neither flag set, the bytes could be read but were not accepted, hence "corrupted".
const char* streamReason(FILE* f) {
    if (ferror(f)) return strerror(errno ? errno : EIO);
    if (feof(f)) return "file truncated";
    return "file corrupted";
}

void appendString(std::string& out, const std::string& s) {
    out.append(s);
    out.push_back('\0');
}

bool readBytes(FILE* f, void* p, size_t n) { return fread(p, 1, n, f) == n; }

bool readI32(FILE* f, int32_t& v) {
    unsigned char b[4];
    if (!readBytes(f, b, 4)) return false;
    v = (int32_t)readLE32(b);
    return true;
}

bool readI64(FILE* f, int64_t& v) {
    unsigned char b[8];
    if (!readBytes(f, b, 8)) return false;
    v = (int64_t)readLE64(b);
    return true;
}

bool readString(FILE* f, std::string& s) {
    s.clear();
    for (;;) {
        int c = getc(f);
        if (c == EOF) return false;
        if (c == 0) return true;
        s.push_back((char)c);
    }
}

bool isDictKey(const std::string& key) { return key.compare(0, 5, "DICT:") == 0; }

}  // namespace

// The data file must be complete on disk first, as its size and time go into the header and load
// refuses a different size. The index itself changes too: its bins may be widened.
bool LinearIndex::save(const char* path) {
    std::string indexPath = std::string(path) + ".idx";
    struct stat st;
    if (stat(path, &st) != 0) {
        perror(path);
        return false;
    }
    magic = kLinearIndexMagic;
    type = 1;
    version = 3;
    indexedFile = path;
    indexedFileSize = st.st_size;
    indexedFileTime = (int64_t)st.st_mtime * 1000;
    flags = 0;
    // Old contig lengths go first, so that saving again does not list a contig twice.
    properties.erase(std::remove_if(properties.begin(), properties.end(),
                                    [](const std::pair<std::string, std::string>& p) { return isDictKey(p.first); }),
                     properties.end());
    for (const Contig& c : contigs) {
        char len[16];
        snprintf(len, sizeof len, "%u", c.length);
        properties.emplace_back(std::string("DICT:") + c.name, len);
    }
    for (auto& it : indices) {
        if (it.second) static_cast<ChrIndex*>(it.second)->optimize(optimizeThreshold);
    }

    FILE* f = fopen(indexPath.c_str(), "w");
    if (!f) {
        fprintf(stderr, "Failed to create index file %s: %s\n", indexPath.c_str(), strerror(errno));
        return false;
    }
    std::string buf;
    appendLE32(buf, (uint32_t)magic);
    appendLE32(buf, (uint32_t)type);
    appendLE32(buf, (uint32_t)version);
    appendString(buf, indexedFile);
    appendLE64(buf, (uint64_t)indexedFileSize);
    appendLE64(buf, (uint64_t)indexedFileTime);
    appendString(buf, md5);
    appendLE32(buf, (uint32_t)flags);
    appendLE32(buf, (uint32_t)properties.size());
    for (const auto& p : properties) {
        appendString(buf, p.first);
        appendString(buf, p.second);
    }
    if (fwrite(buf.data(), 1, buf.size(), f) != buf.size()) {
        fprintf(stderr, "Failed to save header to index file %s: %s\n", indexPath.c_str(), streamReason(f));
        fclose(f);
        return false;
    }

    buf.clear();
    std::vector<const ChrIndex*> listed;
    for (const Contig& c : contigs) {
        auto it = indices.find(c.name);
        if (it != indices.end() && it->second) listed.push_back(static_cast<const ChrIndex*>(it->second));
    }
    appendLE32(buf, (uint32_t)listed.size());
    for (const ChrIndex* ci : listed) {
        // An index that was never finished still describes its data.
        std::vector<int64_t> single;
        const std::vector<int64_t>& entries = ci->bins.empty() ? (single = {ci->current}) : ci->bins;
        // The file has no field for firstBin, so the list is written from bin 0, with the first
        // entry repeated for the bins before it. With firstBin 2 and four entries, b is 5 and six
        // offsets go out, the first three equal.
        int32_t b = (int32_t)entries.size() + ci->firstBin - 1;
        appendString(buf, ci->name);
        appendLE32(buf, (uint32_t)ci->binWidth);
        appendLE32(buf, (uint32_t)b);
        appendLE32(buf, (uint32_t)ci->longest);
        appendLE32(buf, 0);
        appendLE32(buf, (uint32_t)ci->count);
        for (int32_t k = 0; k <= b; ++k) appendLE64(buf, (uint64_t)entries[std::max(0, k - ci->firstBin)]);
    }
    // Flushing here brings out a failed write while the stream can still tell the reason.
    bool ok = fwrite(buf.data(), 1, buf.size(), f) == buf.size() && fflush(f) == 0;
    if (!ok) fprintf(stderr, "Failed to save indices to index file %s: %s\n", indexPath.c_str(), streamReason(f));
    if (fclose(f) != 0 && ok) {
        fprintf(stderr, "Failed to save indices to index file %s: %s\n", indexPath.c_str(), strerror(errno));
        ok = false;
    }
    return ok;
}

// Meant for an empty index, since properties and contigs are added to what is there. After a false
// return the object may be partly filled.
bool LinearIndex::load(const char* path) {
    std::string indexPath = std::string(path) + ".idx";
    FILE* f = fopen(indexPath.c_str(), "r");
    if (!f) {
        fprintf(stderr, "Failed to open index file %s: %s\n", indexPath.c_str(), strerror(errno));
        return false;
    }
    struct Closer {
        FILE* f;
        ~Closer() { fclose(f); }
    } closer{f};

    bool headerOk = readI32(f, magic);
    // A wrong magic skips the other fields but leaves headerOk true, so the message further down
    // says that this is not an index file.
    if (headerOk && magic == kLinearIndexMagic) {
        headerOk = readI32(f, type) && readI32(f, version) && readString(f, indexedFile) &&
                   readI64(f, indexedFileSize) && readI64(f, indexedFileTime) && readString(f, md5) &&
                   readI32(f, flags);
        int32_t n = 0;
        if (headerOk && version >= 3) {
            headerOk = readI32(f, n);
            for (int32_t i = 0; headerOk && i < n; ++i) {
                std::string key, value;
                headerOk = readString(f, key) && readString(f, value);
                if (headerOk) properties.emplace_back(key, value);
            }
        } else if (headerOk && (flags & 0x8000)) {
            // Older layouts keep contig lengths as name and number pairs; they become "DICT:"
            // properties here, so the code below handles one form only.
            headerOk = readI32(f, n);
            for (int32_t i = 0; headerOk && i < n; ++i) {
                std::string name;
                int32_t length;
                headerOk = readString(f, name) && readI32(f, length);
                if (headerOk) properties.emplace_back("DICT:" + name, std::to_string(length));
            }
            flags &= ~0x8000;
            version = 3;
        }
    }
    if (!headerOk) {
        fprintf(stderr, "Failed to load header from index file %s: %s\n", indexPath.c_str(), streamReason(f));
        return false;
    }
    if (magic != kLinearIndexMagic || type != 1) {
        fprintf(stderr, "File %s is not an index file\n", indexPath.c_str());
        return false;
    }

    struct stat st;
    if (stat(path, &st) != 0) {
        perror(path);
        return false;
    }
    if ((int64_t)st.st_size != indexedFileSize) {
        fprintf(stderr, "File size mismatch in index header %s\n", indexPath.c_str());
        return false;
    }
    if ((int64_t)st.st_mtime * 1000 > indexedFileTime) fprintf(stderr, "Warning: outdated index file %s\n", indexPath.c_str());

    for (const auto& p : properties) {
        if (!isDictKey(p.first)) continue;
        std::string name = p.first.substr(5);
        auto ins = indices.emplace(name, nullptr);
        Contig c;
        c.name = ins.first->first.c_str();
        c.length = (uint32_t)strtoul(p.second.c_str(), nullptr, 10);
        contigs.push_back(c);
    }

    int32_t c;
    bool bodyOk = readI32(f, c) && c >= 0;
    count = 0;
    for (int32_t i = 0; bodyOk && i < c; ++i) {
        std::string name;
        int32_t width, b, longest, reserved, records;
        // b >= 0 promises at least one offset, which front and back below need, and positions are
        // divided by width.
        bodyOk = readString(f, name) && readI32(f, width) && readI32(f, b) && readI32(f, longest) &&
                 readI32(f, reserved) && readI32(f, records) && b >= 0 && width > 0;
        if (!bodyOk) break;
        ChrIndex* ci = new ChrIndex(name.c_str(), width);
        ci->longest = longest;
        ci->count = records;
        for (int64_t k = 0; bodyOk && k <= b; ++k) {
            int64_t v;
            bodyOk = readI64(f, v);
            // Offsets of the bins' first records, then the end of the
            // contig's data: rising, inside the file. A larger one makes a
            // query pass over the records of its bin.
            if (bodyOk) bodyOk = v >= (ci->bins.empty() ? 0 : ci->bins.back()) && v <= indexedFileSize;
            if (bodyOk) ci->bins.push_back(v);
        }
        auto ins = indices.emplace(name, nullptr);
        if (!bodyOk || ins.first->second) {
            bodyOk = false;  // a short file, or a second record for one contig
            delete ci;
            break;
        }
        // A contig that the properties did not name is still added, but no length is known for it
        // here.
        if (ins.second) {
            Contig contig;
            contig.name = ins.first->first.c_str();
            contigs.push_back(contig);
        }
        ci->start = ci->bins.front();
        ci->current = ci->bins.back();
        // Stored only now that its entries have passed; a failed check above deletes it instead.
        ins.first->second = ci;
        count += records;
    }
    // Nothing follows the last contig: a contig count cut to fewer contigs
    // would leave the rest of the file's records without an index.
    if (bodyOk && getc(f) != EOF) bodyOk = false;
    if (!bodyOk) {
        fprintf(stderr, "Failed to load indices from index file %s: %s\n", indexPath.c_str(), streamReason(f));
        return false;
    }
    return true;
}
