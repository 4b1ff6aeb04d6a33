/*
 * Turns a clipped read into base, gap-open and gap-continuation qualities, handed to the engine
 * one position at a time through initRow, and adjusts the read's row of likelihoods once they are
 * computed. Parameters arrive as a name-to-number map, are checked by two small helpers, and are
 * stored in fields that the const prepareRead and finishRead read later, so they must be set
 * before reads are processed. The engine's scratch buffer holds qualities made for the current
 * read, so its contents last only for that read. The tumor-normal model computes nothing itself:
 * it picks one of two haplotype models by the read's sample and forwards both steps to it.
 */
#include "algo/vcall/pairhmm_models.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <strings.h>

#include "algo/vcall/pairhmm_engine.h"
#include "readdata/bamheader.h"
#include "readdata/readclip.h"

namespace {

// Gap-open quality of a read without BI/BD tags ('N' - 33).
constexpr uint8_t kDefaultGapOpen = 45;
// Base qualities below the threshold, and gap-open qualities below it, become this.
constexpr uint8_t kMinQual = 6;

void reject(const std::string& name, double value, const char* why) {
    fprintf(stderr, "PairHMM param %s value %f %s\n", name.c_str(), value, why);
}

// An integer parameter within [lo, hi]; a value within 1e-9 of an integer
// counts as that integer.
template <typename Field>
bool takeInteger(const std::map<std::string, double>& params, const char* name, double lo, double hi, Field& field,
                 bool& ok) {
    auto it = params.find(name);
    // An absent name is no error: the field keeps its value and ok is left alone. The return value
    // says only whether the field was written, and failures are reported through ok.
    if (it == params.end()) return false;
    const double v = it->second, r = std::round(v);
    // An infinity is turned away here too, because inf - inf is NaN and the comparison is then
    // false.
    if (!(std::fabs(r - v) <= 1e-9)) {  // NaN is not an integer either
        reject(it->first, v, "is not an integer");
        ok = false;
        return false;
    }
    // The range test comes before the cast, since converting a double that does not fit the
    // field's type is undefined.
    if (r < lo || r > hi) {
        reject(it->first, r, "is out of range");
        ok = false;
        return false;
    }
    field = static_cast<Field>(r);
    return true;
}

// A real parameter: any finite value (an infinity or NaN is rejected).
bool takeReal(const std::map<std::string, double>& params, const char* name, double& field, bool& ok) {
    auto it = params.find(name);
    if (it == params.end()) return false;
    const double v = it->second;
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // rejected along with the infinities.
    if (!(v >= -DBL_MAX && v <= DBL_MAX)) {
        reject(it->first, v, "is out of range");
        ok = false;
        return false;
    }
    field = v;
    return true;
}

// The read dump line of the debug trace. ins and del null: the read has no
// tag and the model took 'N' (Phred 45) at every position.
void dumpRead(const ReadClip& clip, const char* bases, const uint8_t* quals, const char* ins, const char* del) {
    const int n = clip.readEnd - clip.readBeg;
    fprintf(stderr, "%s\t%u-%u\t", clip.read->name, unsigned(clip.refBeg + 1), unsigned(clip.refEnd));
    if (n >= 1) {
        fwrite(bases, 1, size_t(n), stderr);
        fputc('\t', stderr);
        for (int i = 0; i < n; ++i) fputc(char(quals[i] + 33), stderr);
        for (const char* text : {ins, del}) {
            fputc('\t', stderr);
            for (int i = 0; i < n; ++i) fputc(text ? text[i] : char(kDefaultGapOpen + 33), stderr);
        }
    } else {
        // Three tabs stand for the four empty columns (bases, base, insertion and deletion
        // qualities), so the line has as many fields as that of a non-empty read.
        fputs("\t\t\t", stderr);
    }
    fputc('\n', stderr);
}

// Units are at most 8 bases and most comparisons fail on the first one: an
// inline loop, not a library call per unit (every base of every scored read
// comes here).
inline bool sameUnit(const char* a, const char* b, int len) {
    for (int k = 0; k < len; ++k)
        if (a[k] != b[k]) return false;
    return true;
}

}  // namespace

// Names are matched without regard to case. On null or an unknown name the result is false and
// model keeps its earlier value.
bool parsePcrIndelModel(const char* text, PcrIndelModel& model) {
    static const std::pair<const char*, PcrIndelModel> names[] = {{"NONE", PcrIndelModel::NONE},
                                                                   {"HOSTILE", PcrIndelModel::HOSTILE},
                                                                   {"AGGRESSIVE", PcrIndelModel::AGGRESSIVE},
                                                                   {"CONSERVATIVE", PcrIndelModel::CONSERVATIVE}};
    if (!text) return false;
    for (const auto& [name, value] : names) {
        if (strcasecmp(text, name) == 0) {
            model = value;
            return true;
        }
    }
    return false;
}

// ---- PairHMM::Model ----

PairHMM::Model::~Model() = default;

bool PairHMM::Model::setParam(const std::map<std::string, double>&) { return true; }

int PairHMM::Model::paddedLength(int readLength) const { return readLength; }

void PairHMM::Model::finishRead(const ReadClip&, double*, int, int) const {}

// ---- IndelModel ----

IndelModel::IndelModel(int gop, int gcp)
    : gapOpenByRunLength(kRunLengths), indelGOP(uint8_t(gop)), indelGCP(uint8_t(gcp)) {
    for (int i = 0; i < kRunLengths; ++i) {
        uint8_t v = indelGOP;
        // Runs of up to 3 keep the full gap-open quality, then each further base takes one off,
        // down to 30. From 45, a run of 4 gives 44, a run of 10 gives 38, and runs of 18 or more
        // give 30.
        if (i >= 4) {
            v = uint8_t(indelGOP - (i - 3));
            if (v < 30) v = 30;
        }
        gapOpenByRunLength[i] = v;
    }
}

bool IndelModel::setParam(const std::map<std::string, double>& params) {
    // One bad value does not stop the rest: each parameter is tried, so each bad one gets its
    // message, and good ones are stored even when the result is false. Names not asked for here
    // are ignored.
    bool ok = true;
    takeInteger(params, "indelGOP", 0, 255, indelGOP, ok);
    takeInteger(params, "indelGCP", 0, 255, indelGCP, ok);
    return ok;
}

void IndelModel::prepareRead(const ReadClip& clip, PairHMM::Engine& engine, bool debug) const {
    const Read& read = *clip.read;
    const int start = clip.readBeg, n = clip.readEnd - clip.readBeg;
    const char* bases = read.sequence() + start;
    const uint8_t* quals = read.qualities() + start;
    const char* bi = read.biQuals();
    const char* bd = read.bdQuals();
    // Both tags are needed. With either one missing, the other is ignored too and both gap-opens
    // come from run lengths.
    const bool tagged = bi != defaultIndelQuals && bd != defaultIndelQuals;
    const char* ins = tagged ? bi + start : nullptr;
    const char* del = tagged ? bd + start : nullptr;
    if (!tagged) {
        // Gap-open by the length of the homopolymer run each base is in.
        char* runs = reinterpret_cast<char*>(engine.scratchBuffer());
        for (int a = 0; a < n;) {
            int e = a + 1;
            while (e < n && bases[e] == bases[a]) ++e;
            const int len = e - a;
            const uint8_t v = gapOpenByRunLength[len < kRunLengths ? len : kRunLengths - 1];
            // Stored with the +33 offset of the tag text, so that the dump and the initRow loop
            // below treat tags and run lengths alike.
            for (int i = a; i < e; ++i) runs[i] = char(uint8_t(v + 33));
            a = e;
        }
        ins = del = runs;
    }
    if (debug) dumpRead(clip, bases, quals, ins, del);
    const uint8_t gcp = indelGCP & 127;
    for (int i = 0; i < n; ++i) {
        engine.initRow(n, i, quals[i] & 127, uint8_t(ins[i] - 33) & 127, uint8_t(del[i] - 33) & 127, gcp);
    }
}

// ---- HaploModel ----

HaploModel::HaploModel(PcrIndelModel model)
    : pcrIndelModel(int(model)), pcrErrorRate(double(int(model))), pcrPenalty(pcrPenaltyTable(pcrErrorRate)) {}

std::vector<uint8_t> HaploModel::pcrPenaltyTable(double rate) {
    std::vector<uint8_t> table;
    // An empty table switches the PCR cap off in prepareRead. The negated test sends a NaN rate
    // here as well.
    if (!(rate > 0)) return table;
    table.resize(kMaxRepeatUnits + 1);
    for (int k = 0; k <= kMaxRepeatUnits; ++k) {
        // The cap falls faster as the repeat grows. At rate 1, k = 0 gives 40, k = 8 gives 41 -
        // 12.8, rounded to 28, and k = 11 gives about 8, raised to 10. The maximum is taken before
        // the cast because long repeats make the value negative, which uint8_t cannot hold.
        const double v = std::round(1 + (40 - std::exp(k / (std::numbers::pi * rate))));
        table[k] = uint8_t(std::max(10.0, v));
    }
    return table;
}

int HaploModel::tandemRepeatLength(const char* s, int n, int i) {
    // The shortest unit after position i that repeats back to back at least
    // once, and how many copies follow (the unit itself included).
    int unit = 1, copies = 1;
    // The unit starts at i + 1, hence the precondition i < n - 1. In GACACACT with i = 2, length 1
    // fails (A, then C), length 2 finds AC twice ahead, and the backward loop finds one more at 1,
    // giving 3.
    const int maxUnit = std::min(8, n - 1 - i);
    const char* u = s + i + 1;
    for (int len = 1; len <= maxUnit; ++len) {
        if (i + 1 + 2 * len > n) continue;
        int k = 0;
        for (int at = i + 1 + len; at + len <= n && sameUnit(u, s + at, len); at += len) ++k;
        if (k >= 1) {
            unit = len;
            copies = k + 1;
            break;
        }
    }
    // Copies of the same unit ending at i, going back.
    int before = 0;
    // Without a repeat ahead, unit is still 1, so this counts the bases up to i that equal the
    // next one: GAAT at i = 1 gives 1 + 1 = 2.
    for (int at = i - unit + 1; at >= 0 && sameUnit(u, s + at, unit); at -= unit) ++before;
    return copies + before;
}

bool HaploModel::setParam(const std::map<std::string, double>& params) {
    bool ok = true;
    takeInteger(params, "constantGCP", 0, 255, constantGCP, ok);
    takeInteger(params, "mapQualCap", 0, 255, mapQualCap, ok);
    takeInteger(params, "baseQualThresh", 0, 255, baseQualThresh, ok);
    takeReal(params, "log10MismapRate", log10MismapRate, ok);
    takeReal(params, "maxErrorRatePerBase", maxErrorRatePerBase, ok);
    takeReal(params, "maxErrorsForRead", maxErrorsForRead, ok);
    takeReal(params, "log10QualPerBase", log10QualPerBase, ok);
    const double oldRate = pcrErrorRate;
    // takeReal must run first, as it updates the rate being compared. The table is derived from
    // the rate and has to be rebuilt whenever the rate changes.
    if (takeReal(params, "pcrErrorRate", pcrErrorRate, ok) && pcrErrorRate != oldRate)
        pcrPenalty = pcrPenaltyTable(pcrErrorRate);
    takeInteger(params, "filterPoorModeledRead", double(std::numeric_limits<int32_t>::min()),
                double(std::numeric_limits<int32_t>::max()), filterPoorModeledRead, ok);
    return ok;
}

void HaploModel::prepareRead(const ReadClip& clip, PairHMM::Engine& engine, bool debug) const {
    const Read& read = *clip.read;
    const int start = clip.readBeg, n = clip.readEnd - clip.readBeg;
    const char* bases = read.sequence() + start;
    const uint8_t* quals = getClipQuals(engine.scratchBuffer(), clip);
    // A read without a tag gets the shared 'N' buffer, which holds only
    // 4096 bytes: its positions are taken as 45 without reading it.
    const char* bi = read.biQuals();
    const char* bd = read.bdQuals();
    const char* ins = bi != defaultIndelQuals ? bi + start : nullptr;
    const char* del = bd != defaultIndelQuals ? bd + start : nullptr;
    if (debug) dumpRead(clip, bases, quals, ins, del);
    // A mapQualCap of 0 means no fixed cap: the read's own mapping quality is used instead.
    const uint8_t cap = mapQualCap ? mapQualCap : read.mapq;
    const uint8_t gcp = constantGCP & 127;
    for (int i = 0; i < n; ++i) {
        uint8_t baseQual = std::min<uint8_t>(quals[i] & 127, cap);
        // The threshold is applied after the cap, so a poorly mapped read loses all its base
        // qualities: with the default threshold of 18, quality 30 under a cap of 15 becomes 15 and
        // then 6.
        if (baseQual < baseQualThresh) baseQual = kMinQual;
        uint8_t insQual = ins ? uint8_t(ins[i] - 33) & 127 : kDefaultGapOpen;
        uint8_t delQual = del ? uint8_t(del[i] - 33) & 127 : kDefaultGapOpen;
        // The last position has no following base to start a repeat unit, so it keeps its gap-open
        // qualities uncapped. Longer repeats share the table's last entry.
        if (!pcrPenalty.empty() && i < n - 1) {
            const uint8_t v = pcrPenalty[std::min(tandemRepeatLength(bases, n, i), kMaxRepeatUnits)];
            insQual = std::min(insQual, v);
            delQual = std::min(delQual, v);
        }
        // The table never goes below 10, so this floor matters only for low values from the tags.
        insQual = std::max(insQual, kMinQual);
        delQual = std::max(delQual, kMinQual);
        engine.initRow(n, i, baseQual, insQual, delQual, gcp);
    }
}

void HaploModel::finishRead(const ReadClip& clip, double* row, int haplotypeCount, int refIndex) const {
    // The reference is left out of the best at first, so the floor hangs on the alternatives
    // alone, yet it is applied to the reference's entry too. With a best of -5 and the default
    // rate the floor is -9.5. If the reference is the sole haplotype, the floor is minus infinity
    // and nothing is raised.
    double best = -std::numeric_limits<double>::infinity();
    for (int h = 0; h < haplotypeCount; ++h)
        if (h != refIndex && row[h] > best) best = row[h];
    const double floor = best + log10MismapRate;
    for (int h = 0; h < haplotypeCount; ++h)
        if (row[h] < floor) row[h] = floor;
    // Only now does the reference count, so a read that fits it well is not flagged below.
    if (refIndex >= 0 && row[refIndex] > best) best = row[refIndex];
    const int n = clip.readEnd - clip.readBeg;
    // The lowest acceptable best likelihood grows with read length up to a limit. By default 40
    // bases allow ceil(0.8) = 1 error, a threshold of -4, while 60 bases reach the maximum of 2,
    // giving -8. A flagged read loses only row[0], which becomes the NaN marker; the other entries
    // stay.
    const double threshold = std::min(std::ceil(n * maxErrorRatePerBase), maxErrorsForRead) * log10QualPerBase;
    if (threshold > best && filterPoorModeledRead != 0) row[0] = std::numeric_limits<double>::quiet_NaN();
}

// ---- TumorNormalModel ----

TumorNormalModel::TumorNormalModel(PcrIndelModel model, int normalSampleIndex)
    : normalSample(normalSampleIndex), tumor(model), normal(model) {
    // The normal set starts with a fixed cap of 60 in place of each read's mapping quality. A
    // later mapQualCap, plain or with the normal prefix, replaces it.
    normal.setParam({{"mapQualCap", 60}});
}

bool TumorNormalModel::setParam(const std::map<std::string, double>& params) {
    static const std::string normalPrefix = "normal:", tumorPrefix = "tumor:";
    std::map<std::string, double> forTumor, forNormal;
    for (const auto& [key, value] : params) {
        if (key.compare(0, normalPrefix.size(), normalPrefix) == 0) {
            forNormal[key.substr(normalPrefix.size())] = value;
        } else if (key.compare(0, tumorPrefix.size(), tumorPrefix) == 0) {
            forTumor[key.substr(tumorPrefix.size())] = value;
        } else {
            forTumor[key] = value;
            forNormal[key] = value;
        }
    }
    // If the tumor set reports a bad value, the normal set is not touched, though the tumor set
    // has already taken its good values.
    if (!tumor.setParam(forTumor)) return false;
    return normal.setParam(forNormal);
}

const HaploModel& TumorNormalModel::setFor(const ReadClip& clip) const {
    // A read without a read group, or any read when there is no normal
    // sample, is not the normal's.
    const ReadGroup* group = clip.read->readGroup;
    return normalSample >= 0 && group && group->sampleIndex == normalSample ? normal : tumor;
}

void TumorNormalModel::prepareRead(const ReadClip& clip, PairHMM::Engine& engine, bool debug) const {
    setFor(clip).prepareRead(clip, engine, debug);
}

void TumorNormalModel::finishRead(const ReadClip& clip, double* row, int haplotypeCount, int refIndex) const {
    // The choice depends only on the read's group, so a read is floored and flagged by the same
    // set that prepared its qualities.
    setFor(clip).finishRead(clip, row, haplotypeCount, refIndex);
}
