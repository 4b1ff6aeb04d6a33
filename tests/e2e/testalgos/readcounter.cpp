// Test algo: counts the reads of every contig that pass a filter mask, each
// read once (in the window holding its start), and the reads without
// coordinates batch by batch.
//
//   --algo ReadCounter [--mask N] OUTPUT
//
// OUTPUT lists "<contig>\t<count>" in contig order (contigs without reads
// included), then "NO_COOR\t<count>", "batches\t<sizes>" (batch sizes in
// arrival order) and "order\t<contigs in merge order>".
#include <cstdio>
#include <cstdlib>
#include <list>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/algo.h"
#include "readdata/readcache.h"

namespace {
// Engines count and the algo sums. For each shard an engine fills a new Counts and gives it up in
// finishShard; merge adds it to the totals and deletes it, so ownership passes along with the
// pointer. The report is written from those totals by the destructor, not by a finish step.
// Engines read only mask_ from the algo, and the constructor sets it before any engine exists.
class ReadCounter : public Algo {
public:
    struct Counts : Result {
        std::string contig;
        int64_t count = 0;
        std::vector<int64_t> batches;
    };

    class CountEngine : public Engine {
    public:
        CountEngine(Algo* owner, DriverContext* ctx) : Engine(owner, ctx) {}
        void beginShard() override {
            Engine::beginShard();
            counts_ = new Counts;
            counts_->contig = context->shard.contig;
        }
        void processReads(uint32_t b, uint32_t e) override {
            begin = e;  // nothing before this window is needed again
            if (!context->reads) return;
            list_.clear();
            context->reads->getReads(b, e, mask(), list_);
            // The range is half-open: with windows 0-100 and 100-200, a read at 95 that reaches
            // 110 counts in the first only, and one at 100 in the second only.
            for (Read* r : list_)
                if (uint32_t(r->pos) >= b && uint32_t(r->pos) < e) ++counts_->count;
        }
        void processNoCoor() override {
            list_.clear();
            // Mask 0 gives the size of the whole batch, while the second call counts the reads
            // that pass mask(); the batch sizes can thus add up to more than NO_COOR.
            counts_->batches.push_back(context->reads->getAllReads(0, list_));
            list_.clear();
            counts_->count += context->reads->getAllReads(mask(), list_);
        }
        Result* finishShard() override {
            Result* r = counts_;
            // merge will delete the object, so the engine must not keep pointing at it.
            counts_ = nullptr;
            return r;
        }

    private:
        // The cast holds because createEngine passes a ReadCounter as the owner.
        uint32_t mask() const { return static_cast<ReadCounter*>(algo)->mask_; }
        Counts* counts_ = nullptr;
        std::list<Read*> list_;
    };

    ReadCounter(DriverContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
        for (int i = 1; i < argc; ++i) {
            std::string word = argv[i];
            if (word == "--mask" && i + 1 < argc)
                mask_ = uint32_t(strtoul(argv[++i], nullptr, 0));
            else
                output_ = word;
        }
        if (!helpMode() && output_.empty()) throw std::invalid_argument("ReadCounter: no output");
        modes = 3;  // traversal and sharded traversal
        if (ctx && ctx->reads)
            for (const Contig& c : ctx->reads->header.contigs) counts_[c.name] = 0;
    }

    ~ReadCounter() override {
        // The constructor lets an empty name through only in help mode, where no report is wanted.
        if (output_.empty()) return;
        FILE* f = fopen(output_.c_str(), "w");
        if (!f) return;
        // Walks the header rather than counts_, whose keys sort as text and would put chr10 before
        // chr2.
        if (context && context->reads)
            for (const Contig& c : context->reads->header.contigs)
                fprintf(f, "%s\t%lld\n", c.name, (long long)counts_[c.name]);
        fprintf(f, "%s\t%lld\n", kNoCoorName, (long long)counts_[kNoCoorName]);
        fprintf(f, "batches\t");
        for (size_t i = 0; i < batches_.size(); ++i)
            fprintf(f, "%s%lld", i ? "," : "", (long long)batches_[i]);
        fprintf(f, "\norder\t");
        for (size_t i = 0; i < order_.size(); ++i) fprintf(f, "%s%s", i ? "," : "", order_[i].c_str());
        fprintf(f, "\n");
        fclose(f);
    }

    bool skipsNoCoor() override { return false; }
    Engine* createEngine(DriverContext* ctx) override { return new CountEngine(this, ctx); }
    void merge(const Shard*, Result* result) override {
        auto* c = static_cast<Counts*>(result);
        // A contig may be split over several shards, so their counts add up.
        counts_[c->contig] += c->count;
        batches_.insert(batches_.end(), c->batches.begin(), c->batches.end());
        // Only neighbours collapse: merging chr1, chr1, chr2 lists "chr1,chr2", while chr1, chr2,
        // chr1 keeps all three and so shows a contig that came back.
        if (order_.empty() || order_.back() != c->contig) order_.push_back(c->contig);
        delete c;
    }

private:
    uint32_t mask_ = 0x704;
    std::string output_;
    std::map<std::string, int64_t> counts_;
    std::vector<int64_t> batches_;
    std::vector<std::string> order_;
};
}  // namespace

REGISTER_ALGO(ReadCounter);
