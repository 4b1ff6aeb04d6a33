// The options one algo hands another that it builds itself (TNscope gives
// its structural-variant settings to TNsv and to the SV caller this way):
// option name to argument text, as the command line would have given them.
#pragma once
#include <map>
#include <string>

using OptionMap = std::map<std::string, const char*>;
