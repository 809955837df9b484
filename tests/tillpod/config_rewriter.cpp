// Rewrites a state file in a loop through WriteConfig, as the tillpod does, with
// new values each time: config_rewriter FILE FIRST [COUNT]. Step FIRST+1 is
// written first; after each rewrite its step number and a line feed go to
// standard output. Without COUNT it goes on until it is killed.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "config_generation.hpp"
#include "tillpod/config_file.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s FILE FIRST [COUNT]\n", argv[0]);
        return 2;
    }
    tillpod::ConfigPaths paths;
    paths.configFile = argv[1];
    const auto first = static_cast<std::uint32_t>(std::stoul(argv[2]));
    const unsigned long count = argc > 3 ? std::stoul(argv[3]) : 0;
    for (std::uint32_t n = first + 1; count == 0 || n <= first + count; ++n) {
        const auto g = tillpod::testing::ConfigGeneration::number(n);
        if (!tillpod::WriteConfig(g.identifier, g.activationCode, g.tillpodId, g.connectionString, g.peripherals,
                                  g.token, paths)) {
            return 1;  // logged on standard error
        }
        const std::string done = std::to_string(n) + "\n";
        if (::write(STDOUT_FILENO, done.data(), done.size()) != static_cast<ssize_t>(done.size())) return 3;
    }
    return 0;
}
