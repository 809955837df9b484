/*
 * Times the same print job over several paths, a bare lpr and requests through the broker, and
 * provides the percentiles to sum the samples up. Each path is a closure that appends its
 * milliseconds to one shared PrintSamples, so the rounds can run them in any order. A failed print
 * or request throws and ends the whole comparison.
 */
#include "print_paths.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace tillpod::bench {

using namespace std::chrono_literals;

// Picks the nearest existing value and never interpolates; p must lie between 0 and 1. Ten values
// at 0.9 give 0.9 * 9 + 0.5 = 8.6, so index 8, the ninth smallest. For an even count the median is
// the upper middle value: four values give index 2.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

PrintSamples comparePrintPaths(Requester& requester, const testing::CupsServer& cups, const std::string& ownQueue,
                               const std::string& printerQueue, const std::string& lprQueue, int prints,
                               const std::string& floorQueue) {
    std::string job(2048, '\0');
    for (std::size_t i = 0; i < job.size(); ++i) job[i] = static_cast<char>("ESC/POS receipt line\n"[i % 21]);
    testing::TempDir jobDir;
    jobDir.write("job.bin", job);
    EnvMap lprEnvironment = cups.clientEnvironment();
    lprEnvironment["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin";

    // Each print starts with the scheduler idle: a job still going out to the
    // printer would slow the next submission, whichever path it takes.
    auto request = [&](const std::string& queue) {
        cups.waitUntilIdle();
        // The clock starts after the wait, so the time spent draining earlier jobs is not charged
        // to this path.
        const auto sent = Clock::now();
        auto reply = requester.call(queue, job, 70s);
        if (!reply || reply->body != "OK") throw std::runtime_error("print request to " + queue + " failed");
        return secondsSince(sent) * 1000;
    };
    auto bare = [&] {
        // As the tillpod runs it: no shell, the same spawn.
        ProcessSpec lpr;
        lpr.argv = {"lpr", "-P", lprQueue, jobDir.file("job.bin")};
        lpr.env = std::make_shared<const EnvMap>(lprEnvironment);
        cups.waitUntilIdle();
        const auto started = Clock::now();
        const auto outcome = runProcess(lpr);
        if (!outcome || !outcome->succeeded()) throw std::runtime_error("bare lpr failed");
        return secondsSince(started) * 1000;
    };
    auto version = [&] {
        const auto sent = Clock::now();
        if (!requester.call(ownQueue, "version", 10s)) throw std::runtime_error("version request failed");
        return secondsSince(sent) * 1000;
    };

    PrintSamples samples;
    std::vector<std::function<void()>> paths{
        [&] { samples.throughBrokerMs.push_back(request(printerQueue)); },
        [&] { samples.bareLprMs.push_back(bare()); },
    };
    if (!floorQueue.empty()) paths.push_back([&] { samples.floorMs.push_back(request(floorQueue)); });
    for (auto& path : paths) path();  // warm-up of every path, not kept
    // Assigns to the same object, which the closures hold by reference, so they go on filling it.
    // jobBytes has to be set afterwards or this would clear it.
    samples = PrintSamples{};
    samples.jobBytes = job.size();
    for (int i = 0; i < prints; ++i) {
        // Shifts the starting path by one each round: with three paths the order is 0 1 2, then 1
        // 2 0, then 2 0 1, so no path always profits or suffers from its place.
        for (std::size_t k = 0; k < paths.size(); ++k) paths[(k + static_cast<std::size_t>(i)) % paths.size()]();
        samples.versionMs.push_back(version());
    }
    return samples;
}

}  // namespace tillpod::bench
