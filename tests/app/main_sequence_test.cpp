// The main sequence in process, with the cloud simulator, the system ping and a
// real netlink socket; the devices present at start and the HID functions are
// fakes, and queue servers are recorded instead of started. The sequence never
// returns: it runs on a task of its own until the case's process ends (CTest
// runs each case in a process of its own).
#include "app/main_sequence.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "apispec/cloud_simulator_process.hpp"
#include "app/app_state.hpp"
#include "app/device_events.hpp"
#include "app/served_queues.hpp"
#include "common/environment.hpp"
#include "fake_hidapi.hpp"
#include "support/log_capture.hpp"
#include "support/notify_socket.hpp"
#include "support/temp_dir.hpp"
#include "tillpod/config_file.hpp"

namespace tillpod {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kBroker = "amqp://till:pw@127.0.0.1:1/%2f";

// A device present at start as the udev database describes it.
udev::PresentDevice present(const std::string& devpath, const std::string& type, const std::string& vendor,
                            const std::string& product) {
    return {devpath,
            {{"DEVICETYPE", type}, {"VENDORID", vendor}, {"PRODUCTID", product}, {"MANUFACTURER", "Maker"},
             {"PRODUCT", "Model"}, {"SUBSYSTEM", "usb"}}};
}

class MainSequenceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
        ::setenv("NOTIFY_SOCKET", notify_.path().c_str(), 1);
        fakehid::reset();
        // Nothing may reach a real spooler: print jobs fail at once.
        processEnvironment().set({{"CUPS_SERVER", "/nonexistent/cups.sock"}});
        // Recorded servers stay "running" until the test ends; the latch
        // outlives the fixture, as the servers' tasks may wake after it.
        replaceServedQueuesForTests([this, testEnded = testEnded_](const std::string&, const std::string& queue,
                                                                   ActionHandler, HandlerPlacement) {
            {
                std::lock_guard lock(mutex_);
                served_.insert(queue);
                changed_.notify_all();
            }
            testEnded->wait();
        });
    }
    void TearDown() override {
        // The sequence's task is waiting for device events again by now; the
        // process ends around it.
        std::this_thread::sleep_for(200ms);
        testEnded_->count_down();
    }

    // What is present when the sequence looks, and what it saw then.
    void presentAtStart(std::vector<udev::PresentDevice> devices) {
        replacePresentDeviceListerForTests([this, devices = std::move(devices)] {
            std::lock_guard lock(mutex_);
            listings_.push_back(seenAtListing());
            changed_.notify_all();
            return Result<std::vector<udev::PresentDevice>>(devices);
        });
    }

    // Runs the sequence on a task of its own: it never returns.
    static void startMainSequence() { std::thread(runMainSequence).detach(); }

    bool waitServed(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return served_.size() >= count; });
    }
    std::set<std::string> served() {
        std::lock_guard lock(mutex_);
        return served_;
    }
    std::vector<std::set<std::string>> listings() {
        std::lock_guard lock(mutex_);
        return listings_;
    }

    void writeState(const json& registered, const std::string& connection, const std::string& peripherals,
                    const std::string& token) {
        dir_.write(".env", "TILLPOD_CORE_API_URL=" + cloud_.baseUrl() + "\nTILLPOD_REACHABILITY_HOST=127.0.0.1\n");
        dir_.write("tillpod.conf",
                   "TILLPOD_IDENTIFIER=" + registered["deviceIdentifier"].get<std::string>() +
                       "\nTILLPOD_ACTIVATION_CODE=" + registered["activationCode"].get<std::string>() +
                       "\nTILLPOD_TILLPOD_ID=" + std::to_string(registered["tillpodId"].get<int>()) +
                       "\nTILLPOD_CONNECTION_STRING=" + connection + "\nTILLPOD_PERIPHERALS=" + peripherals +
                       "\nTILLPOD_TOKEN=" + token + "\n",
                   0600);
        loadEnvConfig();
    }

    std::vector<std::string> enrolled() {
        std::vector<std::string> queues;
        for (const auto& request : cloud_.requests()) {
            if (request["path"].get<std::string>().ends_with("/peripherals")) {
                queues.push_back(json::parse(request["body"].get<std::string>())["identifier"]);
            }
        }
        return queues;
    }

    testing::TempDir dir_;
    testing::NotifySocket notify_;
    testing::CloudSimulator cloud_{{"--auto-attach-after", "0", "--connection-string", kBroker}};

private:
    // The queues served when the present devices are listed: runs on the main
    // sequence's task, which alone may ask.
    std::set<std::string> seenAtListing() {
        std::set<std::string> seen;
        const std::string id = std::to_string(config.TillpodId);
        for (const std::string suffix : {"-main", "-04b8-0202", "-0fe6-811e", "-1a2b-0001"}) {
            if (servedQueues().isServed(id + suffix)) seen.insert("claimed " + id + suffix);
        }
        return seen;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> served_;
    std::vector<std::set<std::string>> listings_;
    std::shared_ptr<std::latch> testEnded_ = std::make_shared<std::latch>(1);
};

TEST_F(MainSequenceTest, ListedPeripheralsAreServedAfterProvisioningAndBeforeTheFirstArrival) {
    // Attached without its token: provisioning fetches it first.
    const json registered = json::parse(testing::plainHttp(cloud_.port(), "POST", "/api/tillpods", "{}").body);
    ASSERT_TRUE(cloud_.attach(registered["activationCode"]));
    writeState(registered, kBroker, "04b80202", "");
    const std::string id = std::to_string(registered["tillpodId"].get<int>());
    presentAtStart({present("/devices/usb1/1-1/1-1:1.0", "LP", "0fe6", "811e")});

    startMainSequence();
    ASSERT_TRUE(waitServed(3));

    // Provisioning first (the token), then the own queue and the listed
    // printer, then the devices present, one of which is enrolled.
    ASSERT_TRUE(notify_.waitFor("STATUS=Serving 3 queues", 10s));
    EXPECT_EQ(notify_.statuses(),
              (std::vector<std::string>{"Attached", "Serving 1 queue", "Serving 2 queues", "Serving 3 queues"}));
    ASSERT_EQ(listings().size(), 1u);
    EXPECT_TRUE(listings()[0].contains("claimed " + id + "-main"));
    EXPECT_TRUE(listings()[0].contains("claimed " + id + "-04b8-0202")) << "listed before the first arrival";
    EXPECT_FALSE(listings()[0].contains("claimed " + id + "-0fe6-811e"));
    EXPECT_EQ(served(), (std::set<std::string>{id + "-main", id + "-04b8-0202", id + "-0fe6-811e"}));
    EXPECT_EQ(enrolled(), std::vector<std::string>{id + "-0fe6-811e"});
    EXPECT_FALSE(config.Token.empty());
}

TEST_F(MainSequenceTest, APrinterPresentAtStartBringsTheAttachmentAndADrawerPresentBeforeItIsEnrolledThen) {
    dir_.write(".env", "TILLPOD_CORE_API_URL=" + cloud_.baseUrl() + "\nTILLPOD_REACHABILITY_HOST=127.0.0.1\n");
    ASSERT_TRUE(CreateConfig().has_value());
    loadEnvConfig();
    fakehid::Interface drawer;
    drawer.path = "drawer-path";
    drawer.vendorId = 0x1a2b;
    drawer.productId = 0x0001;
    fakehid::addInterface(drawer);
    // The drawer comes first: the tillpod is not attached yet, so it is dropped.
    presentAtStart({present("/devices/usb1/1-2/1-2:1.0", "HID", "1a2b", "0001"),
                    present("/devices/usb1/1-1/1-1:1.0", "LP", "0fe6", "811e"),
                    present("/devices/usb1/1-3", "", "0fe6", "811e")});

    testing::LogCapture log;
    startMainSequence();
    ASSERT_TRUE(waitServed(2));

    const std::string id = std::to_string(cloud_.tillpods().at(0)["tillpodId"].get<int>());
    // The printer that brought the attachment is not handed over a second time.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(log.contains("Queue " + id + "-0fe6-811e is served already"));
    EXPECT_EQ(served(), (std::set<std::string>{id + "-0fe6-811e", id + "-1a2b-0001"}));
    const auto enrolledQueues = enrolled();
    EXPECT_EQ(std::set<std::string>(enrolledQueues.begin(), enrolledQueues.end()),
              (std::set<std::string>{id + "-0fe6-811e", id + "-1a2b-0001"}));
    EXPECT_EQ(enrolledQueues.size(), 2u) << "each enrolled once";
    EXPECT_EQ(listings().size(), 2u) << "listed at start, and again once attached";
}

}  // namespace
}  // namespace tillpod
