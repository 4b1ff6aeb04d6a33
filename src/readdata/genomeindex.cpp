/*
 * Keeps the contig bookkeeping common to both index kinds, chooses the kind for a data file, and
 * shifts file positions when data is copied behind other data. A contig's name is stored once, as
 * a key of `indices`, and the contig list points at that key's characters, which stay put because
 * map nodes do not move. A contig can be known before it has an index; its map value is null until
 * addContigIndex() fills it.
 */
#include "readdata/genomeindex.h"

#include <endian.h>
#include <unistd.h>

#include <cstring>

#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>

#include "readdata/linearindex.h"
#include "readdata/tabix.h"

void genomeIndexCheckFailed(const char* condition) {
    throw std::logic_error(std::string("index check failed: ") + condition);
}

GenomeIndex::~GenomeIndex() {
    for (auto& it : indices) delete it.second;
}

// length counts only when the name is new; a known contig keeps what it has.
std::map<std::string, GenomeIndex::ContigIndex*>::iterator GenomeIndex::entry(const std::string& name,
                                                                             uint32_t length) {
    auto ins = indices.emplace(name, nullptr);
    if (ins.second) {
        Contig c;
        c.name = ins.first->first.c_str();
        c.length = length;
        contigs.push_back(c);
    }
    return ins.first;
}

void GenomeIndex::addContigIndex(ContigIndex* index) {
    auto it = entry(index->name, 0);
    // A second index for one contig throws before anything is stored, so the caller still owns the
    // rejected one.
    GENOME_INDEX_CHECK(!it->second, "!pib.first->second");
    it->second = index;
    count += index->count;
}

void GenomeIndex::setContigs(const std::vector<Contig>& list) {
    std::vector<Contig> copy;
    copy.reserve(list.size());
    // The new list is built aside and swapped in last, so list may be `contigs` itself. Contigs
    // left out of it keep their entries in `indices`.
    for (const Contig& c : list) {
        auto it = indices.emplace(c.name ? c.name : "", nullptr).first;
        Contig own = c;
        own.name = it->first.c_str();
        copy.push_back(own);
    }
    contigs.swap(copy);
}

GenomeIndex::ContigIndex* GenomeIndex::find(const std::string& name) const {
    auto it = indices.find(name);
    return it == indices.end() ? nullptr : it->second;
}

static bool fileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The text after the last '.' of the last path component, or "".
static std::string lastExtension(const char* path) {
    std::string p(path);
    size_t slash = p.rfind('/');
    std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
    size_t dot = base.rfind('.');
    return dot == std::string::npos ? std::string() : base.substr(dot + 1);
}

GenomeIndex* GenomeIndex::create(const char* path, const Options& options) {
    std::string p(path);
    // An ".idx" wins when both index files exist. The caller owns the returned index.
    if (fileExists(p + ".idx")) return new LinearIndex(options);
    if (fileExists(p + ".tbi")) return new Tabix(options);
    if (lastExtension(path) == "gz") return new Tabix(options);
    return new LinearIndex(options);
}

PositionTranslator::PositionTranslator(const BlockMap& map, int64_t sourceStart, int64_t destination)
    : map_(map),
      segBegin_(std::numeric_limits<int64_t>::min()),
      segEnd_(std::numeric_limits<int64_t>::max()),
      shift_(destination - sourceStart) {
    // The range [min, min) contains no position, so the first call has to search the map.
    if (!map_.empty()) segEnd_ = segBegin_;  // force a lookup
}

int64_t PositionTranslator::operator()(int64_t position) {
    if (position < segBegin_ || position >= segEnd_) {
        // Greatest key not above position; positions before the first key
        // (never produced by a copy) take the first segment.
        auto next = map_.upper_bound(position);
        // With segments 0 to 1000 and 500 to 1400, position 600 finds key 500, shifts by 900 and
        // gives 1500.
        auto seg = next == map_.begin() ? next : std::prev(next);
        segBegin_ = next == map_.begin() ? std::numeric_limits<int64_t>::min() : (int64_t)seg->first;
        segEnd_ = next == map_.end() ? std::numeric_limits<int64_t>::max() : (int64_t)next->first;
        shift_ = (int64_t)seg->second - (int64_t)seg->first;
    }
    return position + shift_;
}

void appendLE32(std::string& out, uint32_t value) {
    uint32_t le = htole32(value);
    out.append(reinterpret_cast<const char*>(&le), 4);
}

void appendLE64(std::string& out, uint64_t value) {
    uint64_t le = htole64(value);
    out.append(reinterpret_cast<const char*>(&le), 8);
}

uint32_t readLE32(const void* bytes) {
    // Copying the bytes allows for an address that is not aligned.
    uint32_t v;
    memcpy(&v, bytes, 4);
    return le32toh(v);
}

uint64_t readLE64(const void* bytes) {
    uint64_t v;
    memcpy(&v, bytes, 8);
    return le64toh(v);
}
