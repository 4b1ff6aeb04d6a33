// Test-build tool: runs the SV caller (DetectSVs) on an evidence file and
// writes the SV VCF.
//   sv_harness ev.txt out.vcf [key=value ...]
// Keys are the caller's parameters (syn_mode, pairend_mode, svtype, min_mapq,
// tumor_sample, normal_sample, gaptolinit, MinSVSize, MaxSVSize, MinMutLen,
// MinReadSupport, InitMinMutLen, InitMinReadSupport, MinSVMatchedLen,
// max_isize, min_isize, isize_margin, MinReadPairSupport, min_read_support);
// a key without "=" is a flag. Harness keys: "sv_map_cmd=CMD" realigns
// through that aligner command, "reference=FASTA" is its reference,
// "pileup=N,T" names the depth-file prefixes (normal, tumour), "verbose"
// turns on the caller's progress lines; "timing" prints each stage's time and
// the peak resident size; "passes=LIST" runs only the named passes of split,
// insert, rescue, cluster (default all).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "algo/TNsv/detectsvs.h"

namespace {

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

int run(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: sv_harness ev.txt out.vcf [key=value ...]\n");
        return 1;
    }
    std::string evPath = argv[1], outPath = argv[2];
    OptionMap params;
    const char* mapCmd = nullptr;
    std::string reference, passList;
    std::vector<std::string> pileups;
    bool verbose = false, timing = false, passesGiven = false;
    for (int i = 3; i < argc; ++i) {
        char* eq = strchr(argv[i], '=');
        if (eq)
            *eq = '\0';
        std::string key = argv[i];
        const char* val = eq ? eq + 1 : nullptr;
        if (key == "sv_map_cmd") {
            mapCmd = val ? val : "";
        } else if (key == "reference") {
            reference = val ? val : "";
        } else if (key == "pileup") {
            std::string list = val ? val : "";
            for (size_t p = 0; p <= list.size();) {
                size_t comma = std::min(list.find(',', p), list.size());
                pileups.push_back(list.substr(p, comma - p));
                p = comma + 1;
            }
        } else if (key == "verbose") {
            verbose = true;
        } else if (key == "timing") {
            timing = true;
        } else if (key == "passes") {
            passesGiven = true;
            passList = val ? val : "";
        } else {
            params[key] = val;
        }
    }
    sv::DetectSVsHooks hooks;
    if (passesGiven) {
        hooks.passes.clear();
        for (size_t i = 0; i <= passList.size();) {
            size_t comma = std::min(passList.find(',', i), passList.size());
            std::string word = passList.substr(i, comma - i);
            if (word != "split" && word != "insert" && word != "rescue" && word != "cluster") {
                fprintf(stderr, "Error: unknown pass %s (split, insert, rescue, cluster)\n", word.c_str());
                return 1;
            }
            hooks.passes.insert(word);
            i = comma + 1;
        }
    }
    if (!params.count("tumor_sample") || !params["tumor_sample"] || !*params["tumor_sample"]) {
        fprintf(stderr, "Error: sv_harness needs tumor_sample=NAME for the VCF header\n");
        return 1;
    }
    StageTimer timer;
    timer.on = timing;
    hooks.mark = [&](const char* stage) { timer.mark(stage); };
    // The aligner's files go beside the output, in a private folder.
    std::string tmpPrefix = outPath + ".sv_map_tmp";
    if (outPath.rfind("/dev/", 0) == 0)
        tmpPrefix = "sv_map_tmp";
    sv::DetectSVs(evPath, outPath, params, mapCmd, reference, tmpPrefix, pileups, verbose, &hooks);
    if (hooks.malformed)
        fprintf(stderr, "Warning: %zu malformed lines skipped in %s\n", hooks.malformed, evPath.c_str());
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
