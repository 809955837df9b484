#include "queue_probe.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

namespace tillpod::bench {

using namespace std::chrono_literals;

namespace {

// A node busy with thousands of clients may close a login that took longer
// than its handshake limit (10 s): try again, for a bounded time.
Requester loggedIn(std::uint16_t port) {
    const auto deadline = Clock::now() + 3min;
    for (;;) {
        try {
            return Requester(port);
        } catch (const std::exception& error) {
            if (Clock::now() >= deadline) throw;
            std::printf("  requester: %s; trying again\n", error.what());
            std::this_thread::sleep_for(2s);
        }
    }
}

}  // namespace

Sweep askEveryQueue(std::uint16_t port, const std::vector<std::string>& queues, Clock::time_point from,
                    std::chrono::seconds limit, std::chrono::seconds resend) {
    Sweep sweep;
    sweep.queues = queues.size();
    Requester requester = loggedIn(port);
    std::set<std::string> waiting(queues.begin(), queues.end());
    std::map<std::string, int> replies;  // correlation id -> replies seen
    int round = 0;
    auto askWaiting = [&] {
        ++round;
        for (const auto& queue : waiting) {
            requester.send(queue, queue.ends_with("-main") ? "version" : "fleet check\n",
                           queue + "#" + std::to_string(round));
            ++sweep.sent;
        }
    };
    const auto deadline = Clock::now() + limit;
    askWaiting();
    auto askedAt = Clock::now();
    while (!waiting.empty() && Clock::now() < deadline) {
        if (Clock::now() - askedAt >= resend) {
            askWaiting();
            askedAt = Clock::now();
        }
        auto reply = requester.receive(500ms);
        if (!reply) continue;
        if (++replies[reply->correlationId] > 1) ++sweep.duplicates;
        const std::string queue = reply->correlationId.substr(0, reply->correlationId.rfind('#'));
        if (waiting.erase(queue) > 0) sweep.lastFirstAnswer = secondsSince(from);
    }
    // Late replies to the earlier rounds still show a request run twice.
    const auto drainUntil = Clock::now() + 2s;
    while (Clock::now() < drainUntil) {
        auto reply = requester.receive(200ms);
        if (reply && ++replies[reply->correlationId] > 1) ++sweep.duplicates;
    }
    sweep.answered = queues.size() - waiting.size();
    sweep.silent = std::move(waiting);
    return sweep;
}

ProcessSampler::ProcessSampler(pid_t pid) : pid_(pid), started_(Clock::now()), cpuAtStart_(cpuSeconds(pid)) {
    peakRss_ = rssMiB(pid);
    thread_ = std::jthread([this](std::stop_token stop) {
        double lastCpu = cpuSeconds(pid_);
        auto lastAt = Clock::now();
        while (!stop.stop_requested()) {
            std::this_thread::sleep_for(1s);
            const double cpu = cpuSeconds(pid_);
            const auto at = Clock::now();
            const double percent = (cpu - lastCpu) / std::chrono::duration<double>(at - lastAt).count() * 100.0;
            if (percent > peakCpu_.load()) peakCpu_ = percent;
            if (const double rss = rssMiB(pid_); rss > peakRss_.load()) peakRss_ = rss;
            lastCpu = cpu;
            lastAt = at;
        }
    });
}

ProcessSampler::~ProcessSampler() {
    thread_.request_stop();
    thread_.join();
}

double ProcessSampler::meanCpuPercent() const {
    const double wall = secondsSince(started_);
    return wall > 0 ? (cpuSeconds(pid_) - cpuAtStart_) / wall * 100.0 : 0.0;
}

std::uintmax_t fileSize(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

long countLines(const std::string& path, std::uintmax_t offset, const std::string& needle) {
    std::ifstream file(path);
    file.seekg(static_cast<std::streamoff>(offset));
    auto lower = [](std::string text) {
        std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return text;
    };
    const std::string wanted = lower(needle);
    long count = 0;
    for (std::string line; std::getline(file, line);) count += lower(line).find(wanted) != std::string::npos ? 1 : 0;
    return count;
}

}  // namespace tillpod::bench
