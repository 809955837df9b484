#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace tillpod::testing {

struct BinaryRun {
    int exitStatus = -1;  // -1 when killed by a signal
    std::string out;
    std::string err;
};

// Path of the built tillpod program (from $TILLPOD_BINARY, set by CTest).
std::string tillpodBinary();

// argv and environment as the NULL-terminated arrays that execve takes; they
// point into this object, so it must outlive the exec call.
class ExecArrays {
public:
    ExecArrays(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
    char* const* argv() { return argp_.data(); }
    char* const* envp() { return envp_.data(); }

private:
    std::vector<std::string> args_;
    std::vector<std::string> envStrings_;
    std::vector<char*> argp_;
    std::vector<char*> envp_;
};

// Runs a program in `workdir` with exactly `env` as its environment, collecting
// standard output and error; it is killed after `timeout`.
BinaryRun runBinary(const std::vector<std::string>& argv, const std::string& workdir,
                    const std::map<std::string, std::string>& env,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace tillpod::testing
