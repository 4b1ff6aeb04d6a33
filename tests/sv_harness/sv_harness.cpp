// Test-build tool: runs the SV caller's read-pair, split-read and cluster
// stages on an evidence file and writes the SV VCF.
//   sv_harness ev.txt out.vcf [key=value ...]
// Keys are the caller's parameters (syn_mode, pairend_mode, svtype, min_mapq,
// tumor_sample, normal_sample, MinSVSize, MaxSVSize, MinSVMatchedLen,
// max_isize, min_isize, isize_margin, MinReadPairSupport, min_read_support,
// ...). Harness keys: "verbose" prints the stages' progress lines; "timing"
// prints each stage's time and the peak resident size; "passes=LIST" runs
// only the named passes of split, insert, rescue, cluster (default all).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>

#include "algo/TNsv/svcalls.h"
#include "algo/TNsv/svcluster.h"
#include "algo/TNsv/svload.h"
#include "driver/optiontable.h"

using namespace sv;

namespace {

long numberKey(const std::map<std::string, const char*>& keys, const char* name, long dflt) {
    auto it = keys.find(name);
    if (it == keys.end() || !it->second)
        return dflt;
    return parseOptionNumber<long>(it->second, name, "sv_harness");
}

// Stage times on standard error with the "timing" key.
struct StageTimer {
    bool on = false;
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    double lastCpu = cpuSeconds();
    // User and system time: on a busy machine the wall time says little.
    static double cpuSeconds() {
        struct rusage ru;
        if (getrusage(RUSAGE_SELF, &ru) != 0)
            return 0;
        return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    }
    void mark(const char* stage) {
        if (!on)
            return;
        auto now = std::chrono::steady_clock::now();
        double cpu = cpuSeconds();
        fprintf(stderr, "sv_harness: %s %.3f s (cpu %.3f s)\n", stage, std::chrono::duration<double>(now - last).count(),
                cpu - lastCpu);
        last = now;
        lastCpu = cpu;
    }
    void peak() const {
        struct rusage ru;
        if (on && getrusage(RUSAGE_SELF, &ru) == 0)
            fprintf(stderr, "sv_harness: peak %.1f MB\n", ru.ru_maxrss / 1024.0);
    }
};

void mergePass(SplitRecords& splits, SplitGroups& groups) {
    for (auto x = splits.begin(); x != splits.end(); ++x)
        for (size_t i = 0; i < x->second.size(); ++i)
            for (auto y = x; y != splits.end(); ++y)
                for (size_t j = x == y ? i + 1 : 0; j < y->second.size(); ++j)
                    MergeSplitRecords(x->second[i], y->second[j], groups, x->first, i, y->first, j);
}

int run(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: sv_harness ev.txt out.vcf [key=value ...]\n");
        return 1;
    }
    std::string evPath = argv[1], outPath = argv[2];
    std::map<std::string, const char*> keys;
    for (int i = 3; i < argc; ++i) {
        char* eq = strchr(argv[i], '=');
        if (eq) {
            *eq = '\0';
            keys[argv[i]] = eq + 1;
        } else {
            keys[argv[i]] = nullptr;  // a flag
        }
    }
    bool verbose = keys.count("verbose");
    StageTimer timer;
    timer.on = keys.count("timing");
    std::set<std::string> passes = {"split", "insert", "rescue", "cluster"};
    if (keys.count("passes")) {
        passes.clear();
        std::string list = keys["passes"] ? keys["passes"] : "";
        for (size_t i = 0; i <= list.size();) {
            size_t comma = std::min(list.find(',', i), list.size());
            std::string word = list.substr(i, comma - i);
            if (word != "split" && word != "insert" && word != "rescue" && word != "cluster") {
                fprintf(stderr, "Error: unknown pass %s (split, insert, rescue, cluster)\n", word.c_str());
                return 1;
            }
            passes.insert(word);
            i = comma + 1;
        }
    }
    bool synMode = keys.count("syn_mode");
    bool paired = numberKey(keys, "pairend_mode", 1) != 0;
    unsigned types = synMode ? SV_DEL | SV_INV | SV_DUP : SV_FUS;
    if (keys.count("svtype"))
        types = ParseSVTypeList(keys["svtype"] ? keys["svtype"] : "");
    fprintf(stderr, "SV detections with ");
    const char* names[] = {"DEL", "INV", "DUP", "FUS"};
    for (unsigned b = 0; b < 4; ++b)
        if (types & (1u << b))
            fprintf(stderr, "%s ", names[b]);
    fprintf(stderr, "\n");

    SvLoadOptions lopt;
    lopt.synMode = synMode;
    lopt.minMapq = synMode ? -1.0f : 6.0f;
    if (keys.count("min_mapq") && keys["min_mapq"])
        lopt.minMapq = float(parseOptionNumber<double>(keys["min_mapq"], "min_mapq", "sv_harness"));
    auto tumor = keys.find("tumor_sample");
    if (tumor == keys.end() || !tumor->second || !*tumor->second) {
        fprintf(stderr, "Error: sv_harness needs tumor_sample=NAME for the VCF header\n");
        return 1;
    }
    auto normal = keys.find("normal_sample");
    SvCallParams p;
    p.MinSVSize = numberKey(keys, "MinSVSize", 150);
    p.MaxSVSize = numberKey(keys, "MaxSVSize", 1000000);
    p.MinSVMatchedLen = numberKey(keys, "MinSVMatchedLen", 40);
    p.max_isize = numberKey(keys, "max_isize", 1000);
    p.min_isize = numberKey(keys, "min_isize", -500);
    p.isize_margin = numberKey(keys, "isize_margin", 500);
    p.MinReadPairSupport = numberKey(keys, "MinReadPairSupport", 10);
    p.min_read_support = numberKey(keys, "min_read_support", 3);

    SvEvidence ev;
    std::string error;
    if (!LoadSVEvidence(evPath, lopt, ev, error)) {
        fprintf(stderr, "Error: cannot read the evidence file %s: %s\n", evPath.c_str(), error.c_str());
        return 1;
    }
    timer.mark("load");
    if (ev.malformed)
        fprintf(stderr, "Warning: %zu malformed lines skipped in %s\n", ev.malformed, evPath.c_str());
    if (verbose)
        fprintf(stderr, "\rLoad %zu.                     \n", ev.splitKept);
    PairIndex index;
    if (paired) {
        FilterPairs(ev.pairs.pairs, verbose);
        timer.mark("filter");
        GenerateSortedMates(ev.pairs.pairs, index);
        timer.mark("index");
    }
    SplitGroups groups;
    if (synMode)
        mergePass(ev.splits, groups);

    SvVcfFile out;
    if (!out.open(outPath)) {
        fprintf(stderr, "Error: cannot open the SV VCF %s: %s\n", outPath.c_str(), strerror(errno));
        return 1;
    }
    out.writeHeader(tumor->second, normal == keys.end() ? nullptr : normal->second);

    SvCallState st(out, index, ev.splits, groups);
    st.params = p;
    bool fus = types & SV_FUS;

    timer.mark("header");
    if (fus && passes.count("split")) {
        SplitBreakendPass(st, paired);
        timer.mark("split");
    }
    if (!synMode && passes.count("insert")) {
        InsertionPass(st, paired);
        timer.mark("insert");
    }
    if (paired) {
        if (passes.count("rescue")) {
            if (fus)
                RescueBreakends(st);
            if (!synMode)
                RescueInsertions(st);
            timer.mark("rescue");
        }
        if (passes.count("cluster")) {
            ClusterLists clusterLists;
            ClusterIndex clusters;
            ClusterPairs(index[1], clusterLists, clusters, 500);
            timer.mark("cluster");
            EvaluatePairClusters(st, clusters, fus, synMode);
            timer.mark("evaluate");
        }
    }
    if (!out.close()) {
        fprintf(stderr, "Error: failed to write the SV VCF %s\n", outPath.c_str());
        // A partial file must not look complete; devices and pipes stay.
        struct stat sb;
        if (lstat(outPath.c_str(), &sb) == 0 && S_ISREG(sb.st_mode))
            remove(outPath.c_str());
        return 1;
    }
    timer.peak();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        fprintf(stderr, "Error: %s\n", e.what());
        return 1;
    }
}
