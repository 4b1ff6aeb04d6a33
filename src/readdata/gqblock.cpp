#include "readdata/gqblock.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "readdata/iohandle.h"
#include "readdata/numbertext.h"
#include "readdata/variant.h"

namespace {

// Blocks cannot be longer than the positions an index can hold; a longer
// length in a block line is malformed, and refusing it spares a huge
// allocation.
constexpr int64_t kMaxBlockLength = int64_t(1) << 29;

void appendInt(std::string& text, int64_t value) {
    char digits[24];
    text.append(digits, formatInteger(digits, value));
}

void appendRunLengthList(std::string& text, const std::vector<int32_t>& values) {
    size_t i = 0;
    while (i < values.size()) {
        size_t j = i + 1;
        while (j < values.size() && values[j] == values[i]) j++;
        if (i) text += '+';
        appendInt(text, values[i]);
        if (j - i > 1) {
            text += 'x';
            appendInt(text, int64_t(j - i));
        }
        i = j;
    }
    text += '\t';
}

int nextByte(IOHandle* in) {
    unsigned char c;
    return in->read(&c, 1) == 1 ? c : -1;
}

}  // namespace

void GQBlock::reset(uint32_t position) {
    lo = hi = -1;
    start = end = position;
    minPL.clear();
    gq.clear();
    dp.clear();
    bases.clear();
}

bool GQBlock::write(IOHandle* out, const char* contig) const {
    std::string text = "#FGQB\t";
    appendInt(text, end > start ? int64_t(end - start) : 0);
    text += '\t';
    appendInt(text, lo);
    text += '\t';
    appendInt(text, hi);
    text += '\t';
    text += contig;
    text += '\t';
    appendInt(text, int64_t(uint32_t(start + 1)));
    text += '\t';
    // Run-length bases: each run's byte, then the count of further copies.
    size_t i = 0;
    while (i < bases.size()) {
        size_t j = i + 1;
        while (j < bases.size() && bases[j] == bases[i]) j++;
        text += bases[i];
        if (j - i > 1) appendInt(text, int64_t(j - i - 1));
        i = j;
    }
    text += '\t';
    appendRunLengthList(text, dp);
    appendRunLengthList(text, gq);
    for (size_t k = 0; k < minPL.size(); k++) {
        if (k) text += ',';
        appendInt(text, minPL[k]);
    }
    text += '\n';
    out->write(text.data(), text.size());
    return out->error_code() == 0;
}

void writeRunLengthList(IOHandle* out, const std::vector<int32_t>& values) {
    std::string text;
    appendRunLengthList(text, values);
    out->write(text.data(), text.size());
}

int readIntField(IOHandle* in, int* look) {
    int c = *look ? *look : nextByte(in);
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = nextByte(in);
    }
    int64_t value = 0;
    while (c >= '0' && c <= '9') {
        // Saturate instead of overflowing on absurd input.
        if (value <= INT_MAX) value = value * 10 + (c - '0');
        c = nextByte(in);
    }
    *look = c;
    if (value > INT_MAX) value = INT_MAX;
    return int(negative ? -value : value);
}

bool readRunLengthList(IOHandle* in, std::vector<int32_t>& values) {
    size_t filled = 0;
    int c = nextByte(in);
    while (c != -1 && c != '\t') {
        int value = readIntField(in, &c);
        int count = 1;
        if (c == 'x') {
            c = 0;
            count = readIntField(in, &c);
        }
        if (count < 1 || size_t(count) > values.size() - filled) return false;
        std::fill(values.begin() + long(filled), values.begin() + long(filled + size_t(count)), value);
        filled += size_t(count);
        if (c != '+') break;
        c = nextByte(in);
    }
    return c == '\t' && filled == values.size();
}

bool GQBlock::read(IOHandle* in, char* contig, int size) {
    off_t mark = in->seek(0, SEEK_CUR);
    char tag[6];
    ssize_t got = in->read_until(tag, sizeof tag, '\t');
    if (got < 0) return false;
    if (got != 6 || memcmp(tag, "#FGQB\t", 6) != 0) {
        if (mark < 0 || in->seek(mark, SEEK_SET) < 0) return false;
        reset(end);
        if (size > 0) contig[0] = 0;
        return true;
    }

    int c = 0;
    int length = readIntField(in, &c);
    if (c != '\t') return false;
    c = 0;
    int low = readIntField(in, &c);
    if (c != '\t') return false;
    c = 0;
    int high = readIntField(in, &c);
    if (c != '\t') return false;

    int n = 0;
    for (;;) {
        c = nextByte(in);
        if (c == -1) return false;
        if (c == '\t') break;
        // The name and its tab must fit in size - 1 bytes.
        if (n >= size - 2) return false;
        contig[n++] = char(c);
    }
    if (size <= 0) return false;
    contig[n] = 0;

    c = 0;
    int position = readIntField(in, &c);
    if (c != '\t') return false;
    if (length < 0 || length > kMaxBlockLength) return false;

    lo = low;
    hi = high;
    start = uint32_t(position - 1);
    end = start + uint32_t(length);
    bases.resize(size_t(length));
    dp.resize(size_t(length));
    gq.resize(size_t(length));

    // Bases: a byte, then the count of its further copies when digits follow.
    size_t filled = 0;
    c = nextByte(in);
    while (c != '\t') {
        if (c == -1) return false;
        char base = char(c);
        int64_t more = 0;
        c = nextByte(in);
        while (c >= '0' && c <= '9') {
            if (more <= kMaxBlockLength) more = more * 10 + (c - '0');
            c = nextByte(in);
        }
        if (more + 1 > int64_t(bases.size() - filled)) return false;
        std::fill(bases.begin() + long(filled), bases.begin() + long(filled + size_t(more) + 1), base);
        filled += size_t(more) + 1;
    }
    if (filled != bases.size()) return false;

    if (!readRunLengthList(in, dp) || !readRunLengthList(in, gq)) return false;

    minPL.clear();
    c = nextByte(in);
    if (c == '\n') return true;
    for (;;) {
        int value = readIntField(in, &c);
        minPL.push_back(value);
        if (c == '\n') return true;
        if (c != ',') return false;
        c = 0;
    }
}

VariantContext* VariantContext::fromGQBlock(GQBlock& block, const char* contig, const char* sample) {
    VariantContext* record = new VariantContext;
    fromGQBlock(block, contig, sample, *record);
    return record;
}

void VariantContext::fromGQBlock(GQBlock& block, const char* contig, const char* sample, VariantContext& record) {
    record.clear();
    record.chrom = contig;
    record.pos = int32_t(block.start);
    record.end = int32_t(block.end);
    record.ref.bases = block.bases.data();
    record.ref.length = 1;
    record.ref.trailingRef = 0;
    record.alts.push_back(nonRefAllele);
    record.addInfo("END", int(block.end));

    std::sort(block.dp.begin(), block.dp.end());
    std::sort(block.gq.begin(), block.gq.end());
    size_t n = block.end - block.start;
    record.addFormat(sample, "MIN_DP", block.dp.front());
    record.addFormat(sample, "DP", block.dp[std::min(n / 2, block.dp.size() - 1)]);

    int lowest = INT_MAX, second = INT_MAX;
    for (int32_t pl : block.minPL) {
        record.addFormat(sample, "PL", int(pl));
        if (pl <= lowest) {
            second = lowest;
            lowest = pl;
        } else if (pl < second) {
            second = pl;
        }
    }
    std::string gt;
    for (size_t k = 1; k < block.minPL.size(); k++) gt += k > 1 ? "/0" : "0";
    record.addFormat(sample, "GT", "%s", gt.c_str());
    record.addFormat(sample, "GQ", int(std::min<int64_t>(99, int64_t(second) - lowest)));
}
