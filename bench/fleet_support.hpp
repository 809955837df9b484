#pragma once

// Many tillpods at once: started, their queues named, their footprint read.

#include <set>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "support/rabbitmq_broker.hpp"

namespace tillpod::bench {

struct Fleet {
    std::vector<Server> tillpods;  // ids from 1000 on
    std::set<std::string> queues;  // "<id>-main" and "<id>-0fe6-811N" of every tillpod started
};

// Starts `count` attached tillpods serving their own queue and five listed
// printers, each over its own connection to `url`, `staggerMs` apart. The
// printers have no print scheduler behind them: a request makes lpr fail at
// once and the reply is an error, which is all a fleet needs to show that the
// queue answers.
Fleet startFleet(const std::string& url, int count, int staggerMs);

struct FleetFootprint {
    int running = 0;
    double rssMiB = 0;  // total
    int threads = 0;    // total
};
FleetFootprint measureFleet(const Fleet& fleet);

// For the queues in `silent`: which tillpod they belong to and what it logged
// (the first few tillpods only).
void printSilent(const Fleet& fleet, const std::set<std::string>& silent);

// Waits until every queue of the fleet has a consumer (asking the node every
// `every`), or until two minutes passed without one more; the number served.
std::size_t waitUntilServed(testing::RabbitBroker& broker, const Fleet& fleet, Clock::time_point from,
                            std::chrono::seconds every);

// The tillpods' own queues ("<id>-main"): those a fleet asks, with "version".
// A printer's request runs lpr, and thousands of lpr at once measure the
// machine's fork rate, not the broker.
std::vector<std::string> ownQueues(const Fleet& fleet);

// Client connections of the node now (`rabbitmqctl list_connections`).
int brokerConnections(testing::RabbitBroker& broker);

}  // namespace tillpod::bench
