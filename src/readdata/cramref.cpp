#include "readdata/cramref.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "driver/fastareader.h"
#include "driver/phasetimer.h"
#include "readdata/bgzfhandle.h"

namespace cramfmt {

namespace {

int64_t envSetting(const char* name, int64_t fallback) {
    const char* v = std::getenv(name);
    return v ? std::strtol(v, nullptr, 10) : fallback;
}

std::mutex& registryMutex() {
    static std::mutex m;
    return m;
}

std::map<const FastaReader*, CramRef*>& registry() {
    static std::map<const FastaReader*, CramRef*> map;
    return map;
}

}  // namespace

int64_t CramRef::cacheSize = envSetting("cram_ref_cache_size", 16);
int64_t CramRef::lenMin = envSetting("cram_ref_cache_len_min", 16384);
int64_t CramRef::totalLenMax = envSetting("cram_ref_cache_total_len_max", 0);

CramRef::CramRef(FastaReader* reader, bool owns) : fasta(reader), ownsReader(owns) {}

CramRef::~CramRef() {
    reportHeld();
    for (auto& kv : segments) {
        std::free(kv.second->bases);
        delete kv.second;
    }
    if (ownsReader) delete fasta;
}

void CramRef::reportHeld() const {
    for (const auto& kv : segments)
        if (kv.second->references > 0)
            fprintf(stderr, "ref %d:%lld-%lld refcnt %d\n", kv.second->contigId, (long long)kv.second->start,
                    (long long)kv.second->end, kv.second->references);
}

CramRef* CramRef::getOrCreate(FastaReader* reader) {
    std::lock_guard<std::mutex> lock(registryMutex());
    CramRef*& slot = registry()[reader];
    if (!slot) slot = new CramRef(reader);
    return slot;
}

void CramRef::dropCache(const FastaReader* reader) {
    std::lock_guard<std::mutex> lock(registryMutex());
    auto it = registry().find(reader);
    if (it == registry().end()) return;
    delete it->second;
    registry().erase(it);
}

void CramRef::freeSegment(std::map<Key, Segment*>::iterator it) {
    total -= it->second->end - it->second->start;
    std::free(it->second->bases);
    delete it->second;
    segments.erase(it);
}

void CramRef::evict() {
    for (auto it = segments.begin(); it != segments.end();) {
        if (it->second->references > 0) {
            ++it;
            continue;
        }
        auto next = std::next(it);
        freeSegment(it);
        it = next;
        if (total <= totalLenMax) break;
    }
}

char* CramRef::get(const char* name, int64_t start, int64_t end) {
    if (!fasta) throw std::runtime_error("CramRef missing reference");
    const FastaIndex::Entry* entry = fasta->index ? fasta->index->find(name) : nullptr;
    if (!entry) throw std::runtime_error(std::string("CramRef unknow reference ") + name);
    static PhaseTimer* timer = findPhaseTimer("CramRef::get");
    PhaseTimer::Scope scope(timer);
    const int id = entry->index;
    const int64_t length = entry->length;
    const int64_t s = start - 1;
    // A request past the contig end could never hit a segment (none reaches
    // beyond the end): ask for what the contig has.
    if (end > length) end = length;
    std::lock_guard<std::mutex> lock(mutex);
    Segment* hit = nullptr;
    for (auto it = segments.lower_bound(Key(id, INT64_MIN, INT64_MIN));
         it != segments.end() && std::get<0>(it->first) == id && it->second->start <= s; ++it)
        if (it->second->end >= end) {
            hit = it->second;
            break;
        }
    if (!hit) {
        if (int64_t(segments.size()) > cacheSize || total > totalLenMax) evict();
        int64_t size = end - s > lenMin ? end - s : lenMin;
        if (size > length - s) size = length - s;
        if (size <= 0) return nullptr;
        char* bases = static_cast<char*>(std::malloc(size_t(size)));
        if (!bases) return nullptr;
        int got = fasta->fetch(name, Locus(s), Locus(s + size), bases);
        if (got <= 0) {
            std::free(bases);
            return nullptr;
        }
        size = got;
        Key key(id, s, s + size);
        auto dup = segments.find(key);
        if (dup != segments.end()) {
            // Same range cached but not usable as a hit (cannot happen once
            // ends are clamped); keep the cached one.
            std::free(bases);
            hit = dup->second;
        } else {
            hit = new Segment;
            hit->contigId = id;
            hit->start = s;
            hit->end = s + size;
            hit->bases = bases;
            hit->wholeContig = s == 0 && size == length;
            segments[key] = hit;
            total += size;
        }
    }
    hit->references++;
    char* p = hit->bases + (s - hit->start);
    auto& h = holdings[p];
    h.first = hit;
    h.second++;
    return p;
}

void CramRef::release(const char* pointer) {
    if (!pointer) return;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = holdings.find(pointer);
    if (it == holdings.end()) {
        char text[1024];
        snprintf(text, sizeof text, "CramRef: try to release unknown ref ptr %p", (const void*)pointer);
        throw std::runtime_error(text);
    }
    Segment* seg = it->second.first;
    if (--it->second.second == 0) holdings.erase(it);
    seg->references--;
    if (seg->wholeContig && seg->references == 0) {
        auto s = segments.find(Key(seg->contigId, seg->start, seg->end));
        if (s != segments.end() && s->second == seg) freeSegment(s);
    }
    if (int64_t(segments.size()) > cacheSize) evict();
}

char* cram_ref_cache_get(CramRef* cache, const char* name, int64_t start, int64_t end) {
    if (!cache) throw std::runtime_error("CramRef: missing reference");
    return cache->get(name, start, end);
}

void cram_ref_cache_release(CramRef* cache, const char* pointer) {
    if (!cache) throw std::runtime_error("CramRef: missing reference");
    cache->release(pointer);
}

CramRef* cram_ref_cache_clone(CramRef* cache) {
    if (!cache || !cache->reader()) return nullptr;
    return new CramRef(new FastaReader(*cache->reader()), true);
}

void cram_ref_cache_free(CramRef* cache) { delete cache; }

int bgzfCompressFile(const std::string& input, const std::string* output) {
    const std::string out = output ? *output : input + ".gz";
    FILE* in = std::fopen(input.c_str(), "rb");
    if (!in) throw std::runtime_error("Failed to open file " + input);
    std::unique_ptr<FILE, int (*)(FILE*)> inGuard(in, std::fclose);
    // Written beside the output and renamed over it when complete, so a
    // failure leaves the input (and any old output) in place.
    const std::string tmp = out + ".tmp" + std::to_string(getpid());
    BGZFHandle bgzf;
    if (bgzf.openFile(tmp.c_str(), "w") < 0) throw std::runtime_error("Failed to open file " + out);
    std::vector<char> buffer(16384);
    size_t n;
    bool failed = false;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0)
        if (bgzf.write(buffer.data(), n) < 0) {
            failed = true;
            break;
        }
    if (std::ferror(in)) failed = true;
    if (bgzf.close() < 0) failed = true;
    if (failed || std::rename(tmp.c_str(), out.c_str()) != 0) {
        unlink(tmp.c_str());
        throw std::runtime_error("Failed to write file " + out);
    }
    return 0;
}

}  // namespace cramfmt
