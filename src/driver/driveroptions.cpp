// Command line of the driver.
#include "driver/driveroptions.h"

#include <cstdio>

int g_progressSetting = 1;

void printUsage(const char* program) {
    fprintf(stderr, "Usage: %s [options] --algo <algo_name> [algo_options]\n", program);
}

int parseDriverCommandLine(int argc, char** argv, DriverOptions&, std::vector<AlgoGroup>&) {
    if (argc < 2) {
        printUsage(argv[0]);
        return 0;
    }
    return -1;
}
