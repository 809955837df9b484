#include "support/rabbitmq_broker.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>

#include "common/unique_fd.hpp"
#include "platform/process.hpp"
#include "support/amqp_test_client.hpp"

namespace tillpod::testing {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kSystemPath = "/usr/sbin:/usr/bin:/sbin:/bin";
// Not the /usr/sbin wrappers: as root they switch to the rabbitmq user, its home
// and its Erlang cookie, and our CLI calls could no longer reach the node.
constexpr const char* kRabbitBin = "/usr/lib/rabbitmq/bin/";
constexpr const char* kEpmd = "/usr/bin/epmd";
constexpr const char* kOpenssl = "/usr/bin/openssl";

constexpr auto kStartLimit = seconds(60);
constexpr auto kCtlLimit = seconds(60);
constexpr auto kShutdownLimit = seconds(60);
constexpr auto kExitLimit = seconds(10);
// Pause between login attempts while the node boots (it takes seconds).
constexpr auto kRetryPause = milliseconds(50);

std::runtime_error systemError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

sockaddr_in ipv4(std::uint32_t address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(port);
    return a;
}

// Free on every address: nothing listens on the port nor has it bound.
bool portIsFree(std::uint16_t port) {
    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) return false;
    const sockaddr_in a = ipv4(INADDR_ANY, port);
    return ::bind(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

bool tcpConnects(std::uint16_t port) {
    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) return false;
    const sockaddr_in a = ipv4(INADDR_LOOPBACK, port);
    return ::connect(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

// A free port below the kernel's range for outgoing connections, so that no
// client connection takes it before the broker binds it, also across restarts.
std::uint16_t pickFreePort(const std::vector<std::uint16_t>& taken) {
    int ephemeralLow = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralLow;
    const int first = 10000;
    const int last = std::min(ephemeralLow, 65536) - 1;
    if (last > first + 1000) {
        thread_local std::mt19937 random(std::random_device{}());
        std::uniform_int_distribution<int> pick(first, last);
        for (int attempt = 0; attempt < 500; ++attempt) {
            const auto port = static_cast<std::uint16_t>(pick(random));
            if (std::find(taken.begin(), taken.end(), port) == taken.end() && portIsFree(port)) return port;
        }
    }
    // No room below the ephemeral range: let the kernel choose.
    for (int attempt = 0; attempt < 100; ++attempt) {
        UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a = ipv4(INADDR_LOOPBACK, 0);
        socklen_t length = sizeof a;
        if (!s || ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &length) != 0) {
            throw systemError("choosing a free port");
        }
        const std::uint16_t port = ntohs(a.sin_port);
        if (std::find(taken.begin(), taken.end(), port) == taken.end()) return port;
    }
    throw std::runtime_error("no free TCP port found");
}

std::string uniqueNodeName() {
    static std::atomic<unsigned> counter{0};
    return "tillpodtest" + std::to_string(::getpid()) + "n" + std::to_string(counter++) + "@localhost";
}

std::string tail(const std::string& text, std::size_t bytes) {
    return text.size() <= bytes ? text : text.substr(text.size() - bytes);
}

std::string joined(const std::vector<std::string>& words) {
    std::string all;
    for (const auto& w : words) all.append(all.empty() ? "" : " ").append(w);
    return all;
}

void runOrThrow(const std::vector<std::string>& argv) {
    ProcessSpec spec;
    spec.argv = argv;
    spec.env = std::make_shared<const EnvMap>(EnvMap{{"PATH", kSystemPath}});
    spec.timeout = seconds(30);
    auto outcome = runProcess(spec);
    if (!outcome) throw std::runtime_error(outcome.error().message());
    if (!outcome->succeeded()) throw std::runtime_error(joined(argv) + ": " + outcome->describe());
}

}  // namespace

// ---- RabbitBroker -----------------------------------------------------------

RabbitBroker::RabbitBroker(Options options) : options_(options), node_(uniqueNodeName()) {
    for (const char* sub : {"home", "mnesia", "log", "tls"}) std::filesystem::create_directory(dir_.file(sub));
    dir_.write("rabbitmq-env.conf", "");
    dir_.write("enabled_plugins", "[].\n");
    if (!options_.cookie.empty()) dir_.write("home/.erlang.cookie", options_.cookie, 0400);
    port_ = pickFreePort({});
    distPort_ = pickFreePort({port_});
    epmdPort_ = options_.epmdPort != 0 ? options_.epmdPort : pickFreePort({port_, distPort_});
    if (options_.tls) {
        tlsPort_ = pickFreePort({port_, distPort_, epmdPort_});
        generateCertificates();
    }
    writeConfiguration();
    startWatcher();
    if (options_.epmdPort == 0) startEpmd();
    start();
}

RabbitBroker::~RabbitBroker() {
    // Bounded throughout: a graceful stop first (so the node leaves its data in
    // order), then the whole session, then the node's own epmd.
    try {
        if (running()) {
            thaw();
            runCtl({"shutdown"}, kShutdownLimit);
            server_.waitEnded(kExitLimit);
        }
    } catch (const std::exception&) {
        // Ended the hard way below.
    }
    forceEnd();
    epmd_.end();
    // Nothing left for the watcher: it sees the end of its pipe and leaves.
    lifeline_.reset();
    watcher_.waitEnded(kExitLimit);
    watcher_.end();
}

std::string RabbitBroker::url() const { return "amqp://guest:guest@127.0.0.1:" + std::to_string(port_); }

std::string RabbitBroker::tlsUrl() const { return "amqps://guest:guest@localhost:" + std::to_string(tlsPort_); }

EnvMap RabbitBroker::environment() const {
    // Server and CLI share it: the same HOME holds the Erlang cookie both use, and
    // ERL_EPMD_PORT leads both to this node's own epmd.
    return {
        {"PATH", kSystemPath},
        {"HOME", dir_.file("home")},
        {"LANG", "C.UTF-8"},
        {"LC_ALL", "C.UTF-8"},
        {"ERL_EPMD_PORT", std::to_string(epmdPort_)},
        {"RABBITMQ_NODENAME", node_},
        {"RABBITMQ_NODE_IP_ADDRESS", "127.0.0.1"},
        {"RABBITMQ_NODE_PORT", std::to_string(port_)},
        {"RABBITMQ_DIST_PORT", std::to_string(distPort_)},
        {"RABBITMQ_MNESIA_BASE", dir_.file("mnesia")},
        {"RABBITMQ_LOG_BASE", dir_.file("log")},
        // Without its extension: the file itself is rabbitmq.conf.
        {"RABBITMQ_CONFIG_FILE", dir_.file("rabbitmq")},
        {"RABBITMQ_CONF_ENV_FILE", dir_.file("rabbitmq-env.conf")},
        {"RABBITMQ_ENABLED_PLUGINS_FILE", dir_.file("enabled_plugins")},
        {"RABBITMQ_PID_FILE", dir_.file("rabbit.pid")},
        // The CLI's VM spins its schedulers by default: on a busy machine (two
        // brokers booting on two cores) a call then took 10 s instead of 2.5 s.
        {"RABBITMQ_CTL_ERL_ARGS", "+S 1:1 +sbwt none +sbwtdcpu none +sbwtdio none"},
        // Any free port for the CLI's own node, instead of the eleven from 35672
        // that every CLI call of every parallel test would compete for.
        {"RABBITMQ_CTL_DIST_PORT_MIN", "0"},
        {"RABBITMQ_CTL_DIST_PORT_MAX", "0"},
    };
}

void RabbitBroker::generateCertificates() const {
    const std::string tls = dir_.file("tls/");
    const std::vector<std::string> ecKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto makeCa = [&](const std::string& name, const std::string& subject) {
        std::vector<std::string> argv = {kOpenssl, "req", "-x509"};
        argv.insert(argv.end(), ecKey.begin(), ecKey.end());
        argv.insert(argv.end(), {"-keyout", tls + name + ".key", "-out", tls + name + ".pem", "-days", "30", "-subj",
                                 subject, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                 "keyUsage=critical,keyCertSign,cRLSign"});
        runOrThrow(argv);
    };
    makeCa("ca", "/CN=tillpod test CA");
    // Same shape, unrelated key: a client trusting only this one must refuse the server.
    makeCa("wrong-ca", "/CN=tillpod unrelated test CA");

    std::vector<std::string> request = {kOpenssl, "req", "-new"};
    request.insert(request.end(), ecKey.begin(), ecKey.end());
    request.insert(request.end(),
                   {"-keyout", tls + "server.key", "-out", tls + "server.csr", "-subj", "/CN=localhost"});
    runOrThrow(request);
    // rabbitmq-c matches the host name against DNS names only: localhost, not 127.0.0.1.
    dir_.write("tls/server.ext",
               "subjectAltName = DNS:localhost\n"
               "basicConstraints = CA:FALSE\n"
               "keyUsage = critical, digitalSignature\n"
               "extendedKeyUsage = serverAuth\n");
    runOrThrow({kOpenssl, "x509", "-req", "-in", tls + "server.csr", "-CA", tls + "ca.pem", "-CAkey", tls + "ca.key",
                "-set_serial", "1", "-days", "30", "-extfile", tls + "server.ext", "-out", tls + "server.pem"});
}

void RabbitBroker::writeConfiguration() const {
    std::string conf;
    conf.append("loopback_users = none\n");
    conf.append("log.console = false\n");
    // A nearly full /tmp must not block publishers halfway through a test.
    conf.append("disk_free_limit.absolute = 1MB\n");
    if (options_.tls) {
        const std::string tls = dir_.file("tls/");
        conf.append("listeners.ssl.default = ").append(std::to_string(tlsPort_)).append("\n");
        conf.append("ssl_options.cacertfile = ").append(tls).append("ca.pem\n");
        conf.append("ssl_options.certfile = ").append(tls).append("server.pem\n");
        conf.append("ssl_options.keyfile = ").append(tls).append("server.key\n");
        conf.append("ssl_options.verify = verify_none\n");
        conf.append("ssl_options.fail_if_no_peer_cert = false\n");
    }
    dir_.write("rabbitmq.conf", conf);
}

void RabbitBroker::startWatcher() {
    // A shell in a session of its own that blocks reading a pipe only this
    // process can write to. The pipe ends when this process does, however it
    // ends; the watcher then kills the sessions still recorded and removes the
    // directory. After a normal destruction nothing is recorded any more.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw systemError("pipe2");
    UniqueFd readEnd(fds[0]);
    lifeline_.reset(fds[1]);
    const std::string script =
        "read -r _\n"
        "server=$(cat \"$1/server.session\" 2>/dev/null)\n"
        "epmd=$(cat \"$1/epmd.session\" 2>/dev/null)\n"
        "[ -n \"$server\" ] && kill -s KILL -- \"-$server\"\n"
        "[ -n \"$epmd\" ] && kill -s KILL -- \"-$epmd\"\n"
        "[ -n \"$server$epmd\" ] && rm -rf -- \"$1\"\n"
        "exit 0\n";
    watcher_.start({"/bin/sh", "-c", script, "broker-watcher", dir_.path()}, {{"PATH", kSystemPath}}, "/dev/null",
                   readEnd.get());
}

void RabbitBroker::startEpmd() {
    // Our own epmd on our own port: the node would otherwise start a shared one on
    // 4369 that outlives it, and that another test's broker may still be using.
    epmd_.start({kEpmd, "-port", std::to_string(epmdPort_), "-address", "127.0.0.1"}, {{"PATH", kSystemPath}},
                dir_.file("log/epmd.out"));
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, epmd_.pid(), 0)));
    if (!pidfd) throw systemError("pidfd_open");
    const auto deadline = Clock::now() + seconds(10);
    while (!tcpConnects(epmdPort_)) {
        if (pollEnded(pidfd, milliseconds(10))) {
            throw std::runtime_error("epmd ended at start: " + readFile(dir_.file("log/epmd.out")));
        }
        if (Clock::now() >= deadline) throw std::runtime_error("epmd did not listen within 10 s");
    }
}

bool RabbitBroker::running() { return server_.running(); }

void RabbitBroker::start() {
    if (server_.running()) return;
    server_.end();  // reaps what a crash left
    // A pid file left by kill9() would name a process that is gone.
    std::filesystem::remove(dir_.file("rabbit.pid"));
    beam_ = -1;
    const auto started = Clock::now();
    server_.start({std::string(kRabbitBin) + "rabbitmq-server"}, environment(), dir_.file("log/server.out"));
    waitUntilReady(started);
}

void RabbitBroker::waitUntilReady(Clock::time_point started) {
    const auto deadline = started + kStartLimit;
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, server_.pid(), 0)));
    if (!pidfd) throw systemError("pidfd_open");
    // Readiness is what clients see: a completed AMQP login.
    while (!amqpLoginSucceeds(port_, milliseconds(1000))) {
        // The pause between attempts also notices at once a node that gave up.
        if (pollEnded(pidfd, kRetryPause)) {
            const std::string log = logTail();
            forceEnd();
            throw std::runtime_error("rabbitmq-server ended while starting:\n" + log);
        }
        if (Clock::now() >= deadline) {
            const std::string log = logTail();
            forceEnd();
            throw std::runtime_error("RabbitMQ did not accept a login on port " + std::to_string(port_) +
                                     " within 60 s:\n" + log);
        }
    }
    // The TLS listener opens with the plain one; wait for it all the same.
    while (options_.tls && !tcpConnects(tlsPort_)) {
        if (pollEnded(pidfd, kRetryPause) || Clock::now() >= deadline) {
            const std::string log = logTail();
            forceEnd();
            throw std::runtime_error("RabbitMQ's TLS listener did not open:\n" + log);
        }
    }
    lastStartDuration_ = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
    // Kept: the node deletes its pid file while it shuts down, when a stop that
    // hangs may still need the id.
    beam_ = beamPid();
}

void RabbitBroker::stop() {
    if (!server_.running()) {
        server_.end();
        return;
    }
    thaw();  // a frozen node cannot shut down
    try {
        runCtl({"shutdown"}, kShutdownLimit);
    } catch (const std::exception& e) {
        forceEnd();
        throw std::runtime_error(std::string("graceful stop failed, node killed: ") + e.what());
    }
    if (!server_.waitEnded(kExitLimit)) {
        forceEnd();
        throw std::runtime_error("rabbitmq-server still ran 10 s after its node shut down; killed");
    }
    server_.end();
}

void RabbitBroker::forceEnd() {
    const pid_t beam = beamPid();
    if (beam > 0) {
        ::kill(beam, SIGKILL);
        // The start script reaps the VM and then ends. Killing the script first
        // would leave the dead VM to init, which may take seconds to reap it.
        server_.waitEnded(kExitLimit);
    }
    server_.end();
}

void RabbitBroker::kill9() {
    const pid_t beam = beamPid();
    if (beam < 0) throw std::runtime_error("kill9: the broker is not running");
    ::kill(beam, SIGKILL);
    // The start script waits for the VM and ends with it.
    server_.waitEnded(kExitLimit);
    server_.end();
}

void RabbitBroker::freeze() {
    const pid_t beam = beamPid();
    if (beam < 0) throw std::runtime_error("freeze: the broker is not running");
    ::kill(beam, SIGSTOP);
    // SIGSTOP lands asynchronously; return once every thread of the VM has stopped.
    const std::string stat = "/proc/" + std::to_string(beam) + "/stat";
    const auto deadline = Clock::now() + seconds(2);
    while (Clock::now() < deadline) {
        const std::string line = readFile(stat);
        const auto close = line.rfind(')');
        if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'T') return;
        std::this_thread::sleep_for(milliseconds(1));
    }
}

void RabbitBroker::thaw() {
    const pid_t beam = beamPid();
    if (beam > 0) ::kill(beam, SIGCONT);
}

pid_t RabbitBroker::beamPid() const {
    if (!server_.running()) return -1;
    pid_t pid = beam_;
    if (pid <= 0) {
        try {
            pid = static_cast<pid_t>(std::stol(readFile(dir_.file("rabbit.pid"))));
        } catch (const std::exception&) {
            return -1;
        }
    }
    // Only ever signal our own VM: it lives in the session of our start script.
    if (pid <= 0 || ::getsid(pid) != server_.pid()) return -1;
    return pid;
}

void RabbitBroker::closeAllConnections(const std::string& reason) {
    // One CLI call (each costs most of a second) instead of listing the
    // connections and closing them one by one.
    runCtl({"close_all_connections", "--global", reason}, kCtlLimit);
}

int RabbitBroker::connectionCount() {
    const std::string pids = runCtl({"list_connections", "--silent", "pid"}, kCtlLimit);
    int count = 0;
    std::size_t start = 0;
    while (start < pids.size()) {
        const std::size_t end = std::min(pids.find('\n', start), pids.size());
        if (pids.compare(start, 1, "<") == 0) ++count;
        start = end + 1;
    }
    return count;
}

std::string RabbitBroker::ctl(std::vector<std::string> args) { return runCtl(std::move(args), kCtlLimit); }

std::string RabbitBroker::runCtl(std::vector<std::string> args, milliseconds timeout) {
    const std::string errors = dir_.file("log/rabbitmqctl.err");
    ProcessSpec spec;
    // Through sh only to keep the CLI's error output for the failure message.
    spec.argv = {"/bin/sh", "-c", "exec \"$@\" 2>\"$RABBITMQCTL_ERRORS\"", "rabbitmqctl",
                 std::string(kRabbitBin) + "rabbitmqctl", "-n", node_};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    EnvMap env = environment();
    env["RABBITMQCTL_ERRORS"] = errors;
    spec.env = std::make_shared<const EnvMap>(std::move(env));
    spec.stdoutMode = StdoutMode::Capture;
    spec.timeout = timeout;
    auto outcome = runProcess(spec);
    if (!outcome) throw std::runtime_error("rabbitmqctl: " + outcome.error().message());
    if (!outcome->succeeded()) {
        throw std::runtime_error("rabbitmqctl " + joined(args) + ": " + outcome->describe() + "\n" +
                                 tail(readFile(errors), 2000) + tail(outcome->output, 2000));
    }
    return outcome->output;
}

std::string RabbitBroker::logTail(std::size_t bytes) const {
    return tail(readFile(dir_.file("log/" + node_ + ".log")), bytes) +
           "\n--- console ---\n" + tail(readFile(dir_.file("log/server.out")), 1500);
}

}  // namespace tillpod::testing
