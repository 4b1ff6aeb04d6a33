// The threads of the "execute" stage: shard workers that run every algo's
// engine over the shards the scheduler hands them, and the merger that
// passes the results to the algos in genome order.
#pragma once
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "driver/types.h"

class Algo;
class Sharder;
class thread_coop;
struct DriverOptions;

class Walker {
public:
    Walker(Sharder* scheduler, const std::vector<Contig>* contigs, const std::map<std::string, int>* contigIndex,
           const DriverOptions* options, std::vector<Algo*> algos, thread_coop* pool, int threadIndex);
    // The thread's body: any exception ends the process with status 255.
    void operator()();

    Sharder* scheduler;
    const std::vector<Contig>* contigs;
    const std::map<std::string, int>* contigIndex;
    const DriverOptions* options;
    std::vector<Algo*> algos;
    thread_coop* pool;
    int threadIndex;

private:
    void work();
};

class Merger {
public:
    Merger(Sharder* scheduler, std::vector<Algo*> algos);
    void operator()();

    Sharder* scheduler;
    std::vector<Algo*> algos;

private:
    void work();
};

// Prints the exception's text, removes what the run wrote (the registered
// parts and outputs, driver/runfiles.h) and ends the process at once: no
// destructor runs.
[[noreturn]] void abortRun(const char* what);

// The text to print for an exception that ends the run: std::bad_alloc's own
// text ("std::bad_alloc") does not tell the user the cause.
const char* errorText(const std::exception& e);
