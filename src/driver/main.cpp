/*
 * Process entry point: passes the arguments to driverMain and returns its status.
 */
#include "driver/driveroptions.h"

int main(int argc, char** argv) { return driverMain(argc, argv); }
