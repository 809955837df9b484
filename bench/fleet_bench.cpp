// The fleet: many tillpods, each serving its own queue and five recorded
// printers over connections of their own, against one private broker. How
// much of the broker does one tillpod take?
#include <sys/resource.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <thread>

#include "bench_support.hpp"
#include "benches.hpp"
#include "support/cups_server.hpp"
#include "support/rabbitmq_broker.hpp"

namespace tillpod::bench {

namespace {

using namespace std::chrono_literals;

constexpr int kPrinters = 5;
constexpr int kFirstId = 1000;

std::string printQueue(int n) { return "0fe6-" + std::to_string(8110 + n); }

// The queues among `expected` that have a consumer now.
std::set<std::string> servedQueues(testing::RabbitBroker& broker, const std::set<std::string>& expected) {
    std::set<std::string> served;
    std::istringstream lines(broker.ctl({"list_queues", "--silent", "name", "consumers"}));
    for (std::string line; std::getline(lines, line);) {
        const auto tab = line.find('\t');
        if (tab == std::string::npos) continue;
        const std::string name = line.substr(0, tab);
        if (expected.contains(name) && std::atoi(line.c_str() + tab + 1) > 0) served.insert(name);
    }
    return served;
}

int connectionCount(testing::RabbitBroker& broker) {
    std::istringstream lines(broker.ctl({"list_connections", "--silent", "name"}));
    int count = 0;
    for (std::string line; std::getline(lines, line);) count += line.empty() ? 0 : 1;
    return count;
}

void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int runFleet(const FleetOptions& options) {
    raiseDescriptorLimit();  // the broker inherits it: one descriptor per connection
    std::printf("Private broker and print scheduler starting...\n");
    testing::RabbitBroker broker;
    testing::CupsServer cups;
    for (int n = 0; n < kPrinters; ++n) cups.addRawQueue(printQueue(n));
    std::this_thread::sleep_for(5s);  // let the fresh node settle before the baseline
    const pid_t beam = broker.beamPid();
    const double brokerRssBefore = rssMiB(beam);
    const double brokerIdleBefore = [&] {
        const double before = cpuSeconds(beam);
        std::this_thread::sleep_for(20s);
        return (cpuSeconds(beam) - before) / 20.0 * 100.0;
    }();

    std::set<std::string> expected;
    std::vector<Server> tillpods;
    const auto started = Clock::now();
    for (int i = 0; i < options.tillpods; ++i) {
        TillpodSetup setup;
        setup.id = kFirstId + i;
        setup.connectionString = broker.url();
        for (int n = 0; n < kPrinters; ++n) setup.peripherals.push_back("0fe6" + std::to_string(8110 + n));
        setup.extraEnv["CUPS_SERVER"] = cups.socketPath();
        if (options.staggerMs > 0 && i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options.staggerMs));
        try {
            tillpods.push_back(startTillpod(setup));
        } catch (const std::exception& error) {
            std::printf("starting tillpod %d failed: %s\n", i + 1, error.what());
            break;
        }
        expected.insert(std::to_string(setup.id) + "-main");
        for (int n = 0; n < kPrinters; ++n) expected.insert(std::to_string(setup.id) + "-" + printQueue(n));
    }
    std::printf("%zu tillpods started in %.1f s\n", tillpods.size(), secondsSince(started));

    // Waits until every queue is served, or until a minute passed without one more.
    std::set<std::string> served;
    auto progressAt = Clock::now();
    while (Clock::now() - progressAt < 60s) {
        const auto now = servedQueues(broker, expected);
        if (now.size() > served.size()) progressAt = Clock::now();
        served = now;
        std::printf("  %.0f s: %zu of %zu queues served\n", secondsSince(started), served.size(), expected.size());
        if (served.size() == expected.size()) break;
        std::this_thread::sleep_for(10s);
    }
    const double allServedAfter = secondsSince(started);
    // Why a queue is not served: what its tillpod logged.
    for (std::size_t i = 0; i < tillpods.size(); ++i) {
        const std::string prefix = std::to_string(kFirstId + static_cast<int>(i)) + "-";
        bool missing = !served.contains(prefix + "main");
        for (int n = 0; n < kPrinters; ++n) missing = missing || !served.contains(prefix + printQueue(n));
        if (!missing) continue;
        std::string names;
        if (!served.contains(prefix + "main")) names += " " + prefix + "main";
        for (int n = 0; n < kPrinters; ++n) {
            if (!served.contains(prefix + printQueue(n))) names += " " + prefix + printQueue(n);
        }
        std::printf("  not served:%s; its log:\n", names.c_str());
        std::istringstream log(tillpods[i].process->output());
        for (std::string line; std::getline(log, line);) std::printf("    %s\n", line.c_str());
    }

    // Every queue is asked once: "version" for the tillpods, a short job for
    // the printers (a reply of any text counts as an answer).
    std::set<std::string> answered;
    {
        Requester requester(broker.port());
        std::vector<std::string> queues(expected.begin(), expected.end());
        std::size_t sent = 0;
        constexpr std::size_t kWindow = 64;
        auto sendNext = [&] {
            const std::string& queue = queues[sent++];
            requester.send(queue, queue.ends_with("-main") ? "version" : "fleet check\n", queue);
        };
        while (sent < std::min(kWindow, queues.size())) sendNext();
        const auto answerDeadline = Clock::now() + 10min;
        while (answered.size() < queues.size() && Clock::now() < answerDeadline) {
            auto reply = requester.receive(30s);
            if (!reply) break;
            answered.insert(reply->correlationId);
            if (sent < queues.size()) sendNext();
        }
    }

    const int connections = connectionCount(broker);
    const double brokerRss = rssMiB(beam);
    const double before = cpuSeconds(beam);
    const auto idleStart = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(options.idleSeconds));
    const double brokerIdle = (cpuSeconds(beam) - before) / secondsSince(idleStart) * 100.0;
    double tillpodRss = 0;
    int tillpodThreads = 0;
    int running = 0;
    for (const auto& tillpod : tillpods) {
        if (!tillpod.process->running()) continue;
        ++running;
        tillpodRss += rssMiB(tillpod.process->pid());
        tillpodThreads += threadCount(tillpod.process->pid());
    }
    const double count = static_cast<double>(std::max<std::size_t>(tillpods.size(), 1));
    std::printf("\nFleet: %zu tillpods (own queue + %d printers each) on one private broker\n", tillpods.size(),
                kPrinters);
    std::printf("| figure | value |\n|---|---|\n");
    std::printf("| tillpods running | %d of %zu |\n", running, tillpods.size());
    std::printf("| queues served | %zu of %zu (%.0f s after the start) |\n", served.size(), expected.size(),
                allServedAfter);
    std::printf("| queues that answered a request | %zu of %zu |\n", answered.size(), expected.size());
    std::printf("| broker connections | %d (%.2f per tillpod) |\n", connections, connections / count);
    std::printf("| broker memory (RSS of the node) | %.0f MiB; %.0f MiB before the tillpods: %.2f MiB per tillpod |\n",
                brokerRss, brokerRssBefore, (brokerRss - brokerRssBefore) / count);
    std::printf("| broker idle CPU, %% of one core | %.2f %% (%.2f %% without clients) |\n", brokerIdle,
                brokerIdleBefore);
    std::printf("| tillpods' own RSS, mean | %.2f MiB |\n", running ? tillpodRss / running : 0.0);
    std::printf("| tillpods' threads, mean | %.1f |\n", running ? static_cast<double>(tillpodThreads) / running : 0.0);
    return answered.size() == expected.size() ? 0 : 1;
}

}  // namespace tillpod::bench
