#include <malloc.h>

#include <string>
#include <vector>

#include "app/startup.hpp"

int main(int argc, char** argv) {
    // Before any thread starts: every thread that allocates would otherwise get
    // a malloc arena of its own (up to eight per core), each keeping its free
    // memory. The threads here allocate little and rarely at the same moment.
    ::mallopt(M_ARENA_MAX, 1);
    // Fixed thresholds instead of glibc's sliding ones. Each broker connection
    // has buffers of 64 and 128 KiB of which a request touches a page or two:
    // mapped on their own they cost only the pages touched, where in the heap a
    // reallocation copies them whole and a freed one stays resident. Once any
    // such buffer was freed, glibc would raise its threshold to 128 KiB and up.
    ::mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    std::vector<std::string> args(argv, argv + argc);
    return tillpod::runTillpod(args);
}
