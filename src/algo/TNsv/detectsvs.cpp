/*
 * Turns an evidence file into a VCF of structural variants by running a chain of passes over data
 * held in memory. DetectSVs loads the evidence, filters and indexes the read pairs, and in
 * syn_mode merges split records; the passes then share one SvCallState, which ties together the
 * output, the pair index and the split records. The passes run in a fixed order, with realignment
 * last because it takes the lists handed to the earlier inversion and deletion passes. Once the
 * VCF is open, any exception removes it again.
 */
#include "algo/TNsv/detectsvs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>

#include "algo/TNsv/svcalls.h"
#include "algo/TNsv/svcluster.h"
#include "algo/TNsv/svinvdel.h"
#include "algo/TNsv/svload.h"
#include "algo/TNsv/svrealign.h"
#include "driver/optiontable.h"

namespace sv {

namespace {

// A valued key: its text, or null when absent or given as a flag.
const char* value(const OptionMap& params, const char* key) {
    // Absent and flag-only keys look the same to the caller. Where presence alone matters, as for
    // syn_mode and svtype, DetectSVs asks the map with count instead.
    auto it = params.find(key);
    return it == params.end() ? nullptr : it->second;
}

// Gives dflt when the key has no text. A bad number is rethrown as std::runtime_error, the type
// DetectSVs promises its callers, whereas CheckSVParams lets std::invalid_argument through.
template <typename T>
T number(const OptionMap& params, const char* key, T dflt) {
    const char* text = value(params, key);
    if (!text)
        return dflt;
    try {
        return parseOptionNumber<T>(text, key);
    } catch (const std::invalid_argument& e) {
        throw std::runtime_error(e.what());
    }
}

// Offers each unordered pair of records to MergeSplitRecords once, within a key and across keys.
// With records A0 and A1 under one key and B0 under the next, the calls are A0-A1, A0-B0 and
// A1-B0. The work grows with the square of the number of records.
void mergePass(SplitRecords& splits, SplitGroups& groups, bool verbose) {
    for (auto x = splits.begin(); x != splits.end(); ++x) {
        if (verbose)
            fprintf(stderr, "\rDedup %s........              ", x->first.c_str());
        for (size_t i = 0; i < x->second.size(); ++i)
            for (auto y = x; y != splits.end(); ++y)
                for (size_t j = x == y ? i + 1 : 0; j < y->second.size(); ++j)
                    MergeSplitRecords(x->second[i], y->second[j], groups, x->first, i, y->first, j);
    }
}

// Removes a partly written output; devices and pipes stay.
void removeOutput(const std::string& path) {
    struct stat sb;
    // lstat does not follow links, so an output path that is a symbolic link is left alone as
    // well.
    if (lstat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode))
        remove(path.c_str());
}

}  // namespace

// Goes through the same keys as DetectSVs, with the same number types, so that a typing error
// shows before the long part of a run. A numeric key added there belongs here too, or its bad
// value is found only when calling starts. Keys that are absent or have no text are skipped.
void CheckSVParams(const OptionMap& params, const std::string& algo) {
    for (const char* key : {"MinSVSize", "MaxSVSize", "MinMutLen", "MinReadSupport", "InitMinMutLen",
                            "InitMinReadSupport", "gaptolinit", "MinSVMatchedLen", "isize_margin",
                            "MinReadPairSupport", "min_read_support"})
        if (const char* text = value(params, key)) parseOptionCount<long>(text, key, algo);
    // Insert sizes may be negative (the default least one is -500).
    for (const char* key : {"pairend_mode", "max_isize", "min_isize"})
        if (const char* text = value(params, key)) parseOptionNumber<long>(text, key, algo);
    if (const char* text = value(params, "min_mapq")) parseOptionNumber<double>(text, "min_mapq", algo);
}

int DetectSVs(const std::string& evidencePath, const std::string& vcfPath, const OptionMap& params,
              const char* mapCmd, const std::string& referencePath, const std::string& tmpPrefix,
              const std::vector<std::string>& pileupPrefixes, bool verbose) {
    // Hooks skip malformed lines by default, so this overload has to switch that off. Calling the
    // other overload with null hooks is therefore not the same: it tolerates malformed lines.
    DetectSVsHooks strict;
    strict.skipMalformed = false;
    return DetectSVs(evidencePath, vcfPath, params, mapCmd, referencePath, tmpPrefix, pileupPrefixes, verbose,
                     &strict);
}

int DetectSVs(const std::string& evidencePath, const std::string& vcfPath, const OptionMap& params,
              const char* mapCmd, const std::string& referencePath, const std::string& tmpPrefix,
              const std::vector<std::string>& pileupPrefixes, bool verbose, DetectSVsHooks* hooks) {
    // Stands in for null hooks, so the code below can read settings and store the malformed count
    // without testing the pointer.
    DetectSVsHooks none;
    DetectSVsHooks& hk = hooks ? *hooks : none;
    auto mark = [&](const char* stage) {
        if (hk.mark)
            hk.mark(stage);
    };
    auto runs = [&](const char* pass) { return hk.passes.count(pass) > 0; };

    if (verbose)
        for (const auto& [key, text] : params)
            fprintf(stderr, "SV params: %s\t%s\n", key.c_str(), text ? text : "");
    DepthTable depth(pileupPrefixes);

    const bool synMode = params.count("syn_mode") > 0;
    const bool paired = number<long>(params, "pairend_mode", 1) != 0;
    // Without svtype, syn_mode looks for deletions, inversions and duplications, and the normal
    // mode for SV_FUS alone. An svtype key replaces this choice entirely.
    unsigned types = synMode ? SV_DEL | SV_INV | SV_DUP : SV_FUS;
    if (params.count("svtype")) {
        const char* text = value(params, "svtype");
        types = ParseSVTypeList(text ? text : "");
    }
    fprintf(stderr, "SV detections with ");
    const char* names[] = {"DEL", "INV", "DUP", "FUS"};
    // Entry b of names is printed for bit b of types, so the array has to follow the order of the
    // SV_ bits.
    for (unsigned b = 0; b < 4; ++b)
        if (types & (1u << b))
            fprintf(stderr, "%s ", names[b]);
    fprintf(stderr, "\n");

    SvLoadOptions lopt;
    lopt.synMode = synMode;
    // The syn_mode default of -1 lies below the lowest possible mapping quality, 0.
    lopt.minMapq = float(number<double>(params, "min_mapq", synMode ? -1.0 : 6.0));
    // Loading may stop at the first malformed line when that line will fail the call anyway, which
    // is so with verbose on or skipping off.
    lopt.stopAtMalformed = verbose || !hk.skipMalformed;
    const char* tumor = value(params, "tumor_sample");
    // Checked before the VCF is opened, so this failure, like those of loading, leaves an existing
    // file at that path untouched.
    if (!tumor || !*tumor)
        throw std::runtime_error("the SV caller needs tumor_sample for the VCF header");

    SvEvidence ev;
    std::string error;
    if (!LoadSVEvidence(evidencePath, lopt, ev, error))
        throw std::runtime_error("cannot read the evidence file " + evidencePath + ": " + error);
    hk.malformed = ev.malformed;
    if (verbose && ev.malformed) {
        fprintf(stderr, "Wrong line from: %s%s\n", evidencePath.c_str(), ev.malformedLine.c_str());
        throw std::runtime_error("malformed line in the evidence file " + evidencePath);
    }
    // Evidence that does not parse is a damaged or foreign file: calls from
    // what is left of it would look complete.
    if (ev.malformed && !hk.skipMalformed)
        throw std::runtime_error("malformed line " + std::to_string(ev.firstMalformed) + " in the evidence file " +
                                 evidencePath + ": " + ev.firstMalformedText);
    mark("load");
    if (verbose)
        fprintf(stderr, "\rLoad %zu.                     \n", ev.splitKept);

    PairIndex index;
    // Filtering comes first so that the index is built from the pairs that remain. With
    // pairend_mode 0 the index stays empty, and the rescue and cluster passes are left out further
    // down.
    if (paired) {
        FilterPairs(ev.pairs.pairs, verbose);
        mark("filter");
        GenerateSortedMates(ev.pairs.pairs, index);
        mark("index");
    }
    SplitGroups groups;
    // Outside syn_mode the groups stay empty, and the call state is built with them as they are.
    if (synMode && !ev.splits.empty())
        mergePass(ev.splits, groups, verbose);
    if (verbose)
        fprintf(stderr, "\rDetecting                                 ");

    SvVcfFile out;
    if (!out.open(vcfPath))
        throw std::runtime_error("cannot open the SV VCF " + vcfPath + ": " + strerror(errno));
    // From here on a partly written VCF may exist, so everything up to the final close sits inside
    // the try block.
    try {
        out.writeHeader(tumor, value(params, "normal_sample"));
        SvCallState st(out, index, ev.splits, groups);
        SvCallParams& p = st.params;
        const long gaptolinit = number<long>(params, "gaptolinit", 20);
        p.MinSVSize = number<long>(params, "MinSVSize", 150);
        p.MaxSVSize = number<long>(params, "MaxSVSize", 1000000);
        RealignParams rp;
        rp.MinMutLen = number<long>(params, "MinMutLen", 40);
        // Keys are case-sensitive: MinReadSupport, default 8, steers realignment, while
        // min_read_support, default 3, goes to the call parameters and is also an option of TNsv.
        rp.MinReadSupport = number<long>(params, "MinReadSupport", 8);
        rp.InitMinMutLen = number<long>(params, "InitMinMutLen", 70);
        rp.InitMinReadSupport = number<long>(params, "InitMinReadSupport", 5);
        // Realignment gets the same size limits as the other passes, 150 to 1000000 unless the
        // caller sets them.
        rp.MinSVSize = p.MinSVSize;
        rp.MaxSVSize = p.MaxSVSize;
        p.MinSVMatchedLen = number<long>(params, "MinSVMatchedLen", 40);
        p.max_isize = number<long>(params, "max_isize", 1000);
        p.min_isize = number<long>(params, "min_isize", -500);
        p.isize_margin = number<long>(params, "isize_margin", 500);
        p.MinReadPairSupport = number<long>(params, "MinReadPairSupport", 10);
        p.min_read_support = number<long>(params, "min_read_support", 3);
        mark("header");

        RealignLists lists;
        // Bundles references to the call state, depth table and candidate lists, so both passes
        // below add to the same objects that realignment receives later.
        InvDelContext cx{st, depth, lists, p.MinSVSize, p.MaxSVSize};
        if (types & SV_INV)
            InversionPass(cx, gaptolinit);
        if (types & (SV_DEL | SV_DUP))
            DelDupPass(cx);
        if (types & (SV_INV | SV_DEL | SV_DUP))
            mark("invdel");
        const bool fus = types & SV_FUS;
        if (fus && runs("split")) {
            SplitBreakendPass(st, paired);
            mark("split");
        }
        // Depends on the mode and not on types: with svtype naming deletions only, insertions are
        // still searched for outside syn_mode.
        if (!synMode && runs("insert")) {
            InsertionPass(st, paired);
            mark("insert");
        }
        if (paired) {
            if (runs("rescue")) {
                if (fus)
                    RescueBreakends(st);
                if (!synMode)
                    RescueInsertions(st);
                mark("rescue");
            }
            if (runs("cluster")) {
                ClusterLists clusterLists;
                ClusterIndex clusters;
                ClusterPairs(index[1], clusterLists, clusters, 500);
                mark("cluster");
                EvaluatePairClusters(st, clusters, fus, synMode);
                mark("evaluate");
            }
        }
        // Without an aligner command the collected lists are dropped unused when the block ends.
        if (mapCmd) {
            RealignCandidates(st, depth, lists, rp, mapCmd, referencePath, tmpPrefix, fus, verbose);
            mark("realign");
        }
        // A failed write may surface only at the close, so its result decides whether the call
        // succeeded. The throw lands in the handler below, which calls close a second time before
        // removing the file.
        if (!out.close())
            throw std::runtime_error("failed to write the SV VCF " + vcfPath);
        if (verbose)
            fprintf(stderr, "\rIdentified %u SVs             \n", st.svCounter);
    } catch (...) {
        out.close();
        removeOutput(vcfPath);
        // The bare throw passes on the original exception with its type and text.
        throw;
    }
    return 0;
}

}  // namespace sv
