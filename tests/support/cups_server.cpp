#include "support/cups_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "common/environment.hpp"

namespace tillpod::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Where the CUPS programs live on Debian; the scheduler and its clients get this
// as their whole search path.
constexpr const char* kSystemPath = "/usr/sbin:/usr/bin:/sbin:/bin";

std::runtime_error systemError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

// ---- SocketPrinter ----------------------------------------------------------

SocketPrinter::SocketPrinter() {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener_) throw systemError("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw systemError("bind 127.0.0.1:0");
    }
    if (::listen(listener_.get(), 16) != 0) throw systemError("listen");
    socklen_t length = sizeof address;
    if (::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw systemError("getsockname");
    }
    port_ = ntohs(address.sin_port);
    stop_.reset(::eventfd(0, EFD_CLOEXEC));
    if (!stop_) throw systemError("eventfd");
    thread_ = std::thread([this] { serve(); });
}

SocketPrinter::~SocketPrinter() {
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    thread_.join();
}

void SocketPrinter::serve() {
    for (;;) {
        pollfd waiting[2] = {{listener_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        if (::poll(waiting, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (waiting[1].revents != 0) return;
        UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) continue;

        // One connection is one job: everything up to the sender's end of data.
        std::string job;
        for (;;) {
            pollfd reading[2] = {{connection.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
            if (::poll(reading, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (reading[1].revents != 0) return;
            char buffer[8192];
            const ssize_t n = ::read(connection.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            job.append(buffer, static_cast<std::size_t>(n));
        }
        connection.reset();
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        arrived_.notify_all();
    }
}

std::vector<std::string> SocketPrinter::waitForJobs(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, timeout, [&] { return jobs_.size() >= count; });
    return jobs_;
}

std::vector<std::string> SocketPrinter::jobs() const {
    std::lock_guard lock(mutex_);
    return jobs_;
}


// ---- CupsServer -------------------------------------------------------------

CupsServer::CupsServer() { start(""); }

CupsServer::CupsServer(const std::string& usbBackend) {
    // The system's programs, but this backend for usb:// devices. A backend
    // that only its owner may run is run as root, and the scheduler checks
    // that root owns it and its directory.
    const std::string bin = dir_.file("bin");
    std::filesystem::create_directories(bin + "/backend");
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/cups")) {
        if (entry.path().filename() == "backend") continue;
        std::filesystem::create_symlink(entry.path(), bin + "/" + entry.path().filename().string());
    }
    dir_.write("bin/backend/usb", usbBackend, 0700);
    start(bin);
}

void CupsServer::start(const std::string& serverBin) {
    // The backends run as the spooler's own user and read the spool: the tree
    // must be reachable for others.
    ::chmod(dir_.path().c_str(), 0755);
    for (const char* sub : {"spool", "tmp", "cache", "state", "log"}) {
        std::filesystem::create_directory(dir_.file(sub));
    }
    socketPath_ = dir_.file("cups.sock");
    writeConfiguration(serverBin);
    daemon_.start({"/usr/sbin/cupsd", "-f", "-c", dir_.file("cupsd.conf"), "-s", dir_.file("cups-files.conf")},
                  EnvMap{{"PATH", kSystemPath}}, dir_.file("log/cupsd.out"));
    waitUntilAnswering();
}

CupsServer::~CupsServer() { daemon_.terminate(std::chrono::seconds(5)); }

void CupsServer::writeConfiguration(const std::string& serverBin) const {
    const std::string& root = dir_.path();
    std::string files;
    files.append("ServerRoot ").append(root).append("\n");
    files.append("RequestRoot ").append(root).append("/spool\n");
    files.append("TempDir ").append(root).append("/tmp\n");
    files.append("CacheDir ").append(root).append("/cache\n");
    files.append("StateDir ").append(root).append("/state\n");
    files.append("AccessLog ").append(root).append("/log/access_log\n");
    files.append("ErrorLog ").append(root).append("/log/error_log\n");
    files.append("PageLog ").append(root).append("/log/page_log\n");
    files.append("Printcap ").append(root).append("/printcap\n");
    if (!serverBin.empty()) files.append("ServerBin ").append(serverBin).append("\n");
    files.append("SystemGroup root\n");
    files.append("PeerCred on\n");
    dir_.write("cups-files.conf", files);

    std::string daemon;
    daemon.append("LogLevel warn\n");
    daemon.append("Listen ").append(socketPath_).append("\n");
    daemon.append("Browsing No\n");
    daemon.append("WebInterface No\n");
    // A job that fails is dropped instead of stopping its queue for the rest of the test.
    daemon.append("ErrorPolicy abort-job\n");
    daemon.append("DefaultAuthType Basic\n");
    daemon.append("<Location />\n  Order allow,deny\n  Allow all\n</Location>\n");
    daemon.append("<Policy default>\n");
    daemon.append("  JobPrivateAccess default\n  JobPrivateValues default\n");
    daemon.append("  SubscriptionPrivateAccess default\n  SubscriptionPrivateValues default\n");
    daemon.append("  <Limit All>\n    Order deny,allow\n  </Limit>\n");
    daemon.append("</Policy>\n");
    dir_.write("cupsd.conf", daemon);
}

void CupsServer::waitUntilAnswering() {
    // The scheduler offers no signal of readiness: try its socket every 10 ms,
    // for at most 10 s, and give up at once if it has ended.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath_.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + socketPath_);
    std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
    while (Clock::now() < deadline) {
        if (!daemon_.running()) {
            throw std::runtime_error("cupsd ended at start: " + readFile(dir_.file("log/cupsd.out")) + errorLog());
        }
        UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (probe && ::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("cupsd did not answer within 10 s: " + errorLog());
}

EnvMap CupsServer::clientEnvironment() const { return {{"CUPS_SERVER", socketPath_}, {"PATH", kSystemPath}}; }

void CupsServer::publishToEnvironment() const { processEnvironment().set({{"CUPS_SERVER", socketPath_}}); }

SocketPrinter& CupsServer::addRawQueue(const std::string& name) {
    auto printer = std::make_unique<SocketPrinter>();
    ProcessSpec spec;
    spec.argv = {"lpadmin", "-p", name, "-E", "-v", "socket://127.0.0.1:" + std::to_string(printer->port()), "-m", "raw"};
    spec.env = std::make_shared<const EnvMap>(clientEnvironment());
    spec.timeout = std::chrono::seconds(30);
    auto outcome = runProcess(spec);
    if (!outcome) throw std::runtime_error("lpadmin: " + outcome.error().message());
    if (!outcome->succeeded()) throw std::runtime_error("lpadmin -p " + name + ": " + outcome->describe() + "\n" + errorLog());
    auto& slot = printers_[name];
    slot = std::move(printer);
    return *slot;
}

void CupsServer::setAccepting(const std::string& name, bool accepting) const {
    ProcessSpec spec;
    spec.argv = {accepting ? "cupsaccept" : "cupsreject", name};
    spec.env = std::make_shared<const EnvMap>(clientEnvironment());
    spec.timeout = std::chrono::seconds(30);
    auto outcome = runProcess(spec);
    if (!outcome) throw std::runtime_error(spec.argv[0] + ": " + outcome.error().message());
    if (!outcome->succeeded()) throw std::runtime_error(spec.argv[0] + " " + name + ": " + outcome->describe());
}

bool CupsServer::waitUntilIdle(std::chrono::milliseconds timeout) const {
    // Jobs leave the list of unfinished jobs a moment after their bytes reached
    // the printer; ask the scheduler every 20 ms until then.
    const auto deadline = Clock::now() + timeout;
    ProcessSpec spec;
    spec.argv = {"lpstat", "-o"};
    spec.env = std::make_shared<const EnvMap>(clientEnvironment());
    spec.stdoutMode = StdoutMode::Capture;
    spec.timeout = std::chrono::seconds(10);
    for (;;) {
        auto outcome = runProcess(spec);
        if (outcome && outcome->succeeded() && outcome->output.empty()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string CupsServer::errorLog() const { return readFile(dir_.file("log/error_log")); }

}  // namespace tillpod::testing
