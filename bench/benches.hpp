#pragma once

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
    std::string tillpod;  // the tillpod program; empty: the one of this build
};

struct ClusterOptions {
    int tillpods = 200;
    int staggerMs = 20;
    int downSeconds = 20;  // how long the stopped node stays away
};

int runTable(const TableOptions& options);
int runFleet(const FleetOptions& options);
int runCluster(const ClusterOptions& options);

}  // namespace tillpod::bench
