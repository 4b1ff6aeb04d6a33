// The run: opening, building the algos and the three stages.
#include <cstdio>

#include "driver/driveroptions.h"

int driverMain(int argc, char** argv) {
    DriverOptions options;
    std::vector<AlgoGroup> groups;
    int status = parseDriverCommandLine(argc, argv, options, groups);
    if (status >= 0) return status;
    fprintf(stderr, "run stage not built yet\n");
    return 1;
}
