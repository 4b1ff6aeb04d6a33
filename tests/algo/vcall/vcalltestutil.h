// Helpers of the variant-calling unit tests: reads built from SAM-like
// fields, and a caller whose engine keeps its records as text.
#pragma once
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcall/variantcallalgo.h"
#include "readdata/bamheader.h"
#include "readdata/read.h"

// Writes a FASTA of the one contig "chr1" at path, with its index. The tests
// run as parallel processes and some share a path: each file is written under
// a name of this process and renamed into place, so a reader never meets one
// that another process is rewriting.
inline void writeTestFasta(const std::string& path, const std::string& bases) {
    const std::string own = "." + std::to_string(getpid()) + ".part";
    const std::string texts[2] = {">chr1\n" + bases + "\n", "chr1\t" + std::to_string(bases.size()) + "\t6\t" +
                                                                std::to_string(bases.size()) + "\t" +
                                                                std::to_string(bases.size() + 1) + "\n"};
    const std::string names[2] = {path, path + ".fai"};
    for (int i = 0; i < 2; i++) {
        FILE* f = fopen((names[i] + own).c_str(), "w");
        if (!f) continue;
        fwrite(texts[i].data(), 1, texts[i].size(), f);
        fclose(f);
        rename((names[i] + own).c_str(), names[i].c_str());
    }
}

// A read that owns its bases, qualities and CIGAR. pos is 0-based.
struct TestRead : Read {
    std::string seqText;
    std::vector<uint8_t> qualData;
    std::vector<uint32_t> cigarData;
    std::string nameText;

    TestRead(const std::string& readName, int32_t start, const std::string& cigarText, const std::string& bases,
             int quality = 30, uint16_t flags = 0, uint8_t mappingQuality = 60, const ReadGroup* group = nullptr)
        : seqText(bases), qualData(bases.size(), uint8_t(quality)), nameText(readName) {
        name = nameText.c_str();
        pos = start;
        int32_t refLength = 0;
        for (size_t i = 0; i < cigarText.size();) {
            size_t j = i;
            while (isdigit((unsigned char)cigarText[j])) j++;
            uint32_t len = uint32_t(atoi(cigarText.c_str() + i));
            const char* ops = "MIDNSHP=X";
            uint32_t code = 0;
            while (ops[code] != cigarText[j]) code++;
            cigarData.push_back(len << 4 | code);
            if (code == 0 || code == 2 || code == 3 || code == 7 || code == 8) refLength += int32_t(len);
            i = j + 1;
        }
        end = start + refLength;
        seqCache = seqText.data();
        quals = qualData.data();
        seqLen = int32_t(bases.size());
        cigar = cigarData.data();
        nCigar = int32_t(cigarData.size());
        flag = flags;
        mapq = mappingQuality;
        readGroup = group;
        tid = 0;
    }
};

// An engine of a caller that keeps its records as text lines.
template <class Base>
class RecordingEngine : public Base {
public:
    template <class Owner>
    RecordingEngine(DriverContext* ctx, Owner* owner) : Base(ctx, owner) {}
    // Blocks too come as records, not as text for the shard's file.
    bool holdingRecords() const override { return true; }
    void writeRecord(VariantContext& record) override {
        if (this->outsideClip(uint32_t(record.pos))) return;
        std::string text;
        record.toText(text, this->header->samples);
        text.pop_back();
        records.push_back(text);
    }
    std::vector<std::string> records;
};

// A caller over no files: samples and a contig named in the test.
class TestCaller : public VariantCallAlgo {
public:
    class Bare : public VariantCallAlgo::Engine {
    public:
        using VariantCallAlgo::Engine::Engine;
        void processReads(uint32_t, uint32_t) override {}
    };
    typedef RecordingEngine<Bare> Engine;

    explicit TestCaller(DriverContext* ctx, const std::vector<std::string>& samples = {"S1"})
        : VariantCallAlgo(ctx, "TestCaller") {
        for (const std::string& s : samples) header.addSample(s.c_str());
    }
    Algo::Engine* createEngine(DriverContext* ctx) override { return new Engine(ctx, this); }
};

// A context whose shard is contig "chr1" [0, 1000000).
inline DriverContext testContext() {
    DriverContext ctx;
    ctx.mode = kModeTraversal;
    ctx.shard.contig = "chr1";
    ctx.shard.begin = 0;
    ctx.shard.end = 1000000;
    return ctx;
}

// Read groups of samples 0..n-1.
inline std::deque<ReadGroup> testReadGroups(int n) {
    std::deque<ReadGroup> groups(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) groups[size_t(i)].sampleIndex = i;
    return groups;
}
