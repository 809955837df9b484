// The fleet: many tillpods, each serving its own queue and five listed
// printers over connections of their own, against one private broker. How
// much of the broker does one tillpod take, and how does the whole fleet come
// back when the broker restarts under it?
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>
#include <thread>

#include "bench_support.hpp"
#include "benches.hpp"
#include "fleet_support.hpp"
#include "queue_probe.hpp"
#include "support/rabbitmq_broker.hpp"

namespace tillpod::bench {

namespace {

using namespace std::chrono_literals;

// One broker restart as seen by the fleet. Two clocks are in use: stopped and accepts count from
// the stop, while the sweep and servedAfter count from the moment the node is back. With a stop of
// 4 s and a start of 8 s, accepts is 12 and the other clock starts at 0 there.
struct Storm {
    std::string kind;
    double stopped = 0;       // s the stop took
    double accepts = 0;       // s from the stop until the node accepted a login again
    Sweep sweep;              // the tillpods' own queues, timed from the moment the node accepted again
    std::size_t served = 0;   // queues with their consumer again
    double servedAfter = 0;   // s after the node accepted again
    double peakRss = 0;
    double peakCpu = 0;
    double meanCpu = 0;
    long accepted = 0;        // connections the node accepted after its start
    long closed = 0;          // and closed again
    long errors = 0;          // AMQP connection errors it logged
    int connectionsAfter = 0;
    int connectionsLater = 0;  // 15 s later
};

// Stops the broker in the chosen way, starts it again and watches the tillpods return by
// themselves; nothing here restarts a tillpod. The fleet must already be connected, and the broker
// is left running for the next restart.
Storm restartUnderFleet(testing::RabbitBroker& broker, bool graceful, const Fleet& fleet) {
    const std::vector<std::string> queues = ownQueues(fleet);
    Storm storm;
    storm.kind = graceful ? "graceful stop" : "kill -9";
    std::printf("Broker restart (%s) with the fleet connected...\n", storm.kind.c_str());
    const std::string log = broker.dataDir() + "/log/" + broker.nodeName() + ".log";
    const auto t0 = Clock::now();
    if (graceful) {
        broker.stop();
    } else {
        broker.kill9();
    }
    storm.stopped = secondsSince(t0);
    // Taken between the stop and the start, so the counts below leave out the connections closed
    // by the shutdown and those of earlier restarts.
    const auto offset = fileSize(log);
    broker.start();
    storm.accepts = secondsSince(t0);
    const auto up = Clock::now();
    {
        // Made after the start because the restarted node has a new pid. The block limits sampling
        // to the recovery, so the 15 s pause below does not lower the mean CPU.
        ProcessSampler sampler(broker.beamPid());
        storm.sweep = askEveryQueue(broker.port(), queues, up, 10min, 60s);
        storm.served = waitUntilServed(broker, fleet, up, 2s);
        // The wait begins only after the sweep has ended, so this time includes the sweep and is
        // never shorter than it. It is the time by which both were done, not the moment the last
        // consumer appeared.
        storm.servedAfter = secondsSince(up);
        storm.peakRss = sampler.peakRssMiB();
        storm.peakCpu = sampler.peakCpuPercent();
        storm.meanCpu = sampler.meanCpuPercent();
    }
    std::printf("  %zu of %zu own queues answered, the last %.1f s after the node accepted again; %zu of %zu queues "
                "served %.1f s after it\n",
                storm.sweep.answered, storm.sweep.queues, storm.sweep.lastFirstAnswer, storm.served,
                fleet.queues.size(), storm.servedAfter);
    storm.connectionsAfter = brokerConnections(broker);
    // Clients that are still redialling would show up as a different count after this pause.
    std::this_thread::sleep_for(15s);
    storm.connectionsLater = brokerConnections(broker);
    // Read after the pause, so connections opened or dropped during those 15 s are counted as
    // well.
    storm.accepted = countLines(log, offset, "accepting AMQP connection");
    storm.closed = countLines(log, offset, "closing AMQP connection");
    storm.errors = countLines(log, offset, "error on AMQP connection");
    return storm;
}

// Raises the soft limit to the hard one, which needs no privileges. If that fails, the old limit
// stays and the run goes on.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

// Measures in a fixed order: the broker alone, the cold start, the idle fleet, then the restarts.
// Each step relies on the state left by the one before, so the baseline has to come before the
// first tillpod and the idle figures before the first restart. The result is 0 when everything
// settled and 1 otherwise.
int runFleet(const FleetOptions& options) {
    raiseDescriptorLimit();  // the broker inherits it: one descriptor per connection
    std::printf("Private broker starting...\n");
    testing::RabbitBroker broker;
    std::this_thread::sleep_for(5s);  // let the fresh node settle before the baseline
    const double brokerRssBefore = rssMiB(broker.beamPid());
    const double brokerIdleBefore = [&] {
        const pid_t beam = broker.beamPid();
        const double before = cpuSeconds(beam);
        std::this_thread::sleep_for(20s);
        // CPU seconds used over the 20 s of waiting, as a percentage of one core: 0.4 s gives 2 %.
        return (cpuSeconds(beam) - before) / 20.0 * 100.0;
    }();

    const auto started = Clock::now();
    Fleet fleet = startFleet(broker.url(), options.tillpods, options.staggerMs);
    std::printf("%zu tillpods started in %.1f s\n", fleet.tillpods.size(), secondsSince(started));
    const std::vector<std::string> queues = ownQueues(fleet);

    // Once every queue has its consumer, each is asked once (again after a
    // minute if its request was lost); durable queues keep the requests that
    // come while a tillpod redials.
    const std::size_t served = waitUntilServed(broker, fleet, started, 5s);
    const double servedAfter = secondsSince(started);
    // Timed from the first start, not from this call, so the last answer includes the launch of
    // the fleet and the wait for its consumers.
    const Sweep cold = askEveryQueue(broker.port(), queues, started, 10min, 60s);
    std::printf("  cold start: %zu of %zu queues answered, the last %.1f s after the first start\n", cold.answered,
                cold.queues, cold.lastFirstAnswer);
    printSilent(fleet, cold.silent);

    // Valid only until the first restart, which replaces the node's process; restartUnderFleet
    // asks for the pid again.
    const pid_t beam = broker.beamPid();
    const int connections = brokerConnections(broker);
    const double brokerRss = rssMiB(beam);
    const double before = cpuSeconds(beam);
    const auto idleStart = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(options.idleSeconds));
    // Divides by the time that really passed, since a sleep can last longer than asked.
    const double brokerIdle = (cpuSeconds(beam) - before) / secondsSince(idleStart) * 100.0;
    const FleetFootprint footprint = measureFleet(fleet);

    std::vector<Storm> storms;
    for (int i = 0; i < options.restarts; ++i) {
        // Each round makes two storms, the graceful one first, so the default of one restart gives
        // two rows. With 0 restarts the table stays empty and the cold start alone decides the
        // result.
        for (const bool graceful : {true, false}) {
            storms.push_back(restartUnderFleet(broker, graceful, fleet));
            printSilent(fleet, storms.back().sweep.silent);
        }
    }
    // Only its running count is printed, next to the earlier one, to show tillpods lost during the
    // restarts.
    const FleetFootprint afterStorms = measureFleet(fleet);

    // At least 1, so that an empty fleet does not divide by zero in the figures per tillpod.
    const double count = static_cast<double>(std::max<std::size_t>(fleet.tillpods.size(), 1));
    std::printf("\nFleet: %zu tillpods (own queue + 5 printers each) on one private broker; tillpod: %s\n",
                fleet.tillpods.size(), tillpodBinary().c_str());
    std::printf("| figure | value |\n|---|---|\n");
    std::printf("| tillpods running | %d of %zu (%d after the restarts) |\n", footprint.running, fleet.tillpods.size(),
                afterStorms.running);
    std::printf("| cold start: queues with their consumer | %zu of %zu, %.0f s after the first start |\n", served,
                fleet.queues.size(), servedAfter);
    std::printf("| cold start: own queues that answered \"version\" | %zu of %zu, the last %.1f s after the first start |\n",
                cold.answered, cold.queues, cold.lastFirstAnswer);
    std::printf("| requests answered more than once | %zu of %zu sent |\n", cold.duplicates, cold.sent);
    std::printf("| broker connections | %d (%.2f per tillpod) |\n", connections, connections / count);
    // The share per tillpod is the growth over the baseline, not the whole node: 600 MiB after 120
    // MiB with 200 tillpods is 2.40 MiB each.
    std::printf("| broker memory (RSS of the node) | %.0f MiB; %.0f MiB before the tillpods: %.2f MiB per tillpod |\n",
                brokerRss, brokerRssBefore, (brokerRss - brokerRssBefore) / count);
    std::printf("| broker idle CPU, %% of one core | %.2f %% (%.2f %% without clients) |\n", brokerIdle,
                brokerIdleBefore);
    // The mean is over the tillpods still running, unlike the broker's figures, which are divided
    // by the number started. With none running it prints 0.
    std::printf("| tillpods' own RSS, total and mean | %.0f MiB, %.2f MiB |\n", footprint.rssMiB,
                footprint.running ? footprint.rssMiB / footprint.running : 0.0);
    std::printf("| tillpods' threads, total and mean | %d, %.1f |\n", footprint.threads,
                footprint.running ? static_cast<double>(footprint.threads) / footprint.running : 0.0);

    std::printf("\nBroker restarts with the fleet connected (times from the stop; settled: the last queue "
                "answered and every queue had its consumer, in s after the node accepted a login again)\n");
    std::printf("| restart | stop took s | accepts again after s | own queues answered | last answer after s | "
                "queues served again | all served after s | "
                "answered twice | node peak RSS MiB | node CPU peak / mean %% of one core | connections accepted "
                "/ closed / errors | connections then, 15 s later |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    // The verdict starts from the cold start and can only turn to no: one queue without an answer,
    // or one request answered twice, decides it for the whole run.
    bool allSettled = cold.answered == cold.queues && cold.duplicates == 0;
    for (const auto& s : storms) {
        std::printf(
            "| %s | %.1f | %.1f | %zu of %zu | %.1f | %zu of %zu | %.1f | %zu | %.0f | %.0f / %.0f | %ld / %ld / %ld | "
            "%d, %d |\n",
            s.kind.c_str(), s.stopped, s.accepts, s.sweep.answered, s.sweep.queues, s.sweep.lastFirstAnswer, s.served,
            fleet.queues.size(), s.servedAfter, s.sweep.duplicates, s.peakRss, s.peakCpu, s.meanCpu, s.accepted, s.closed, s.errors,
                    s.connectionsAfter, s.connectionsLater);
        // A restart counts as settled when all own queues answered, every queue, printers
        // included, has its consumer, nothing was answered twice, and the number of connections
        // held still for 15 s. A change from 1200 to 1198 is enough for a no.
        allSettled = allSettled && s.sweep.answered == s.sweep.queues && s.served == fleet.queues.size() &&
                     s.sweep.duplicates == 0 &&
                     s.connectionsAfter == s.connectionsLater;
    }
    std::printf("settled every time: %s\n", allSettled ? "yes" : "no");
    return allSettled ? 0 : 1;
}

}  // namespace tillpod::bench
