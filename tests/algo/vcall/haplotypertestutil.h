// A Haplotyper built over a small reference written by the test and a read
// window without inputs, and its engine over one sample.
#pragma once
#include <sys/stat.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcall/haplotyper.h"
#include "driver/fastareader.h"
#include "readdata/readcache.h"
#include "vcalltestutil.h"

struct HaplotyperHarness {
    // bases: the contig "chr1" of the reference.
    explicit HaplotyperHarness(const std::string& bases = std::string(2000, 'A')) {
        const std::string dir = std::string(TEST_BINARY_DIR) + "/haplotyper_ref";
        mkdir(dir.c_str(), 0777);
        const std::string fa = dir + "/ref" + std::to_string(bases.size()) + "_" +
                               std::to_string(std::hash<std::string>()(bases)) + ".fa";
        writeTestFasta(fa, bases);
        reference = std::make_unique<FastaReader>(fa.c_str());
        reads = std::make_unique<ReadCache>(std::vector<BAMHandle*>());
        ctx = testContext();
        ctx.shard.end = uint32_t(bases.size());
        ctx.reference = reference.get();
        ctx.reads = reads.get();
        ctx.pool = nullptr;
        contig.name = "chr1";
        contig.length = uint32_t(bases.size());
        ctx.contig = &contig;
    }

    // A Haplotyper from the words after its name (the previous one is freed).
    Haplotyper& build(const std::vector<std::string>& words, DriverContext* context = nullptr) {
        engine.reset();
        std::vector<std::string> all{"Haplotyper"};
        all.insert(all.end(), words.begin(), words.end());
        std::vector<char*> argv;
        for (std::string& w : all) argv.push_back(w.data());
        argv.push_back(nullptr);
        algo.reset();
        algo = std::make_unique<Haplotyper>(context ? context : &ctx, int(all.size()), argv.data());
        return *algo;
    }

    // The engine of the last Haplotyper, for one sample "S1" (read group
    // `group`), with the shard's reference in its buffer.
    Haplotyper::Engine& makeEngine() {
        algo->header.addSample("S1");
        engine.reset(static_cast<Haplotyper::Engine*>(algo->createEngine(&ctx)));
        engine->contigLength = contig.length;
        return *engine;
    }

    std::unique_ptr<FastaReader> reference;
    std::unique_ptr<ReadCache> reads;
    DriverContext ctx;
    Contig contig;
    std::deque<ReadGroup> groups = testReadGroups(1);
    std::unique_ptr<Haplotyper> algo;
    std::unique_ptr<Haplotyper::Engine> engine;
};
