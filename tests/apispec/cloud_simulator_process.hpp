#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/unique_fd.hpp"

namespace tillpod::testing {

// A program run in the background for one test: started with its standard
// output on a pipe, it counts as ready once it printed a line that starts with
// `readyPrefix` (that line is kept); stopped with SIGTERM and waited for when
// the object goes. Standard error is discarded.
class BackgroundProcess {
public:
    BackgroundProcess(std::vector<std::string> argv, const std::string& readyPrefix);
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    const std::string& readyLine() const { return readyLine_; }

private:
    pid_t pid_ = -1;
    UniqueFd output_;
    std::string readyLine_;
};

// The project's cloud simulator (tools/cloud_simulator), started on a free port
// of 127.0.0.1 for one test and stopped (SIGTERM, then waited for) when the
// object goes.
class CloudSimulator {
public:
    explicit CloudSimulator(std::vector<std::string> extraArgs = {});

    // The API's base URL, path prefix included ("http://127.0.0.1:<port>/api",
    // or https with --tls-cert).
    const std::string& baseUrl() const { return baseUrl_; }
    // The plain HTTP side, "http://127.0.0.1:<port>": the API's own, or with
    // --tls-cert the second port that serves the same cloud unencrypted.
    std::string origin() const;
    int port() const { return port_; }

    // The operator side, reached with a plain socket client of the test's own.
    nlohmann::json requests() const;
    nlohmann::json tillpods() const;
    // Attaches the tillpod with this activation code; false when none has it.
    bool attach(const std::string& activationCode) const;

private:
    BackgroundProcess process_;
    int port_ = 0;
    std::string baseUrl_;
};

struct PlainAnswer {
    int status = 0;
    std::string body;
};

// One request over a fresh connection ("Connection: close"), independent of the
// client under test.
PlainAnswer plainHttp(int port, const std::string& method, const std::string& path, const std::string& body = {});

}  // namespace tillpod::testing
