#pragma once

// What the benchmarks share: a raw rabbitmq-c requester, figures of a process
// read from /proc, and the servers under test.

#include <amqp.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/background_binary.hpp"
#include "support/temp_dir.hpp"

namespace tillpod::bench {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start);

// One connection that publishes requests and reads the replies from its own
// server-named queue (no acknowledgements, no heartbeats), on the calling
// thread only: nothing of it sits between a request and its reply.
class Requester {
public:
    explicit Requester(std::uint16_t port);
    ~Requester();
    Requester(const Requester&) = delete;
    Requester& operator=(const Requester&) = delete;

    void send(const std::string& queue, const std::string& body, const std::string& correlationId);
    struct Reply {
        std::string correlationId;
        std::string body;
    };
    // The next reply; nullopt when none came within `timeout`.
    std::optional<Reply> receive(std::chrono::milliseconds timeout);
    // Sends and waits for the reply with this correlation id (others are dropped).
    std::optional<Reply> call(const std::string& queue, const std::string& body, std::chrono::milliseconds timeout);

private:
    amqp_connection_state_t conn_ = nullptr;
    std::string replyQueue_;
    std::uint64_t next_ = 0;
};

// CPU time of all threads of `pid` so far (scheduler statistics, ns resolution).
double cpuSeconds(pid_t pid);
// Context switches (voluntary and not) of all threads of `pid` so far.
long contextSwitches(pid_t pid);
// The resident set (VmRSS) in MiB and the number of threads.
double rssMiB(pid_t pid);
int threadCount(pid_t pid);

// A server process under test, with the queue it serves.
struct Server {
    std::string name;
    std::string queue;
    std::unique_ptr<testing::TempDir> dir;
    std::unique_ptr<testing::BackgroundBinary> process;
};

Server startFloor(std::uint16_t port, const std::string& queue);
// The floor of a printer's queue: each request printed with lpr on `lprQueue`
// of the print scheduler at `cupsSocket`, then answered.
Server startFloorPrinter(std::uint16_t port, const std::string& queue, const std::string& lprQueue,
                         const std::string& cupsSocket);
Server startPika(std::uint16_t port, const std::string& queue);

// An attached tillpod (tillpod.conf holds everything, so it serves at once)
// with the given peripheral list entries; its own queue is "<id>-main".
struct TillpodSetup {
    int id = 1;
    std::string connectionString;
    std::string identifier = "bench-device";
    std::string token = "bench-token";
    std::vector<std::string> peripherals;  // "VVVVPPPP"
    std::string coreApiUrl = "http://127.0.0.1:9/api";
    std::map<std::string, std::string> extraEnv;
};
Server startTillpod(const TillpodSetup& setup);
// The program under test: the one given to useTillpodBinary (another build,
// for a before and after), else the tillpod of this build.
std::string tillpodBinary();
void useTillpodBinary(std::string path);
// The pieces of startTillpod: its files in `dir`, and its environment.
void writeTillpodFiles(const TillpodSetup& setup, testing::TempDir& dir);
std::map<std::string, std::string> tillpodEnvironment(const TillpodSetup& setup);
// VmRSS, RssAnon and RssFile of /proc/PID/status, in MiB.
struct Resident {
    double total = 0;
    double anonymous = 0;
    double file = 0;
};
Resident residentMiB(pid_t pid);
// The machine's load average over the last minute, as /proc/loadavg gives it.
std::string loadAverage();

// Waits until every queue has a consumer; false when `timeout` passed first.
bool waitForConsumers(std::uint16_t port, const std::vector<std::string>& queues, std::chrono::seconds timeout);

}  // namespace tillpod::bench
