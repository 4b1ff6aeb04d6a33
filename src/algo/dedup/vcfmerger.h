// Turns score-info lines filed anywhere in the genome into one file sorted
// by (contig, POS, line bytes) with its index. While the run goes on, every
// line of every shard file goes to a temporary file of its contig's group
// (256 groups of consecutive contigs, files of at most block_size lines).
// At the end each group is one pool task that sorts its files in memory,
// merges them into one indexed group part and appends the part to the
// output strictly in group order.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "driver/types.h"

class thread_coop;
class VcfHeader;
class VCFWriter;

class VcfMerger {
public:
    static constexpr int kGroupCount = 256;
    // The most files one merge reads at once.
    static constexpr size_t kMergeFanIn = 32;

    // One temporary file of a group.
    struct GroupFile {
        FILE* stream = nullptr;  // open while it takes lines
        std::string name;
        int32_t lineCount = 0;
    };

    // The argument of one group task.
    class Data {
    public:
        Data(int32_t g, VCFWriter* w) : group(g), writer(w) {}
        virtual ~Data() {}
        int32_t group;
        VCFWriter* writer;  // not owned
    };

    // contigs: the run's contig list, which must outlive the merger.
    // blockSize must be at least 1 (std::invalid_argument otherwise).
    VcfMerger(const std::vector<Contig>& contigs, const std::string& outputPath, int32_t blockSize,
              thread_coop* pool);
    // Removes the temporary files of a merger that was never finished.
    virtual ~VcfMerger();
    VcfMerger(const VcfMerger&) = delete;
    VcfMerger& operator=(const VcfMerger&) = delete;

    // Lines to add to the output header before it is written.
    virtual void addHeaderLines(VcfHeader& header);
    // Takes in every line of one shard file (read to its end).
    virtual void addFile(FILE* stream);
    // The same for a named file, which is only read.
    virtual void addFile(const std::string& path);
    // Writes the output and its index and removes every temporary file.
    // Throws the first failure of any group, after every group task has
    // ended and the temporary files are gone; the output is then removed.
    virtual void finish();

    // Sorts one group file in place by (contig, POS, line bytes); lines of
    // contigs not in contigIndex are dropped.
    static void sortGroupFile(const std::vector<Contig>& contigs,
                              const std::map<std::string, int32_t, std::less<>>& contigIndex,
                              const std::string& name);

    // The group of contig c.
    int32_t groupOf(int32_t c) const { return contigGroup[size_t(c)]; }
    bool finished() const { return done; }

protected:
    void mergeGroup(Data* data);
    // Deletes every temporary file a group may have left.
    void removeGroupFiles(int32_t g);

    const std::vector<Contig>& contigs;
    std::string outputPath;
    std::vector<std::vector<GroupFile>> groups;
    // Per group, the merged files of the rounds before its last merge.
    std::vector<std::vector<std::string>> intermediates;
    std::vector<int32_t> contigGroup;
    std::map<std::string, int32_t, std::less<>> contigIndex;
    int32_t blockSize;
    thread_coop* pool;

    // The group whose part may be appended next, and whether a group failed
    // (later groups then only clean up).
    int32_t turn = 0;
    bool failed = false;
    std::mutex turnMutex;
    std::condition_variable turnChanged;
    bool done = false;
};

// "%s_tmp_%d_%d" and friends: the temporary names of a merger's output.
std::string vcfMergerGroupFileName(const std::string& output, int32_t group, int32_t index);
std::string vcfMergerPartName(const std::string& output, int32_t group);
