// Test algos for the run core.
//
// ShardRecorder [options] OUT: writes, in its finish step, "init", one line
// per merged shard in merge order, "finish" and the engine counts to OUT (so
// a run that dies earlier leaves no OUT); its init also creates OUT.init at
// once.
//   --modes MASK      supported run modes (default 7: every mode)
//   --no-coor         wants the reads without coordinates
//   --windows         adds the processReads windows to each shard line
//   --fetch           adds the shard's reference bases to each shard line
//   --seed N          results of pseudo-random size, engines of random speed
//   --tasks N         queues N pool tasks and waits for them in init, in
//                     finish and in every shard
//   --throw-in WHERE  throws in init, worker, merge or finish
//   --linger          with --throw-in worker: first queues a task that, once
//                     another thread runs it, reads the worker's reference
//                     until the process ends, and says so if it changes
//
// NoOp: an engine that does nothing; supports every mode.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/algo.h"
#include "testmix.h"
#include "driver/fastareader.h"
#include "driver/runlog.h"
#include "driver/thread_coop.h"

namespace {

// Queues n tasks, each adding its number, and waits for all of them.
void runTasks(thread_coop* pool, int n) {
    if (!pool || n <= 0) return;
    std::atomic<long> sum{0};
    std::vector<std::future<void>> futures;
    futures.reserve(size_t(n));
    for (int i = 0; i < n; i++) futures.push_back(pool->submit([i, &sum] { sum += i; }));
    for (auto& f : futures) pool->wait(f);
    if (sum != long(n) * (n - 1) / 2) throw std::runtime_error("ShardRecorder: lost pool task");
}

class ShardRecorder : public Algo {
public:
    class Result : public Algo::Result {
    public:
        std::string line;
        int64_t bytes = 1024;
        int64_t memoryUsage() override { return bytes; }
    };

    class Engine : public Algo::Engine {
    public:
        Engine(ShardRecorder* owner, DriverContext* ctx) : Algo::Engine(owner, ctx), rec(owner) {}
        void beginShard() override {
            Algo::Engine::beginShard();
            windows.clear();
            if (rec->throwIn == "worker" && context->shard.index == 1) {
                if (rec->linger) linger();
                throw std::runtime_error("ShardRecorder: failure in worker");
            }
        }
        void processReads(uint32_t b, uint32_t e) override {
            if (rec->withWindows) windows += (windows.empty() ? "" : ",") + std::to_string(b) + "-" + std::to_string(e);
            begin = e;
        }
        Algo::Result* finishShard() override {
            runTasks(context->pool, rec->tasks);
            const Shard& s = context->shard;
            auto* r = new Result;
            char buf[256];
            snprintf(buf, sizeof buf, "shard\t%d\t%s\t%u\t%u\t%d", s.index, s.contig, s.begin, s.end, s.region);
            r->line = buf;
            if (rec->withWindows) r->line += "\t" + windows;
            if (rec->fetch && s.begin < s.end && !isNoCoorContig(s.contig)) {
                std::string bases(s.end - s.begin, '\0');
                int n = context->reference ? context->reference->fetch(s.contig, s.begin, s.end, bases.data()) : -1;
                if (n < 0) throw std::runtime_error("ShardRecorder: failed to fetch reference bases");
                r->line += "\t" + bases.substr(0, size_t(n));
            }
            if (rec->seed) {
                uint64_t h = testMix(rec->seed * 1000003u + uint64_t(s.index));
                r->bytes = int64_t(h % (64u << 20));
                usleep(useconds_t(h % 300));
            }
            return r;
        }
        // A task of this worker that is still running on another thread when
        // the worker fails: it watches the first bases of the worker's
        // reference, which must stay in place until the process has ended.
        void linger() {
            FastaReader* reference = context->reference;
            thread_coop* pool = context->pool;
            if (!reference || !pool) return;
            const Shard& s = context->shard;
            std::string first(4, '\0');
            if (reference->fetch(s.contig, 0, 4, first.data()) != 4) return;
            auto started = std::make_shared<std::atomic<bool>>(false);
            const std::string contig = s.contig;
            // Never awaited: the run ends while it runs.
            pool->submit([reference, contig, first, started] {
                *started = true;
                std::string now(4, '\0');
                for (;;) {
                    if (reference->fetch(contig.c_str(), 0, 4, now.data()) != 4 || now != first)
                        fprintf(stderr, "ShardRecorder: the reference changed under a running task\n");
                    usleep(200);
                }
            });
            for (int i = 0; i < 5000 && !*started; i++) usleep(1000);
        }
        ShardRecorder* rec;
        std::string windows;
    };

    ShardRecorder(DriverContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
        modes = 7;
        for (int i = 1; i < argc; i++) {
            std::string a = argv[i];
            auto value = [&]() -> std::string {
                if (i + 1 >= argc) throw std::invalid_argument("ShardRecorder: missing value for " + a);
                return argv[++i];
            };
            if (a == "--modes") modes = uint32_t(strtoul(value().c_str(), nullptr, 0));
            else if (a == "--no-coor") noCoor = true;
            else if (a == "--windows") withWindows = true;
            else if (a == "--fetch") fetch = true;
            else if (a == "--seed") seed = strtoull(value().c_str(), nullptr, 10);
            else if (a == "--tasks") tasks = atoi(value().c_str());
            else if (a == "--throw-in") throwIn = value();
            else if (a == "--linger") linger = true;
            else if (a.rfind("--", 0) == 0) throw std::invalid_argument("ShardRecorder: unknown option");
            else output = a;
        }
        if (helpMode()) {
            modes |= 1u << 31;
            fprintf(stderr, "Usage for ShardRecorder: OUT\n");
            return;
        }
        if (output.empty()) throw std::invalid_argument("ShardRecorder: missing output file");
        recordOutput(output);
        recordOutput(output + ".init", "init marker");
    }
    void init() override {
        Algo::init();
        if (FILE* f = fopen((output + ".init").c_str(), "w")) fclose(f);
        if (throwIn == "init") throw std::runtime_error("ShardRecorder: failure in init");
        runTasks(context->pool, tasks);
        text += "init\n";
    }
    void finish() override {
        if (throwIn == "finish") throw std::runtime_error("ShardRecorder: failure in finish");
        runTasks(context->pool, tasks);
        text += "finish\n";
        runLogPrintf("ShardRecorder: %d shards merged\n", merged);
        FILE* f = fopen(output.c_str(), "w");
        if (!f) throw std::runtime_error("ShardRecorder: cannot write " + output);
        fputs(text.c_str(), f);
        fprintf(f, "engines\t%d\t%d\n", created.load(), destroyed.load());
        if (fclose(f) != 0) throw std::runtime_error("ShardRecorder: cannot write " + output);
    }
    void merge(const Shard*, Algo::Result* result) override {
        if (throwIn == "merge") throw std::runtime_error("ShardRecorder: failure in merge");
        text += static_cast<Result*>(result)->line + "\n";
        merged++;
        delete result;
    }
    Algo::Engine* createEngine(DriverContext* threadContext) override {
        created++;
        return new Engine(this, threadContext);
    }
    void destroyEngine(Algo::Engine* engine) override {
        destroyed++;
        delete engine;
    }
    bool skipsNoCoor() override { return !noCoor; }

    std::string output;
    std::string throwIn;
    std::string text;
    bool noCoor = false;
    bool withWindows = false;
    bool fetch = false;
    bool linger = false;
    uint64_t seed = 0;
    int tasks = 0;
    int merged = 0;
    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
};

class NoOp : public Algo {
public:
    class Engine : public Algo::Engine {
    public:
        using Algo::Engine::Engine;
        void processReads(uint32_t, uint32_t e) override { begin = e; }
        Algo::Result* finishShard() override { return new Algo::Result; }
    };
    NoOp(DriverContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) { modes = 7 | (modes & (1u << 31)); }
    void merge(const Shard*, Algo::Result* result) override { delete result; }
    Algo::Engine* createEngine(DriverContext* threadContext) override { return new Engine(this, threadContext); }
};
}  // namespace

REGISTER_ALGO(ShardRecorder);
REGISTER_ALGO(NoOp);
