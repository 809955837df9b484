#include <malloc.h>

#include <string>
#include <vector>

#include "app/startup.hpp"

int main(int argc, char** argv) {
    // Before any thread starts: every thread that allocates would otherwise get
    // a malloc arena of its own (up to eight per core), each keeping its free
    // memory. The threads here allocate little and rarely at the same moment.
    ::mallopt(M_ARENA_MAX, 1);
    std::vector<std::string> args(argv, argv + argc);
    return tillpod::runTillpod(args);
}
