// The run: opening the reference and inputs, building the algos and the
// three stages "init", "execute" and "done".
#pragma once
#include <vector>

class Algo;

// Algo::init (Algo::finish) of every algo in order; an exception prints its
// text, removes what the run wrote and ends the process at once with
// status 255.
void runAlgoInit(std::vector<Algo*>& algos);
void runAlgoFinish(std::vector<Algo*>& algos);
