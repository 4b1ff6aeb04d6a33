// gVCF reference-confidence blocks: a run of positions whose genotype
// quality stays in one band. A block that may continue in the neighbouring
// shard travels with the shard's result, and one that must be stored before
// it is complete is written as a "#FGQB" line, which readers of VCF data
// skip like any other line beginning with '#'.
//
// A block's per-position lists are kept in run-length form: a stretch
// without reads (one depth, one GQ, often one base such as N) costs the
// same few bytes however long it is, where a list of values would grow by
// nine bytes per position.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class IOHandle;

// A list of values held as runs of equal values, in position order.
template <class T>
class RunList {
public:
    struct Run {
        T value;
        uint32_t count;
    };

    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    // Empties the list; its storage keeps its capacity.
    void clear() {
        runs_.clear();
        n_ = 0;
    }
    T front() const { return runs_.front().value; }
    // The entry at index (past the end: the last entry); the list must not
    // be empty.
    T at(size_t index) const { return valueAt(runs_.data(), runs_.data() + runs_.size(), index); }
    // The same over the runs [first, last).
    static T valueAt(const Run* first, const Run* last, size_t index) {
        T value{};
        for (const Run* r = first; r != last; ++r) {
            value = r->value;
            if (index < r->count) break;
            index -= r->count;
        }
        return value;
    }
    const std::vector<Run>& runs() const { return runs_; }

    void push_back(T value) {
        if (!runs_.empty() && runs_.back().value == value) runs_.back().count++;
        else runs_.push_back(Run{value, 1});
        n_++;
    }
    // count copies of value.
    void append(T value, size_t count) {
        if (!count) return;
        if (!runs_.empty() && runs_.back().value == value) runs_.back().count += uint32_t(count);
        else runs_.push_back(Run{value, uint32_t(count)});
        n_ += count;
    }
    void append(const T* values, size_t count) {
        for (size_t i = 0; i < count; i++) push_back(values[i]);
    }
    // The entries of other from index from on.
    void append(const RunList& other, size_t from) {
        for (const Run& r : other.runs_) {
            if (from >= r.count) {
                from -= r.count;
                continue;
            }
            append(r.value, r.count - from);
            from = 0;
        }
    }
    // Keeps the first count entries.
    void truncate(size_t count) {
        if (count >= n_) return;
        size_t kept = 0, i = 0;
        for (; kept < count; i++) {
            if (kept + runs_[i].count > count) runs_[i].count = uint32_t(count - kept);
            kept += runs_[i].count;
        }
        runs_.resize(i);
        n_ = count;
    }
    // Drops the first count entries.
    void eraseFront(size_t count) {
        RunList rest;
        rest.append(*this, count);
        std::swap(runs_, rest.runs_);
        n_ = rest.n_;
    }
    // The values in ascending order (equal runs joined).
    void sort() {
        std::sort(runs_.begin(), runs_.end(), [](const Run& a, const Run& b) { return a.value < b.value; });
        size_t k = 0;
        for (size_t i = 0; i < runs_.size(); i++) {
            if (k && runs_[k - 1].value == runs_[i].value) runs_[k - 1].count += runs_[i].count;
            else runs_[k++] = runs_[i];
        }
        runs_.resize(k);
    }

    void assign(const std::vector<T>& values) {
        clear();
        append(values.data(), values.size());
    }
    std::vector<T> values() const {
        std::vector<T> all;
        all.reserve(n_);
        for (const Run& r : runs_) all.insert(all.end(), r.count, r.value);
        return all;
    }

private:
    std::vector<Run> runs_;
    size_t n_ = 0;
};

// Reference bases in the run-length text of a "#FGQB" line ("A2CG": each
// run's byte, then the count of its further copies when there are any).
// The last run's count stays pending until another byte follows.
class BaseRuns {
public:
    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    void clear() {
        text_.clear();
        more_ = 0;
        n_ = 0;
    }
    // The first base; valid while the list is not empty and unchanged.
    const char* data() const { return text_.data(); }
    char front() const { return text_.front(); }

    void push_back(char base) {
        if (n_ && base == text_.back()) {
            more_++;
        } else {
            closeRun();
            text_ += base;
        }
        n_++;
    }
    void append(char base, size_t count);
    void append(const char* bases, size_t count) {
        for (size_t i = 0; i < count; i++) push_back(bases[i]);
    }
    // The bases of other from index from on.
    void append(const BaseRuns& other, size_t from);
    void truncate(size_t count);
    void eraseFront(size_t count);
    // Calls f(base, run length) for each run in order.
    template <class F>
    void forEachRun(F f) const {
        size_t i = 0;
        while (i < text_.size()) {
            const char base = text_[i++];
            uint64_t further = 0;
            while (i < text_.size() && text_[i] >= '0' && text_[i] <= '9') further = further * 10 + uint64_t(text_[i++] - '0');
            if (i == text_.size()) further += more_;
            f(base, further + 1);
        }
    }
    // Adds the run-length text to out.
    void appendText(std::string& out) const;
    std::string values() const;
    void assign(const std::string& bases) {
        clear();
        append(bases.data(), bases.size());
    }

private:
    void closeRun();

    std::string text_;
    uint64_t more_ = 0;  // further copies of the last run's byte
    size_t n_ = 0;
};

struct GQBlock {
    int32_t lo = -1;  // band's lower GQ bound, inclusive; -1: no band
    int32_t hi = -1;  // band's upper GQ bound, exclusive; -1: no band
    uint32_t start = 0;
    uint32_t end = 0;  // exclusive
    std::vector<int32_t> minPL;  // per genotype, the smallest PL seen
    RunList<int32_t> gq;         // per position
    RunList<int32_t> dp;         // per position
    BaseRuns bases;              // per position, the reference base

    bool empty() const { return start >= end; }
    // Makes the block empty at position (lists keep their capacity).
    void reset(uint32_t position);
    // Shortens the per-position lists to their first count entries.
    void truncateLists(size_t count);

    // One "#FGQB" line; true when the stream reports no error afterwards.
    bool write(IOHandle* out, const char* contig) const;
    // Reads one "#FGQB" line and its contig name (into size bytes). A line
    // that is not a block line leaves the stream where it was, the block
    // empty and contig ""; it returns true like a valid block line. false
    // for a malformed block line (the block is then unusable).
    bool read(IOHandle* in, char* contig, int size);
};

// Integer lists in run-length form: "10x3+12x2" and a tab.
void writeRunLengthList(IOHandle* out, const std::vector<int32_t>& values);
// Fills values, already sized to the expected count; false unless the list
// ends with a tab and fills exactly that many entries.
bool readRunLengthList(IOHandle* in, std::vector<int32_t>& values);
// The same into a run list, which must hold exactly count entries.
bool readRunLengthList(IOHandle* in, RunList<int32_t>& values, size_t count);
// A signed decimal number read byte by byte. *look is the pending byte (0:
// none); it receives the byte that ended the number (-1 at the end).
int readIntField(IOHandle* in, int* look);
