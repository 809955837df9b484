// Readiness and status reach the socket named by NOTIFY_SOCKET, and nothing
// happens without one.
#include "platform/service_notifier.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "support/notify_socket.hpp"

namespace tillpod {
namespace {

using namespace std::chrono_literals;

// Sets NOTIFY_SOCKET for one test and removes it afterwards.
class ScopedNotifySocket {
public:
    explicit ScopedNotifySocket(const std::string& path) { ::setenv("NOTIFY_SOCKET", path.c_str(), 1); }
    ~ScopedNotifySocket() { ::unsetenv("NOTIFY_SOCKET"); }
    ScopedNotifySocket(const ScopedNotifySocket&) = delete;
    ScopedNotifySocket& operator=(const ScopedNotifySocket&) = delete;
};

TEST(ServiceNotifier, ReadinessCarriesTheFirstStatusAndStatusesFollowOnePerMessage) {
    testing::NotifySocket socket;
    ScopedNotifySocket notify(socket.path());
    notifyReady("Checking the connection to the cloud");
    notifyStatus("Serving 2 queues");
    notifyStatus("Serving 3 queues");
    EXPECT_EQ(socket.receive(2s), "READY=1\nSTATUS=Checking the connection to the cloud");
    EXPECT_EQ(socket.receive(2s), "STATUS=Serving 2 queues");
    EXPECT_EQ(socket.receive(2s), "STATUS=Serving 3 queues");
}

TEST(ServiceNotifier, AStatusStaysOneLine) {
    testing::NotifySocket socket;
    ScopedNotifySocket notify(socket.path());
    // A line feed would let a text (a code from the cloud, say) add an assignment of its own.
    notifyStatus("code K7Q2\nREADY=1");
    EXPECT_EQ(socket.receive(2s), "STATUS=code K7Q2 READY=1");
}

TEST(ServiceNotifier, NothingIsSentWithoutASocketAndAnAbsentListenerIsNoError) {
    testing::NotifySocket socket;
    ::unsetenv("NOTIFY_SOCKET");
    notifyReady("Checking the connection to the cloud");
    notifyStatus("Offline");
    EXPECT_EQ(socket.receive(200ms), std::nullopt);

    ScopedNotifySocket notify(socket.path() + ".absent");
    notifyStatus("Offline");  // returns; the service goes on without a manager
    EXPECT_EQ(socket.receive(200ms), std::nullopt);
}

// A manager may name a socket in the abstract namespace ("@name"): the
// datagram goes to that name, not to a file.
TEST(ServiceNotifier, AnAbstractSocketNameReachesTheAbstractSocket) {
    const std::string name = "tillpod-notify-test-" + std::to_string(::getpid());
    UniqueFd listener(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
              0);
    ScopedNotifySocket notify("@" + name);
    notifyStatus("Serving 1 queue");
    pollfd ready{listener.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 2000), 1);
    char buffer[256];
    const ssize_t n = ::recv(listener.get(), buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), "STATUS=Serving 1 queue");
}

}  // namespace
}  // namespace tillpod
