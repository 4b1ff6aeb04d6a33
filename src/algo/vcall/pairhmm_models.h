// Pair-HMM parameter models: how a read becomes the per-position qualities
// an engine needs (base, insertion and deletion gap-open, gap continuation),
// and what happens to the read's row of likelihoods afterwards.
//   IndelModel        the Genotyper's: gap-open from BI/BD, or from
//                     homopolymer run lengths.
//   HaploModel        the haplotype callers': BI/BD capped by a PCR indel
//                     error model over tandem repeats, base qualities capped
//                     by mapping quality, likelihoods floored, poorly
//                     modelled reads flagged with a positive NaN.
//   TumorNormalModel  two HaploModel sets, the normal sample's and the rest.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/vcall/pairhmm.h"

class PairHMM::Model {
public:
    virtual bool setParam(const std::map<std::string, double>& params);
    virtual ~Model();
    // Engine scratch bytes prepareRead needs for a read of this length.
    virtual int paddedLength(int readLength) const;
    // Loads the clip's positions into the engine (initRow, i = 0..n-1) and,
    // with debug, prints the read dump line.
    virtual void prepareRead(const ReadClip& clip, Engine& engine, bool debug) const = 0;
    // Post-processes the read's likelihoods (one per haplotype, callers'
    // order); refIndex is the reference haplotype's index or -1.
    virtual void finishRead(const ReadClip& clip, double* row, int haplotypeCount, int refIndex) const;
};

class IndelModel : public PairHMM::Model {
public:
    static constexpr int kRunLengths = 20;

    IndelModel(int indelGOP, int indelGCP);
    bool setParam(const std::map<std::string, double>& params) override;
    void prepareRead(const ReadClip& clip, PairHMM::Engine& engine, bool debug) const override;

    std::vector<uint8_t> gapOpenByRunLength;
    uint8_t indelGOP;
    uint8_t indelGCP;
};

class HaploModel : public PairHMM::Model {
public:
    static constexpr int kMaxRepeatUnits = 20;

    explicit HaploModel(PcrIndelModel pcrIndelModel);
    bool setParam(const std::map<std::string, double>& params) override;
    void prepareRead(const ReadClip& clip, PairHMM::Engine& engine, bool debug) const override;
    void finishRead(const ReadClip& clip, double* row, int haplotypeCount, int refIndex) const override;

    // The gap-open cap by tandem-repeat length 0..20 for a rate (empty when
    // the rate is not positive).
    static std::vector<uint8_t> pcrPenaltyTable(double rate);
    // Tandem-repeat length at position i (< n - 1) of the bases s[0..n).
    static int tandemRepeatLength(const char* s, int n, int i);

    int pcrIndelModel;
    double pcrErrorRate;
    std::vector<uint8_t> pcrPenalty;
    uint8_t constantGCP = 10;
    uint8_t mapQualCap = 0;
    uint8_t baseQualThresh = 18;
    double log10MismapRate = -4.5;
    double maxErrorRatePerBase = 0.02;
    double maxErrorsForRead = 2.0;
    double log10QualPerBase = -4.0;
    int filterPoorModeledRead = 1;
};

class TumorNormalModel : public PairHMM::Model {
public:
    TumorNormalModel(PcrIndelModel pcrIndelModel, int normalSample);
    bool setParam(const std::map<std::string, double>& params) override;
    void prepareRead(const ReadClip& clip, PairHMM::Engine& engine, bool debug) const override;
    void finishRead(const ReadClip& clip, double* row, int haplotypeCount, int refIndex) const override;

    // The set a read's sample uses.
    const HaploModel& setFor(const ReadClip& clip) const;

    int normalSample;
    HaploModel tumor;
    HaploModel normal;
};
