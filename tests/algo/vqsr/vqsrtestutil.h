// Helpers of the recalibration's unit tests.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "algo/vqsr/datum.h"

// The "name v1 v2 ..." lines a python oracle under tests/algo/vqsr prints,
// run with the system's python (numpy and scipy installed).
std::map<std::string, std::vector<double>> runPythonOracle(const char* script);
// |a - b| within rel of |b| (plus a tiny absolute slack).
bool closeRel(double a, double b, double rel);

// What fn writes to the FILE* it is given.
template <class F>
std::string captureFile(F fn) {
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    fn(f);
    fclose(f);
    std::string text(buf, size);
    free(buf);
    return text;
}
