// bench_driver MODE [--tillpod PATH] [options]: PATH is the tillpod program
// under test in every mode (another build, for a before and after).
// bench_driver table [--rounds N] [--requests N] [--idle S] [--prints N] [--restarts N]
// bench_driver footprint [--runs N] [--rounds N]
// bench_driver print [--prints N] [--pause S]
// bench_driver fleet [--tillpods N] [--stagger-ms MS] [--idle S] [--restarts N]
// bench_driver cluster [--tillpods N] [--stagger-ms MS] [--down S]
// Prints figures; asserts nothing about them.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "bench_support.hpp"
#include "benches.hpp"

int main(int argc, char** argv) {
    using namespace tillpod::bench;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows as it happens, also into a file
    const std::string mode = argc > 1 ? argv[1] : "table";
    auto option = [&](const char* name, int fallback) {
        for (int i = 2; i + 1 < argc; ++i) {
            if (std::string(argv[i]) == name) return std::atoi(argv[i + 1]);
        }
        return fallback;
    };
    auto text = [&](const char* name) {
        for (int i = 2; i + 1 < argc; ++i) {
            if (std::string(argv[i]) == name) return std::string(argv[i + 1]);
        }
        return std::string();
    };
    try {
        if (const std::string tillpod = text("--tillpod"); !tillpod.empty()) useTillpodBinary(tillpod);
        if (mode == "table") {
            TableOptions options;
            options.rounds = option("--rounds", options.rounds);
            options.requests = option("--requests", options.requests);
            options.idleSeconds = option("--idle", options.idleSeconds);
            options.prints = option("--prints", options.prints);
            options.restarts = option("--restarts", options.restarts);
            return runTable(options);
        }
        if (mode == "footprint") {
            FootprintOptions options;
            options.runs = option("--runs", options.runs);
            options.rounds = option("--rounds", options.rounds);
            return runFootprint(options);
        }
        if (mode == "print") {
            PrintOptions options;
            options.prints = option("--prints", options.prints);
            options.pauseSeconds = option("--pause", options.pauseSeconds);
            return runPrint(options);
        }
        if (mode == "fleet") {
            FleetOptions options;
            options.tillpods = option("--tillpods", options.tillpods);
            options.staggerMs = option("--stagger-ms", options.staggerMs);
            options.idleSeconds = option("--idle", options.idleSeconds);
            options.restarts = option("--restarts", options.restarts);
            return runFleet(options);
        }
        if (mode == "cluster") {
            ClusterOptions options;
            options.tillpods = option("--tillpods", options.tillpods);
            options.staggerMs = option("--stagger-ms", options.staggerMs);
            options.downSeconds = option("--down", options.downSeconds);
            return runCluster(options);
        }
        std::fprintf(stderr, "usage: %s table|footprint|print|fleet|cluster [options]\n", argv[0]);
        return 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench failed: %s\n", error.what());
        return 1;
    }
}
