/*
 * Runs a Python script and collects its output lines as number lists keyed by each line's first
 * word, and compares doubles by relative error.
 */
#include "vqsrtestutil.h"

#include <cmath>
#include <cstdio>
#include <sstream>
#include <stdexcept>

std::map<std::string, std::vector<double>> runPythonOracle(const char* script) {
    std::string command = std::string("/usr/bin/python3 ") + TEST_DATA_DIR + "/../algo/vqsr/" + script;
    FILE* p = popen(command.c_str(), "r");
    if (!p) throw std::runtime_error("cannot run " + command);
    std::map<std::string, std::vector<double>> values;
    char* line = nullptr;
    size_t capacity = 0;
    while (getline(&line, &capacity, p) > 0) {
        std::istringstream words(line);
        std::string name;
        words >> name;
        double v;
        while (words >> v) values[name].push_back(v);
    }
    free(line);
    if (pclose(p) != 0) throw std::runtime_error("oracle failed: " + command);
    return values;
}

// The tolerance scales with b alone, so the expected value goes second. At b = 0 only |a| up to
// 1e-300 passes.
bool closeRel(double a, double b, double rel) { return std::fabs(a - b) <= rel * std::fabs(b) + 1e-300; }
