#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.hpp"
#include "platform/process.hpp"
#include "support/daemon_session.hpp"
#include "support/temp_dir.hpp"

namespace tillpod::testing {

// Stands in for a receipt printer behind a CUPS "socket://" device: a TCP
// listener on 127.0.0.1 that records the bytes of every connection. CUPS opens
// one connection per job, so each recorded entry is one job.
class SocketPrinter {
public:
    SocketPrinter();
    ~SocketPrinter();
    SocketPrinter(const SocketPrinter&) = delete;
    SocketPrinter& operator=(const SocketPrinter&) = delete;

    std::uint16_t port() const { return port_; }

    // Waits until at least `count` jobs have arrived or the time is up, and
    // returns every job received so far, in arrival order.
    std::vector<std::string> waitForJobs(std::size_t count,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    std::vector<std::string> jobs() const;

private:
    void serve();

    UniqueFd listener_;
    UniqueFd stop_;  // eventfd: readable once the destructor asks the thread to end
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<std::string> jobs_;
    std::thread thread_;  // joined by the destructor
};

// A private CUPS scheduler for one test: its own configuration, spool and
// unix socket under a temporary directory, started with `cupsd -f` in a session
// of its own and stopped (with everything it started) by the destructor. Raw
// queues print to SocketPrinters owned by the server.
//
// Throws std::runtime_error when the scheduler cannot be started or a queue
// cannot be created.
class CupsServer {
public:
    CupsServer();
    // A scheduler whose backend for usb:// devices is `usbBackend` (a script's
    // text; it runs as root) instead of the system's; the other backends,
    // filters and helpers are the system's.
    explicit CupsServer(const std::string& usbBackend);
    ~CupsServer();
    CupsServer(const CupsServer&) = delete;
    CupsServer& operator=(const CupsServer&) = delete;

    // The value of CUPS_SERVER for clients of this scheduler.
    const std::string& socketPath() const { return socketPath_; }

    // Environment for CUPS client programs (lpadmin, lpstat, lpr) aimed at this scheduler.
    EnvMap clientEnvironment() const;

    // Puts CUPS_SERVER into the program's environment table, so that lpr run by
    // the code under test submits to this scheduler.
    void publishToEnvironment() const;

    // Creates the raw queue `name` (`lpadmin -p NAME -E -v socket://127.0.0.1:PORT -m raw`)
    // printing to a new SocketPrinter, and returns that printer.
    SocketPrinter& addRawQueue(const std::string& name);

    // Makes the queue accept new jobs, or refuse them (`lpr` then fails), as
    // `cupsaccept` and `cupsreject` do.
    void setAccepting(const std::string& name, bool accepting) const;

    // Waits until the scheduler holds no unfinished job on any queue; false when
    // the time is up first.
    bool waitUntilIdle(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // The scheduler's error log, for failure messages.
    std::string errorLog() const;

private:

    void writeConfiguration(const std::string& serverBin) const;
    void start(const std::string& serverBin);
    void waitUntilAnswering();

    TempDir dir_;
    std::string socketPath_;
    std::map<std::string, std::unique_ptr<SocketPrinter>> printers_;
    DaemonSession daemon_;  // declared last: the scheduler stops before its printers go
};

}  // namespace tillpod::testing
