// HaplotyperProbe: the Haplotyper with a record of its active regions and
// trimmed haplotypes, for checking assembly against a truth set.
//
//   --algo HaplotyperProbe [Haplotyper options] --events EVENTS.txt OUT.vcf
//
// EVENTS.txt gets, per region in genome order, "R" (the region), "A" (the
// callable span) and "E" (the extended span), then one line per trimmed
// haplotype with printHaplotypeEvents against the trimmed reference
// haplotype. The VCF is the Haplotyper's own.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/assembler/haplotype.h"
#include "algo/vcall/haplotyper.h"

namespace {

// The words without "--events PATH" (which go to path).
std::vector<char*> withoutEvents(int argc, char** argv, std::string& path) {
    std::vector<char*> words;
    for (int i = 0; i < argc; ++i) {
        // A last word "--events" with no value after it stays among the words for the Haplotyper;
        // if the option is repeated, the last path wins.
        if (!strcmp(argv[i], "--events") && i + 1 < argc) {
            path = argv[++i];
            continue;
        }
        words.push_back(argv[i]);
    }
    // Ends the list as argv ends, with a null entry that count() leaves out.
    words.push_back(nullptr);
    return words;
}

struct Words {
    Words(int argc, char** argv) : words(withoutEvents(argc, argv, path)) {}
    // Must stay declared before words: members are initialised in declaration order, and filling
    // words writes into path.
    std::string path;
    std::vector<char*> words;
    // For "HaplotyperProbe --events e.txt out.vcf", argc is 4, words holds two pointers and the
    // null, and this gives 2.
    int count() const { return int(words.size()) - 1; }
};

// Each engine gathers text for its current shard, finishShard parks it in texts under the shard's
// index, and merge takes it out and writes it. The events file therefore follows the order of the
// merge calls, whatever order the shards finish in.
class HaplotyperProbe : public Haplotyper {
public:
    class Engine : public Haplotyper::Engine {
    public:
        Engine(DriverContext* ctx, HaplotyperProbe* owner) : Haplotyper::Engine(ctx, owner), probe(owner) {}

        void callRegion(AssemblyTask& task) override {
            // An empty region leaves no lines but still goes to the Haplotyper below.
            if (task.region.begin < task.region.end) {
                char line[256];
                auto span = [&](char tag, const Interval& i) {
                    snprintf(line, sizeof line, "%c %s:%u-%u\n", tag, i.contig, i.begin, i.end);
                    text += line;
                };
                span('R', task.region);
                // A region without haplotypes gets its R line alone.
                if (!task.haplotypes.empty()) {
                    span('A', task.callable);
                    span('E', task.extended);
                    const Haplotype* ref = nullptr;
                    for (const Haplotype* h : task.haplotypes)
                        if (h->isRef) ref = h;
                    char* buffer = nullptr;
                    size_t length = 0;
                    // printHaplotypeEvents writes to a FILE, so a memory stream collects its
                    // output for text.
                    FILE* f = open_memstream(&buffer, &length);
                    for (const Haplotype* h : task.haplotypes) {
                        printHaplotypeEvents(f, *h, *ref);
                        fputc('\n', f);
                    }
                    // Closing comes before the append because buffer and length are only settled
                    // once the stream is flushed or closed; the buffer is then ours to free.
                    fclose(f);
                    text.append(buffer, length);
                    free(buffer);
                }
            }
            // Comes last, so the lines show the task as it arrived, before the Haplotyper works on
            // it.
            Haplotyper::Engine::callRegion(task);
        }

        Algo::Result* finishShard() override {
            // Runs before the swap, so lines added by any callRegion made inside it still go to
            // this shard.
            Algo::Result* result = Haplotyper::Engine::finishShard();
            // Engines and merge share texts, so the map is touched only under this lock.
            std::lock_guard<std::mutex> lock(probe->mutex);
            probe->texts[context->shard.index].swap(text);
            text.clear();
            return result;
        }

        HaplotyperProbe* probe;
        std::string text;
    };

    HaplotyperProbe(DriverContext* ctx, int argc, char** argv) : HaplotyperProbe(ctx, Words(argc, argv)) {}

    Algo::Engine* createEngine(DriverContext* ctx) override { return new Engine(ctx, this); }

    void openOutputs() override {
        Haplotyper::openOutputs();
        if (eventsPath.empty()) return;
        events = fopen(eventsPath.c_str(), "w");
        if (!events) throw std::runtime_error("HaplotyperProbe: cannot open " + eventsPath);
    }

    void merge(const Shard* shard, Algo::Result* result) override {
        std::string text;
        {
            // The lock covers only the map; the file is written after it is released.
            std::lock_guard<std::mutex> lock(mutex);
            auto it = texts.find(shard->index);
            if (it != texts.end()) {
                text.swap(it->second);
                texts.erase(it);
            }
        }
        if (events) fwrite(text.data(), 1, text.size(), events);
        Haplotyper::merge(shard, result);
    }

    std::mutex mutex;
    std::map<int, std::string> texts;  // per shard index, until merged

    void finish() override {
        Haplotyper::finish();
        if (!events) return;
        // merge does not check its fwrite, but the stream's error flag persists, so ferror reports
        // an earlier failure here.
        bool ok = fflush(events) == 0 && !ferror(events);
        // fclose stands first in the && so that it runs even when ok is already false.
        ok = fclose(events) == 0 && ok;
        // Cleared before the throw, or the destructor would close the stream a second time.
        events = nullptr;
        if (!ok) throw std::runtime_error("HaplotyperProbe: cannot write " + eventsPath);
    }

    ~HaplotyperProbe() override {
        // Reached when the run ends after openOutputs but before finish has closed the file.
        if (events) fclose(events);
    }

private:
    HaplotyperProbe(DriverContext* ctx, Words words)
        : Haplotyper(ctx, words.count(), words.words.data()), eventsPath(words.path) {
        recordOutput(eventsPath, "events output");
    }

    std::string eventsPath;
    FILE* events = nullptr;
};

}  // namespace

REGISTER_UNLISTED_ALGO(HaplotyperProbe);
