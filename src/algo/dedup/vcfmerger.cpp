/*
 * Sorts VCF lines through temporary files, split into groups of neighbouring contigs. addFile
 * stores each usable line under its contig's group; finish then opens the output, closes the group
 * files and runs mergeGroup once per group, on the pool or in the calling thread. Groups sort and
 * merge independently, but the turn counter, guarded by turnMutex, makes them append to the shared
 * writer in ascending order. Calls to addFile must come before finish, and the destructor cleans
 * up if finish did not get to its end.
 */
#include "algo/dedup/vcfmerger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>

#include "algo/dedup/vcffilemerger.h"
#include "driver/phasetimer.h"
#include "driver/runfiles.h"
#include "driver/thread_coop.h"
#include "readdata/genomeindex.h"
#include "readdata/vcfheader.h"
#include "readdata/vcfwriter.h"

namespace {
constexpr size_t kTextBlockSize = 1048576;

// errno changes with later library calls, so this must run before an fclose or unlink in the same
// error path.
std::string systemError() { return strerror(errno); }

// Reads one line of any length (newline kept); false at the end.
bool readLine(FILE* in, char*& buffer, size_t& capacity, ssize_t& length) {
    // getline may move the buffer while growing it, hence the references. It returns -1 for a read
    // error as well as for the end of the file, so callers check ferror once their loop stops.
    length = getline(&buffer, &capacity, in);
    return length > 0;
}

// Closes a stream written to; false when a write or the close failed.
bool closeWritten(FILE* stream) {
    // ferror has to be asked before fclose ends the stream. fclose flushes what is still buffered,
    // so a full disk may show up only there. The stream is gone after either result.
    bool ok = !ferror(stream);
    if (fclose(stream) != 0) ok = false;
    return ok;
}
}  // namespace

std::string vcfMergerGroupFileName(const std::string& output, int32_t group, int32_t index) {
    return output + "_tmp_" + std::to_string(group) + "_" + std::to_string(index);
}

std::string vcfMergerPartName(const std::string& output, int32_t group) {
    return output + "_tmp_" + std::to_string(group);
}

VcfMerger::VcfMerger(const std::vector<Contig>& list, const std::string& output, int32_t lines, thread_coop* p)
    : contigs(list), outputPath(output), groups(kGroupCount), intermediates(kGroupCount), blockSize(lines), pool(p) {
    if (blockSize < 1) throw std::invalid_argument("VcfMerger: block_size must be at least 1");
    const int32_t count = int32_t(contigs.size());
    // The first r groups take n + 1 contigs and the others n. With 600 contigs n is 2 and r is 88:
    // contigs 0 to 263 fill groups 0 to 87 in threes, contig 264 starts group 88 and contig 599
    // lands in 88 + 335 / 2 = 255. With fewer than 256 contigs n is 0, but then every c is below r
    // * (n + 1), so the division by n is not reached.
    const int32_t n = count / kGroupCount, r = count % kGroupCount;
    contigGroup.resize(contigs.size());
    for (int32_t c = 0; c < count; c++)
        contigGroup[size_t(c)] = c < r * (n + 1) ? c / (n + 1) : r + (c - r * (n + 1)) / n;
    for (int32_t c = 0; c < count; c++) contigIndex.emplace(contigs[size_t(c)].name, c);
}

VcfMerger::~VcfMerger() {
    if (done) return;
    for (int32_t g = 0; g < kGroupCount; g++) removeGroupFiles(g);
}

void VcfMerger::addHeaderLines(VcfHeader&) {}

void VcfMerger::addFile(const std::string& path) {
    FILE* in = fopen(path.c_str(), "r");
    if (!in) throw std::runtime_error("VcfMerger: Cannot not open file " + path + ", " + systemError());
    struct Closer {
        FILE* f;
        ~Closer() { fclose(f); }
    } closer{in};
    addFile(in);
}

// Takes no lock while it changes groups, so calls on one merger must not overlap. Comment lines,
// lines without a tab and lines of unknown contigs are skipped without an error.
void VcfMerger::addFile(FILE* stream) {
    char* buffer = nullptr;
    size_t capacity = 0;
    struct Freer {
        char*& p;
        ~Freer() { free(p); }
    } freer{buffer};
    ssize_t length = 0;
    while (readLine(stream, buffer, capacity, length)) {
        if (buffer[0] == '#') continue;
        const char* tab = static_cast<const char*>(memchr(buffer, '\t', size_t(length)));
        if (!tab) continue;
        auto it = contigIndex.find(std::string_view(buffer, size_t(tab - buffer)));
        if (it == contigIndex.end() || size_t(it->second) >= contigs.size()) continue;
        std::vector<GroupFile>& files = groups[size_t(groupOf(it->second))];
        if (files.empty()) files.emplace_back();
        // Closing the full file before starting the next leaves at most one open stream per group.
        // With blockSize 2, five lines of one group make files of 2, 2 and 1 lines.
        if (files.back().lineCount >= blockSize) {
            GroupFile& full = files.back();
            if (full.stream) {
                bool ok = closeWritten(full.stream);
                // Cleared before the throw, since removeGroupFiles would otherwise close the same
                // stream again.
                full.stream = nullptr;
                if (!ok)
                    throw std::runtime_error("VcfMerger: failed to write to file " + full.name + ", " + systemError());
            }
            files.emplace_back();
        }
        GroupFile& file = files.back();
        if (!file.stream) {
            int32_t g = groupOf(it->second);
            file.name = vcfMergerGroupFileName(outputPath, g, int32_t(files.size() - 1));
            registerNewTempFile(file.name);
            registerNewTempFile(file.name + ".tmp");
            file.stream = fopen(file.name.c_str(), "w");
            if (!file.stream)
                throw std::runtime_error("VcfMerger: Cannot not open file " + file.name + ", " + systemError());
        }
        if (fwrite(buffer, 1, size_t(length), file.stream) != size_t(length))
            throw std::runtime_error("VcfMerger: failed to write to file " + file.name + ", " + systemError());
        file.lineCount++;
    }
    if (ferror(stream)) throw std::runtime_error("VcfMerger: failed to read a shard file, " + systemError());
}

// Holds the whole file in memory, which blockSize bounds in lines. The sorted text goes to a
// second file that is renamed over the first, so the name refers to the unsorted lines or to the
// complete sorted set, not to a half-written one.
void VcfMerger::sortGroupFile(const std::vector<Contig>& contigs,
                              const std::map<std::string, int32_t, std::less<>>& contigIndex,
                              const std::string& name) {
    FILE* in = fopen(name.c_str(), "r");
    if (!in) throw std::invalid_argument("VcfMerger: Cannot not open file " + name + ", " + systemError());
    struct Entry {
        int32_t contig;
        int32_t pos;
        int32_t length;
        const char* text;
    };
    // Entry.text points into these blocks. Growing the vector moves the owning pointers but not
    // the characters, so the entries stay valid until the function returns.
    std::vector<std::unique_ptr<char[]>> blocks;
    size_t fill = 0, capacity = 0;
    std::vector<Entry> entries;
    char* line = nullptr;
    size_t lineCapacity = 0;
    ssize_t length = 0;
    {
        struct Closer {
            FILE* f;
            char*& line;
            ~Closer() {
                fclose(f);
                free(line);
            }
        } closer{in, line};
        while (readLine(in, line, lineCapacity, length)) {
            if (line[0] == '#') continue;
            // The extra byte is for the terminating zero that strchr, strtol and strcmp rely on
            // below; Entry.length leaves it out, so it is not written back.
            size_t need = size_t(length) + 1;
            if (blocks.empty() || fill + need > capacity) {
                // A line longer than a block gets a block of its own size.
                capacity = std::max(kTextBlockSize, need);
                blocks.emplace_back(new char[capacity]);
                fill = 0;
            }
            char* copy = blocks.back().get() + fill;
            memcpy(copy, line, size_t(length));
            copy[length] = 0;
            fill += need;
            const char* tab = strchr(copy, '\t');
            if (!tab) throw std::runtime_error("VcfMerger: " + name + " is in incorrect format or corrupted");
            auto it = contigIndex.find(std::string_view(copy, size_t(tab - copy)));
            if (it == contigIndex.end() || size_t(it->second) >= contigs.size()) continue;
            entries.push_back({it->second, int32_t(strtol(tab + 1, nullptr, 10)), int32_t(length), copy});
        }
        if (ferror(in))
            throw std::runtime_error("VcfMerger: failed to read file " + name + ", " + systemError());
    }
    // Contigs rank by their place in the list, not by name. Comparing the text last makes the
    // order independent of how the lines arrived, although std::sort is not stable; identical
    // lines are all kept.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.contig != b.contig) return a.contig < b.contig;
        if (a.pos != b.pos) return a.pos < b.pos;
        return strcmp(a.text, b.text) < 0;
    });
    const std::string sorted = name + ".tmp";
    FILE* out = fopen(sorted.c_str(), "w");
    if (!out) throw std::invalid_argument("VcfMerger: Cannot not open file " + sorted + ", " + systemError());
    for (const Entry& e : entries) {
        if (fwrite(e.text, 1, size_t(e.length), out) != size_t(e.length)) {
            std::string why = systemError();
            fclose(out);
            unlink(sorted.c_str());
            throw std::invalid_argument("VcfMerger: failed to write to file " + sorted + ", " + why);
        }
    }
    if (!closeWritten(out)) {
        std::string why = systemError();
        unlink(sorted.c_str());
        throw std::invalid_argument("VcfMerger: failed to write to file " + sorted + ", " + why);
    }
    if (rename(sorted.c_str(), name.c_str()) != 0) {
        std::string why = systemError();
        unlink(sorted.c_str());
        throw std::runtime_error("VcfMerger: cannot rename " + sorted + " to " + name + ", " + why);
    }
}

// Unlink results are ignored, because some of these names may not exist or may already be gone.
void VcfMerger::removeGroupFiles(int32_t g) {
    for (GroupFile& file : groups[size_t(g)]) {
        if (file.stream) {
            fclose(file.stream);
            file.stream = nullptr;
        }
        // Without this test an entry that has no name yet would delete a file called .tmp in the
        // working directory.
        if (file.name.empty()) continue;
        unlink(file.name.c_str());
        unlink((file.name + ".tmp").c_str());
    }
    for (const std::string& name : intermediates[size_t(g)]) {
        unlink(name.c_str());
        unlink((name + ".idx").c_str());
    }
    const std::string part = vcfMergerPartName(outputPath, g);
    for (const char* suffix : {"", ".idx", ".gz", ".gz.tbi"}) unlink((part + suffix).c_str());
}

// Works in two stages: sorting and merging touch just this group's files and run without the lock,
// then the append waits for the group's turn. Takes ownership of data.
void VcfMerger::mergeGroup(Data* data) {
    std::unique_ptr<Data> own(data);
    const int32_t g = data->group;
    std::exception_ptr error;
    int64_t total = 0;
    const std::string part = vcfMergerPartName(outputPath, g);
    try {
        std::vector<std::string> names;
        for (GroupFile& file : groups[size_t(g)]) {
            sortGroupFile(contigs, contigIndex, file.name);
            names.push_back(file.name);
            total += file.lineCount;
        }
        if (total != 0) {
            for (const char* suffix : {"", ".idx", ".gz", ".gz.tbi"}) registerNewTempFile(part + suffix);
            // However many files a group has (one per line with block_size
            // 1), a merge reads at most kMergeFanIn of them at once.
            for (int round = 0; names.size() > kMergeFanIn; round++) {
                // Each round turns up to 32 files into one. 2000 files become 63, then 2, and the
                // merge after the loop joins those two; 32 files or fewer skip the loop.
                std::vector<std::string> merged;
                for (size_t from = 0; from < names.size(); from += kMergeFanIn) {
                    std::vector<std::string> chunk(names.begin() + long(from),
                                                   names.begin() + long(std::min(names.size(), from + kMergeFanIn)));
                    std::string name = part + "_m" + std::to_string(round) + "_" + std::to_string(merged.size());
                    // Recorded before the merge starts, so that removeGroupFiles finds a partly
                    // written file if the merge throws.
                    intermediates[size_t(g)].push_back(name);
                    registerNewTempFile(name);
                    registerNewTempFile(name + ".idx");
                    VcfFileMerger::merge(contigs, chunk, name, nullptr);
                    unlink((name + ".idx").c_str());
                    for (const std::string& done : chunk) unlink(done.c_str());
                    merged.push_back(name);
                }
                names.swap(merged);
            }
            VcfFileMerger::merge(contigs, names, part, nullptr);
            for (const std::string& name : names) unlink(name.c_str());
        }
    } catch (...) {
        error = std::current_exception();
    }
    {
        // Every task passes its turn, whatever happened before, so that the
        // groups after it and finish() never wait for ever.
        std::unique_lock<std::mutex> lock(turnMutex);
        // This holds the calling thread until the lower groups have passed, so those must be able
        // to run first. finish() starts the groups in ascending order, both on the pool and in its
        // plain loop.
        turnChanged.wait(lock, [&] { return turn >= g; });
        // The append happens with the lock held, so one task at a time uses the writer. After a
        // failure no later group is appended. An empty group has no part file and just passes the
        // turn.
        if (!error && !failed && total != 0) {
            try {
                const bool compressed =
                    outputPath.size() >= 3 && outputPath.compare(outputPath.size() - 3, 3, ".gz") == 0;
                if (compressed) {
                    const std::string gz = part + ".gz";
                    copyAndIndexVcf(part.c_str(), gz.c_str(), nullptr);
                    data->writer->merge(gz.c_str());
                } else {
                    data->writer->merge(part.c_str());
                }
            } catch (...) {
                error = std::current_exception();
            }
        }
        if (error) failed = true;
        turn++;
        turnChanged.notify_all();
    }
    removeGroupFiles(g);
    if (error) std::rethrow_exception(error);
}

// A second call returns at once, even if the first one threw, because done is set before the error
// is rethrown.
void VcfMerger::finish() {
    if (done) return;
    PHASE_TIMER_SCOPE(timer, "vcfmerge");
    std::exception_ptr error;
    GenomeIndex::Options options;
    options.format = "vcf";
    VCFWriter writer("Dedup", options);
    try {
        writer.open(outputPath.c_str());
        VcfHeader header;
        addHeaderLines(header);
        for (const Contig& c : contigs) {
            char length[16];
            snprintf(length, sizeof length, "%d", int32_t(c.length));
            header.addDefinition("contig", c.name, "length", length, "assembly", "unknown", nullptr);
        }
        writer.genomeIndex()->setContigs(contigs);
        writer.writeHeader(header);
        // Flushes the last file of each group; sortGroupFile reopens the files by name and would
        // miss text still in a buffer.
        for (std::vector<GroupFile>& files : groups) {
            for (GroupFile& file : files) {
                if (!file.stream) continue;
                bool ok = closeWritten(file.stream);
                file.stream = nullptr;
                if (!ok)
                    throw std::runtime_error("VcfMerger: failed to write to file " + file.name + ", " + systemError());
            }
        }
    } catch (...) {
        // Does not return here: the group tasks still have to delete their files, and failed keeps
        // them away from the writer.
        error = std::current_exception();
        failed = true;
    }

    turn = 0;
    if (pool) {
        std::vector<std::future<void>> futures;
        futures.reserve(kGroupCount);
        for (int32_t g = 0; g < kGroupCount; g++) {
            Data* data = new Data(g, &writer);
            futures.push_back(pool->submit([this, data] { mergeGroup(data); }));
        }
        // Every future is waited for: no task may outlive the writer.
        for (std::future<void>& f : futures) {
            try {
                pool->wait(f);
            } catch (...) {
                // Keeps the first error in group order, not in time; one from the setup above
                // takes precedence.
                if (!error) error = std::current_exception();
            }
        }
    } else {
        for (int32_t g = 0; g < kGroupCount; g++) {
            try {
                mergeGroup(new Data(g, &writer));
            } catch (...) {
                if (!error) error = std::current_exception();
            }
        }
    }
    // Set once no task is left and each group has removed its files, so the destructor has nothing
    // to do.
    done = true;
    if (!error) {
        try {
            writer.close();
        } catch (...) {
            error = std::current_exception();
        }
    }
    if (error) {
        // No output may look complete after a failure (a device such as
        // /dev/null is no output to remove).
        for (const char* suffix : {"", ".tbi", ".idx"}) {
            struct stat st;
            std::string path = outputPath + suffix;
            if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(path.c_str());
        }
        std::rethrow_exception(error);
    }
}
