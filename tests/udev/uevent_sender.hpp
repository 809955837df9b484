#pragma once

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tillpod::testing {

// Sends hand-made messages to a netlink uevent group of this network namespace,
// as the udev daemon would (group 2) or the kernel does (group 1). Needs root.
// With `claimed` credentials the kernel passes those on instead of the
// sender's own: what a message from another user looks like to the receiver.
inline void sendUevent(const std::vector<std::uint8_t>& bytes, unsigned group = 2,
                       std::optional<ucred> claimed = std::nullopt) {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) throw std::runtime_error("netlink socket: " + std::string(std::strerror(errno)));
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_groups = 1u << (group - 1);
    iovec data{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    msghdr message{};
    message.msg_name = &to;
    message.msg_namelen = sizeof to;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
    if (claimed) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_CREDENTIALS;
        c->cmsg_len = CMSG_LEN(sizeof(ucred));
        std::memcpy(CMSG_DATA(c), &*claimed, sizeof(ucred));
    }
    const ssize_t sent = ::sendmsg(fd, &message, 0);
    const int err = errno;
    ::close(fd);
    if (sent < 0) throw std::runtime_error("sending a uevent: " + std::string(std::strerror(err)));
}

// Credentials of an ordinary user, claimed by a root sender.
inline ucred ordinaryUser() { return ucred{::getpid(), 1000, 1000}; }

}  // namespace tillpod::testing
