/*
 * Keeps base and error counts for quality calibration in one flat array per read group, and fills
 * them from reads, from other accumulators or from part files. useSettings fixes the array layout
 * that counting and merging index by, so it has to run before any array exists. countRead counts a
 * read at once or, with deferTo set, copies it so that countDeferred can replay it on another
 * accumulator. add pairs slots by index, while addBlocks pairs the arrays loaded by readPartFile
 * by read-group name. Both sides of a merge must share one layout.
 */
#include "algo/readproc/qualcalcounts.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace {
constexpr int kQ = qualcal::kQualityCount;

// Opens the trailer of a part file that names its run's --shard loci.
constexpr char kPartLociMagic[8] = {'#', 'S', 'H', 'A', 'R', 'D', '\t', '\0'};

// Part files from other builds or damaged ones may ask for layouts that
// cannot be held; these are the bounds a part file must keep. The quality
// keys of a block run from 0 to maximum_quality: any other maximum would
// size the written table's quantization and clamp its qualities by a value
// the counts do not have.
bool sensibleArguments(const QualCalArguments& a) {
    // The upper bounds also keep layoutOf inside 32-bit ints: with context size 8 and maximum
    // cycle 1000000 a block holds 1 + 94 + 94 * 65537 + 94 * 2000002 = 194160761 entries.
    return a.maximum_quality == kQ - 1 && a.mismatches_context_size >= 1 && a.mismatches_context_size <= 8 &&
           a.indels_context_size >= 1 && a.indels_context_size <= 8 && a.maximum_cycle_value >= 1 &&
           a.maximum_cycle_value <= 1000000;
}

// Names and settings are written into the text table as tab-separated
// fields of one line: a part whose strings hold a separator (or a NUL, which
// the table would cut them at) would merge into a table no reader can load.
bool fieldText(const std::string& s) { return s.find_first_of(std::string("\t\n\r\0", 4)) == std::string::npos; }

// Both arrays must hold at least n entries of the same layout, since entries are paired by
// position alone.
void addEntries(QualCalEntry* into, const QualCalEntry* from, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        into[i].observations += from[i].observations;
        into[i].errors += from[i].errors;
    }
}
}  // namespace

void QualCalCounts::layoutOf(const QualCalArguments& a, int32_t layout[9]) {
    const int32_t m = a.maximum_cycle_value;
    // The cycles -m to m make 2m + 1 keys, and one more stands for an invalid cycle: m = 500 gives
    // 1002.
    const int32_t cycles = 2 * m + 2;
    const int32_t mismatch = (int32_t(1) << (2 * a.mismatches_context_size)) + 1;
    const int32_t indel = (int32_t(1) << (2 * a.indels_context_size)) + 1;
    layout[0] = kQ;
    // One entry for the whole read group, kQ per quality, then a row of contexts and a row of
    // cycles for each quality. With context size 2 and m = 500 that is 1 + 94 + 94 * 17 + 94 *
    // 1002 = 95881.
    layout[1] = 1 + kQ + kQ * mismatch + kQ * cycles;
    layout[2] = layout[3] = 1 + kQ + kQ * indel + kQ * cycles;
    layout[4] = 6;
    layout[5] = kQ * mismatch;
    layout[6] = kQ * indel;
    layout[7] = -m;
    layout[8] = m;
}

void QualCalCounts::init(int readGroups) {
    readGroupMap.clear();
    // The preset slots have empty names and no entry in readGroupMap, so IDs passed to slotOf
    // later get slots after them. A negative count is taken as zero.
    names.assign(size_t(std::max(readGroups, 0)), std::string());
    baq = BaqModel();
    useSettings(QualCalArguments());
    // Clearing first frees the old arrays; resize alone would keep the counts of the slots that
    // remain.
    slots.clear();
    slots.resize(names.size());
    minCountedQuality = 6;
}

// Arrays already in slots are neither resized nor converted, so a change of context sizes or cycle
// range after counting would index them with the wrong strides.
void QualCalCounts::useSettings(const QualCalArguments& args) {
    arguments = args;
    minCycle = -args.maximum_cycle_value;
    maxCycle = args.maximum_cycle_value;
    cycleRows = buildCycleRows(args.maximum_cycle_value, minCycle, maxCycle,
                               maxCycle >= minCycle ? maxCycle - minCycle + 1 : 1);
    int32_t layout[9];
    layoutOf(args, layout);
    mismatchContexts = layout[5] / kQ;
    indelContexts = layout[6] / kQ;
    cycleKeyCount = maxCycle - minCycle + 2;
    // layout[1] to layout[3] are the sizes of the mismatch, insertion and deletion blocks, in the
    // event order that blockOffset adds up.
    std::copy(layout + 1, layout + 4, blockSizes);
    entriesPerGroup = size_t(blockSizes[0]) + size_t(blockSizes[1]) + size_t(blockSizes[2]);
}

size_t QualCalCounts::blockOffset(int event) const {
    size_t offset = 0;
    for (int e = 0; e < event; ++e) offset += size_t(blockSizes[e]);
    return offset;
}

int QualCalCounts::slotOf(const std::string& id) {
    // The new slot number is the size of names before the push, so names and slots must grow
    // together here and in add.
    auto [it, added] = readGroupMap.emplace(id, int(names.size()));
    if (added) {
        names.push_back(id);
        slots.emplace_back();
    }
    return it->second;
}

std::unique_ptr<QualCalEntry[]>& QualCalCounts::slotArray(int slot) {
    std::unique_ptr<QualCalEntry[]>& array = slots[size_t(slot)];
    // Allocated at the first counted read, so a read group without reads stays null, which add
    // skips.
    if (!array) array.reset(new QualCalEntry[entriesPerGroup]);
    return array;
}

// ---------------------------------------------------------------------------
// Entering a read

void QualCalCounts::countDeferred(const QualCalDeferred& kept) {
    // Only BI, BD, the known flags and the error values were copied. The bases and qualities are
    // still the read's own pointers, so the reads must outlive this call. With deferTo set on this
    // accumulator the reads would be deferred again instead of counted.
    for (const QualCalDeferred::Entry& entry : kept.entries) {
        Part part = entry.part;
        const size_t n = size_t(part.length);
        const uint8_t* bytes = kept.bytes.data() + entry.bytes;
        part.bi = bytes;
        part.bd = bytes + n;
        part.known = bytes + 2 * n;
        const double* errors[3] = {nullptr, nullptr, nullptr};
        // Values are packed for the events present only. With n = 100 and events 0 and 2 set,
        // event 0 starts at entry.values and event 2 at entry.values + 100.
        size_t at = entry.values;
        for (int e = 0; e < 3; ++e) {
            if (!(entry.events & (1 << e))) continue;
            errors[e] = kept.values.data() + at;
            at += n;
        }
        countRead(part, errors);
    }
}

void QualCalCounts::countRead(const Part& part, const double* const errors[3]) {
    const int n = part.length;
    // Checked before deferring too, so an accumulator that only walks reads still needs its slots
    // set up. A slot of -1, the default of a link, drops the read.
    if (n <= 0 || part.slot < 0 || size_t(part.slot) >= slots.size()) return;
    if (deferTo) {
        QualCalDeferred::Entry entry;
        entry.part = part;
        // Offsets are kept rather than pointers because the vectors may move as later reads are
        // appended.
        entry.bytes = deferTo->bytes.size();
        entry.values = deferTo->values.size();
        deferTo->bytes.insert(deferTo->bytes.end(), part.bi, part.bi + n);
        deferTo->bytes.insert(deferTo->bytes.end(), part.bd, part.bd + n);
        // A read without known flags stores n zeros, which countRead treats like a null pointer,
        // so every entry takes 3n bytes.
        if (part.known)
            deferTo->bytes.insert(deferTo->bytes.end(), part.known, part.known + n);
        else
            deferTo->bytes.resize(deferTo->bytes.size() + size_t(n), 0);
        for (int e = 0; e < 3; ++e) {
            if (!errors[e]) continue;
            entry.events = uint8_t(entry.events | (1 << e));
            deferTo->values.insert(deferTo->values.end(), errors[e], errors[e] + n);
        }
        deferTo->entries.push_back(entry);
        return;
    }
    QualCalEntry* entries = slotArray(part.slot).get();
    // The five key arrays grow together, so the size of one stands for all of them.
    if (cycleKeys_.size() < size_t(n)) {
        cycleKeys_.resize(size_t(n));
        indelCycleKeys_.resize(size_t(n));
        contextKeys_.resize(size_t(n));
        indelContextKeys_.resize(size_t(n));
        skip_.resize(size_t(n));
    }

    // Cycles of the counted part alone; the key scratch grows with the
    // read, so flow reads of any length are keyed.
    const int32_t invalidCycle = maxCycle - minCycle + 1;
    CycleLayout layout{cycleRows.data(), arguments.maximum_cycle_value, minCycle, maxCycle, invalidCycle};
    cycleKeys(part.bases, n, part.platform, part.second, part.reverse, layout, cycleKeys_.data());
    const int32_t* indelCycles = cycleKeys_.data();
    if (discreteCyclePlatform(part.platform)) {
        // Indels are not keyed by cycle on the first and last 4 bases.
        std::copy(cycleKeys_.begin(), cycleKeys_.begin() + n, indelCycleKeys_.begin());
        // Works on a copy because mismatches keep their real cycles. For n = 10 bases 0-3 and 6-9
        // lose their cycle and 4 and 5 keep it; for n = 6 the two ends overlap and none keeps it.
        for (int i = 0; i < n && i < 4; ++i) indelCycleKeys_[size_t(i)] = indelCycleKeys_[size_t(n - 1 - i)] = invalidCycle;
        indelCycles = indelCycleKeys_.data();
    }

    int head = 0, middle = 0;
    contextSpan(part.quals, n, arguments.context_tail_quality, head, middle);
    // One skip mask serves all three events: the quality tested is the base quality even when the
    // insertion or deletion qualities are being counted.
    for (int i = 0; i < n; ++i)
        skip_[size_t(i)] = (part.known && part.known[i]) || part.quals[i] < minCountedQuality ||
                           qualcal::kBaseCode[static_cast<unsigned char>(part.bases[i])] == 4;

    // Same event order as the blocks: base qualities for mismatches, BI for insertions, BD for
    // deletions.
    const uint8_t* qualities[3] = {part.quals, part.bi, part.bd};
    ::contextKeys(part.bases, n, head, middle, part.reverse, contextSize(0), contextKeys_.data(), contextSize(1),
                  indelContextKeys_.data());
    for (int e = 0; e < 3; ++e) {
        const int32_t* contexts = e == 0 ? contextKeys_.data() : indelContextKeys_.data();
        const int32_t* cycles = e == 0 ? cycleKeys_.data() : indelCycles;
        const uint8_t* q = qualities[e];
        const double* err = errors[e];
        QualCalEntry* block = entries + blockOffset(e);
        // These offsets must agree with contextOffset and cycleOffset. In the mismatch block with
        // 17 contexts, quality 30 and context 5 land on 1 + 94 + 30 * 17 + 5 = 610.
        QualCalEntry* byQuality = block + 1;
        QualCalEntry* byContext = byQuality + kQ;
        QualCalEntry* byCycle = byContext + size_t(kQ) * size_t(contextKeys(e));
        const size_t contextStride = size_t(contextKeys(e)), cycleStride = size_t(cycleKeyCount);
        const uint8_t* skip = skip_.data();
        uint64_t seen = 0;
        if (!err) {
            // A read without events of this type adds observations only.
            for (int i = 0; i < n; ++i) {
                if (skip[i]) continue;
                ++seen;
                const int v = q[i];
                // A quality beyond the table has no row, but the base was already counted in seen,
                // so the read-group entry can exceed the sum of the quality entries.
                if (v >= kQ) continue;
                ++byQuality[v].observations;
                ++byContext[size_t(v) * contextStride + size_t(contexts[i])].observations;
                ++byCycle[size_t(v) * cycleStride + size_t(cycles[i])].observations;
            }
            block->observations += seen;
            continue;
        }
        double sum = 0;
        for (int i = 0; i < n; ++i) {
            if (skip[i]) continue;
            ++seen;
            const int v = q[i];
            const uint64_t fixed = fixedErrors(err[i]);
            // Summed as doubles and converted once per read below, so the read-group errors need
            // not equal the sum of the separately converted per-base errors.
            sum += err[i];
            if (v >= kQ) continue;
            QualCalEntry& a = byQuality[v];
            QualCalEntry& b = byContext[size_t(v) * contextStride + size_t(contexts[i])];
            QualCalEntry& c = byCycle[size_t(v) * cycleStride + size_t(cycles[i])];
            ++a.observations;
            ++b.observations;
            ++c.observations;
            a.errors += fixed;
            b.errors += fixed;
            c.errors += fixed;
        }
        block->observations += seen;
        block->errors += fixedErrors(sum);
    }
}

// ---------------------------------------------------------------------------
// Adding accumulators and part files

void QualCalCounts::add(QualCalCounts& other) {
    // Names of the added slots stay empty, and slots are matched by index alone, so both
    // accumulators must number their read groups alike.
    if (other.slots.size() > slots.size()) {
        slots.resize(other.slots.size());
        names.resize(other.slots.size());
    }
    for (size_t i = 0; i < other.slots.size(); ++i) {
        std::unique_ptr<QualCalEntry[]>& from = other.slots[i];
        if (!from) continue;
        // Taking over the array saves an allocation and a pass over its entries, and leaves the
        // other slot null.
        if (!slots[i])
            slots[i] = std::move(from);
        else
            addEntries(slots[i].get(), from.get(), entriesPerGroup);
        from.reset();
    }
}

void QualCalCounts::addBlocks(QualCalPart& part) {
    for (auto& [name, array] : part.slots) {
        if (!array) continue;
        // slotOf may grow slots, so the reference is taken only after it returns. A name that
        // occurs twice in a part gets the same slot and its counts add up.
        std::unique_ptr<QualCalEntry[]>& into = slots[size_t(slotOf(name))];
        if (!into)
            into = std::move(array);
        else
            addEntries(into.get(), array.get(), entriesPerGroup);
        array.reset();
    }
}

std::unique_ptr<QualCalPart> QualCalCounts::readPartFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        fprintf(stderr, "Error: failed to open part file %s\n", path.c_str());
        return nullptr;
    }
    in.seekg(0, std::ios::end);
    const uint64_t size = in.good() ? uint64_t(std::streamoff(in.tellg())) : 0;
    in.seekg(0);
    auto truncated = [&] {
        fprintf(stderr, "File %s terminated unexpectedly\n", path.c_str());
        return nullptr;
    };
    auto inconsistent = [&] {
        fprintf(stderr, "Error: part file %s has an inconsistent layout\n", path.c_str());
        return nullptr;
    };
    auto part = std::make_unique<QualCalPart>();
    // Strings and counts are bounded by the file's size, so a damaged
    // length never makes a huge allocation.
    if (!part->arguments.read(in, size)) return truncated();
    int32_t slotCount = 0;
    if (!in.read(reinterpret_cast<char*>(part->layout), sizeof part->layout) ||
        !in.read(reinterpret_cast<char*>(&slotCount), sizeof slotCount))
        return truncated();
    int32_t expected[9];
    const QualCalArguments& a = part->arguments;
    // Has to come before layoutOf, whose shifts and products are only defined for bounded context
    // sizes and cycles.
    if (!sensibleArguments(a) || !fieldText(a.binary_tag_name) || !fieldText(a.default_platform) ||
        !fieldText(a.force_platform))
        return inconsistent();
    layoutOf(part->arguments, expected);
    // Each slot takes at least its 4-byte entry count, so a file of 400 bytes cannot hold more
    // than 100 slots.
    if (!std::equal(expected, expected + 9, part->layout) || slotCount < 0 || uint64_t(slotCount) > size / 4)
        return inconsistent();
    const size_t perGroup = size_t(expected[1]) + size_t(expected[2]) + size_t(expected[3]);
    for (int32_t i = 0; i < slotCount; ++i) {
        int32_t m = 0;
        if (!in.read(reinterpret_cast<char*>(&m), sizeof m)) return truncated();
        // An empty slot is this zero alone, with no name after it, and is left out of the part.
        if (m == 0) continue;
        // A negative count turns into a huge size_t here and fails the comparison as well.
        if (size_t(m) != perGroup) return inconsistent();
        std::string name;
        uint32_t length = 0;
        if (!in.read(reinterpret_cast<char*>(&length), sizeof length) || length > size) return truncated();
        name.resize(length);
        if (length && !in.read(name.data(), length)) return truncated();
        if (!fieldText(name)) return inconsistent();
        // Compared in bytes before allocating, so the array is never larger than the file.
        if (uint64_t(m) * sizeof(QualCalEntry) > size) return truncated();
        std::unique_ptr<QualCalEntry[]> array(new QualCalEntry[size_t(m)]);
        if (!in.read(reinterpret_cast<char*>(array.get()), std::streamsize(size_t(m) * sizeof(QualCalEntry))))
            return truncated();
        part->slots.emplace_back(std::move(name), std::move(array));
    }
    // The loci trailer, when the whole rest of the file is one.
    char magic[sizeof kPartLociMagic] = {};
    uint32_t length = 0;
    const uint64_t at = uint64_t(std::streamoff(in.tellg()));
    // The trailer must end exactly at the end of the file: loci of 5 bytes make 8 + 4 + 5 = 17, so
    // one starting at 1000 needs a size of 1017. Otherwise the part is still returned, with
    // shardLoci empty.
    if (in.read(magic, sizeof magic) && memcmp(magic, kPartLociMagic, sizeof magic) == 0 &&
        in.read(reinterpret_cast<char*>(&length), sizeof length) && at + sizeof magic + sizeof length + length == size) {
        part->shardLoci.resize(length);
        if (length && !in.read(part->shardLoci.data(), length)) return truncated();
    }
    return part;
}

// Must be the last thing written, after all slots, or readPartFile will not take it as a trailer.
// The length is written in the machine's own byte order, as it is read back.
void writeQualCalPartLoci(std::ostream& out, const std::string& loci) {
    const uint32_t length = uint32_t(loci.size());
    out.write(kPartLociMagic, sizeof kPartLociMagic);
    out.write(reinterpret_cast<const char*>(&length), sizeof length);
    out.write(loci.data(), std::streamsize(loci.size()));
}
