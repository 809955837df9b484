// A fleet on a three-node cluster behind haproxy: one node stops (gracefully,
// then with kill -9) and comes back, first with plain classic queues (each
// lives on one node), then with the queues mirrored on two nodes.
#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <thread>

#include "bench_support.hpp"
#include "benches.hpp"
#include "fleet_support.hpp"
#include "queue_probe.hpp"
#include "rabbit_cluster.hpp"
#include "support/amqp_test_client.hpp"

namespace tillpod::bench {

namespace {

using namespace std::chrono_literals;

constexpr int kSurvivor = 0;  // asked for everything; never stopped

// How an Erlang pid of node `n` starts in the CLI's listings: "<name" of the
// node's name up to its '@'. Built by appending, not by "<" + a temporary: g++ 12
// warns falsely (-Wrestrict) about the latter on 32-bit ARM.
std::string pidPrefix(RabbitCluster& cluster, int n) {
    const std::string& name = cluster.node(n).nodeName();
    std::string prefix = "<";
    prefix.append(name, 0, name.find('@'));
    return prefix;
}

// Queue name -> the node its master process runs on (index), as the survivor sees it.
std::map<std::string, int> queueHomes(RabbitCluster& cluster) {
    std::map<std::string, int> homes;
    std::istringstream lines(cluster.node(kSurvivor).ctl({"list_queues", "--silent", "name", "pid"}));
    for (std::string line; std::getline(lines, line);) {
        const auto tab = line.find('\t');
        if (tab == std::string::npos) continue;
        for (int n = 0; n < RabbitCluster::kNodes; ++n) {
            if (line.find(pidPrefix(cluster, n)) != std::string::npos) homes[line.substr(0, tab)] = n;
        }
    }
    return homes;
}

// Client connections per node (the CLI lists those of the whole cluster).
std::map<int, int> connectionsPerNode(RabbitCluster& cluster) {
    std::map<int, int> counts;
    std::istringstream lines(cluster.node(kSurvivor).ctl({"list_connections", "--silent", "pid"}));
    for (std::string line; std::getline(lines, line);) {
        for (int n = 0; n < RabbitCluster::kNodes; ++n) {
            counts[n] += line.find(pidPrefix(cluster, n)) != std::string::npos ? 1 : 0;
        }
    }
    return counts;
}

struct Loss {
    std::string what;
    int node = 0;
    std::size_t homed = 0;              // queues on the stopped node when it stopped
    std::size_t homedAnswered = 0;      // of those, answered while it was away
    std::size_t othersAnswered = 0;     // the other queues answered while it was away
    std::size_t others = 0;
    double othersLast = 0;              // s after the stop when the last of those answered
    std::string refusal;                // what a declare of a homed queue got while it was away
    double backAfter = 0;               // s from the stop until the node accepted again
    Sweep afterReturn;                  // timed from the moment the node accepted again
    std::size_t duplicates = 0;         // over both sweeps
    std::size_t served = 0;             // queues (printers too) with their consumer after the return
    double servedAfter = 0;
    int running = 0;
};

// The node other than the survivor that holds the most queue masters now
// (mirrored masters stay where a loss moved them).
int busiestNode(const std::map<std::string, int>& homes) {
    std::map<int, int> masters;
    for (const auto& [queue, home] : homes) ++masters[home];
    int busiest = 1;
    for (int n = 1; n < RabbitCluster::kNodes; ++n) busiest = masters[n] > masters[busiest] ? n : busiest;
    return busiest;
}

Loss loseNode(RabbitCluster& cluster, const Fleet& fleet, bool graceful, bool mirrored, int downSeconds) {
    Loss loss;
    const auto homes = queueHomes(cluster);
    const int lost = busiestNode(homes);
    loss.what = std::string(mirrored ? "mirrored (ha-mode exactly 2)" : "classic") + ", " +
                (graceful ? "graceful stop" : "kill -9");
    loss.node = lost;
    std::printf("Node %d lost: %s...\n", lost, loss.what.c_str());
    const std::vector<std::string> queues = ownQueues(fleet);
    std::vector<std::string> homed;
    for (const auto& queue : queues) {
        const auto it = homes.find(queue);
        if (it != homes.end() && it->second == lost) homed.push_back(queue);
    }
    loss.homed = homed.size();
    loss.others = queues.size() - homed.size();

    testing::RabbitBroker& victim = cluster.node(lost);
    const auto t0 = Clock::now();
    if (graceful) {
        victim.stop();
    } else {
        victim.kill9();
    }
    std::this_thread::sleep_for(2s);
    if (!homed.empty()) {
        try {
            testing::AmqpTestClient client(cluster.node(kSurvivor).port());
            (void)client.queueState(homed.front());
            loss.refusal = "accepted";
        } catch (const std::exception& error) {
            loss.refusal = error.what();
        }
    }
    const auto absence = std::chrono::seconds(std::max(downSeconds - 2, 5));
    const Sweep away = askEveryQueue(cluster.node(kSurvivor).port(), queues, t0, absence, 5s);
    for (const auto& queue : queues) {
        if (away.silent.contains(queue)) continue;
        if (std::find(homed.begin(), homed.end(), queue) != homed.end()) {
            ++loss.homedAnswered;
        } else {
            ++loss.othersAnswered;
        }
    }
    loss.othersLast = away.lastFirstAnswer;
    victim.start();
    loss.backAfter = secondsSince(t0);
    const auto up = Clock::now();
    loss.afterReturn = askEveryQueue(cluster.node(kSurvivor).port(), queues, up, 3min, 10s);
    loss.served = waitUntilServed(cluster.node(kSurvivor), fleet, up, 2s);
    loss.servedAfter = secondsSince(up);
    loss.duplicates = away.duplicates + loss.afterReturn.duplicates;
    loss.running = measureFleet(fleet).running;
    std::printf("  %zu of %zu queues answered after the node's return, the last %.1f s after it accepted again\n",
                loss.afterReturn.answered, loss.afterReturn.queues, loss.afterReturn.lastFirstAnswer);
    printSilent(fleet, loss.afterReturn.silent);
    return loss;
}

}  // namespace

int runCluster(const ClusterOptions& options) {
    std::printf("Three clustered RabbitMQ nodes and haproxy starting...\n");
    RabbitCluster cluster;
    const auto started = Clock::now();
    Fleet fleet = startFleet(cluster.url(), options.tillpods, options.staggerMs);
    std::printf("%zu tillpods started through haproxy in %.1f s\n", fleet.tillpods.size(), secondsSince(started));
    const std::vector<std::string> queues = ownQueues(fleet);
    (void)waitUntilServed(cluster.node(kSurvivor), fleet, started, 5s);
    const Sweep cold = askEveryQueue(cluster.node(kSurvivor).port(), queues, started, 5min, 30s);
    std::printf("  cold start: %zu of %zu queues answered, the last %.1f s after the first start\n", cold.answered,
                cold.queues, cold.lastFirstAnswer);
    printSilent(fleet, cold.silent);

    std::printf("\nCluster: %zu tillpods through haproxy on three nodes\n", fleet.tillpods.size());
    std::printf("| node | connections | queues (masters) | RSS MiB |\n|---|---|---|---|\n");
    {
        const auto homes = queueHomes(cluster);
        auto connections = connectionsPerNode(cluster);
        for (int n = 0; n < RabbitCluster::kNodes; ++n) {
            int homed = 0;
            for (const auto& [queue, home] : homes) homed += home == n && fleet.queues.contains(queue) ? 1 : 0;
            std::printf("| %d | %d | %d | %.0f |\n", n, connections[n], homed,
                        rssMiB(cluster.node(n).beamPid()));
        }
    }
    std::printf("cold start: %zu of %zu queues answered, %.1f s after the first start; answered twice: %zu\n\n",
                cold.answered, cold.queues, cold.lastFirstAnswer, cold.duplicates);

    std::vector<Loss> losses;
    for (const bool mirrored : {false, true}) {
        if (mirrored) {
            cluster.node(kSurvivor).ctl({"set_policy", "--apply-to", "queues", "two-copies", "^",
                                         R"({"ha-mode":"exactly","ha-params":2,"ha-sync-mode":"automatic"})"});
            std::this_thread::sleep_for(10s);  // mirrors start and sync (the queues are empty)
        }
        for (const bool graceful : {true, false}) {
            losses.push_back(loseNode(cluster, fleet, graceful, mirrored, options.downSeconds));
        }
    }

    std::printf("\nOne node of three lost for %d s with %zu tillpods connected through haproxy (times in s)\n",
                options.downSeconds, fleet.tillpods.size());
    std::printf("| queues, loss | node lost | queues on it | of those answering while it was away | other queues "
                "answering while it was away (last after s) | declare of a queue on the lost node while away | "
                "node accepts again after | every own queue answers again | last answer after the node's return | "
                "queues served again (printers too), after s | "
                "answered twice | tillpods running, none restarted |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    bool sound = cold.answered == cold.queues && cold.duplicates == 0;
    for (const auto& loss : losses) {
        const auto code = loss.refusal.find("404");
        std::string refusal = loss.refusal.substr(code == std::string::npos ? 0 : code, 160);
        for (auto& c : refusal) c = c == '|' || c == '\n' ? ' ' : c;
        std::printf("| %s | %d | %zu | %zu | %zu of %zu (%.1f) | %s | %.1f | %zu of %zu | %.1f | %zu of %zu, %.1f | %zu | %d of %zu |\n",
                    loss.what.c_str(), loss.node, loss.homed, loss.homedAnswered, loss.othersAnswered, loss.others,
                    loss.othersLast, refusal.c_str(), loss.backAfter, loss.afterReturn.answered,
                    loss.afterReturn.queues, loss.afterReturn.lastFirstAnswer, loss.served, fleet.queues.size(),
                    loss.servedAfter, loss.duplicates, loss.running,
                    fleet.tillpods.size());
        sound = sound && loss.afterReturn.answered == loss.afterReturn.queues && loss.served == fleet.queues.size() &&
                loss.duplicates == 0;
    }
    std::printf("every queue answered again after every loss, nothing twice: %s\n", sound ? "yes" : "no");
    return sound ? 0 : 1;
}

}  // namespace tillpod::bench
