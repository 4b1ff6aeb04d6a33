// Command line of the driver: cut at every "--algo", driver options, run
// mode, usage, version and help.
#include "driver/driveroptions.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "driver/algo.h"
#include "driver/intervallist.h"
#include "driver/optiontable.h"
#include "driver/sysutil.h"

// The --progress option writes this during parsing rather than through DriverOptions, and whatever
// number parseNumber accepts is stored without a range check.
int g_progressSetting = 1;

namespace {
// Rows of the driver's table, in table order.
enum DriverRow {
    // Each value is also the index of its row in kDriverOptions: the parser's longIndex is used as
    // a row directly, and messages look names up by row. A new option has to go in at the same
    // position in both lists.
    kReference, kInput, kQualCal, kThreadCount, kInterval, kIntervalPadding, kSkipNoCoor,
    kPassthru, kSchedulerCapacity, kShardGroupRefLen, kShardGroupChrNum, kInterStealPolicy,
    kIntraStealPolicy, kSchedulerMemoryCapacity, kShard, kShardParam, kDebug, kProgress,
    kCramReadOptions, kVersion, kHelp,
};

// The second column is 1 for the rows whose case reads optarg. A row with a short letter also
// needs that letter in the switch of parseDriverCommandLine, or it would end there as an unknown
// option.
const OptionSpec kDriverOptions[] = {
    {"reference", 1, 'r', "Reference file (FASTA)"},
    {"input", 1, 'i', "Read sequence input file (BAM/CRAM)"},
    {"qual_cal", 1, 'q', "Base quality calibration table"},
    {"thread_count", 1, 't', "Number of threads"},
    {"interval", 1, 0, "Interval string or file (BED/Picard)"},
    {"interval_padding", 1, 0, "Amount to pad all intervals"},
    {"skip_no_coor", 0, 0, "Skip unmapped reads"},
    {"passthru", 0, 0, nullptr},
    {"scheduler_capacity", 1, 0, nullptr},
    {"shard_group_ref_len", 1, 0, nullptr},
    {"shard_group_chr_num", 1, 0, nullptr},
    {"inter_shard_group_steal_policy", 1, 0, nullptr},
    {"intra_shard_group_steal_policy", 1, 0, nullptr},
    {"scheduler_memory_capacity", 1, 0, nullptr},
    {"shard", 1, 0, nullptr},
    {"shard_param", 1, 0, nullptr},
    {"debug", 1, 0, nullptr},
    {"progress", 1, 0, nullptr},
    {"cram_read_options", 1, 0, nullptr},
    {"version", 0, 0, "Display version string"},
    {"help", 0, 'h', "Display help information"},
    {nullptr, 0, 0, nullptr},
};

// A steal policy by name, letter case ignored: its position in names.
bool parsePolicy(int row, const char* word, const char* const names[3], int32_t& policy) {
    // policy is written only on a match, so a bad word leaves the default in place. "Random" fails
    // against the first two names and gives 2.
    for (int i = 0; i < 3; ++i) {
        if (strcasecmp(word, names[i]) == 0) {
            policy = i;
            return true;
        }
    }
    fprintf(stderr, "Invalid --%s %s, %s/%s/%s expected\n", kDriverOptions[row].name, word, names[0],
            names[1], names[2]);
    return false;
}

// A decimal byte count with an optional K, M or G (either case); only the
// first character after the number is looked at ("2gb" is 2 GiB). The count
// must fit, multiplied, in 63 bits.
bool parseMemorySize(const char* text, int64_t& bytes) {
    // Starts at the full length, so a text without a suffix ends on its terminating zero and gets
    // shift 0. "16G" stops at index 2, where the G selects shift 30.
    size_t digits = strlen(text);
    for (size_t i = 0; i < digits; i++) {
        // A sign counts as part of the number only in first place. The cast matters because
        // isdigit is undefined for negative char values.
        if (!isdigit((unsigned char)text[i]) && !(i == 0 && (text[i] == '-' || text[i] == '+'))) {
            digits = i;
            break;
        }
    }
    int shift;
    switch (text[digits]) {
    case 0: shift = 0; break;
    case 'k': case 'K': shift = 10; break;
    case 'm': case 'M': shift = 20; break;
    case 'g': case 'G': shift = 30; break;
    default: return false;
    }
    int64_t v;
    if (!parseNumber(std::string(text, digits).c_str(), v)) return false;
    // The limit is shifted down instead of the value up, since signed overflow would be undefined.
    // With G the largest accepted count is 8589934591; one more is refused.
    if (v > (INT64_MAX >> shift) || v < (INT64_MIN >> shift)) return false;
    // Multiplying also works for a negative count, where a left shift could be undefined. "6G"
    // gives 6 * 1073741824 = 6442450944.
    bytes = v * (int64_t(1) << shift);
    return true;
}

// A whole decimal number of T, else "Invalid <option> <text>".
template <class T>
bool readNumber(int row, const char* text, T& value) {
    // The type of value selects the range parseNumber checks against. The caller turns false into
    // exit status 1, so the message is printed here and nowhere else.
    if (parseNumber(text, value)) return true;
    fprintf(stderr, "Invalid %s %s\n", kDriverOptions[row].name, text);
    return false;
}

// "LENGTH", "LENGTH/STEP" or "/STEP": a part that is given must be a
// number of at least 1 (a zero shard or window would never end); a missing
// one leaves its setting.
bool parseShardParam(const char* text, uint32_t& shardLength, uint32_t& windowStep) {
    // "500000" changes the length and keeps the step, "/200" keeps the length and changes the
    // step, and "500000/200" sets both.
    std::string length, step;
    splitFirst(text, "/", length, step);
    const bool hasStep = strchr(text, '/') != nullptr;
    // Both parts are read into copies, so a bad step does not leave a new length behind with the
    // old step.
    uint32_t l = shardLength, w = windowStep;
    if (!length.empty() && (!parseNumber(length.c_str(), l) || l == 0)) return false;
    if (hasStep && (!parseNumber(step.c_str(), w) || w == 0)) return false;
    // An empty text passes both checks above because neither part is present, so it is refused
    // here.
    if (length.empty() && !hasStep) return false;
    shardLength = l;
    windowStep = w;
    return true;
}

int defaultThreadCount() {
    int n = get_nprocs();
    return n < 0 ? 0 : n;
}

// Each named algo prints its own usage; nothing is opened. A group without
// a known algo is reported and fails the command (status 1) once every
// group has been shown.
int printAlgoHelps(char** argv, const std::vector<AlgoGroup>& groups) {
    // The context carries nothing but the mode, which is how an algo's builder can tell a help
    // request from a run.
    DriverContext help;
    help.mode = kModeHelp;
    int status = 0;
    try {
        for (size_t g = 0; g < groups.size(); ++g) {
            if (g > 0) fputc('\n', stderr);
            char** words;
            int count;
            AlgoBuilder* builder = findGroupAlgo(argv, groups[g], words, count);
            // findGroupAlgo has already printed the reason, so only the status is recorded and the
            // remaining groups still get their turn.
            if (!builder) {
                status = 1;
                continue;
            }
            // Parser state such as optarg is process-wide and was last moved by the driver's own
            // words or by the previous group, so it is reset before another word list is handed
            // over.
            resetOptionParser();
            // The object is wanted only for the usage printed while it is created, so it is
            // deleted at once.
            delete builder->create(&help, count, words);
        }
    } catch (const std::exception& e) {
        // Unlike an unknown algo, an exception ends the listing, and later groups are not shown.
        fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return status;
}
}  // namespace

const OptionSpec* driverOptionTable() { return kDriverOptions; }

AlgoBuilder* findGroupAlgo(char** argv, const AlgoGroup& group, char**& words, int& count) {
    // words points into argv without copying. With "--algo" at 3 and the group's end at 6, words
    // starts at argv[4] and count is 2.
    words = argv + group.first + 1;
    count = group.end - group.first - 1;
    // Has to come before words[0] is read: in "--algo --algo X" the first group is empty, and
    // words[0] would be the next group's "--algo".
    if (count < 1) {
        fprintf(stderr, "Missing algo name\n");
        return nullptr;
    }
    AlgoBuilder* builder = findAlgo(words[0]);
    if (!builder) fprintf(stderr, "Unknown algo %s\n", words[0]);
    return builder;
}

void printUsage(const char* program, const OptionTable& driverOptions) {
    fprintf(stderr, "Usage: %s [options] --algo <algo_name> [algo_options]\n", program);
    driverOptions.printHelp(stderr, "\nOptions:");
    fprintf(stderr, "\nFor algo specific help information, type\n");
    fprintf(stderr, "    %s --help --algo <algo_name>\n", program);
    fprintf(stderr, "\nAvailable algos:\n");
    for (const std::string& name : listAlgos()) fprintf(stderr, "  %s\n", name.c_str());
}

// For callers that have no option table at hand; it builds one from the same rows.
void printUsage(const char* program) {
    OptionTable table;
    table.addTable(kDriverOptions);
    printUsage(program, table);
}

// Works in a fixed order: groups, driver words, mode, intervals, then help and the last checks. A
// malformed driver option therefore fails even when help was asked for, unless --version came
// before it. options is filled along the way, so a return other than -1 can leave it partly set.
int parseDriverCommandLine(int argc, char** argv, DriverOptions& options,
                           std::vector<AlgoGroup>& groups) {
    OptionTable table;
    table.addTable(kDriverOptions);
    if (argc < 2) {
        printUsage(argv[0], table);
        return 0;
    }

    // Only a whole word "--algo" opens a group.
    groups.clear();
    // A group first runs to argc and is shortened when the next one opens. With 8 words and
    // "--algo" at 3 and 6 the groups are {3, 8}, then {3, 6} and {6, 8}.
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--algo") != 0) continue;
        if (!groups.empty()) groups.back().end = i;
        groups.push_back({i, argc});
    }
    // Used as the word count for the parser, which keeps algo options from being taken for driver
    // options.
    int driverWords = groups.empty() ? argc : groups.front().first;
    // Only the driver's words are joined, with single spaces and no quoting; the algo groups are
    // left out.
    options.commandLine = argv[0];
    for (int i = 1; i < driverWords; ++i) {
        options.commandLine += " ";
        options.commandLine += argv[i];
    }

    // The positions in these two lists are the numbers stored in options, so their order must
    // agree with the values given in driveroptions.h.
    static const char* const kInterPolicies[] = {"least", "most", "random"};
    static const char* const kIntraPolicies[] = {"first", "last", "random"};
    // Set before the options are read, so that --thread_count can override it.
    options.threadCount = defaultThreadCount();
    int padding = 0;
    std::unique_ptr<IntervalList> intervals;
    std::string intervalArg;
    int c, longIndex = -1;
    while ((c = table.parse(driverWords, argv, &longIndex)) != -1) {
        int row;
        // Short letters and long options are brought to one row number, so each option is handled
        // in a single place below.
        switch (c) {
        case 'r': row = kReference; break;
        case 'i': row = kInput; break;
        case 'q': row = kQualCal; break;
        case 't': row = kThreadCount; break;
        case 'h': row = kHelp; break;
        case 0: row = longIndex; break;
        default:
            fprintf(stderr, "Unknown option\n");
            printUsage(argv[0], table);
            return 1;
        }
        const char* arg = optarg;
        switch (row) {
        case kReference: options.referencePath = arg; break;
        case kInput: options.inputPaths.push_back(arg); break;
        case kQualCal: options.qualCalPaths.push_back(arg); break;
        case kThreadCount:
            if (!parseNumber(arg, options.threadCount) || options.threadCount < 1) {
                fprintf(stderr, "Invalid thread count %s\n", arg);
                return 1;
            }
            break;
        case kInterval: {
            // A later interval option replaces an earlier one; said, as a
            // user giving two most likely meant both.
            if (intervals)
                fprintf(stderr, "Warning: --interval given twice: the later one, %s, replaces %s\n", arg,
                        intervalArg.c_str());
            intervalArg = arg;
            intervals = std::make_unique<IntervalList>();
            // A readable path is taken as a file before the text is tried as a locus; anything
            // else, including a file that cannot be read, goes to parseText.
            const bool isFile = access(arg, R_OK) == 0;
            // Cleared for locus text, so that the path of a replaced interval file does not stay
            // behind.
            options.intervalPath = isFile ? arg : "";
            bool ok = isFile ? intervals->load(arg) : intervals->parseText(arg);
            if (!ok) return 1;
            break;
        }
        case kIntervalPadding:
            if (!readNumber(row, arg, padding)) return 1;
            break;
        case kSkipNoCoor: options.skipNoCoor = 1; break;
        // Setting the mode here keeps the automatic choice after the loop from running.
        case kPassthru: options.mode = kModeNonTraversal; break;
        case kSchedulerCapacity:
            if (!readNumber(row, arg, options.schedulerCapacity)) return 1;
            break;
        case kShardGroupRefLen:
            if (!readNumber(row, arg, options.shardGroupRefLen)) return 1;
            break;
        case kShardGroupChrNum:
            if (!readNumber(row, arg, options.shardGroupChrNum)) return 1;
            break;
        case kInterStealPolicy:
            if (!parsePolicy(row, arg, kInterPolicies, options.interStealPolicy)) return 1;
            break;
        case kIntraStealPolicy:
            if (!parsePolicy(row, arg, kIntraPolicies, options.intraStealPolicy)) return 1;
            break;
        case kSchedulerMemoryCapacity:
            if (!parseMemorySize(arg, options.schedulerMemoryCapacity)) {
                fprintf(stderr, "Invalid %s %s\n", kDriverOptions[row].name, arg);
                return 1;
            }
            break;
        case kShard: {
            // The map keeps its own copies of the names; argv stays intact.
            std::string text = arg;
            if (!parseLocusListToMap(text.data(), options.shardLoci, &options.shardRangeTexts)) return 1;
            break;
        }
        case kShardParam:
            if (!parseShardParam(arg, options.shardLength, options.windowStep)) {
                fprintf(stderr, "Invalid %s %s\n", kDriverOptions[row].name, arg);
                return 1;
            }
            break;
        case kDebug:
            if (!readNumber(row, arg, options.debug)) return 1;
            break;
        case kProgress:
            if (!readNumber(row, arg, g_progressSetting)) return 1;
            break;
        case kCramReadOptions: parseKeyValueList(arg, ",", "=", options.cramReadOptions); break;
        // Goes to standard output, unlike the usage text, and ends at once without reading further
        // words.
        case kVersion:
            printf("%s\n", kVersionString);
            return 0;
        case kHelp: options.mode = kModeHelp; break;
        }
    }

    // Runs only if no option has set the mode. An input or a reference gives a traversal, sharded
    // when there are shard loci; with neither of them the run is non-traversal.
    if (options.mode < 0) {
        if (options.inputPaths.empty() && options.referencePath.empty())
            options.mode = kModeNonTraversal;
        else
            options.mode = options.shardLoci.empty() ? kModeTraversal : kModeShardedTraversal;
    }
    // Catches --shard without input and reference, and also --shard together with --passthru or
    // --help, since each of these leaves another mode.
    if (!options.shardLoci.empty() && options.mode != kModeShardedTraversal) {
        fprintf(stderr, "Non-sharded mode with --shard options\n");
        return 1;
    }
    // Raises the default of -1, and any zero or negative value given, to 1.
    if (options.shardGroupRefLen < 1) options.shardGroupRefLen = 1;

    // Padding applies once, after every option is read, whatever the order.
    if (intervals) {
        // Padding can make neighbours overlap: 100-200 and 250-300 padded by 50 do. So normalize
        // follows pad, and the map is built from the finished list.
        intervals->pad(padding);
        intervals->normalize();
        intervals->toContigMap(options.intervalMap);
        // Frees a list left from an earlier use of options; on a fresh one this deletes null.
        // After release the raw pointer in options is the owner.
        delete options.intervalList;
        options.intervalList = intervals.release();
    }

    // Comes before the checks for a missing algo and for empty intervals, so plain --help succeeds
    // with status 0.
    if (options.mode == kModeHelp) {
        if (groups.empty()) {
            printUsage(argv[0], table);
            return 0;
        }
        return printAlgoHelps(argv, groups);
    }
    if (groups.empty()) {
        fprintf(stderr, "Please specify at least one algo.\n");
        printUsage(argv[0], table);
        return 1;
    }
    // An interval option that yields no interval (an empty file or text, or
    // padding that empties every interval) must not mean the whole genome.
    if (options.intervalList && options.intervalMap.empty()) {
        fprintf(stderr, "Empty input intervals\n");
        return 1;
    }
    return -1;
}
