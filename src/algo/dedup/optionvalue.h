// Option parsing of the duplicate-marking algos. These algos skip option
// names they do not know (getopt's complaint is the warning), but a known
// option whose value is missing is refused (numbers are read with the
// driver's parseOptionNumber).
#pragma once
#include <cstdint>
#include <functional>
#include <string>

class OptionTable;

// After the option parser reported '?': throws std::invalid_argument when
// the word it stopped at is a known option that lacks its value.
void refuseMissingValue(const std::string& algo, const OptionTable& table, int argc, char** argv);

// Parses the words of an algo group with table: each known option goes to
// onOption (its row's name and its value, null for a flag); unknown names
// are skipped after getopt's complaint; a known option without its value is
// refused. optind is left at the first positional word.
void parseAlgoOptions(const std::string& algo, OptionTable& table, int argc, char** argv,
                      const std::function<void(const char* option, const char* value)>& onOption);
