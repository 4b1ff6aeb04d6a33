// The driver's own options and the objects opened from them.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "driver/types.h"

class IntervalList;
class FastaReader;
class BAMHandle;
class QualCalTable;
class OptionTable;
struct OptionSpec;

static constexpr const char* kVersionString = "brevanto-genomics-201611";

// One "--algo" group of the command line: argv[first] is the "--algo" word,
// the group runs up to (not including) argv[end].
struct AlgoGroup {
    int first = 0;
    int end = 0;
};

class AlgoBuilder;
// The registered builder of a group's algo, with the words it is built from
// (argv[0] the algo name) and their count; null after printing "Missing algo
// name" or "Unknown algo <name>" for a group without a known algo.
AlgoBuilder* findGroupAlgo(char** argv, const AlgoGroup& group, char**& words, int& count);

struct DriverOptions {
    std::string referencePath;
    std::vector<std::string> inputPaths;
    std::vector<std::string> qualCalPaths;
    int mode = -1;
    uint32_t shardLength = 1000000;
    uint32_t windowStep = 1000;
    int32_t shardGroupRefLen = -1;
    int32_t shardGroupChrNum = 10;
    int32_t intraStealPolicy = 1;  // 0 first, 1 last, 2 random
    int32_t interStealPolicy = 2;  // 0 least, 1 most, 2 random
    IntervalList* intervalList = nullptr;
    std::string intervalPath;  // the interval file read, "" for locus text
    ContigIntervalMap intervalMap;
    ContigIntervalMap shardLoci;
    std::vector<std::string> shardRangeTexts;  // shard loci read as "contig:range"
    int32_t threadCount = 0;
    int32_t schedulerCapacity = 1000000;
    int64_t schedulerMemoryCapacity = 6442450944LL;
    int32_t debug = 0;
    int32_t skipNoCoor = 0;
    FastaReader* reference = nullptr;
    std::vector<BAMHandle*> inputs;
    std::vector<QualCalTable*> qualCalTables;
    std::map<std::string, std::string> cramReadOptions;
    std::string commandLine;
};

// The process-wide progress setting (`progress` option), read by the workers.
extern int g_progressSetting;

// The first steps of the entry point: cut argv at every "--algo", parse the
// driver options, choose the mode, and handle usage, version and help.
// Returns -1 when the run goes on, else the exit status to end with.
int parseDriverCommandLine(int argc, char** argv, DriverOptions& options,
                           std::vector<AlgoGroup>& groups);

// The usage text on standard error: the listed driver options and the
// listed algos.
void printUsage(const char* program, const OptionTable& driverOptions);
void printUsage(const char* program);

// The driver's option table (21 rows, ending with a row whose name is null).
const OptionSpec* driverOptionTable();

// The whole program: command line, then the run.
int driverMain(int argc, char** argv);
