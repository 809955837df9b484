#pragma once

#include <cstdint>
#include <string>

namespace tillpod::bench {

struct TableOptions {
    int rounds = 5;
    int requests = 2000;  // per round and server, sequential and again pipelined
    int window = 16;      // requests in flight when pipelined
    int idleSeconds = 60;
    int prints = 30;
    int restarts = 2;  // per kind (graceful stop, kill -9)
};

struct FleetOptions {
    int tillpods = 200;
    int staggerMs = 0;  // between two starts; 0: all at once
    int idleSeconds = 60;
    int restarts = 1;   // broker restarts with the fleet connected, per kind (graceful stop, kill -9)
};

struct ClusterOptions {
    int tillpods = 200;
    int staggerMs = 20;
    int downSeconds = 20;  // how long the stopped node stays away
};

struct PrintOptions {
    int prints = 200;       // pairs of a print request and a bare lpr
    int pauseSeconds = 0;   // after the tillpod serves, before the first pair (to attach a profiler)
};

struct FootprintOptions {
    int runs = 2;    // the five logging modes, one after the other, this many times
    int rounds = 5;  // of requests on every queue before the second reading
};

int runTable(const TableOptions& options);
int runFootprint(const FootprintOptions& options);
int runPrint(const PrintOptions& options);
// The six-queue footprint per logging mode (a table), against a running broker
// and a print scheduler with raw queues 0fe6-8110 to 0fe6-8114; the tillpods
// get ids from `firstId` on.
void printFootprintByLogMode(std::uint16_t port, const std::string& brokerUrl, const std::string& cupsSocket,
                             int firstId, int rounds);
int runFleet(const FleetOptions& options);
int runCluster(const ClusterOptions& options);

}  // namespace tillpod::bench
