// Static option tables of (long name, argument kind, short letter, help)
// and their parsing with getopt_long and their help printing. A row without
// help text is accepted on the command line but not listed.
#pragma once
#include <getopt.h>

#include <cstdio>
#include <string>
#include <vector>

struct OptionSpec {
    const char* name;    // null ends a static table
    int hasArg;          // 0 none, 1 required, 2 optional (getopt's kinds)
    int shortOpt;        // letter, or 0 for a long-only option
    const char* help;    // null: hidden; may hold newlines
};

// Restarts getopt on a new word list. Setting optind to 0 makes glibc
// reinitialise completely, which also forgets a half-read cluster of short
// options ("-xq") of the previous list; parsing then starts at argv[1].
inline void resetOptionParser() { optind = 0; }

class OptionTable {
public:
    OptionTable() = default;
    // Rows from a getopt array, without help texts.
    explicit OptionTable(const struct option* longOptions);
    ~OptionTable();
    OptionTable(const OptionTable&) = delete;
    OptionTable& operator=(const OptionTable&) = delete;

    // Appends the rows up to the one with a null name; returns table.
    const OptionSpec* addTable(const OptionSpec* table);
    void add(const OptionSpec& row);
    // Drops the getopt data; the next parse rebuilds it.
    void reset();
    // One getopt_long step over argv[0..argc-1]: the row's short letter,
    // 0 for a long-only row (its position through longIndex), '?' for an
    // unknown option or a missing argument (getopt has printed why), -1 at
    // the end. The first parse after a change restarts at argv[1].
    int parse(int argc, char** argv, int* longIndex);
    // The rows with help text, after heading when it is not null.
    void printHelp(FILE* out, const char* heading) const;

    std::vector<OptionSpec> specs;
    std::string shortString;
    struct option* longOptions = nullptr;

private:
    void build();
};

// The help-mode text of an algo on standard error: usage (a format whose
// every %s is the algo name), then "Options for <name>:" and the table's
// listed rows when there is a table.
void printAlgoHelp(const char* usage, const char* name, const OptionTable* table);
