// One VCF record as the variant algos build and write it. Alleles are views
// of bytes owned elsewhere; INFO and FORMAT values are kept as formatted text.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class IOHandle;
struct GQBlock;

// An allele: a view of bases. A one-byte allele whose byte is below 32 is
// symbolic, the byte being its code ("<NON_REF>" is 14, "<*:DEL>" is 4), so
// that comparing alleles stays a byte comparison.
struct Allele {
    const char* bases = nullptr;
    int32_t length = 0;
    // ALT only: bases from the end of the record's REF written after the
    // allele's own (an allele kept against a shorter reference span).
    int32_t trailingRef = 0;

    bool isSymbolic() const { return length == 1 && (unsigned char)bases[0] < 32; }
    bool operator==(const Allele& o) const;
};

extern const Allele nonRefAllele;                 // "<NON_REF>"
extern const Allele starAllele;                   // "*"
extern const std::vector<std::string> emptyValues;  // what getters return for absent keys

// The code byte of a symbolic allele text such as "<NON_REF>"; texts the
// table does not know share code 0.
const char* lookupSymbolicAllele(const char* text, int length);
// The text written for a symbolic code, or null when the code has none.
const char* symbolicAlleleText(int code);
// Bases spelled in place as a record's REF is written: upper case, and N
// for anything but A, C, G, T.
void spellAsRef(char* bases, int length);

// Byte order of keys, the order of std::string, compared inline: keys are
// a few bytes, where a call to memcmp costs more than the loop.
struct KeyLess {
    using is_transparent = void;
    static bool less(std::string_view a, std::string_view b) {
        size_t n = a.size() < b.size() ? a.size() : b.size();
        for (size_t i = 0; i < n; i++)
            if (a[i] != b[i]) return (unsigned char)a[i] < (unsigned char)b[i];
        return a.size() < b.size();
    }
    // Equal keys (an inline loop beats a call to memcmp here too).
    static bool same(std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); i++)
            if (a[i] != b[i]) return false;
        return true;
    }
    bool operator()(std::string_view a, std::string_view b) const { return less(a, b); }
};

// FORMAT key order: byte order, except that GT comes first (it compares
// as the empty key). Transparent, so lookups need no std::string.
struct FormatKeyLess {
    using is_transparent = void;
    static std::string_view orderText(std::string_view key) {
        return key.size() == 2 && key[0] == 'G' && key[1] == 'T' ? std::string_view() : key;
    }
    bool operator()(std::string_view a, std::string_view b) const { return KeyLess::less(orderText(a), orderText(b)); }
};

// Keyed entries in key order, each in storage of its own: an entry's
// values stay where they are while others are added or erased (as map
// nodes did), and the order is a short array of pointers. Entries past
// size() are spares of earlier fills, their storage kept, so that a record
// cleared and filled again per site allocates nothing in steady state.
// Entry has a std::string key and clear().
template <class Entry, class Less>
class KeyedEntries {
public:
    KeyedEntries() {}
    KeyedEntries(const KeyedEntries& o) { copyLive(o); }
    KeyedEntries& operator=(const KeyedEntries& o) {
        if (this != &o) {
            release();
            copyLive(o);
        }
        return *this;
    }
    KeyedEntries(KeyedEntries&& o) noexcept : items(std::move(o.items)), used(o.used) {
        o.items.clear();
        o.used = 0;
    }
    KeyedEntries& operator=(KeyedEntries&& o) noexcept {
        if (this != &o) {
            release();
            items = std::move(o.items);
            used = o.used;
            o.items.clear();
            o.used = 0;
        }
        return *this;
    }
    ~KeyedEntries() { release(); }

    size_t size() const { return used; }
    bool empty() const { return used == 0; }
    Entry* const* begin() const { return items.data(); }
    Entry* const* end() const { return items.data() + used; }

    const Entry* find(std::string_view key) const {
        const size_t i = lowerBound(key);
        return i < used && !Less()(key, items[i]->key) ? items[i] : nullptr;
    }
    Entry* find(std::string_view key) {
        const size_t i = lowerBound(key);
        return i < used && !Less()(key, items[i]->key) ? items[i] : nullptr;
    }
    // The entry of key, made (from a spare when there is one) when absent.
    Entry& get(std::string_view key) {
        // Values of one key (or keys of one sample) mostly come in a row.
        if (hint < used && KeyLess::same(items[hint]->key, key)) return *items[hint];
        const size_t i = lowerBound(key);
        hint = i;
        if (i < used && !Less()(key, items[i]->key)) return *items[i];
        if (used == items.size()) items.push_back(new Entry());
        else takeSpareOf(key);
        Entry* e = items[used];
        for (size_t j = used; j > i; j--) items[j] = items[j - 1];
        items[i] = e;
        used++;
        if (!KeyLess::same(e->key, key)) e->key.assign(key.data(), key.size());
        return *e;
    }
    void erase(std::string_view key) {
        size_t i = lowerBound(key);
        if (i >= used || Less()(key, items[i]->key)) return;
        Entry* e = items[i];
        for (; i + 1 < used; i++) items[i] = items[i + 1];
        items[--used] = e;
        e->clear();
    }
    // Empties every entry and keeps them all as spares.
    void clear() {
        for (size_t i = 0; i < used; i++) items[i]->clear();
        used = 0;
    }

private:
    // Brings a near spare that held key before to the front of the spares:
    // a record filled with the same keys in another order than their sorted
    // one finds its key bytes in place.
    void takeSpareOf(std::string_view key) {
        if (KeyLess::same(items[used]->key, key)) return;
        const size_t last = std::min(items.size(), used + 16);
        for (size_t j = used + 1; j < last; j++)
            if (KeyLess::same(items[j]->key, key)) {
                std::swap(items[used], items[j]);
                return;
            }
    }
    size_t lowerBound(std::string_view key) const {
        size_t lo = 0, hi = used;
        while (lo < hi) {
            const size_t mid = (lo + hi) / 2;
            if (Less()(items[mid]->key, key)) lo = mid + 1;
            else hi = mid;
        }
        return lo;
    }
    void copyLive(const KeyedEntries& o) {
        items.reserve(o.used);
        for (size_t i = 0; i < o.used; i++) items.push_back(new Entry(*o.items[i]));
        used = o.used;
    }
    void release() {
        for (Entry* e : items) delete e;
        items.clear();
        used = 0;
    }

    std::vector<Entry*> items;
    size_t used = 0;
    size_t hint = 0;  // where get found or put a key last
};

class VariantContext {
public:
    typedef std::vector<std::string> Values;

    // One INFO key, or one FORMAT key of a sample, with its values.
    struct Field {
        std::string key;
        Values values;
        void clear() { values.clear(); }
    };
    typedef KeyedEntries<Field, KeyLess> InfoFields;
    typedef KeyedEntries<Field, FormatKeyLess> SampleFields;
    // One sample's FORMAT keys; key is the sample name.
    struct Sample {
        std::string key;
        SampleFields fields;
        void clear() { fields.clear(); }
    };
    typedef KeyedEntries<Sample, KeyLess> FormatSamples;

    VariantContext() {}

    void vaddInfo(const char* key, const char* format, va_list args);
    void addInfo(const char* key, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void addInfo(const char* key, int value);
    void addInfo(const char* key, double value);
    void setInfoFlag(const char* key, bool on);
    void vaddFormat(const char* sample, const char* key, const char* format, va_list args);
    void addFormat(const char* sample, const char* key, const char* format, ...) __attribute__((format(printf, 4, 5)));
    void addFormat(const char* sample, const char* key, int value);
    // n integer values in one lookup of the key (none added when n is 0).
    void addFormat(const char* sample, const char* key, const int* values, size_t n);
    void addFilter(const char* text);

    // The values of a key, or emptyValues when absent (a flag is present
    // with no values). A reference stays valid while other keys come and go.
    const Values& getInfo(const char* key) const;
    bool hasInfo(const char* key) const { return info.find(key) != nullptr; }
    const Values& getFormat(const char* sample, const char* key) const;
    void eraseInfo(const char* key);
    void eraseFormat(const char* sample, const char* key);
    void clear();

    // Writes the record as one data line (newline included); the caller
    // checks the stream's error code afterwards.
    void write(IOHandle* out, const std::vector<std::string>& samples) const;
    // The same line appended to text (what write sends).
    void toText(std::string& text, const std::vector<std::string>& samples) const;
    // The reference-block record of a non-empty block for one sample. Sorts
    // the block's dp and gq lists; REF is a view of the block's first base.
    static VariantContext* fromGQBlock(GQBlock& block, const char* contig, const char* sample);
    // The same into record, cleared first: a writer of many blocks reuses
    // one record and its storage.
    static void fromGQBlock(GQBlock& block, const char* contig, const char* sample, VariantContext& record);

    Allele ref;
    std::vector<Allele> alts;
    std::string chrom;
    int32_t pos = 0;
    int32_t end = 0;  // exclusive end of the reference span, for the index
    std::string id;
    std::string filter;
    double qual = NAN;

private:
    Values& formatValues(std::string_view sample, std::string_view key) { return format.get(sample).fields.get(key).values; }

    InfoFields info;
    FormatSamples format;
};
