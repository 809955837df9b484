#include "udev/uevent_monitor.hpp"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/strprintf.hpp"
#include "udev/uevent_message.hpp"

namespace tillpod::udev {

namespace {

// The udev daemon's messages are a few hundred bytes; a longer one is reported
// as cut short rather than read in part.
constexpr std::size_t kMessageBufferSize = 8192;

std::string errnoText(int err) { return Error::fromErrno(err).message(); }

// The sender's credentials as the kernel vouches for them; nullopt when the
// message came without them.
std::optional<ucred> senderCredentials(msghdr& message) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred credentials{};
            std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
            return credentials;
        }
    }
    return std::nullopt;
}

}  // namespace

struct MonitorStopHandle::Shared {
    UniqueFd wake;  // eventfd: readable once a stop was asked for
    std::shared_ptr<MonitorChannel> output;
};

void MonitorStopHandle::stop() const {
    if (!shared_) return;
    const std::uint64_t one = 1;
    // Only fails when the counter is full, which means a stop is already pending.
    (void)!::write(shared_->wake.get(), &one, sizeof one);
    shared_->output->close();
}

Result<UeventConnection> UeventConnection::connect(int receiveBufferBytes) {
    UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT));
    if (!fd) return failErrno(errno, "socket");
    const int on = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) < 0) {
        return failErrno(errno, "switching on sender credentials");
    }
    // Beyond the system's limit only with privilege; the plain request is capped
    // at that limit. A smaller buffer still works, it only loses events sooner.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &receiveBufferBytes, sizeof receiveBufferBytes) < 0) {
        (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
    }
    int obtained = 0;
    socklen_t obtainedSize = sizeof obtained;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &obtained, &obtainedSize) < 0) obtained = 0;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = 1u << (kUdevEventGroup - 1);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        return failErrno(errno, "bind");
    }
    return UeventConnection(std::move(fd), obtained / 2);
}

UeventMonitor::UeventMonitor(UeventConnection connection, std::shared_ptr<MonitorChannel> output,
                             UeventMatcher matcher)
    : connection_(std::move(connection)),
      matcher_(std::move(matcher)),
      shared_(std::make_shared<MonitorStopHandle::Shared>()),
      buffer_(std::make_unique<std::uint8_t[]>(kMessageBufferSize)) {
    shared_->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    shared_->output = std::move(output);
    task_ = std::thread([this] { run(); });
}

UeventMonitor::~UeventMonitor() {
    stopHandle().stop();
    if (task_.joinable()) task_.join();
}

bool UeventMonitor::handOver(MonitorOutput output) { return shared_->output->send(std::move(output)); }

void UeventMonitor::run() {
    for (;;) {
        pollfd waits[2] = {{connection_.fd(), POLLIN, 0}, {shared_->wake.get(), POLLIN, 0}};
        // Without a wake-up descriptor only the socket is watched; stop() still
        // ends the task through the channel at the next hand-over.
        const nfds_t count = shared_->wake ? 2 : 1;
        if (::poll(waits, count, -1) < 0) {
            if (errno == EINTR) continue;
            (void)handOver(Error("Unable to check available uevent, err: " + errnoText(errno), errno));
            break;
        }
        if (count == 2 && waits[1].revents != 0) break;
        if (waits[0].revents & POLLNVAL) {
            (void)handOver(Error("Unable to check available uevent, err: " + errnoText(EBADF), EBADF));
            break;
        }
        if (!receiveOne()) break;
    }
    shared_->output->close();
}

bool UeventMonitor::receiveOne() {
    iovec data{buffer_.get(), kMessageBufferSize};
    sockaddr_nl sender{};
    // Room for the credentials and for packet information, should anything
    // switch that on: a buffer too small for both would lose the credentials.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(nl_pktinfo))];
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;

    const ssize_t received = ::recvmsg(connection_.fd(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (received < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return true;
        if (err == ENOBUFS) {
            // The buffer overflowed while nobody read: those events are gone, but
            // the socket works and later events still arrive.
            return handOver(Error("Unable to read uevent, err: " + errnoText(err) +
                                      " (events were lost while the buffer was full; monitoring goes on)",
                                  err));
        }
        (void)handOver(Error("Unable to read uevent, err: " + errnoText(err), err));
        return false;
    }

    const auto credentials = senderCredentials(message);
    if (!credentials || credentials->uid != 0) {
        return handOver(Error(credentials ? strprintf("Dropped a uevent from a sender that is not root (uid %u, pid %d)",
                                                      static_cast<unsigned>(credentials->uid),
                                                      static_cast<int>(credentials->pid))
                                          : std::string("Dropped a uevent that came without its sender's credentials")));
    }
    if (message.msg_flags & MSG_TRUNC) {
        return handOver(Error(strprintf("Unable to parse uevent, err: message longer than %zu bytes",
                                        kMessageBufferSize)));
    }

    auto event = parseUeventMessage({buffer_.get(), static_cast<std::size_t>(received)});
    if (!event) return handOver(Error("Unable to parse uevent, err: " + event.error().message()));
    if (!matcher_.admits(*event)) return true;
    return handOver(std::move(*event));
}

}  // namespace tillpod::udev
