#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/environment.hpp"
#include "common/error.hpp"

namespace tillpod {

// How a finished child process ended.
struct ProcessOutcome {
    bool exited = false;   // ended by exit(); otherwise killed by a signal
    int exitStatus = 0;    // valid when exited
    int signal = 0;        // valid when !exited
    bool timedOut = false; // killed by us after the time limit
    std::string output;    // standard output, when captured

    bool succeeded() const { return exited && exitStatus == 0; }
    // "exit status 1", "signal: killed", "timed out after 60 s"...
    std::string describe() const;
};

enum class StdoutMode { Discard, Capture };

struct ProcessSpec {
    // argv[0] is looked up in PATH of `env` unless it contains a slash.
    std::vector<std::string> argv;
    // Environment of the child; null means a snapshot of processEnvironment().
    std::shared_ptr<const EnvMap> env;
    StdoutMode stdoutMode = StdoutMode::Discard;
    // The child is killed when it runs longer than this.
    std::optional<std::chrono::milliseconds> timeout;
    // Captured output beyond this many bytes is read and dropped.
    std::size_t maxOutput = 1 << 20;
};

// Runs a program without a shell: standard input from /dev/null, standard error
// discarded, standard output discarded or captured. Waits for it to end. An error
// means the program could not be started at all; how it ended is in the outcome.
Result<ProcessOutcome> runProcess(const ProcessSpec& spec);

// PATH lookup as execvp does it, but in the given environment table.
Result<std::string> findExecutable(const std::string& name, const EnvMap& env);

}  // namespace tillpod
