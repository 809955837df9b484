#pragma once

// Asking many queues at once whether they answer, and watching a broker's
// process while they come back.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"

namespace tillpod::bench {

struct Sweep {
    std::size_t queues = 0;
    std::size_t answered = 0;      // queues that answered at least one request
    double lastFirstAnswer = 0;    // seconds after `from` when the last of them answered for the first time
    std::size_t duplicates = 0;    // replies to a request that had been answered already
    std::size_t sent = 0;
    std::set<std::string> silent;  // queues that never answered
};

// Publishes one request to each queue (through the broker at `port`) and
// collects the replies until every queue answered once or `limit` passed.
// A request to a queue that is missing or whose node is down is lost, so the
// still silent queues are asked again, with new correlation ids, every
// `resend`. Printers get a one-line job, the tillpods' own queues "version".
Sweep askEveryQueue(std::uint16_t port, const std::vector<std::string>& queues, Clock::time_point from,
                    std::chrono::seconds limit, std::chrono::seconds resend);

// Samples a process's CPU and resident set once a second from a thread of its
// own, until destroyed.
class ProcessSampler {
public:
    explicit ProcessSampler(pid_t pid);
    ~ProcessSampler();
    ProcessSampler(const ProcessSampler&) = delete;
    ProcessSampler& operator=(const ProcessSampler&) = delete;

    double peakCpuPercent() const { return peakCpu_.load(); }  // of one core, over one second
    double peakRssMiB() const { return peakRss_.load(); }
    // CPU over the whole time since construction, % of one core.
    double meanCpuPercent() const;

private:
    pid_t pid_;
    Clock::time_point started_;
    double cpuAtStart_;
    std::atomic<double> peakCpu_{0};
    std::atomic<double> peakRss_{0};
    std::jthread thread_;
};

// Lines of a log file past byte `offset` that contain `needle` (any case).
long countLines(const std::string& path, std::uintmax_t offset, const std::string& needle);
std::uintmax_t fileSize(const std::string& path);

}  // namespace tillpod::bench
