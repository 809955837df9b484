/*
 * Starts a fleet of tillpod processes against one broker and answers questions about them: how
 * much memory and how many threads they use, how many of their queues have a consumer, and what
 * the silent ones logged. All of it rests on the Fleet that startFleet returns. Ids count up from
 * kFirstId without gaps, so an id converts to a position in the vector, and every queue name
 * begins with its tillpod's id. The other functions only read the Fleet.
 */
#include "fleet_support.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace tillpod::bench {

namespace {

constexpr int kPrinters = 5;
constexpr int kFirstId = 1000;

std::string printQueue(int n) { return "0fe6-" + std::to_string(8110 + n); }

}  // namespace

Fleet startFleet(const std::string& url, int count, int staggerMs) {
    Fleet fleet;
    fleet.tillpods.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        TillpodSetup setup;
        setup.id = kFirstId + i;
        setup.connectionString = url;
        // The setup takes the printer without a dash, "0fe68110", while its queue name has one,
        // "1000-0fe6-8110". Both loops must run over the same kPrinters numbers, or the fleet
        // would wait for queues that are not served.
        for (int n = 0; n < kPrinters; ++n) setup.peripherals.push_back("0fe6" + std::to_string(8110 + n));
        setup.extraEnv["CUPS_SERVER"] = "/nonexistent/tillpod-bench-no-scheduler.sock";
        if (staggerMs > 0 && i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(staggerMs));
        try {
            fleet.tillpods.push_back(startTillpod(setup));
        } catch (const std::exception& error) {
            std::printf("starting tillpod %d failed: %s\n", i + 1, error.what());
            // Stopping at the first failure, rather than skipping it, keeps the ids contiguous:
            // printSilent takes id minus kFirstId as the position in fleet.tillpods.
            break;
        }
        // Names are added only once the start succeeded, six for each tillpod, so a partial fleet
        // does not wait for queues that nobody serves.
        fleet.queues.insert(std::to_string(setup.id) + "-main");
        for (int n = 0; n < kPrinters; ++n) fleet.queues.insert(std::to_string(setup.id) + "-" + printQueue(n));
    }
    return fleet;
}

FleetFootprint measureFleet(const Fleet& fleet) {
    FleetFootprint footprint;
    for (const auto& tillpod : fleet.tillpods) {
        if (!tillpod.process->running()) continue;
        ++footprint.running;
        footprint.rssMiB += rssMiB(tillpod.process->pid());
        footprint.threads += threadCount(tillpod.process->pid());
    }
    return footprint;
}

void printSilent(const Fleet& fleet, const std::set<std::string>& silent) {
    if (silent.empty()) return;
    std::printf("  %zu queues never answered\n", silent.size());
    std::set<std::string> shown;
    for (const auto& queue : silent) {
        const std::string id = queue.substr(0, queue.find('-'));
        // The size test comes first, so after three tillpods nothing more is inserted or printed.
        // Before that, a failed insert means this tillpod's log was already shown for another of
        // its queues.
        if (shown.size() >= 3 || !shown.insert(id).second) continue;
        // The queue "1002-0fe6-8110" gives id "1002" and index 2. An id below kFirstId becomes a
        // huge unsigned value, which the range check below also skips.
        const auto index = static_cast<std::size_t>(std::stoi(id) - kFirstId);
        if (index >= fleet.tillpods.size()) continue;
        std::printf("  silent: %s; log of tillpod %s:\n", queue.c_str(), id.c_str());
        std::istringstream log(fleet.tillpods[index].process->output());
        int lines = 0;
        for (std::string line; std::getline(log, line) && lines < 40; ++lines) std::printf("    %s\n", line.c_str());
    }
}

std::vector<std::string> ownQueues(const Fleet& fleet) {
    std::vector<std::string> own;
    for (const auto& queue : fleet.queues) {
        if (queue.ends_with("-main")) own.push_back(queue);
    }
    return own;
}

std::size_t waitUntilServed(testing::RabbitBroker& broker, const Fleet& fleet, Clock::time_point from,
                            std::chrono::seconds every) {
    std::size_t served = 0;
    auto progressAt = Clock::now();
    while (Clock::now() - progressAt < std::chrono::minutes(2)) {
        std::size_t now = 0;
        try {
            std::istringstream lines(broker.ctl({"list_queues", "--silent", "name", "consumers"}));
            for (std::string line; std::getline(lines, line);) {
                const auto tab = line.find('\t');
                if (tab != std::string::npos && fleet.queues.contains(line.substr(0, tab)) &&
                    std::atoi(line.c_str() + tab + 1) > 0) {
                    ++now;
                }
            }
        } catch (const std::exception& error) {
            std::printf("  list_queues failed: %s\n", error.what());
        }
        // Only a new highest count restarts the two minutes. A failed listing counts as 0 for this
        // round but leaves served alone, so the result is the best count seen, not the last one.
        if (now > served) progressAt = Clock::now();
        served = std::max(served, now);
        std::printf("  %.0f s: %zu of %zu queues served\n", secondsSince(from), now, fleet.queues.size());
        if (now == fleet.queues.size()) break;
        std::this_thread::sleep_for(every);
    }
    return served;
}

int brokerConnections(testing::RabbitBroker& broker) {
    std::string listed;
    try {
        listed = broker.ctl({"list_connections", "--silent", "name"});
    } catch (const std::exception& error) {
        std::printf("  list_connections failed: %s\n", error.what());
        // Tells a failed listing apart from 0, a node without connections.
        return -1;
    }
    std::istringstream lines(listed);
    int count = 0;
    for (std::string line; std::getline(lines, line);) count += line.empty() ? 0 : 1;
    return count;
}

}  // namespace tillpod::bench
