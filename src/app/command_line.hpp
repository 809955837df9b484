#pragma once

#include <string>
#include <vector>

namespace tillpod {

struct CommandLine {
    enum class Outcome { Run, Help, Error };
    Outcome outcome = Outcome::Run;
    bool verbose = false;
    std::string error;  // for Outcome::Error: one line saying what is wrong
};

// Parses the arguments after the program name. The only switch is -v (also --v,
// -v=true, -v=false and the other boolean spellings). -h, -help and --help ask for
// the usage. Parsing stops at the first argument that is not a switch, or after "--".
CommandLine parseCommandLine(const std::vector<std::string>& args);

// The usage text, ending in a line feed.
std::string usageText(const std::string& programName);

}  // namespace tillpod
