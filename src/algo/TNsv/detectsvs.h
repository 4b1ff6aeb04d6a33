// The structural-variant caller: reads the evidence file TNsv wrote, runs the
// read-pair, split-read and cluster passes over it, optionally realigns the
// segments of low-confidence candidates with an external short-read aligner,
// and writes the calls to a VCF as they are found.
#pragma once
#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "algo/TNsv/optionmap.h"

namespace sv {

// evidencePath: the evidence file; vcfPath: the SV VCF to write (removed again
// when the call fails). params: the caller's keys (a flag has a null value).
// mapCmd: the aligner command, or null for no realignment; it is run through
// the shell as `<mapCmd> REF <FASTQ >SAM`, with the reference path as its last
// word. tmpPrefix: names the private temporary folder the aligner's files live
// in (made beside it with mkdtemp, removed when the step ends). pileupPrefixes:
// the per-contig depth file prefixes, normal first then tumour, or empty.
// Returns 0; every failure throws std::runtime_error and leaves no VCF behind,
// a line of the evidence that does not parse among them.
int DetectSVs(const std::string& evidencePath, const std::string& vcfPath, const OptionMap& params,
              const char* mapCmd, const std::string& referencePath, const std::string& tmpPrefix,
              const std::vector<std::string>& pileupPrefixes, bool verbose);

// The numbers among params as DetectSVs reads them, checked before a run
// whose SV calling comes last: std::invalid_argument "<algo>: Invalid <key>
// <text>" for one that is not a number, or a negative size, length, gap or
// read count.
void CheckSVParams(const OptionMap& params, const std::string& algo);

// For the test harness and benchmarks: stage times, a subset of the passes,
// and the count of malformed evidence lines skipped.
struct DetectSVsHooks {
    std::function<void(const char* stage)> mark;  // after each stage
    // Of "split", "insert", "rescue", "cluster": the passes that run.
    std::set<std::string> passes = {"split", "insert", "rescue", "cluster"};
    // Malformed evidence lines skipped and counted (without verbose), else
    // the first fails the call.
    bool skipMalformed = true;
    size_t malformed = 0;  // out
};

int DetectSVs(const std::string& evidencePath, const std::string& vcfPath, const OptionMap& params,
              const char* mapCmd, const std::string& referencePath, const std::string& tmpPrefix,
              const std::vector<std::string>& pileupPrefixes, bool verbose, DetectSVsHooks* hooks);

}  // namespace sv
