#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/environment.hpp"
#include "common/unique_fd.hpp"

namespace tillpod::testing {

// Waits for the process behind `pidfd` to end, up to `timeout`; true when it has.
bool pollEnded(const UniqueFd& pidfd, std::chrono::milliseconds timeout);

// A daemon started by a test fixture, in a session of its own; the destructor
// ends the whole session, so nothing it started outlives the fixture.
class DaemonSession {
public:
    // The leader's id is kept in `pidFile` while it runs (empty: not kept), for
    // a watcher that cleans up after a test program that died.
    explicit DaemonSession(std::string pidFile = {}) : pidFile_(std::move(pidFile)) {}
    ~DaemonSession();
    DaemonSession(const DaemonSession&) = delete;
    DaemonSession& operator=(const DaemonSession&) = delete;

    // Standard output and error go to `outputFile`; standard input comes from
    // `input` when given, else /dev/null. Throws std::runtime_error on failure.
    void start(const std::vector<std::string>& argv, const EnvMap& env, const std::string& outputFile,
               int input = -1);
    pid_t pid() const { return pid_; }
    bool running() const;
    // Waits up to `timeout` for the session leader to end; true when it has.
    bool waitEnded(std::chrono::milliseconds timeout) const;
    // SIGTERM to the session, up to `grace` to end, then end().
    void terminate(std::chrono::milliseconds grace);
    // SIGKILL to whatever is left of the session, then reaps the leader.
    void end();

private:
    void record(const std::string& text) const;

    std::string pidFile_;
    pid_t pid_ = -1;
};

}  // namespace tillpod::testing
