// One VCF record as the variant algos build and write it. Alleles are views
// of bytes owned elsewhere; INFO and FORMAT values are kept as formatted text.
#pragma once
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <map>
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

class VariantContext {
public:
    typedef std::vector<std::string> Values;
    typedef std::map<std::string, Values, KeyLess> InfoMap;
    typedef std::map<std::string, Values, FormatKeyLess> SampleFormat;
    typedef std::map<std::string, SampleFormat, KeyLess> FormatMap;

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

    const Values& getInfo(const char* key) const;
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
    InfoMap info;
    FormatMap format;

private:
    // Map nodes of earlier fills, with their value lists' capacity: a record
    // that is cleared and filled again per site allocates nothing in steady
    // state. A copy of a record starts without any.
    struct SpareNodes {
        SpareNodes() {}
        SpareNodes(const SpareNodes&) {}
        SpareNodes& operator=(const SpareNodes&) { return *this; }
        SpareNodes(SpareNodes&&) = default;
        SpareNodes& operator=(SpareNodes&&) = default;
        std::vector<InfoMap::node_type> values;  // INFO and FORMAT keys alike
        std::vector<FormatMap::node_type> samples;
    };

    Values& infoValues(std::string_view key);
    Values& formatValues(std::string_view sample, std::string_view key);

    SpareNodes spare;
};
