// The six-queue tillpod's resident memory in each place its log can go: the
// system log, and with -v standard output on a terminal, a file or a pipe;
// without a system log, standard error in a file. Read from /proc/PID/status
// once the queues are served and idle, and again after requests on every queue.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "bench_support.hpp"
#include "benches.hpp"
#include "common/unique_fd.hpp"
#include "support/cups_server.hpp"
#include "support/rabbitmq_broker.hpp"

namespace tillpod::bench {

namespace {

using namespace std::chrono_literals;

enum class Output { File, Pipe, Terminal };

struct LogMode {
    const char* name;
    bool systemLog;  // a system log socket the tillpod can reach
    bool verbose;    // -v: the log goes to standard output instead
    Output output;   // what standard output and error are
};

// One table row each, run in this order. The first and third modes differ in -v alone, and the
// three -v modes differ only in where standard output leads.
constexpr LogMode kModes[] = {
    {"system log", true, false, Output::File},
    {"-v, standard output on a terminal", true, true, Output::Terminal},
    {"-v, standard output to a file", true, true, Output::File},
    {"-v, standard output to a pipe", true, true, Output::Pipe},
    {"no system log: standard error to a file", false, false, Output::File},
};

// Reads whatever arrives on `fd` (a pipe, a terminal's master side or a
// datagram socket) until the stop flag is set, as a log reader would.
class Drain {
public:
    explicit Drain(UniqueFd fd) : fd_(std::move(fd)) {
        // The thread starts in the constructor body, when fd_ and stop_ are already initialised,
        // since it uses both at once.
        thread_ = std::thread([this] {
            char buffer[65536];
            while (!stop_) {
                pollfd ready{fd_.get(), POLLIN, 0};
                // The 100 ms timeout bounds how long a quiet descriptor can delay the destructor:
                // the stop flag is looked at again after each wait.
                if (::poll(&ready, 1, 100) != 1) continue;
                // Once the writer's end is closed, poll returns at once with POLLHUP and read
                // yields end of file or an error. Without the pause this loop would spin and add
                // load to the machine being measured. Output written before the hangup is still
                // read without a pause.
                if (::read(fd_.get(), buffer, sizeof buffer) <= 0 && (ready.revents & (POLLHUP | POLLERR))) {
                    std::this_thread::sleep_for(10ms);
                }
            }
        });
    }
    ~Drain() {
        // The flag must be set before the join, or the thread would never end. fd_ is closed only
        // after this body, when nobody reads it any more.
        stop_ = true;
        thread_.join();
    }
    Drain(const Drain&) = delete;
    Drain& operator=(const Drain&) = delete;

private:
    UniqueFd fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A datagram socket in `dir` standing in for the system log daemon.
UniqueFd bindSyslog(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy stops one byte short of the zeroed array, so the path stays terminated. A path has
    // to fit in that space, 107 bytes on Linux.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("binding the system log socket failed");
    }
    return fd;
}

// One tillpod in one logging mode, killed and reaped when it goes.
class LoggedTillpod {
public:
    LoggedTillpod(const TillpodSetup& setup, const LogMode& mode) {
        writeTillpodFiles(setup, dir_);
        std::vector<std::string> argv;
        if (mode.systemLog) {
            // A mount namespace of its own where /run/syslog (one of the
            // places the tillpod looks for the system log) leads to the
            // bench's socket; the program's pid stays the same through the
            // two execs.
            const std::string socketPath = dir_.file("syslog.sock");
            // Bound before the fork, so the socket exists by the time the tillpod looks for it.
            syslogDrain_ = std::make_unique<Drain>(bindSyslog(socketPath));
            // In the script "sh" is $0 and socketPath is $1. After the shift, "$@" is what gets
            // appended to argv below: the tillpod's binary and perhaps -v. The tmpfs covers /run
            // inside the new namespace only, so the link never touches the host's /run, but
            // socketPath itself must lie outside /run. If a step fails the tillpod is not started
            // and its queues stay unserved. Mounting needs the matching privilege.
            argv = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                    "mount -t tmpfs tmpfs /run && ln -s \"$1\" /run/syslog && shift && exec \"$@\"", "sh", socketPath};
        }
        argv.push_back(tillpodBinary());
        if (mode.verbose) argv.push_back("-v");
        std::vector<std::string> envText;
        for (const auto& [key, value] : tillpodEnvironment(setup)) envText.push_back(key + "=" + value);

        UniqueFd parentEnd, childEnd;
        if (mode.output == Output::Pipe) {
            int ends[2];
            // Close-on-exec keeps both ends out of the started program. The copies that dup2 makes
            // as its standard output and error do not carry the flag.
            if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
            parentEnd.reset(ends[0]);
            childEnd.reset(ends[1]);
        } else if (mode.output == Output::Terminal) {
            int master = -1, slave = -1;
            if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
            parentEnd.reset(master);
            childEnd.reset(slave);
            (void)::fcntl(master, F_SETFD, FD_CLOEXEC);
            (void)::fcntl(slave, F_SETFD, FD_CLOEXEC);
        } else {
            childEnd.reset(::open(dir_.file("output.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        }
        if (!childEnd) throw std::runtime_error("the tillpod's output could not be opened");

        // These pointers lead into argv and envText, so neither may change before execve. They are
        // built before the fork because this process may already run other threads, such as the
        // log drain: an allocation in the child could wait forever for a lock that one of them
        // held.
        std::vector<char*> args, env;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        for (auto& e : envText) env.push_back(e.data());
        env.push_back(nullptr);
        const std::string workdir = dir_.path();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::setsid();
            // Only a session leader without a controlling terminal can take one, so this has to
            // follow setsid.
            if (mode.output == Output::Terminal) (void)::ioctl(childEnd.get(), TIOCSCTTY, 0);
            ::dup2(childEnd.get(), STDOUT_FILENO);
            ::dup2(childEnd.get(), STDERR_FILENO);
            const int in = ::open("/dev/null", O_RDONLY);
            if (in >= 0) ::dup2(in, STDIN_FILENO);
            // workdir was copied before the fork for the same reason as the argument lists. _exit
            // is used because exit would flush the parent's buffered output a second time.
            if (::chdir(workdir.c_str()) != 0) ::_exit(126);
            ::execve(args[0], args.data(), env.data());
            ::_exit(127);
        }
        // With the parent's copy closed, the pipe or terminal hangs up when the tillpod ends. In
        // file mode parentEnd is empty and no drain is made.
        childEnd.reset();
        if (parentEnd) outputDrain_ = std::make_unique<Drain>(std::move(parentEnd));
    }
    // Gives the tillpod 50 waits of 100 ms, about 5 s, to end after SIGTERM, then kills it. The
    // drains are still reading meanwhile, so a full pipe cannot block its shutdown. pid_ is a real
    // child here, because the constructor throws when fork fails; a kill with -1 would signal
    // every process within reach.
    ~LoggedTillpod() {
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 50; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(100ms);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    LoggedTillpod(const LoggedTillpod&) = delete;
    LoggedTillpod& operator=(const LoggedTillpod&) = delete;

    pid_t pid() const { return pid_; }

private:
    // Members are destroyed in reverse order, so both drains stop before the directory that holds
    // the socket and the log goes.
    testing::TempDir dir_;
    std::unique_ptr<Drain> syslogDrain_;
    std::unique_ptr<Drain> outputDrain_;
    pid_t pid_ = -1;
};

std::string figure(const Resident& r) {
    char text[96];
    std::snprintf(text, sizeof text, "%.2f (%.2f + %.2f)", r.total, r.anonymous, r.file);
    return text;
}

}  // namespace

// Runs one tillpod after another, one per mode, and prints a table row for each. Modes use
// consecutive ids from firstId on, so with 100 the five take 100 to 104 and none meets a queue
// declared by an earlier one. Each tillpod is local to its loop pass, so it has ended before the
// next starts, also when its queues were not served.
void printFootprintByLogMode(std::uint16_t port, const std::string& brokerUrl, const std::string& cupsSocket,
                             int firstId, int rounds) {
    std::string job(2048, '\0');
    // The text is 21 characters long with its newline, so the 2048 bytes hold 97 whole lines and
    // 11 characters of the next.
    for (std::size_t i = 0; i < job.size(); ++i) job[i] = static_cast<char>("ESC/POS receipt line\n"[i % 21]);
    std::printf("\nSix queues (own + five listed printers) per logging mode; RSS MiB (anonymous + file) from "
                "/proc/PID/status, after the queues are served and idle 3 s, and after %d rounds of a \"version\" "
                "request and a print of %zu bytes on every printer queue:\n"
                "| logging | RSS idle | RSS after requests | threads | load average |\n|---|---|---|---|---|\n",
                rounds, job.size());
    Requester requester(port);
    int id = firstId;
    for (const LogMode& mode : kModes) {
        TillpodSetup setup;
        setup.id = id++;
        setup.connectionString = brokerUrl;
        for (int n = 0; n < 5; ++n) setup.peripherals.push_back("0fe6" + std::to_string(8110 + n));
        setup.extraEnv["CUPS_SERVER"] = cupsSocket;
        LoggedTillpod tillpod(setup, mode);
        const std::string prefix = std::to_string(setup.id) + "-";
        std::vector<std::string> queues{prefix + "main"};
        for (int n = 0; n < 5; ++n) queues.push_back(prefix + "0fe6-" + std::to_string(8110 + n));
        if (!waitForConsumers(port, queues, 60s)) {
            std::printf("| %s | (the six queues were not all served) | | | |\n", mode.name);
            continue;
        }
        std::this_thread::sleep_for(3s);
        const Resident idle = residentMiB(tillpod.pid());
        bool answered = true;
        // The first failed request ends both loops, and the row is then marked. Any reply to
        // "version" counts, but a print must answer "OK". With 0 rounds nothing is sent.
        for (int round = 0; round < rounds && answered; ++round) {
            answered = requester.call(queues[0], "version", 10s).has_value();
            for (std::size_t q = 1; q < queues.size() && answered; ++q) {
                auto reply = requester.call(queues[q], job, 70s);
                answered = reply && reply->body == "OK";
            }
        }
        std::this_thread::sleep_for(1s);
        const Resident busy = residentMiB(tillpod.pid());
        std::printf("| %s | %s | %s%s | %d | %s |\n", mode.name, figure(idle).c_str(), figure(busy).c_str(),
                    answered ? "" : " (A REQUEST FAILED)", threadCount(tillpod.pid()), loadAverage().c_str());
    }
}

int runFootprint(const FootprintOptions& options) {
    std::printf("Private broker starting...\n");
    testing::RabbitBroker broker;
    testing::CupsServer cups;
    // These are the names that follow the id in the broker's queue names.
    for (int n = 0; n < 5; ++n) cups.addRawQueue("0fe6-" + std::to_string(8110 + n));
    for (int run = 0; run < options.runs; ++run) {
        // Broker and scheduler serve all runs, so each run needs ids of its own: 100 to 104, then
        // 110 to 114. The step of 10 leaves room for ten modes.
        printFootprintByLogMode(broker.port(), broker.url(), cups.socketPath(), 100 + run * 10, options.rounds);
    }
    return 0;
}

}  // namespace tillpod::bench
