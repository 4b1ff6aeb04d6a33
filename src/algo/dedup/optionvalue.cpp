/*
 * Runs getopt over one algo group's words and hands each recognised option to a callback, taking a
 * second look at the word behind every reported error. That look repeats getopt's prefix matching
 * against the table, so a known option without its value throws while an unknown or ambiguous one
 * is passed over.
 */
#include "algo/dedup/optionvalue.h"

#include <getopt.h>

#include <cstring>
#include <stdexcept>

#include "driver/optiontable.h"

void refuseMissingValue(const std::string& algo, const OptionTable& table, int argc, char** argv) {
    if (optind < 1 || optind > argc) return;
    const char* word = argv[optind - 1];
    if (!word || strncmp(word, "--", 2) != 0 || strchr(word, '=')) return;
    const char* name = word + 2;
    size_t length = strlen(name);
    if (length == 0) return;
    // getopt takes an unambiguous prefix for the whole name.
    const OptionSpec* match = nullptr;
    // With rows pair and path, "--pa" counts two prefixes and is left alone; a row spelled exactly
    // pa would win at once.
    int prefixes = 0;
    for (const OptionSpec& spec : table.specs) {
        if (strncmp(spec.name, name, length) != 0) continue;
        if (strlen(spec.name) == length) {
            match = &spec;
            prefixes = 1;
            break;
        }
        if (++prefixes == 1) match = &spec;
    }
    if (prefixes != 1) return;  // unknown, or ambiguous: getopt said so
    if (match && match->hasArg == required_argument)
        throw std::invalid_argument(algo + ": missing value for --" + match->name);
}

void parseAlgoOptions(const std::string& algo, OptionTable& table, int argc, char** argv,
                      const std::function<void(const char* option, const char* value)>& onOption) {
    int longIndex = 0;
    for (;;) {
        int c = table.parse(argc, argv, &longIndex);
        if (c == -1) break;
        if (c != 0) {
            refuseMissingValue(algo, table, argc, argv);
            continue;
        }
        onOption(table.specs[size_t(longIndex)].name, optarg);
    }
}
