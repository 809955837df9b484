// The reachability probe with a stand-in `ping` that prints what a test asks
// for: how the probe calls ping and how it judges the output. The real ping is
// exercised by reachability_ping_test.cpp.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/environment.hpp"
#include "support/temp_dir.hpp"
#include "tillpod/config.hpp"
#include "tillpod/reachability.hpp"

namespace tillpod {
namespace {

using testing::TempDir;
using testing::readFile;

// Uses shell built-ins only: the search path holds nothing but this program, so
// the real ping (which would send packets) can never run in these tests.
constexpr const char* kFakePing = R"sh(#!/bin/sh
printf '%s\0' "$@" > "$FAKE_PING_DIR/args"
printf '%s' "$FAKE_PING_STDOUT"
printf '%s' "$FAKE_PING_STDERR" >&2
exit "${FAKE_PING_STATUS:-0}"
)sh";

constexpr const char* kIputilsAnswered =
    "PING 10.1.2.3 (10.1.2.3) 56(84) bytes of data.\n"
    "64 bytes from 10.1.2.3: icmp_seq=1 ttl=64 time=0.040 ms\n\n"
    "--- 10.1.2.3 ping statistics ---\n"
    "1 packets transmitted, 1 received, 0% packet loss, time 0ms\n"
    "rtt min/avg/max/mdev = 0.040/0.040/0.040/0.000 ms\n";

std::vector<std::string> splitNul(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\0', start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return parts;
}

class ReachabilityTest : public ::testing::Test {
protected:
    void SetUp() override {
        tools_.write("ping", kFakePing, 0755);
        saved_ = processEnvironment().snapshot();
        answer(kIputilsAnswered, "", "0");
        processEnvironment().set({{"PATH", tools_.path()}, {"FAKE_PING_DIR", record_.path()}});
    }

    void TearDown() override {
        const auto it = saved_->find("PATH");
        processEnvironment().set({{"PATH", it != saved_->end() ? it->second : std::string()}});
    }

    static void answer(const std::string& out, const std::string& err, const std::string& status) {
        processEnvironment().set({{"FAKE_PING_STDOUT", out}, {"FAKE_PING_STDERR", err}, {"FAKE_PING_STATUS", status}});
    }

    // The arguments of the last ping run; nothing when ping did not run.
    std::optional<std::vector<std::string>> pingArguments() const {
        if (!record_.exists("args")) return std::nullopt;
        return splitNul(record_.read("args"));
    }

    TempDir tools_;
    TempDir record_;
    std::shared_ptr<const EnvMap> saved_;
};

TEST_F(ReachabilityTest, RunsPingWithTheHostAndTwoOptionsEachWithItsBlank) {
    EXPECT_TRUE(probeHost("10.1.2.3"));
    EXPECT_EQ(pingArguments(), (std::vector<std::string>{"10.1.2.3", "-c 1", "-w 3"}));
}

TEST_F(ReachabilityTest, OnlyTheExactSummaryOnStandardOutputMeansAnswered) {
    struct Case {
        const char* name;
        std::string out;
        std::string err;
        const char* status;
        bool reachable;
    };
    const Case cases[] = {
        {"iputils, answered", kIputilsAnswered, "", "0", true},
        {"answered, exit status not looked at", "1 packets transmitted, 1 received", "", "1", true},
        {"iputils, no answer", "1 packets transmitted, 0 received, 100% packet loss, time 0ms\n", "", "1", false},
        {"busybox wording", "1 packets transmitted, 1 packets received, 0% packet loss\n", "", "0", false},
        {"summary on standard error only", "", kIputilsAnswered, "0", false},
        {"no output at all", "", "ping: unknown host\n", "2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.out, c.err, c.status);
        EXPECT_EQ(probeHost("10.1.2.3"), c.reachable);
    }
}

TEST_F(ReachabilityTest, APingThatCannotBeStartedMeansUnreachable) {
    processEnvironment().set({{"PATH", record_.path()}});
    EXPECT_FALSE(probeHost("10.1.2.3"));
}

TEST_F(ReachabilityTest, AHostThatPingWouldTakeForAnOptionIsNeverPinged) {
    for (const char* host : {"-f", "-c 1000"}) {
        SCOPED_TRACE(host);
        EXPECT_FALSE(probeHost(host));
        EXPECT_EQ(pingArguments(), std::nullopt);
    }
}

TEST_F(ReachabilityTest, CanPhoneHomePingsTheReachabilityHostElseTheApiHost) {
    struct Case {
        const char* name;
        const char* reachabilityHost;
        const char* coreApiUrl;
        const char* pinged;
    };
    const Case cases[] = {
        {"setting wins", "probe.cloud.invalid", "https://api.cloud.invalid/v1", "probe.cloud.invalid"},
        {"host of the API URL", "", "https://user:secret@api.cloud.invalid:8443/v1/", "api.cloud.invalid"},
        {"IPv6 literal of the API URL", "", "http://[fd00::7]:8080/api", "fd00::7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Config config;
        config.ReachabilityHost = c.reachabilityHost;
        config.CoreApiUrl = c.coreApiUrl;
        EXPECT_TRUE(CanPhoneHome(config));
        const auto args = pingArguments();
        ASSERT_TRUE(args.has_value());
        EXPECT_EQ(args->at(0), c.pinged);
    }
}

}  // namespace
}  // namespace tillpod
