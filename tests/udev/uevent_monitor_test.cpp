// The device-event monitor on a real netlink socket, in a network namespace of
// the test's own, with messages sent as the udev daemon (or an impostor) would.
#include "udev/uevent_monitor.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <thread>

#include "udev/uevent_builder.hpp"
#include "udev/uevent_sender.hpp"

namespace tillpod::udev {
namespace {

using namespace std::chrono_literals;
using testing::UdevMessage;

constexpr const char* kRules =
    R"({"rules": [{"action": "add","env": {"DEVICETYPE": "HID"}},{"action": "add","env": {"DEVICETYPE": "LP"}}]})";

UdevMessage arrival(const std::string& devpath, const std::string& type = "LP") {
    return UdevMessage{{"ACTION=add", "DEVPATH=" + devpath, "DEVICETYPE=" + type, "VENDORID=0fe6",
                        "PRODUCTID=811e"}};
}

class UeventMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each case runs in a process of its own: the namespace keeps the
        // messages of this test away from everything else on the machine.
        if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root to make a network namespace";
    }

    void start(int receiveBuffer = kDefaultReceiveBuffer) {
        auto connection = UeventConnection::connect(receiveBuffer);
        ASSERT_TRUE(connection.has_value()) << connection.error().message();
        socketFd_ = connection->fd();
        auto matcher = UeventMatcher::parse(kRules);
        ASSERT_TRUE(matcher.has_value());
        monitor_ = std::make_unique<UeventMonitor>(std::move(*connection), output_, std::move(*matcher));
    }

    // The next hand-over, or nullopt when none comes within `timeout` or the
    // channel has closed.
    std::optional<MonitorOutput> next(std::chrono::milliseconds timeout = 5s) {
        return output_->receiveFor(timeout);
    }

    std::string nextDevpath() {
        auto output = next();
        if (!output) return "<nothing>";
        if (const auto* error = std::get_if<Error>(&*output)) return "<error: " + error->message() + ">";
        return std::get<UEvent>(*output).devpath;
    }

    std::string nextError() {
        auto output = next();
        if (!output) return "<nothing>";
        if (const auto* event = std::get_if<UEvent>(&*output)) return "<event " + event->devpath + ">";
        return std::get<Error>(*output).message();
    }

    std::shared_ptr<MonitorChannel> output_ = std::make_shared<MonitorChannel>();
    std::unique_ptr<UeventMonitor> monitor_;
    int socketFd_ = -1;
};

TEST_F(UeventMonitorTest, HandsOverAdmittedEventsInOrder) {
    start();
    testing::sendUevent(UdevMessage{{"ACTION=remove", "DEVPATH=/removed", "DEVICETYPE=LP"}}.bytes());
    testing::sendUevent(arrival("/printer").bytes());
    testing::sendUevent(UdevMessage{{"ACTION=add", "DEVPATH=/no-type"}}.bytes());
    testing::sendUevent(arrival("/drawer", "HID").bytes());

    auto first = next();
    ASSERT_TRUE(first.has_value());
    const auto& event = std::get<UEvent>(*first);
    EXPECT_EQ(event.action, "add");
    EXPECT_EQ(event.devpath, "/printer");
    EXPECT_EQ(event.property("VENDORID"), "0fe6");
    EXPECT_EQ(nextDevpath(), "/drawer");
    EXPECT_FALSE(next(300ms).has_value()) << "filtered events never arrive";
}

TEST_F(UeventMonitorTest, KernelGroupIsNotListenedTo) {
    start();
    testing::sendUevent(arrival("/kernel-group").bytes(), 1);
    testing::sendUevent(arrival("/udev-group").bytes(), 2);
    EXPECT_EQ(nextDevpath(), "/udev-group");
}

TEST_F(UeventMonitorTest, MessagesFromOtherUsersAreDroppedWithAReport) {
    start();
    testing::sendUevent(arrival("/forged").bytes(), 2, testing::ordinaryUser());
    testing::sendUevent(arrival("/genuine").bytes());
    const std::string error = nextError();
    EXPECT_NE(error.find("not root (uid 1000"), std::string::npos) << error;
    EXPECT_EQ(nextDevpath(), "/genuine");
}

TEST_F(UeventMonitorTest, UnreadableMessagesAreReportedAndMonitoringGoesOn) {
    start();
    testing::sendUevent({'n', 'o', 'i', 's', 'e'});
    testing::sendUevent(UdevMessage{{"DEVPATH=/no-action", "DEVICETYPE=LP"}}.bytes());
    auto oversized = arrival("/oversized");
    oversized.properties.push_back("PADDING=" + std::string(9000, 'x'));
    testing::sendUevent(oversized.bytes());
    testing::sendUevent(arrival("/after").bytes());

    for (const char* cause : {"shorter than the 40-byte header", "no ACTION", "longer than 8192 bytes"}) {
        const std::string error = nextError();
        EXPECT_EQ(error.rfind("Unable to parse uevent, err: ", 0), 0u) << error;
        EXPECT_NE(error.find(cause), std::string::npos) << error;
    }
    EXPECT_EQ(nextDevpath(), "/after");
}

TEST_F(UeventMonitorTest, TheReceiveBufferReportedIsTheOneTheKernelGranted) {
    // As root the size asked for is granted, down to the kernel's minimum.
    auto asked = UeventConnection::connect(1 << 20);
    ASSERT_TRUE(asked.has_value()) << asked.error().message();
    EXPECT_EQ(asked->receiveBufferBytes(), 1 << 20);
    auto tiny = UeventConnection::connect(1);
    ASSERT_TRUE(tiny.has_value()) << tiny.error().message();
    EXPECT_GT(tiny->receiveBufferBytes(), 1);
    EXPECT_LT(tiny->receiveBufferBytes(), 64 * 1024);
}

TEST_F(UeventMonitorTest, OverflowLosesEventsButMonitoringGoesOn) {
    // The smallest buffer the kernel allows: a few messages fill it while the
    // monitor waits for the reader to take the first.
    start(1);
    testing::sendUevent(arrival("/first").bytes());
    std::this_thread::sleep_for(200ms);  // the monitor now holds /first
    for (int i = 0; i < 100; ++i) testing::sendUevent(arrival("/flood-" + std::to_string(i)).bytes());
    EXPECT_EQ(nextDevpath(), "/first");

    bool lost = false;
    for (int taken = 0; taken < 100 && !lost; ++taken) {
        auto output = next();
        ASSERT_TRUE(output.has_value()) << "monitoring ended";
        if (const auto* error = std::get_if<Error>(&*output)) {
            EXPECT_NE(error->message().find("events were lost"), std::string::npos) << error->message();
            EXPECT_EQ(error->code(), ENOBUFS);
            lost = true;
        }
    }
    ASSERT_TRUE(lost);
    while (next(300ms)) {
    }
    testing::sendUevent(arrival("/later").bytes());
    EXPECT_EQ(nextDevpath(), "/later");
}

TEST_F(UeventMonitorTest, AFailedReceiveEndsMonitoringAndClosesTheChannel) {
    start();
    // Put something that is not a socket where the socket was: it polls
    // readable and every receive on it fails.
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(::dup2(devNull, socketFd_), 0);
    ::close(devNull);
    // A monitor already asleep in poll() still watches the socket it started
    // with (poll holds it): a message wakes it, and its next receive fails.
    testing::sendUevent(arrival("/wake-up").bytes());
    const std::string error = nextError();
    EXPECT_EQ(error.rfind("Unable to read uevent, err: ", 0), 0u) << error;
    EXPECT_FALSE(next(1s).has_value());
    EXPECT_TRUE(output_->closed());
}

TEST_F(UeventMonitorTest, StopEndsTheMonitorWhetherIdleOrWaitingForTheReader) {
    for (const bool holdingAnEvent : {false, true}) {
        output_ = std::make_shared<MonitorChannel>();
        start();
        if (holdingAnEvent) {
            testing::sendUevent(arrival("/held").bytes());
            std::this_thread::sleep_for(200ms);
        }
        const auto handle = monitor_->stopHandle();
        handle.stop();
        handle.stop();  // a second stop is harmless
        monitor_.reset();  // joins the task: a monitor that did not end hangs here
        EXPECT_TRUE(output_->closed()) << (holdingAnEvent ? "holding" : "idle");
    }
}

}  // namespace
}  // namespace tillpod::udev
