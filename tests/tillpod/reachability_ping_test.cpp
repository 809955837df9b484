// The reachability probe with the system's ping. Nothing is sent off the
// machine: answered probes go to loopback, and unanswered ones are made in a
// private network namespace that has no way out.

#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/environment.hpp"
#include "platform/process.hpp"
#include "tillpod/config.hpp"
#include "tillpod/reachability.hpp"

namespace tillpod {
namespace {

constexpr const char* kSystemPath = "/usr/sbin:/usr/bin:/sbin:/bin";

class PingTest : public ::testing::Test {
protected:
    void SetUp() override { processEnvironment().set({{"PATH", kSystemPath}}); }
};

// Runs `body` on a thread of its own that has moved into a new, empty network
// namespace (only a loopback interface, down). A namespace belongs to the thread,
// so the rest of the test process stays where it was; processes the body starts
// inherit the thread's namespace. The namespace goes when the thread ends.
void inPrivateNetwork(const std::function<void()>& body) {
    std::string failure;
    std::thread worker([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            failure = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
            return;
        }
        body();
    });
    worker.join();
    ASSERT_EQ(failure, "") << "the probe tests need root to make a network namespace";
}

// Runs one of the system's network tools; the calling thread's namespace applies.
bool run(const std::vector<std::string>& argv) {
    ProcessSpec spec;
    spec.argv = argv;
    spec.timeout = std::chrono::seconds(10);
    auto outcome = runProcess(spec);
    if (!outcome) {
        ADD_FAILURE() << argv[0] << ": " << outcome.error().message();
        return false;
    }
    if (!outcome->succeeded()) {
        ADD_FAILURE() << argv[0] << ": " << outcome->describe();
        return false;
    }
    return true;
}

TEST_F(PingTest, LoopbackAnswers) {
    EXPECT_TRUE(probeHost("127.0.0.1"));
    EXPECT_TRUE(probeHost("::1"));

    Config config;
    config.CoreApiUrl = "http://127.0.0.1:9/api";
    EXPECT_TRUE(CanPhoneHome(config));
}

TEST_F(PingTest, HostsThatCannotBeReachedFailAtOnce) {
    // The loopback interface is down and there is no other: every address is
    // unreachable, and a name cannot be looked up because no name server can be.
    inPrivateNetwork([] {
        for (const char* host : {"127.0.0.1", "::1", "tillpod-cloud.invalid"}) {
            SCOPED_TRACE(host);
            EXPECT_FALSE(probeHost(host));
        }
    });
}

TEST_F(PingTest, AHostThatDropsTheEchoRequestIsUnreachableAfterTheDeadline) {
    inPrivateNetwork([] {
        if (!run({"ip", "link", "set", "lo", "up"})) return;
        // The same host answers while the interface passes packets...
        EXPECT_TRUE(probeHost("127.0.0.1"));
        // ...and is silent once its queue drops every packet.
        if (!run({"tc", "qdisc", "add", "dev", "lo", "root", "pfifo", "limit", "0"})) return;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(probeHost("127.0.0.1"));
        const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ::testing::Test::RecordProperty("silent_probe_seconds", std::to_string(took));
    });
}

}  // namespace
}  // namespace tillpod
