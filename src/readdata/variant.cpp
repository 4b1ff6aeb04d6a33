/*
 * Collects the fields of one VCF record and turns them into a tab-separated data line. INFO and
 * FORMAT values become text as they are added and pile up under their key, in containers that keep
 * the keys sorted, so toText has only to join them. Alleles are not copied: the bytes that ref and
 * alts view must stay alive and unchanged until the line is written. A helper that writes directly
 * into the output string does the joining, and write passes the finished line to the stream from a
 * buffer kept per thread.
 */
#include "readdata/variant.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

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

// The view covers one byte of value 14, so isSymbolic holds and toText writes "<NON_REF>". The
// star allele below is ordinary: '*' is byte 42, not below 32, and is written as it stands.
const Allele nonRefAllele = {kSymbolicCodes + 14, 1, 0};
const Allele starAllele = {kStar, 1, 0};
const std::vector<std::string> emptyValues;

// Equal bases are not enough: trailingRef must match too, as it adds bases to the written ALT. The
// length test comes before memcmp, which is skipped for empty alleles, whose bases may be null.
bool Allele::operator==(const Allele& o) const {
    return length == o.length && trailingRef == o.trailingRef && (length == 0 || memcmp(bases, o.bases, length) == 0);
}

// The length is compared first, so text needs no terminator and a mere prefix does not match. The
// result points into static storage and can serve as an Allele's bases with length 1; "<NON_REF>"
// with length 9 gives the byte 14.
const char* lookupSymbolicAllele(const char* text, int length) {
    for (int code = 0; code < 32; ++code) {
        const char* t = symbolicText(code);
        if (t && (int)strlen(t) == length && memcmp(t, text, length) == 0) return kSymbolicCodes + code;
    }
    return kSymbolicCodes;
}

const char* symbolicAlleleText(int code) { return code >= 0 && code < 32 ? symbolicText(code) : nullptr; }

namespace {

// One value as printf would format it, with the formats the callers use
// most done without printf.
std::string formatValue(const char* fmt, va_list args) {
    // The shortcuts take only a format that is exactly one conversion. Each reads its single
    // argument and returns at once, so on the way to vformatString no argument has been consumed.
    if (fmt[0] == '%' && fmt[1] && !fmt[2]) {
        if (fmt[1] == 's') {
            const char* text = va_arg(args, const char*);
            // Building a std::string from a null pointer is undefined, so null gets a text of its
            // own.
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

void appendValue(VariantContext::Values& values, const char* text, const char* end) {
    values.emplace_back(text, size_t(end - text));
}

}  // namespace

void VariantContext::vaddInfo(const char* key, const char* fmt, va_list args) {
    info.get(key).values.push_back(formatValue(fmt, args));
}

void VariantContext::addInfo(const char* key, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vaddInfo(key, fmt, args);
    va_end(args);
}

void VariantContext::addInfo(const char* key, int value) {
    char buf[24];
    appendValue(info.get(key).values, buf, formatInteger(buf, value));
}

void VariantContext::addInfo(const char* key, double value) {
    char buf[kNumberTextRoom];
    appendValue(info.get(key).values, buf, formatFixed(buf, value, 2));
}

// A flag is a key with no values. get creates the entry if needed and clearing drops earlier
// values, so toText writes the bare key without '='; switching it off removes the key itself.
void VariantContext::setInfoFlag(const char* key, bool on) {
    if (on) info.get(key).values.clear();
    else info.erase(key);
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
    // Must come before formatValues, which creates the sample and key entries: an empty array
    // would otherwise still add its key to the FORMAT column.
    if (n == 0) return;
    Values& list = formatValues(sample, key);
    for (size_t i = 0; i < n; i++) {
        char buf[24];
        appendValue(list, buf, formatInteger(buf, values[i]));
    }
}

void VariantContext::addFilter(const char* text) {
    // A filter of "." means none, so the first real text replaces it instead of giving ".;q10";
    // later texts are joined by ';'.
    if (filter.empty() || filter == ".") {
        filter = text;
    } else {
        filter += ';';
        filter += text;
    }
}

const VariantContext::Values& VariantContext::getInfo(const char* key) const {
    const Field* f = info.find(key);
    return f ? f->values : emptyValues;
}

const VariantContext::Values& VariantContext::getFormat(const char* sample, const char* key) const {
    const Sample* s = format.find(sample);
    if (!s) return emptyValues;
    const Field* f = s->fields.find(key);
    return f ? f->values : emptyValues;
}

void VariantContext::eraseInfo(const char* key) { info.erase(key); }

void VariantContext::eraseFormat(const char* sample, const char* key) {
    Sample* s = format.find(sample);
    // Only the key goes. A sample that loses its last key stays in format with no fields, and
    // toText writes "./." for it.
    if (s) s->fields.erase(key);
}

void VariantContext::clear() {
    alts.clear();
    chrom.clear();
    id.clear();
    filter.clear();
    format.clear();
    info.clear();
    pos = 0;
    end = 0;
    // NaN marks a missing quality, written as '.'; 0 would be written as a number.
    qual = NAN;
}

namespace {

// REF bytes as written: upper case, and N for anything but A, C, G, T.
struct RefBytes {
    char map[256];
    constexpr RefBytes() : map() {
        // Everything starts as 'N', then eight entries are overwritten: both cases of the four
        // bases. 'c' is 67 + 32 = 99 and maps to 'C'. Lookups must cast to unsigned char, since a
        // plain char above 127 may be negative.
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
    // Existing text is kept and writing starts after it. The string is stretched to its whole
    // capacity, or to 256 bytes past the text if that is more, so a reused buffer seldom
    // reallocates. Until the destructor runs, used <= limit == text.size() and the bytes past used
    // are filler.
    explicit LineText(std::string& text) : text(text), used(text.size()) {
        text.resize(text.capacity() > used + 256 ? text.capacity() : used + 256);
        limit = text.size();
    }
    // Cuts off the filler. The string has its true length only after this, so it must not be read
    // while the LineText lives.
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
        // The pointer holds only until the next growth, which may move the string: fill it and
        // call advance before any other put.
        if (used + n > limit) grow(n);
        return &text[used];
    }
    void advance(char* end) { used = size_t(end - text.data()); }

private:
    __attribute__((noinline)) void grow(size_t n) {
        // At least doubling keeps growth rare. With limit 256 and used 250, 10 more bytes give
        // 512, while 1000 more give 1250.
        text.resize(std::max(used + n, 2 * limit));
        limit = text.size();
    }

    std::string& text;
    size_t used;
    size_t limit;
};

bool sameFormatKey(const std::string& a, const std::string& b) {
    // Compares the texts that FormatKeyLess orders by, so keys count as equal here exactly when
    // the sort order does not separate them; the merging in toText relies on that.
    return KeyLess::same(FormatKeyLess::orderText(a), FormatKeyLess::orderText(b));
}

}  // namespace

void VariantContext::toText(std::string& out, const std::vector<std::string>& samples) const {
    LineText line(out);
    line.putOrDot(chrom);
    line.put('\t');
    // pos is 0-based and VCF is 1-based. Widening before the addition keeps the largest int32_t
    // from overflowing.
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
        // With REF "ACGT", an allele "G" and trailingRef 2, the last two REF bases follow and the
        // ALT reads "GGT". A count of zero, or one not below the REF length, adds nothing.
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
    for (const Field* f : info) {
        if (!firstKey) line.put(';');
        firstKey = false;
        line.put(f->key);
        if (!f->values.empty()) {
            line.put('=');
            line.putValues(f->values);
        }
    }

    if (!samples.empty()) {
        // The FORMAT keys: those of every sample present, GT first. The
        // pointers stay valid while the record is unchanged.
        thread_local std::vector<const std::string*> keys;
        // The vector keeps its storage between calls, but its old pointers belong to an earlier
        // record and must go first.
        keys.clear();
        for (const Sample* smp : format)
            for (const Field* k : smp->fields) keys.push_back(&k->key);
        // A single sample's keys are already sorted and distinct. With more, keys GT, DP of one
        // sample and GT, AD of another sort to GT, GT, AD, DP, and unique leaves GT, AD, DP.
        if (format.size() > 1) {
            FormatKeyLess less;
            std::sort(keys.begin(), keys.end(), [&](const std::string* a, const std::string* b) { return less(*a, *b); });
            keys.erase(std::unique(keys.begin(), keys.end(),
                                   [&](const std::string* a, const std::string* b) { return sameFormatKey(*a, *b); }),
                       keys.end());
        }
        static const std::string gtKey("GT");
        // Without any key the column still needs a name, so GT stands there and each sample gets
        // "./.". The string is static because keys holds pointers.
        if (keys.empty()) keys.push_back(&gtKey);
        line.put('\t');
        for (size_t i = 0; i < keys.size(); ++i) {
            if (i) line.put(':');
            line.put(*keys[i]);
        }
        for (const std::string& name : samples) {
            line.put('\t');
            const Sample* s = format.find(name);
            if (!s || s->fields.empty()) {
                line.put("./.", 3);
                continue;
            }
            // The sample's keys are among keys and in the same order: one
            // walk through both finds them.
            Field* const* k = s->fields.begin();
            for (size_t i = 0; i < keys.size(); ++i) {
                if (i) line.put(':');
                if (k != s->fields.end() && sameFormatKey((*k)->key, *keys[i])) {
                    if (!(*k)->values.empty()) line.putValues((*k)->values);
                    else if (i == 0) line.put("./.", 3);
                    else line.put('.');
                    // Advances only on a match. With columns GT, AD, DP and a sample holding GT
                    // and DP, k waits at DP while AD gets '.', then matches in the third column.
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
    // toText appends, so the previous record's line must be cleared; the capacity stays for the
    // next one.
    line.clear();
    toText(line, samples);
    out->write(line.data(), line.size());
}

void spellAsRef(char* bases, int length) {
    for (int i = 0; i < length; ++i) bases[i] = kRefBytes.map[(unsigned char)bases[i]];
}
