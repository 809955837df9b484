#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tillpod::testing {

// A program running in the background for the length of a test, standard output
// and error going to one file; killed (and reaped) by the destructor.
class BackgroundBinary {
public:
    BackgroundBinary(const std::vector<std::string>& argv, const std::string& workdir,
                     const std::map<std::string, std::string>& env);
    ~BackgroundBinary();
    BackgroundBinary(const BackgroundBinary&) = delete;
    BackgroundBinary& operator=(const BackgroundBinary&) = delete;

    pid_t pid() const { return pid_; }
    std::string output() const;
    // Waits until the output contains `text`; false when the time is up or the
    // program ended first.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;
    bool running() const;
    // Sends a signal to the program (nothing once it has ended).
    void signal(int signal) const;
    // Waits up to `timeout` for the program to end; its wait status (as
    // waitpid gives it), or nullopt while it still runs.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout) const;

private:
    // Collects the program's status once it has ended; true when it has.
    bool reaped() const;

    pid_t pid_ = -1;
    mutable std::optional<int> status_;
    std::string outputFile_;
};

// Threads and open descriptors of this process, for checks that nothing leaked.
int threadCount();
int openDescriptorCount();

}  // namespace tillpod::testing
