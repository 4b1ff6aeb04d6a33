// One VCF record as the variant algos build and write it. Alleles are views
// of bytes owned elsewhere; INFO and FORMAT values are kept as formatted text.
#pragma once
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <map>
#include <string>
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

// FORMAT key order: byte order, except that GT comes first.
struct FormatKeyLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

class VariantContext {
public:
    typedef std::vector<std::string> Values;
    typedef std::map<std::string, Values> InfoMap;
    typedef std::map<std::string, Values, FormatKeyLess> SampleFormat;
    typedef std::map<std::string, SampleFormat> FormatMap;

    VariantContext() {}

    void vaddInfo(const char* key, const char* format, va_list args);
    void addInfo(const char* key, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void addInfo(const char* key, int value);
    void addInfo(const char* key, double value);
    void setInfoFlag(const char* key, bool on);
    void vaddFormat(const char* sample, const char* key, const char* format, va_list args);
    void addFormat(const char* sample, const char* key, const char* format, ...) __attribute__((format(printf, 4, 5)));
    void addFormat(const char* sample, const char* key, int value);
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
};
