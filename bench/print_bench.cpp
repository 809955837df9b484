// The print path on its own: a tillpod serving one printer, its print request
// against a bare lpr and against the floor printer (the least server that
// prints a request with lpr and answers) in many interleaved rounds, with the
// spread of each and a "version" round trip on the same tillpod.
#include <cstdio>
#include <thread>

#include "benches.hpp"
#include "bench_support.hpp"
#include "print_paths.hpp"
#include "support/cups_server.hpp"
#include "support/rabbitmq_broker.hpp"

namespace tillpod::bench {

using namespace std::chrono_literals;

namespace {

// An empty sample prints as three zeros, since percentile returns 0 for it.
void printRow(const char* path, const std::vector<double>& ms) {
    std::printf("| %s | %.2f | %.2f | %.2f |\n", path, percentile(ms, 0.1), median(ms), percentile(ms, 0.9));
}

}  // namespace

// Sets up one broker, one scheduler, a tillpod with a single printer and the floor printer, waits
// until all three queues have a consumer, then lets comparePrintPaths do the timing and turns its
// samples into a table. Throws when a queue is not served within 60 s.
int runPrint(const PrintOptions& options) {
    std::printf("Private broker and print scheduler starting...\n");
    testing::RabbitBroker broker;
    testing::CupsServer cups;
    const std::string lprQueue = "0fe6-8110";
    cups.addRawQueue(lprQueue);
    const std::uint16_t port = broker.port();

    TillpodSetup setup;
    setup.id = 9;
    setup.connectionString = broker.url();
    // Becomes the broker queue "9-0fe6-8110", whose part after the id is also the scheduler's
    // queue name.
    setup.peripherals = {"0fe68110"};
    setup.extraEnv["CUPS_SERVER"] = cups.socketPath();
    Server tillpod = startTillpod(setup);
    const std::string ownQueue = "9-main";
    const std::string printerQueue = "9-" + lprQueue;
    // Gets the same scheduler and print queue as the tillpod, so the paths differ only in what
    // stands before lpr.
    Server floor = startFloorPrinter(port, "floor-printer", lprQueue, cups.socketPath());
    if (!waitForConsumers(port, {ownQueue, printerQueue, floor.queue}, 60s)) {
        throw std::runtime_error("the tillpod or the floor printer did not serve");
    }
    std::printf("tillpod pid %d serving %s and %s\n", static_cast<int>(tillpod.process->pid()), ownQueue.c_str(),
                printerQueue.c_str());
    std::printf("floor printer pid %d serving %s\n", static_cast<int>(floor.process->pid()), floor.queue.c_str());
    // Time to attach a profiler to those pids.
    if (options.pauseSeconds > 0) std::this_thread::sleep_for(std::chrono::seconds(options.pauseSeconds));

    Requester requester(port);
    // Read after the start-up and the pause, so neither counts towards the CPU time per round.
    const double cpuBefore = cpuSeconds(tillpod.process->pid());
    const PrintSamples samples = comparePrintPaths(requester, cups, ownQueue, printerQueue, lprQueue, options.prints, floor.queue);
    const double cpuMs = (cpuSeconds(tillpod.process->pid()) - cpuBefore) * 1000;

    // Subtracts by position, which pairs samples of the same round because each path adds one per
    // round. The median of these differences need not equal the difference of the medians: {10,
    // 20, 60} against {9, 40, 30} gives 1, -20 and 30 with median 1, while the medians differ by
    // -10.
    auto differences = [](const std::vector<double>& a, const std::vector<double>& b) {
        std::vector<double> d;
        for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) d.push_back(a[i] - b[i]);
        return d;
    };
    std::printf("\nPrint request of %zu bytes, %d rounds of the three paths (rotating which goes first), each from an "
                "idle scheduler; a \"version\" request on the tillpod's own queue after each round; load before: %s\n",
                samples.jobBytes, options.prints, loadAverage().c_str());
    std::printf("| path | p10 ms | median ms | p90 ms |\n|---|---|---|---|\n");
    printRow("bare lpr", samples.bareLprMs);
    printRow("print request through the broker to the floor printer (rabbitmq-c, 1 thread), until its reply",
             samples.floorMs);
    printRow("print request through the broker to the tillpod, until its reply", samples.throughBrokerMs);
    printRow("tillpod minus bare lpr, same round", differences(samples.throughBrokerMs, samples.bareLprMs));
    printRow("floor printer minus bare lpr, same round", differences(samples.floorMs, samples.bareLprMs));
    printRow("tillpod minus floor printer, same round", differences(samples.throughBrokerMs, samples.floorMs));
    printRow("\"version\" request, same tillpod, until its reply", samples.versionMs);
    // The CPU time also covers the warm-up round inside comparePrintPaths, hence prints + 1: after
    // 200 prints it is divided by 201. The ratios need at least one print, as the median of an
    // empty sample is 0.
    std::printf("\nmedians: tillpod %.2f× bare lpr, floor printer %.2f× bare lpr, tillpod %.2f× floor printer; "
                "the tillpod's CPU: %.2f ms per round\n",
                median(samples.throughBrokerMs) / median(samples.bareLprMs),
                median(samples.floorMs) / median(samples.bareLprMs),
                median(samples.throughBrokerMs) / median(samples.floorMs),
                cpuMs / static_cast<double>(options.prints + 1));
    return 0;
}

}  // namespace tillpod::bench
