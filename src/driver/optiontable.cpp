/*
 * Collects option rows, turns them into the long and short forms getopt_long reads, steps through
 * a command line with them, prints their help, and converts option values to range-checked
 * numbers. Changing the rows through addTable or add drops the derived getopt data, and the next
 * parse builds it again. A parse step records the matched row in lastRow and leaves its argument
 * in getopt's global optarg, which the table's number readers then use. As getopt's state belongs
 * to the process, two threads must not parse at once.
 */
#include "driver/optiontable.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>

namespace {
constexpr int kHelpColumn = 24;
}

// These rows get a null help, so printHelp skips them; a null array gives an empty table.
OptionTable::OptionTable(const struct option* opts) {
    for (; opts && opts->name; ++opts) specs.push_back({opts->name, opts->has_arg, opts->val, nullptr});
}

OptionTable::~OptionTable() { delete[] longOptions; }

// Rows are copied but their name and help pointers are not, so those strings must outlive this
// object.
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
    // build appends to this string, so leftovers would list every letter twice.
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
        // With a null flag, getopt_long returns the last field: the short letter for either
        // spelling, or 0 for a long-only row, which parse then identifies by its index.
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
    // Any other optind counts as set by the caller and is kept, but only once the table is built,
    // since build restarts getopt itself.
    static int lastOptind = 1;
    if (!longOptions)
        build();
    else if (argv != lastArgv && (optind == 1 || optind == lastOptind))
        resetOptionParser();
    // getopt_long writes the index for long options only; after a short one it stays -1 and
    // *longIndex is left alone.
    int found = -1;
    int c = getopt_long(argc, argv, shortString.c_str(), longOptions, &found);
    if (longIndex && found >= 0) *longIndex = found;
    lastArgv = argv;
    lastOptind = optind;
    lastRow = -1;
    if (c == 0) {
        lastRow = found;
    } else if (c > 0 && c != '?' && c != ':') {
        for (size_t i = 0; i < specs.size(); ++i)
            if (specs[i].shortOpt == c) lastRow = int(i);
    }
    return c;
}

void OptionTable::printHelp(FILE* out, const char* heading) const {
    if (heading) fprintf(out, "%s\n", heading);
    for (const OptionSpec& row : specs) {
        if (!row.help) continue;
        int n = row.shortOpt ? fprintf(out, "  -%c, --%s", row.shortOpt, row.name)
                             : fprintf(out, "      --%s", row.name);
        // n is the printed width: "  -t, --threads" takes 15 columns and gets 9 blanks, while a
        // label of 24 or more puts its help on the next line.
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

template <class T>
bool parseNumber(const char* text, T& value, bool allowNonFinite) {
    // The strto functions skip leading blanks, so these are refused first.
    if (!text || !*text || isspace((unsigned char)*text)) return false;
    char* end = nullptr;
    errno = 0;
    if constexpr (std::is_floating_point_v<T>) {
        // Hexadecimal floats are not decimal numbers.
        const char* digits = text + (*text == '+' || *text == '-');
        if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) return false;
        // Read wider than float so that the range check sees the real size: 1e39 is finite here
        // but above float's maximum, and is refused.
        long double v = strtold(text, &end);
        if (*end || end == text) return false;
        if (!std::isfinite(v)) {
            if (!allowNonFinite) return false;
        } else if (errno == ERANGE && std::fabs(v) > 1) {
            return false;  // overflow; an underflow reads as the nearest number
        } else if (std::fabs(v) > std::numeric_limits<T>::max()) {
            return false;
        }
        value = T(v);
        return true;
    } else if constexpr (std::is_signed_v<T>) {
        long long v = strtoll(text, &end, 10);
        if (*end || end == text || errno == ERANGE) return false;
        // Checked before narrowing: 300 as int8_t would otherwise turn into 44.
        if (v < (long long)std::numeric_limits<T>::min() || v > (long long)std::numeric_limits<T>::max())
            return false;
        value = T(v);
        return true;
    } else {
        // strtoull accepts a minus sign and wraps, so "-1" would read as the largest value.
        if (*text == '-') return false;
        unsigned long long v = strtoull(text, &end, 10);
        if (*end || end == text || errno == ERANGE) return false;
        if (v > (unsigned long long)std::numeric_limits<T>::max()) return false;
        value = T(v);
        return true;
    }
}

void throwInvalidOption(const char* text, const std::string& option, const std::string& owner) {
    throw std::invalid_argument((owner.empty() ? "" : owner + ": ") + "Invalid " + option + " " + (text ? text : ""));
}

template <class T>
T parseOptionNumber(const char* text, const std::string& option, const std::string& owner, bool allowNonFinite) {
    T value{};
    if (!parseNumber(text, value, allowNonFinite)) throwInvalidOption(text, option, owner);
    return value;
}

#define INSTANTIATE_OPTION_NUMBER(T)                                                        \
    template bool parseNumber<T>(const char*, T&, bool);                                    \
    template T parseOptionNumber<T>(const char*, const std::string&, const std::string&, bool);
// The template bodies are in this source file, so a type used elsewhere must be listed here or the
// program does not link.
INSTANTIATE_OPTION_NUMBER(int8_t)
INSTANTIATE_OPTION_NUMBER(uint8_t)
INSTANTIATE_OPTION_NUMBER(int16_t)
INSTANTIATE_OPTION_NUMBER(uint16_t)
INSTANTIATE_OPTION_NUMBER(int)
INSTANTIATE_OPTION_NUMBER(unsigned)
INSTANTIATE_OPTION_NUMBER(long)
INSTANTIATE_OPTION_NUMBER(unsigned long)
INSTANTIATE_OPTION_NUMBER(long long)
INSTANTIATE_OPTION_NUMBER(unsigned long long)
INSTANTIATE_OPTION_NUMBER(float)
INSTANTIATE_OPTION_NUMBER(double)
#undef INSTANTIATE_OPTION_NUMBER
