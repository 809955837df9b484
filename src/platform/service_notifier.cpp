#include "platform/service_notifier.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "common/unique_fd.hpp"

namespace tillpod {

namespace {

// One status line: a line feed would start another assignment.
std::string statusLine(std::string status) {
    std::replace(status.begin(), status.end(), '\n', ' ');
    return "STATUS=" + status;
}

// The service manager's protocol is one datagram per message to the socket
// that NOTIFY_SOCKET names: a path, or "@name" for the abstract namespace.
// Written here rather than taken from libsystemd, whose library and the five
// it loads would cost the process about 1 MiB of resident memory for this
// one call.
void send(const std::string& message) {
    // Read at each call and kept in the environment: later calls need it.
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr || (name[0] != '/' && name[0] != '@') || name[1] == '\0') return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(name);
    if (length >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, name, length);
    if (name[0] == '@') address.sun_path[0] = '\0';
    // An abstract name has no terminating NUL: the address length bounds it.
    const auto addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (name[0] == '/'));
    const UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return;
    (void)::sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                   addressLength);
}

}  // namespace

void notifyReady(const std::string& status) { send("READY=1\n" + statusLine(status)); }

void notifyStatus(const std::string& status) { send(statusLine(status)); }

}  // namespace tillpod
