#include "driver/optiontable.h"

#include <cstring>

namespace {
constexpr int kHelpColumn = 24;
}

OptionTable::OptionTable(const struct option* opts) {
    for (; opts && opts->name; ++opts) specs.push_back({opts->name, opts->has_arg, opts->val, nullptr});
}

OptionTable::~OptionTable() { delete[] longOptions; }

const OptionSpec* OptionTable::addTable(const OptionSpec* table) {
    for (const OptionSpec* row = table; row && row->name; ++row) specs.push_back(*row);
    reset();
    return table;
}

void OptionTable::add(const OptionSpec& row) {
    specs.push_back(row);
    reset();
}

void OptionTable::reset() {
    delete[] longOptions;
    longOptions = nullptr;
    shortString.clear();
}

void OptionTable::build() {
    longOptions = new struct option[specs.size() + 1];
    for (size_t i = 0; i < specs.size(); ++i) {
        const OptionSpec& row = specs[i];
        if (row.shortOpt) {
            shortString += char(row.shortOpt);
            if (row.hasArg == required_argument) shortString += ":";
            if (row.hasArg == optional_argument) shortString += "::";
        }
        longOptions[i] = {row.name, row.hasArg, nullptr, row.shortOpt};
    }
    longOptions[specs.size()] = {nullptr, 0, nullptr, 0};
    resetOptionParser();
}

int OptionTable::parse(int argc, char** argv, int* longIndex) {
    // getopt keeps one parser state for the process. On another word list,
    // started at 1 or with optind left where the last list ended, restart
    // it completely: never continue inside a cluster of the previous list
    // nor past the end of the new one.
    static char** lastArgv = nullptr;
    static int lastOptind = 1;
    if (!longOptions)
        build();
    else if (argv != lastArgv && (optind == 1 || optind == lastOptind))
        resetOptionParser();
    int c = getopt_long(argc, argv, shortString.c_str(), longOptions, longIndex);
    lastArgv = argv;
    lastOptind = optind;
    return c;
}

void OptionTable::printHelp(FILE* out, const char* heading) const {
    if (heading) fprintf(out, "%s\n", heading);
    for (const OptionSpec& row : specs) {
        if (!row.help) continue;
        int n = row.shortOpt ? fprintf(out, "  -%c, --%s", row.shortOpt, row.name)
                             : fprintf(out, "      --%s", row.name);
        if (n > kHelpColumn - 1) {
            fputc('\n', out);
            n = 0;
        }
        fprintf(out, "%*s", kHelpColumn - n, "");
        for (const char* text = row.help;;) {
            const char* newline = strchr(text, '\n');
            if (!newline) {
                fprintf(out, "%s\n", text);
                break;
            }
            fprintf(out, "%.*s\n", int(newline - text), text);
            text = newline + 1;
            fprintf(out, "%*s", kHelpColumn, "");
        }
    }
}

void printAlgoHelp(const char* usage, const char* name, const OptionTable* table) {
    // Usage texts name the algo up to three times; printf ignores the rest.
    fprintf(stderr, usage, name, name, name);
    if (!table) return;
    fprintf(stderr, "Options for %s:\n", name);
    table->printHelp(stderr, nullptr);
}
