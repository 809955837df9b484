#pragma once

#include <cstddef>
#include <memory>
#include <thread>
#include <variant>

#include "common/channel.hpp"
#include "common/error.hpp"
#include "common/unique_fd.hpp"
#include "udev/uevent.hpp"
#include "udev/uevent_matcher.hpp"

namespace tillpod::udev {

// The netlink multicast group on which the udev daemon re-sends each device
// event after its rules have run. Group 1 carries the kernel's raw events.
inline constexpr unsigned kUdevEventGroup = 2;

// Receive buffer asked for, so that events that arrive while the loop is busy
// (a cloud call, provisioning waiting for the attachment) are kept. Without
// CAP_NET_ADMIN the kernel grants at most net.core.rmem_max.
inline constexpr int kDefaultReceiveBuffer = 8 * 1024 * 1024;

// A kernel-object event netlink socket bound to the udev daemon's group, with
// the senders' credentials switched on.
class UeventConnection {
public:
    static Result<UeventConnection> connect(int receiveBufferBytes = kDefaultReceiveBuffer);
    int fd() const { return fd_.get(); }
    // The receive buffer obtained, comparable to the size asked for (the
    // kernel reports twice that, the rest being its own bookkeeping).
    int receiveBufferBytes() const { return receiveBufferBytes_; }

private:
    UeventConnection(UniqueFd fd, int receiveBufferBytes) : fd_(std::move(fd)), receiveBufferBytes_(receiveBufferBytes) {}
    UniqueFd fd_;
    int receiveBufferBytes_ = 0;
};

// What the monitor hands over: an admitted event, or an error to be logged.
using MonitorOutput = std::variant<UEvent, Error>;
using MonitorChannel = UnbufferedChannel<MonitorOutput>;

// Ends a monitor: wakes its task and closes its channel, so that a hand-over
// it is waiting in gives up. Copies share one monitor; stop() may be called any
// number of times, from any task.
class MonitorStopHandle {
public:
    MonitorStopHandle() = default;
    void stop() const;

private:
    friend class UeventMonitor;
    struct Shared;
    explicit MonitorStopHandle(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

// Receives the udev daemon's messages on a task of its own and hands every
// admitted event, and every error, over `output` one at a time: it waits until
// each has been taken. Between messages it sleeps in the kernel.
//
// Messages from a sender other than root are dropped with an error. A message
// that cannot be read as an event is reported ("Unable to parse uevent, err:
// ...") and monitoring goes on; so it does after the socket's buffer overflowed
// (events were lost). Any other failure to wait for or receive a message is
// reported ("Unable to check available uevent, err: ..." or "Unable to read
// uevent, err: ...") and ends monitoring. When monitoring ends, for any reason,
// the output channel is closed.
class UeventMonitor {
public:
    UeventMonitor(UeventConnection connection, std::shared_ptr<MonitorChannel> output, UeventMatcher matcher);
    // Stops the task and waits for it.
    ~UeventMonitor();
    UeventMonitor(const UeventMonitor&) = delete;
    UeventMonitor& operator=(const UeventMonitor&) = delete;

    MonitorStopHandle stopHandle() const { return MonitorStopHandle(shared_); }

private:
    void run();
    // False once monitoring must end.
    bool receiveOne();
    bool handOver(MonitorOutput output);

    UeventConnection connection_;
    UeventMatcher matcher_;
    std::shared_ptr<MonitorStopHandle::Shared> shared_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::thread task_;  // joined by the destructor
};

}  // namespace tillpod::udev
