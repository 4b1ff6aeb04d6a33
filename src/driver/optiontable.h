// Static option tables of (long name, argument kind, short letter, help)
// and their parsing with getopt_long and their help printing. A row without
// help text is accepted on the command line but not listed.
#pragma once
#include <getopt.h>

#include <cstdio>
#include <limits>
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

// Option values as numbers: the one way every option value (the driver's
// and every algo's, also values an algo cuts out of its own option text) is
// read as a number. The whole text must be a base-10 integer within T (no
// blanks, no "0x", no sign for unsigned T) or, for float and double, a
// decimal number; "nan" and "inf" only with allowNonFinite, for an option
// whose meaning covers them. A range rule of the option itself (a clamp, a
// minimum) is applied by the caller afterwards.
//
//   int level = parseOptionNumber<int>(optarg, "bam_compression", name);
//   double af = parseOptionNumber<double>(arg, "min_allele_frac", name);
//   // inside an OptionTable loop, for the row just parsed:
//   int32_t n = table.number<int32_t>(name);
//
// Throws std::invalid_argument "<owner>: Invalid <option> <text>" ("Invalid
// <option> <text>" without an owner): thrown from a constructor or the
// command line, the run ends with status 1.
template <class T>
T parseOptionNumber(const char* text, const std::string& option, const std::string& owner = "",
                    bool allowNonFinite = false);
// The same test without throwing: false when text is not entirely a number
// of type T (value is then unchanged).
template <class T>
bool parseNumber(const char* text, T& value, bool allowNonFinite = false);

// An option whose value means nothing outside [low, high]: a value outside
// gets the same message as one that is not a number. Fractions lie in
// [0, 1]; counts, sizes and lengths are not negative.
[[noreturn]] void throwInvalidOption(const char* text, const std::string& option, const std::string& owner);
template <class T>
T parseOptionNumberIn(const char* text, const std::string& option, const std::string& owner, T low, T high) {
    const T value = parseOptionNumber<T>(text, option, owner);
    if (value < low || value > high) throwInvalidOption(text, option, owner);
    return value;
}
template <class T>
T parseOptionFraction(const char* text, const std::string& option, const std::string& owner = "") {
    return parseOptionNumberIn<T>(text, option, owner, T(0), T(1));
}
template <class T>
T parseOptionCount(const char* text, const std::string& option, const std::string& owner = "") {
    return parseOptionNumberIn<T>(text, option, owner, T(0), std::numeric_limits<T>::max());
}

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
    // The argument of the row the last parse returned, as a number
    // (parseOptionNumber with the row's long name).
    template <class T>
    T number(const std::string& owner = "", bool allowNonFinite = false) const {
        return parseOptionNumber<T>(optarg, lastRow >= 0 ? specs[size_t(lastRow)].name : "", owner, allowNonFinite);
    }
    // The same for a fraction ([0, 1]) and for a count, size or length (not
    // negative).
    template <class T>
    T fraction(const std::string& owner = "") const {
        return parseOptionFraction<T>(optarg, lastRow >= 0 ? specs[size_t(lastRow)].name : "", owner);
    }
    template <class T>
    T count(const std::string& owner = "") const {
        return parseOptionCount<T>(optarg, lastRow >= 0 ? specs[size_t(lastRow)].name : "", owner);
    }

    std::vector<OptionSpec> specs;
    std::string shortString;
    struct option* longOptions = nullptr;
    int lastRow = -1;  // the row the last parse returned, -1 for none

private:
    void build();
};

// The help-mode text of an algo on standard error: usage (a format whose
// every %s is the algo name), then "Options for <name>:" and the table's
// listed rows when there is a table.
void printAlgoHelp(const char* usage, const char* name, const OptionTable* table);
