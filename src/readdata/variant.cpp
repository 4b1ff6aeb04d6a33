#include "readdata/variant.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <type_traits>

#include "driver/sysutil.h"
#include "readdata/iohandle.h"
#include "readdata/numbertext.h"

namespace {

// Symbolic alleles point at their code in this area.
const char kSymbolicCodes[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 0,  0,  0,  0,  0,  0};

const char* symbolicText(int code) {
    switch (code) {
    case 4: return "<*:DEL>";
    case 14: return "<NON_REF>";
    default: return nullptr;
    }
}

// Written for a symbolic allele whose code has no text of its own: a valid
// symbolic ALT rather than a control byte.
const char kUnknownSymbolic[] = "<UNKNOWN>";

const char kStar[] = "*";

}  // namespace

const Allele nonRefAllele = {kSymbolicCodes + 14, 1, 0};
const Allele starAllele = {kStar, 1, 0};
const std::vector<std::string> emptyValues;

bool Allele::operator==(const Allele& o) const {
    return length == o.length && trailingRef == o.trailingRef && (length == 0 || memcmp(bases, o.bases, length) == 0);
}

const char* lookupSymbolicAllele(const char* text, int length) {
    for (int code = 0; code < 32; ++code) {
        const char* t = symbolicText(code);
        if (t && (int)strlen(t) == length && memcmp(t, text, length) == 0) return kSymbolicCodes + code;
    }
    return kSymbolicCodes;
}

const char* symbolicAlleleText(int code) { return code >= 0 && code < 32 ? symbolicText(code) : nullptr; }

namespace {

static_assert(std::is_same_v<VariantContext::InfoMap::node_type, VariantContext::SampleFormat::node_type>,
              "INFO and FORMAT keys share spare nodes");

// Spare nodes kept per record at most; beyond that they are freed.
constexpr size_t kMaxSpareNodes = 64;

// One value as printf would format it, with the formats the callers use
// most done without printf.
std::string formatValue(const char* fmt, va_list args) {
    if (fmt[0] == '%' && fmt[1] && !fmt[2]) {
        if (fmt[1] == 's') {
            const char* text = va_arg(args, const char*);
            return text ? std::string(text) : std::string("(null)");
        }
        if (fmt[1] == 'd') {
            char buf[24];
            return std::string(buf, formatInteger(buf, va_arg(args, int)));
        }
    }
    // "%.Nf", the annotations' fixed-point values.
    if (fmt[0] == '%' && fmt[1] == '.' && fmt[2] >= '0' && fmt[2] <= '9' && fmt[3] == 'f' && !fmt[4]) {
        char buf[kNumberTextRoom];
        return std::string(buf, formatFixed(buf, va_arg(args, double), fmt[2] - '0'));
    }
    return vformatString(fmt, args);
}

// Keys are a few bytes: an inline loop beats a call to memcmp.
bool sameKey(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i] != b[i]) return false;
    return true;
}

// Empties map into spare, last key first, so that a fill in key order
// takes back nodes that already hold the right key.
template <class Map>
void recycleNodes(Map& map, std::vector<typename Map::node_type>& spare) {
    while (!map.empty()) {
        auto node = map.extract(std::prev(map.end()));
        node.mapped().clear();
        if (spare.size() < kMaxSpareNodes) spare.push_back(std::move(node));
    }
}

template <class Node>
Node takeSpare(std::vector<Node>& spare, std::string_view key) {
    Node node = std::move(spare.back());
    spare.pop_back();
    if (!sameKey(node.key(), key)) node.key().assign(key.data(), key.size());
    return node;
}

// The values of key in map, the key made (from a spare node when there is
// one) when absent.
template <class Map>
VariantContext::Values& valuesOf(Map& map, std::string_view key, std::vector<typename Map::node_type>& spare) {
    auto it = map.lower_bound(key);
    if (it != map.end() && !map.key_comp()(key, it->first)) return it->second;
    if (spare.empty()) return map.emplace_hint(it, std::piecewise_construct, std::forward_as_tuple(key), std::tuple<>())->second;
    return map.insert(it, takeSpare(spare, key))->second;
}

template <class Map>
void eraseKey(Map& map, std::string_view key) {
    auto it = map.find(key);
    if (it != map.end()) map.erase(it);
}

void appendValue(VariantContext::Values& values, const char* text, const char* end) {
    values.emplace_back(text, size_t(end - text));
}

}  // namespace

VariantContext::Values& VariantContext::infoValues(std::string_view key) { return valuesOf(info, key, spare.values); }

VariantContext::Values& VariantContext::formatValues(std::string_view sample, std::string_view key) {
    auto it = format.lower_bound(sample);
    if (it == format.end() || !sameKey(it->first, sample)) {
        if (spare.samples.empty())
            it = format.emplace_hint(it, std::piecewise_construct, std::forward_as_tuple(sample), std::tuple<>());
        else
            it = format.insert(it, takeSpare(spare.samples, sample));
    }
    return valuesOf(it->second, key, spare.values);
}

void VariantContext::vaddInfo(const char* key, const char* fmt, va_list args) {
    infoValues(key).push_back(formatValue(fmt, args));
}

void VariantContext::addInfo(const char* key, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vaddInfo(key, fmt, args);
    va_end(args);
}

void VariantContext::addInfo(const char* key, int value) {
    char buf[24];
    appendValue(infoValues(key), buf, formatInteger(buf, value));
}

void VariantContext::addInfo(const char* key, double value) {
    char buf[kNumberTextRoom];
    appendValue(infoValues(key), buf, formatFixed(buf, value, 2));
}

void VariantContext::setInfoFlag(const char* key, bool on) {
    if (on) infoValues(key).clear();
    else eraseKey(info, key);
}

void VariantContext::vaddFormat(const char* sample, const char* key, const char* fmt, va_list args) {
    formatValues(sample, key).push_back(formatValue(fmt, args));
}

void VariantContext::addFormat(const char* sample, const char* key, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vaddFormat(sample, key, fmt, args);
    va_end(args);
}

void VariantContext::addFormat(const char* sample, const char* key, int value) {
    char buf[24];
    appendValue(formatValues(sample, key), buf, formatInteger(buf, value));
}

void VariantContext::addFormat(const char* sample, const char* key, const int* values, size_t n) {
    if (n == 0) return;
    Values& list = formatValues(sample, key);
    for (size_t i = 0; i < n; i++) {
        char buf[24];
        appendValue(list, buf, formatInteger(buf, values[i]));
    }
}

void VariantContext::addFilter(const char* text) {
    if (filter.empty() || filter == ".") {
        filter = text;
    } else {
        filter += ';';
        filter += text;
    }
}

const VariantContext::Values& VariantContext::getInfo(const char* key) const {
    auto it = info.find(std::string_view(key));
    return it == info.end() ? emptyValues : it->second;
}

const VariantContext::Values& VariantContext::getFormat(const char* sample, const char* key) const {
    auto s = format.find(std::string_view(sample));
    if (s == format.end()) return emptyValues;
    auto k = s->second.find(std::string_view(key));
    return k == s->second.end() ? emptyValues : k->second;
}

void VariantContext::eraseInfo(const char* key) { eraseKey(info, key); }

void VariantContext::eraseFormat(const char* sample, const char* key) {
    auto s = format.find(std::string_view(sample));
    if (s != format.end()) eraseKey(s->second, key);
}

void VariantContext::clear() {
    alts.clear();
    chrom.clear();
    id.clear();
    filter.clear();
    // Samples and their keys first, INFO last: a fill that starts with
    // INFO takes its nodes first.
    while (!format.empty()) {
        auto node = format.extract(std::prev(format.end()));
        recycleNodes(node.mapped(), spare.values);
        if (spare.samples.size() < kMaxSpareNodes) spare.samples.push_back(std::move(node));
    }
    recycleNodes(info, spare.values);
    pos = 0;
    end = 0;
    qual = NAN;
}

namespace {

// REF bytes as written: upper case, and N for anything but A, C, G, T.
struct RefBytes {
    char map[256];
    constexpr RefBytes() : map() {
        for (int i = 0; i < 256; i++) map[i] = 'N';
        const char bases[] = "ACGT";
        for (int i = 0; i < 4; i++) {
            map[(unsigned char)bases[i]] = bases[i];
            map[(unsigned char)bases[i] + ('a' - 'A')] = bases[i];
        }
    }
};
constexpr RefBytes kRefBytes;

// The line being written, stored straight into a string sized ahead, as
// appending piece by piece costs a length update and a terminator per piece.
class LineText {
public:
    explicit LineText(std::string& text) : text(text), used(text.size()) {
        text.resize(text.capacity() > used + 256 ? text.capacity() : used + 256);
        limit = text.size();
    }
    ~LineText() { text.resize(used); }

    void put(char c) {
        if (used + 1 > limit) grow(1);
        text[used++] = c;
    }
    void put(const char* bytes, size_t n) {
        memcpy(room(n), bytes, n);
        used += n;
    }
    void put(const std::string& s) { put(s.data(), s.size()); }
    // s, or "." when s is empty.
    void putOrDot(const std::string& s) {
        if (s.empty()) put('.');
        else put(s);
    }
    void putValues(const VariantContext::Values& values) {
        for (size_t i = 0; i < values.size(); ++i) {
            if (i) put(',');
            put(values[i]);
        }
    }
    // Room for n more bytes at the end; commit them with advance.
    char* room(size_t n) {
        if (used + n > limit) grow(n);
        return &text[used];
    }
    void advance(char* end) { used = size_t(end - text.data()); }

private:
    __attribute__((noinline)) void grow(size_t n) {
        text.resize(std::max(used + n, 2 * limit));
        limit = text.size();
    }

    std::string& text;
    size_t used;
    size_t limit;
};

bool sameFormatKey(const std::string& a, const std::string& b) {
    return sameKey(FormatKeyLess::orderText(a), FormatKeyLess::orderText(b));
}

}  // namespace

void VariantContext::toText(std::string& out, const std::vector<std::string>& samples) const {
    LineText line(out);
    line.putOrDot(chrom);
    line.put('\t');
    line.advance(formatInteger(line.room(24), int64_t(pos) + 1));
    line.put('\t');
    line.putOrDot(id);
    line.put('\t');

    if (ref.length > 0) {
        char* p = line.room(size_t(ref.length));
        for (int i = 0; i < ref.length; ++i) p[i] = kRefBytes.map[(unsigned char)ref.bases[i]];
        line.advance(p + ref.length);
    }
    line.put('\t');

    if (alts.empty()) line.put('.');
    for (size_t i = 0; i < alts.size(); ++i) {
        const Allele& a = alts[i];
        if (i) line.put(',');
        if (a.isSymbolic()) {
            const char* t = symbolicText((unsigned char)a.bases[0]);
            if (!t) t = kUnknownSymbolic;
            line.put(t, strlen(t));
        } else if (a.length > 0) {
            line.put(a.bases, size_t(a.length));
        }
        if (a.trailingRef > 0 && a.trailingRef < ref.length)
            line.put(ref.bases + ref.length - a.trailingRef, size_t(a.trailingRef));
    }
    line.put('\t');

    if (std::isnan(qual)) line.put('.');
    else line.advance(formatFixed(line.room(kNumberTextRoom), qual, 2));
    line.put('\t');
    line.putOrDot(filter);
    line.put('\t');

    if (info.empty()) line.put('.');
    bool firstKey = true;
    for (const auto& kv : info) {
        if (!firstKey) line.put(';');
        firstKey = false;
        line.put(kv.first);
        if (!kv.second.empty()) {
            line.put('=');
            line.putValues(kv.second);
        }
    }

    if (!samples.empty()) {
        // The FORMAT keys: those of every sample present, GT first. The
        // pointers stay valid while the record is unchanged.
        thread_local std::vector<const std::string*> keys;
        keys.clear();
        for (const auto& smp : format)
            for (const auto& k : smp.second) keys.push_back(&k.first);
        if (format.size() > 1) {
            FormatKeyLess less;
            std::sort(keys.begin(), keys.end(), [&](const std::string* a, const std::string* b) { return less(*a, *b); });
            keys.erase(std::unique(keys.begin(), keys.end(),
                                   [&](const std::string* a, const std::string* b) { return sameFormatKey(*a, *b); }),
                       keys.end());
        }
        static const std::string gtKey("GT");
        if (keys.empty()) keys.push_back(&gtKey);
        line.put('\t');
        for (size_t i = 0; i < keys.size(); ++i) {
            if (i) line.put(':');
            line.put(*keys[i]);
        }
        for (const std::string& name : samples) {
            line.put('\t');
            auto s = format.find(std::string_view(name));
            if (s == format.end() || s->second.empty()) {
                line.put("./.", 3);
                continue;
            }
            // The sample's keys are among keys and in the same order: one
            // walk through both finds them.
            auto k = s->second.begin();
            for (size_t i = 0; i < keys.size(); ++i) {
                if (i) line.put(':');
                if (k != s->second.end() && sameFormatKey(k->first, *keys[i])) {
                    if (!k->second.empty()) line.putValues(k->second);
                    else if (i == 0) line.put("./.", 3);
                    else line.put('.');
                    ++k;
                } else if (i == 0) {
                    line.put("./.", 3);
                } else {
                    line.put('.');
                }
            }
        }
    }
    line.put('\n');
}

void VariantContext::write(IOHandle* out, const std::vector<std::string>& samples) const {
    thread_local std::string line;
    line.clear();
    toText(line, samples);
    out->write(line.data(), line.size());
}
