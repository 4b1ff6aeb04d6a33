/*
 * Turns scored data into tranches and carries them to and from a text file. Finding them sorts the
 * data by ascending lod, works out for each position the share of truth sites lost by cutting
 * there, and takes the first position that reaches the threshold of a level. Writing orders
 * tranches by rising target because each filter name spans from the previous target to its own;
 * reading returns them with the highest first. Tranches travel as raw pointers, which the caller
 * of findTranches or readTranchesFile has to delete.
 */
#include "algo/vqsr/tranches.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "algo/vqsr/datum.h"

namespace {
// The index is the type code. readTranchesFile depends on SNP, INDEL and BOTH being 1 to 3.
const char* const kVariantTypeNames[] = {"NON_VARIANT", "SNP", "INDEL", "BOTH", "MNP"};

// Ascending with NaN last: a strict weak order whatever the values.
bool lessNanLast(double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); }

// The stable sort keeps tranches with equal targets in the order they came.
void sortByTarget(std::vector<Tranche*>& list) {
    std::stable_sort(list.begin(), list.end(), [](const Tranche* a, const Tranche* b) {
        return lessNanLast(a->targetTruthSensitivity, b->targetTruthSensitivity);
    });
}

std::string openError(const char* path) { return std::string("cannot open file ") + path + ", " + strerror(errno); }
}  // namespace

const char* variantTypeName(int code) { return code >= 0 && code <= 4 ? kVariantTypeNames[code] : ""; }

Tranche::Tranche(const std::string& n, double target, double minLod, double kTiTv, double nTiTv, int32_t nKnown,
                 int32_t nNovel, int32_t m, int32_t accessible, int32_t calls)
    : name(n),
      targetTruthSensitivity(target),
      minVQSLod(minLod),
      knownTiTv(kTiTv),
      novelTiTv(nTiTv),
      numKnown(nKnown),
      numNovel(nNovel),
      model(m),
      accessibleTruthSites(accessible),
      callsAtTruthSites(calls) {
    if (!(target >= 0 && target <= 100)) {  // NaN too
        char text[1024];
        snprintf(text, sizeof text, "Target false discovery rate(FDS) is unreasonable %f", target);
        throw std::invalid_argument(text);
    }
}

void TruthSensitivityMetric::compute() {
    values.resize(data->size());
    int64_t count = 0;
    // Walks down from the highest lod, so count holds the truth sites at i or above. Truth flags
    // 1, 0, 1, 1 in ascending order give the values 0, 0.33, 0.33 and 0.67. Without truth sites
    // the division is 0 / 0, and the values are NaN.
    for (size_t i = data->size(); i-- > 0;) {
        if (static_cast<const VariantDatum*>((*data)[i])->truth) count++;
        values[i] = 1 - double(count) / double(trueSiteCount);
    }
}

std::vector<Datum*> sortByLod(const std::vector<Datum*>& data) {
    std::vector<Datum*> sorted = data;
    std::stable_sort(sorted.begin(), sorted.end(), [](const Datum* a, const Datum* b) {
        return lessNanLast(a->lod, b->lod);
    });
    return sorted;
}

Tranche* trancheForLevel(const std::vector<Datum*>& sorted, const SelectionMetric& metric, double level, int model) {
    double t = metric.threshold(level);
    size_t i = 0;
    while (i < sorted.size() && !(metric.valueAt(i) >= t)) i++;
    if (i == sorted.size()) return nullptr;
    double minLod = sorted[i]->lod;
    int32_t accessible = 0, calls = 0, numKnown = 0, numNovel = 0;
    int64_t knownTi = 0, knownTv = 0, novelTi = 0, novelTv = 0;
    for (const Datum* p : sorted) {
        const VariantDatum& d = *static_cast<const VariantDatum*>(p);
        if (d.truth) accessible++;
        // The cut goes by lod, not by position, so ties are kept together: for lods 1, 2, 2, 3 and
        // a stop at index 2, three data pass. A NaN lod fails the test, yet its truth site is
        // already in accessible.
        if (!(d.lod >= minLod)) continue;
        // Only biallelic SNPs enter either Ti/Tv ratio.
        if (d.known) {
            numKnown++;
            if (d.snp) (d.ti ? knownTi : knownTv)++;
        } else {
            numNovel++;
            if (d.snp) (d.ti ? novelTi : novelTv)++;
        }
        if (d.truth) calls++;
    }
    // Without transversions the ratio is written as 0 instead of dividing by zero; 30 transitions
    // and 10 transversions give 3.
    double knownTiTv = knownTv == 0 ? 0.0 : double(knownTi) / double(knownTv);
    double novelTiTv = novelTv == 0 ? 0.0 : double(novelTi) / double(novelTv);
    return new Tranche("anonymous", level, minLod, knownTiTv, novelTiTv, numKnown, numNovel, model, accessible,
                       calls);
}

std::vector<Tranche*> findTranches(const std::vector<Datum*>& data, const std::vector<double>& levels, int model) {
    std::vector<Datum*> sorted = sortByLod(data);
    int32_t truthCount = 0;
    for (const Datum* d : sorted)
        if (static_cast<const VariantDatum*>(d)->truth) truthCount++;
    // The metric keeps a pointer to sorted, which must stay alive and unchanged while the metric
    // is in use.
    TruthSensitivityMetric metric(&sorted, truthCount);
    metric.compute();
    std::vector<double> ordered = levels;
    std::stable_sort(ordered.begin(), ordered.end(), lessNanLast);
    std::vector<Tranche*> result;
    try {
        // A level without a tranche is skipped, so the result can be shorter than levels. A level
        // outside 0 to 100 that does find a cut throws from the constructor, and the tranches made
        // so far are deleted.
        for (double level : ordered)
            if (Tranche* t = trancheForLevel(sorted, metric, level, model)) result.push_back(t);
    } catch (...) {
        for (Tranche* t : result) delete t;
        throw;
    }
    return result;
}

void writeTranchesFile(const std::vector<Tranche*>& tranches, const char* path) {
    FILE* f = fopen(path, "w");
    if (!f) throw std::invalid_argument(openError(path));
    // The stream is closed by the overload called here, not by this one.
    writeTranchesFile(tranches, f, path);
}

void writeTranchesFile(const std::vector<Tranche*>& tranches, FILE* f, const char* path) {
    std::vector<Tranche*> sorted = tranches;
    sortByTarget(sorted);
    fprintf(f, "# Variant quality score tranches file\n");
    fprintf(f, "# Version number %d\n", 5);
    fprintf(f,
            "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,"
            "accessibleTruthSites,callsAtTruthSites,truthSensitivity\n");
    // Lower end of the first filter name. For SNP targets 90 and 99 the names are
    // VQSRTrancheSNP0.00to90.00 and VQSRTrancheSNP90.00to99.00.
    double previous = 0.0;
    for (const Tranche* t : sorted) {
        const char* model = variantTypeName(t->model & 3);
        double sensitivity =
            t->accessibleTruthSites > 0 ? double(t->callsAtTruthSites) / double(t->accessibleTruthSites) : 0.0;
        fprintf(f, "%.2f,%d,%d,%.4f,%.4f,%.4f,VQSRTranche%s%.2fto%.2f,%s,%d,%d,%.4f\n", t->targetTruthSensitivity,
                t->numKnown, t->numNovel, t->knownTiTv, t->novelTiTv, t->minVQSLod, model, previous,
                t->targetTruthSensitivity, model, t->accessibleTruthSites, t->callsAtTruthSites, sensitivity);
        previous = t->targetTruthSensitivity;
    }
    // Read before fclose, which ends the life of the stream; fclose can itself fail when it
    // flushes buffered text.
    bool failed = ferror(f) != 0;
    if (fclose(f) != 0 || failed)
        throw std::runtime_error(std::string("failed to write tranches file ") + path + ", " + strerror(errno));
}

std::vector<Tranche*> readTranchesFile(const char* path) {
    FILE* f = fopen(path, "r");
    if (!f) throw std::invalid_argument(openError(path));
    // Owns the tranches while reading, so those already parsed are freed if a later line throws.
    std::vector<std::unique_ptr<Tranche>> list;
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t n;
    try {
        // getline reuses and may enlarge the one buffer, which is why it is freed once, on both
        // ways out.
        while ((n = getline(&line, &capacity, f)) > 0) {
            if (line[n - 1] == '\n') line[--n] = 0;
            if (n == 0 || line[0] == '#' || strncmp(line, "targetTruthSensitivity", 22) == 0) continue;
            double target, knownTiTv, novelTiTv, minLod, sensitivity;
            int numKnown, numNovel, accessible, calls;
            char filterName[256], model[64];
            // A line must yield all 11 fields. The widths 255 and 63 leave room for the closing
            // zero in the two arrays.
            if (sscanf(line, "%lf,%d,%d,%lf,%lf,%lf,%255[^,],%63[^,],%d,%d,%lf", &target, &numKnown, &numNovel,
                       &knownTiTv, &novelTiTv, &minLod, filterName, model, &accessible, &calls, &sensitivity) != 11)
                throw std::invalid_argument(std::string("Unsupported tranche file ") + path);
            // The name becomes a FILTER ID of ApplyVarCal's header and
            // records: blanks, ';' or the header's own delimiters would
            // write a VCF no reader takes.
            if (strpbrk(filterName, " \t\r\n\v\f;=<>\""))
                throw std::invalid_argument(std::string("Unsupported tranche file ") + path);
            // 0 means no match: only SNP, INDEL and BOTH are accepted, in any letter case.
            int code = 0;
            for (int c = 1; c <= 3; c++)
                if (strcasecmp(model, kVariantTypeNames[c]) == 0) code = c;
            if (code == 0) {
                char text[1024];
                snprintf(text, sizeof text, "Unsupported model=%s in tranche file %s", model, path);
                throw std::invalid_argument(text);
            }
            // sensitivity is parsed to check the line but isn't kept; the writer works it out
            // again from the two truth counts.
            list.emplace_back(new Tranche(filterName, target, minLod, knownTiTv, novelTiTv, numKnown, numNovel,
                                          code, accessible, calls));
        }
    } catch (...) {
        free(line);
        fclose(f);
        throw;
    }
    free(line);
    fclose(f);
    std::vector<Tranche*> result;
    // Ownership passes to the caller here, once the whole file has been parsed.
    for (auto& t : list) result.push_back(t.release());
    sortByTarget(result);
    std::reverse(result.begin(), result.end());
    return result;
}
