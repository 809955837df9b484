// The program finds the system log at /dev/log. The test mounts a private /dev in
// a mount namespace of its own and binds its datagram socket there.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <regex>

#include "common/unique_fd.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace tillpod {
namespace {

// Runs the program with /dev/log bound to `socketPath` in a private mount namespace.
const char* const kWithPrivateDevLog = R"SH(set -e
sock="$1"; shift
keep="$(mktemp -d)"
mount --rbind /dev "$keep"
mount -t tmpfs tmpfs /dev
for n in null zero urandom random full tty; do touch "/dev/$n"; mount --bind "$keep/$n" "/dev/$n"; done
touch /dev/log
mount --bind "$sock" /dev/log
exec "$@"
)SH";

// The fixture owns the receiving end of the log: SetUp binds a datagram socket to a path in dir_,
// runTillpod hands that path to the shell script, and messages() drains what arrived.
class SyslogDestination : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip raised in SetUp also keeps the test body from running, so the mount commands are
        // not tried without the rights they need.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
        socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The copy stops one byte short of the zeroed array, so the path stays terminated even if
        // it had to be cut.
        std::strncpy(address.sun_path, dir_.file("log").c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }

    testing::BinaryRun runTillpod(const std::string& flag) {
        // After the script text, "sh" becomes $0 and the socket path $1. The script shifts the
        // path away, so its final exec runs the binary with the flag.
        return testing::runBinary({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                                   kWithPrivateDevLog, "sh", dir_.file("log"), testing::tillpodBinary(), flag},
                                  work_.path(), {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"TZ", "UTC"}});
    }

    std::vector<std::string> messages() {
        std::vector<std::string> received;
        char buffer[4096];
        for (;;) {
            // One recv takes one datagram, so one element is one log entry. MSG_DONTWAIT makes an
            // empty queue an error, which ends the loop; call this only after the program has
            // ended.
            const ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0) break;
            received.emplace_back(buffer, static_cast<std::size_t>(n));
        }
        return received;
    }

    testing::TempDir dir_;
    testing::TempDir work_;
    UniqueFd socket_;
};

TEST_F(SyslogDestination, EntriesGoToTheSystemLogWithPriorityTagAndPid) {
    auto run = runTillpod("-v=false");
    ASSERT_EQ(run.exitStatus, 1) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    const auto received = messages();
    ASSERT_EQ(received.size(), 1u);
    // Priority 5 is facility 0 times 8 plus severity 5. The syslog day is padded with a blank,
    // hence [ 123], and the message carries its own date besides the header's.
    const std::regex expected(
        R"(^<5>[A-Z][a-z]{2} [ 123]\d \d{2}:\d{2}:\d{2} tillpod\[\d+\]: \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Failed to load environment variable: required key TILLPOD_CONNECTION_STRING missing value\n$)");
    EXPECT_TRUE(std::regex_match(received[0], expected)) << received[0];
}

TEST_F(SyslogDestination, VerboseSendsEverythingToStandardOutputInstead) {
    auto run = runTillpod("-v");
    ASSERT_EQ(run.exitStatus, 1) << run.err;
    EXPECT_NE(run.out.find("Failed to load environment variable"), std::string::npos);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(messages().empty());
}

}  // namespace
}  // namespace tillpod
