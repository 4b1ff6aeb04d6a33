/*
 * Stores a block of consecutive positions as one tab-separated "#FGQB" line, reads such a line
 * back, and turns a block into a variant record. Bases and per-position numbers stay run-length
 * coded throughout, but in two notations: a base is followed by the count of its further copies, a
 * number by 'x' and its full count. The reader checks the runs against the line's length field
 * before it stores them, so a short line cannot claim more positions than it declares.
 */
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

// A block lies within one contig of at most 2^31 - 1 positions: a block
// line that reaches further is malformed. The lists a line fills are run
// lists, so their size follows the line's own length, not the block's.
constexpr int64_t kContigPositions = int64_t(INT32_MAX);

void appendInt(std::string& text, int64_t value) {
    char digits[24];
    text.append(digits, formatInteger(digits, value));
}

// The values 30, 30, 30, 12 become "30x3+12"; a run of one has no count.
void appendRun(std::string& text, bool first, int32_t value, int64_t count) {
    if (!first) text += '+';
    appendInt(text, value);
    if (count > 1) {
        text += 'x';
        appendInt(text, count);
    }
}

void appendRunLengthList(std::string& text, const RunList<int32_t>& values) {
    bool first = true;
    for (const RunList<int32_t>::Run& r : values.runs()) {
        appendRun(text, first, r.value, r.count);
        first = false;
    }
    text += '\t';
}

void appendRunLengthList(std::string& text, const std::vector<int32_t>& values) {
    size_t i = 0;
    while (i < values.size()) {
        size_t j = i + 1;
        while (j < values.size() && values[j] == values[i]) j++;
        appendRun(text, i == 0, values[i], int64_t(j - i));
        i = j;
    }
    text += '\t';
}

// End of input and a read error both give -1.
int nextByte(IOHandle* in) {
    unsigned char c;
    return in->read(&c, 1) == 1 ? c : -1;
}

}  // namespace

// Moves the pending count of further copies into the text. Clearing it makes a second call
// harmless, and a run of one adds no digits.
void BaseRuns::closeRun() {
    if (!more_) return;
    appendInt(text_, int64_t(more_));
    more_ = 0;
}

void BaseRuns::append(char base, size_t count) {
    // Without this, count - 1 would wrap around for zero.
    if (!count) return;
    push_back(base);
    more_ += count - 1;
    n_ += count - 1;
}

void BaseRuns::append(const BaseRuns& other, size_t from) {
    other.forEachRun([&](char base, uint64_t count) {
        // Skipping 5 bases of four A and three C drops the A run, leaves from at 1, and appends
        // two C.
        if (from >= count) {
            from -= size_t(count);
            return;
        }
        append(base, size_t(count - from));
        from = 0;
    });
}

void BaseRuns::truncate(size_t count) {
    if (count >= n_) return;
    BaseRuns kept;
    size_t left = count;
    forEachRun([&](char base, uint64_t n) {
        // Once left is zero, later runs append nothing.
        const size_t take = std::min<size_t>(left, size_t(n));
        kept.append(base, take);
        left -= take;
    });
    std::swap(*this, kept);
}

void BaseRuns::eraseFront(size_t count) {
    BaseRuns rest;
    rest.append(*this, count);
    std::swap(*this, rest);
}

void BaseRuns::appendText(std::string& out) const {
    out += text_;
    if (more_) appendInt(out, int64_t(more_));
}

std::string BaseRuns::values() const {
    std::string all;
    all.reserve(n_);
    forEachRun([&](char base, uint64_t n) { all.append(size_t(n), base); });
    return all;
}

void GQBlock::reset(uint32_t position) {
    lo = hi = -1;
    start = end = position;
    minPL.clear();
    gq.clear();
    dp.clear();
    bases.clear();
}

// Leaves start and end alone. The caller must bring them in line, because write() takes the length
// field from them and read() rejects lists of another size.
void GQBlock::truncateLists(size_t count) {
    gq.truncate(count);
    dp.truncate(count);
    bases.truncate(count);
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
    // start counts from 0 and the text from 1, so start 99 is written as 100.
    appendInt(text, int64_t(uint32_t(start + 1)));
    text += '\t';
    // Run-length bases: each run's byte, then the count of further copies.
    bases.appendText(text);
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

// A nonzero *look is a byte already taken from the input and is used first. On return it holds the
// byte that ended the number, or -1, which callers test as the separator. A field without digits
// reads as 0.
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

bool readRunLengthList(IOHandle* in, RunList<int32_t>& values, size_t count) {
    values.clear();
    int c = nextByte(in);
    while (c != -1 && c != '\t') {
        int value = readIntField(in, &c);
        int n = 1;
        if (c == 'x') {
            c = 0;
            n = readIntField(in, &c);
        }
        // The size so far never exceeds count, so the subtraction cannot wrap; with 3 of 5 values
        // read, a run of 3 is refused.
        if (n < 1 || size_t(n) > count - values.size()) return false;
        values.append(value, size_t(n));
        if (c != '+') break;
        c = nextByte(in);
    }
    return c == '\t' && values.size() == count;
}

// The vector's size on entry is the number of values expected; on failure its contents are
// unchanged.
bool readRunLengthList(IOHandle* in, std::vector<int32_t>& values) {
    RunList<int32_t> runs;
    if (!readRunLengthList(in, runs, values.size())) return false;
    size_t filled = 0;
    for (const RunList<int32_t>::Run& r : runs.runs()) {
        std::fill(values.begin() + long(filled), values.begin() + long(filled + r.count), r.value);
        filled += r.count;
    }
    return true;
}

bool GQBlock::read(IOHandle* in, char* contig, int size) {
    off_t mark = in->seek(0, SEEK_CUR);
    char tag[6];
    ssize_t got = in->read_until(tag, sizeof tag, '\t');
    if (got < 0) return false;
    if (got != 6 || memcmp(tag, "#FGQB\t", 6) != 0) {
        // Another kind of line is not an error: the input goes back to where it was, and the
        // result is true with an empty block at the previous end. Callers must tell this case by
        // the empty range or empty name.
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
    // With no room at all, an empty name would get this far and the terminator would be written
    // out of bounds.
    if (size <= 0) return false;
    contig[n] = 0;

    c = 0;
    int position = readIntField(in, &c);
    if (c != '\t') return false;
    if (length > 0 && position < 1) return false;
    // Computed in 64 bits so that the sum cannot overflow. Position 101 with length 50 gives start
    // 100 and end 150.
    if (length < 0 || int64_t(position) - 1 + int64_t(length) > kContigPositions) return false;

    // The block is overwritten from here on, so a later false leaves it partly filled.
    lo = low;
    hi = high;
    start = uint32_t(position - 1);
    end = start + uint32_t(length);
    bases.clear();

    // Bases: a byte, then the count of its further copies when digits follow.
    c = nextByte(in);
    while (c != '\t') {
        if (c == -1) return false;
        char base = char(c);
        int64_t more = 0;
        c = nextByte(in);
        while (c >= '0' && c <= '9') {
            if (more <= kContigPositions) more = more * 10 + (c - '0');
            c = nextByte(in);
        }
        // For length 5, "A3C" gives four A and one C; "A5" asks for six and is refused before
        // anything is appended.
        if (more + 1 > int64_t(length) - int64_t(bases.size())) return false;
        bases.append(base, size_t(more) + 1);
    }
    if (bases.size() != size_t(length)) return false;

    if (!readRunLengthList(in, dp, size_t(length)) || !readRunLengthList(in, gq, size_t(length))) return false;

    minPL.clear();
    c = nextByte(in);
    // A newline straight after the lists means no minPL values. Otherwise this byte already
    // belongs to the first number and is handed on through c.
    if (c == '\n') return true;
    for (;;) {
        int value = readIntField(in, &c);
        minPL.push_back(value);
        if (c == '\n') return true;
        if (c != ',') return false;
        c = 0;
    }
}

// The caller owns the returned record.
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

    // Sorting happens in the block itself and loses the order by position, so a block must be
    // written before it is converted. dp needs at least one value here.
    block.dp.sort();
    block.gq.sort();
    size_t n = block.end - block.start;
    record.addFormat(sample, "MIN_DP", block.dp.front());
    // The middle value: index 2 for both 4 and 5 positions. The bound covers a dp list shorter
    // than the range.
    record.addFormat(sample, "DP", block.dp.at(std::min(n / 2, block.dp.size() - 1)));

    int lowest = INT_MAX, second = INT_MAX;
    for (int32_t pl : block.minPL) {
        record.addFormat(sample, "PL", int(pl));
        // Finds the two smallest values; 0, 30, 400 gives GQ 30, and 0, 120, 1800 is capped at 99.
        // A tie for the lowest makes both equal, hence GQ 0.
        if (pl <= lowest) {
            second = lowest;
            lowest = pl;
        } else if (pl < second) {
            second = pl;
        }
    }
    std::string gt;
    // One reference allele for each value after the first: three values give "0/0", two give "0".
    for (size_t k = 1; k < block.minPL.size(); k++) gt += k > 1 ? "/0" : "0";
    record.addFormat(sample, "GT", "%s", gt.c_str());
    record.addFormat(sample, "GQ", int(std::min<int64_t>(99, int64_t(second) - lowest)));
}
