#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/environment.hpp"
#include "common/unique_fd.hpp"
#include "support/daemon_session.hpp"
#include "support/temp_dir.hpp"

namespace tillpod::testing {

struct RabbitBrokerOptions {
    // Also listen for amqps, with a certificate for "localhost" from a test CA.
    bool tls = false;
    // For nodes that form a cluster: the Erlang cookie they share, and the
    // port of an epmd already running (another node's) instead of one of
    // this node's own.
    std::string cookie{};
    std::uint16_t epmdPort = 0;
};

// A private RabbitMQ node for one test program: its own data directory, node
// name, AMQP port and epmd, so that test programs run in parallel never meet.
// The node runs in a session of its own; the destructor stops it, ends the epmd
// it started and removes the directory. Should the test program die without
// running destructors (a crash, SIGKILL), a watcher notices and ends both.
//
// The constructor and start() return once guest can log in over AMQP, and throw
// std::runtime_error (with the end of the broker's log) when that does not happen
// within 60 s. Not thread-safe: drive it from the test's thread.
class RabbitBroker {
public:
    using Options = RabbitBrokerOptions;

    RabbitBroker() : RabbitBroker(Options{}) {}
    explicit RabbitBroker(Options options);
    ~RabbitBroker();
    RabbitBroker(const RabbitBroker&) = delete;
    RabbitBroker& operator=(const RabbitBroker&) = delete;

    std::uint16_t port() const { return port_; }
    std::uint16_t tlsPort() const { return tlsPort_; }  // 0 without TLS
    std::uint16_t epmdPort() const { return epmdPort_; }
    // "amqp://guest:guest@127.0.0.1:PORT"
    std::string url() const;
    // "amqps://guest:guest@localhost:TLSPORT": the certificate names localhost only.
    std::string tlsUrl() const;
    // The CA that signed the server certificate, and an unrelated one.
    std::string caFile() const { return dir_.file("tls/ca.pem"); }
    std::string wrongCaFile() const { return dir_.file("tls/wrong-ca.pem"); }
    const std::string& nodeName() const { return node_; }
    const std::string& dataDir() const { return dir_.path(); }

    bool running();
    // Graceful stop (`rabbitmqctl shutdown`); durable queues and persistent
    // messages stay in the data directory. No-op when stopped.
    void stop();
    // Starts the node again on the same data directory and ports. No-op when running.
    void start();
    // SIGKILL to the Erlang VM: a crash without any goodbye to clients.
    void kill9();
    // SIGSTOP / SIGCONT to the Erlang VM: sockets stay open but nothing answers.
    void freeze();
    void thaw();
    // Forces a server-side close of every client connection.
    void closeAllConnections(const std::string& reason);
    int connectionCount();
    // Runs `rabbitmqctl -n NODE ARGS...` and returns its standard output; throws
    // with its error output when it fails.
    std::string ctl(std::vector<std::string> args);

    // The Erlang VM's process id (from the pid file), -1 when stopped.
    pid_t beamPid() const;
    pid_t epmdPid() const { return epmd_.pid(); }
    // How long the last start took until guest could log in.
    std::chrono::milliseconds lastStartDuration() const { return lastStartDuration_; }
    // The end of the broker's own log and console output, for failure messages.
    std::string logTail(std::size_t bytes = 4000) const;

private:

    void generateCertificates() const;
    void writeConfiguration() const;
    void startWatcher();
    void startEpmd();
    void waitUntilReady(std::chrono::steady_clock::time_point started);
    // Kills the VM and its session without asking.
    void forceEnd();
    std::string runCtl(std::vector<std::string> args, std::chrono::milliseconds timeout);
    EnvMap environment() const;

    Options options_;
    TempDir dir_;  // declared first: removed after both daemons have ended
    std::string node_;
    std::uint16_t port_ = 0;
    std::uint16_t distPort_ = 0;
    std::uint16_t epmdPort_ = 0;
    std::uint16_t tlsPort_ = 0;
    std::chrono::milliseconds lastStartDuration_{0};
    pid_t beam_ = -1;  // the VM, once the node is ready
    UniqueFd lifeline_;  // write end of the watcher's pipe: closes when this process ends
    DaemonSession watcher_;
    DaemonSession epmd_{dir_.file("epmd.session")};
    DaemonSession server_{dir_.file("server.session")};  // declared last: the node ends before its epmd
};

}  // namespace tillpod::testing
