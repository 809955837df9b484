#pragma once

#include <string>
#include <vector>

namespace tillpod {

// The program's entry: command line, log destination, configuration file and
// first binding, then the main sequence. Returns the exit status for the few
// ways out that end normally; fatal conditions end the process inside.
int runTillpod(const std::vector<std::string>& argv);

}  // namespace tillpod
