// Enrolment of arriving devices and re-attachment of listed ones, in process:
// the cloud simulator and the system ping are real, the HID functions are the
// fake, and queue servers are recorded instead of started. Each case runs in a
// process of its own, so `config`, `lineprint` and the servers start empty.
#include "app/enrolment.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <latch>
#include <map>
#include <set>

#include "apispec/cloud_simulator_process.hpp"
#include "app/app_state.hpp"
#include "app/provisioning.hpp"
#include "app/served_queues.hpp"
#include "app/tillpod_server.hpp"
#include "common/environment.hpp"
#include "fake_hidapi.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tillpod/config_file.hpp"

namespace tillpod {
namespace {

using nlohmann::json;

struct StartedServer {
    std::string host;
    std::string queue;
    ActionHandler action;
    HandlerPlacement placement = HandlerPlacement::IoThread;
};

class EnrolmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
        fakehid::reset();
        // Nothing may reach a real spooler: a printer's handler fails at once.
        processEnvironment().set({{"CUPS_SERVER", "/nonexistent/cups.sock"}});
        // Recorded servers stay "running" until the test ends.
        replaceServedQueuesForTests([this](const std::string& host, const std::string& queue, ActionHandler action,
                                           HandlerPlacement placement) {
            {
                std::lock_guard lock(mutex_);
                started_.push_back({host, queue, std::move(action), placement});
            }
            testEnded_.wait();
        });
    }
    void TearDown() override { testEnded_.count_down(); }

    std::vector<StartedServer> started() {
        std::lock_guard lock(mutex_);
        return started_;
    }
    // The servers are started on tasks of their own: wait until `count` ran.
    std::vector<StartedServer> waitStarted(std::size_t count) {
        for (int i = 0; i < 200 && started().size() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // and no more than that
        return started();
    }

    // An attached tillpod with its token, registered with the simulator.
    void attachedTillpod(const std::string& peripherals, const std::string& reachability = "127.0.0.1") {
        const json registered = json::parse(testing::plainHttp(cloud_.port(), "POST", "/api/tillpods", "{}").body);
        ASSERT_TRUE(cloud_.attach(registered["activationCode"]));
        id_ = std::to_string(registered["tillpodId"].get<int>());
        const json attached = json::parse(
            testing::plainHttp(cloud_.port(), "POST", "/api/tillpods/" + id_,
                               json({{"deviceIdentifier", registered["deviceIdentifier"]}}).dump())
                .body);
        writeState(registered["deviceIdentifier"], id_, attached["connectionString"], peripherals,
                   attached["tillpodToken"], reachability);
    }

    void writeState(const std::string& identifier, const std::string& id, const std::string& connection,
                    const std::string& peripherals, const std::string& token,
                    const std::string& reachability = "127.0.0.1") {
        dir_.write(".env", "TILLPOD_CORE_API_URL=" + cloud_.baseUrl() + "\nTILLPOD_REACHABILITY_HOST=" + reachability +
                               "\n");
        dir_.write("tillpod.conf",
                   "TILLPOD_IDENTIFIER=" + identifier + "\nTILLPOD_ACTIVATION_CODE=CODE\nTILLPOD_TILLPOD_ID=" + id +
                       "\nTILLPOD_CONNECTION_STRING=" + connection + "\nTILLPOD_PERIPHERALS=" + peripherals +
                       "\nTILLPOD_TOKEN=" + token + "\n",
                   0600);
        loadEnvConfig();
    }

    std::vector<json> registrations() {
        std::vector<json> found;
        for (const auto& request : cloud_.requests()) {
            if (request["path"].get<std::string>().ends_with("/peripherals")) found.push_back(request);
        }
        return found;
    }

    static void drawerPresent(std::uint16_t vendor, std::uint16_t product) {
        fakehid::Interface drawer;
        drawer.path = "drawer-path";
        drawer.vendorId = vendor;
        drawer.productId = product;
        fakehid::addInterface(drawer);
    }

    testing::TempDir dir_;
    testing::CloudSimulator cloud_{{"--connection-string", "amqp://till:pw@127.0.0.1:1/%2f"}};
    std::string id_;
    std::mutex mutex_;
    std::vector<StartedServer> started_;
    std::latch testEnded_{1};
};

TEST_F(EnrolmentTest, ListedDrawerIsServedWithoutCloudOrRewrite) {
    attachedTillpod("1a2b0001");
    drawerPresent(0x1a2b, 0x0001);
    const std::string before = dir_.read("tillpod.conf");
    const auto requestsBefore = cloud_.requests().size();

    addDevice("1a2b", "0001", "Till Co - Drawer", "HID");

    const auto servers = waitStarted(1);
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].queue, id_ + "-1a2b-0001");
    EXPECT_EQ(servers[0].host, "amqp://till:pw@127.0.0.1:1/%2f");
    // A drawer read takes its time: never on the connection's I/O thread.
    EXPECT_EQ(servers[0].placement, HandlerPlacement::ServingTask);
    // The drawer's own handler: "open" writes the one-byte report.
    EXPECT_EQ(servers[0].action("open").text, "OK");
    EXPECT_EQ(fakehid::writes("drawer-path"), (std::vector<std::vector<std::uint8_t>>{{0x01}}));
    EXPECT_EQ(cloud_.requests().size(), requestsBefore);
    EXPECT_EQ(dir_.read("tillpod.conf"), before);
}

TEST_F(EnrolmentTest, NewDrawerIsEnrolledOnceRecordedAndServedOnce) {
    attachedTillpod("04b80202");
    drawerPresent(0x1a2b, 0x0001);

    addDevice("1a2b", "0001", "Till Co - Drawer", "HID");
    ASSERT_EQ(waitStarted(1).size(), 1u);
    const auto enrolled = registrations();
    ASSERT_EQ(enrolled.size(), 1u);
    EXPECT_EQ(json::parse(enrolled[0]["body"].get<std::string>()),
              json({{"identifier", id_ + "-1a2b-0001"}, {"name", "Till Co - Drawer"}, {"type", "CASH_DRAWER"}}));
    EXPECT_EQ(config.Peripherals, (std::vector<std::string>{"04b80202", "1a2b0001"}));
    EXPECT_NE(dir_.read("tillpod.conf").find("\nTILLPOD_PERIPHERALS=04b80202,1a2b0001\n"), std::string::npos);

    // Plugged in again while served: nothing new.
    testing::LogCapture log;
    addDevice("1a2b", "0001", "Till Co - Drawer", "HID");
    EXPECT_EQ(waitStarted(2).size(), 1u);
    EXPECT_EQ(registrations().size(), 1u);
    EXPECT_TRUE(log.contains("Queue " + id_ + "-1a2b-0001 is served already"));
}

TEST_F(EnrolmentTest, AnotherProductOfAListedMakerIsEnrolledRecordedAndServed) {
    // A maker's drawer is listed; its receipt printer arrives at the same till.
    attachedTillpod("1a2b0001");
    addDevice("1a2b", "0002", "Till Co - Printer", "LP");

    const auto servers = waitStarted(1);
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].queue, id_ + "-1a2b-0002");
    const auto enrolled = registrations();
    ASSERT_EQ(enrolled.size(), 1u);
    EXPECT_EQ(json::parse(enrolled[0]["body"].get<std::string>())["identifier"], id_ + "-1a2b-0002");
    EXPECT_EQ(config.Peripherals, (std::vector<std::string>{"1a2b0001", "1a2b0002"}));
}

TEST_F(EnrolmentTest, WithTheStateFileUnwritableANewPeripheralIsServedButEnrolledAgainAtItsNextArrival) {
    attachedTillpod("04b80202");
    drawerPresent(0x1a2b, 0x0001);
    const std::string before = dir_.read("tillpod.conf");
    // The working directory read-only, in a mount namespace of this thread's own.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(dir_.path().c_str(), dir_.path().c_str(), nullptr, MS_BIND, nullptr), 0);
    // Gone again before the directory is removed.
    const std::unique_ptr<const std::string, void (*)(const std::string*)> unmount(
        &dir_.path(), [](const std::string* path) { ::umount2(path->c_str(), MNT_DETACH); });
    ASSERT_EQ(::mount(nullptr, dir_.path().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);  // into the read-only mount

    addDevice("1a2b", "0001", "Till Co - Drawer", "HID");
    ASSERT_EQ(waitStarted(1).size(), 1u);
    EXPECT_EQ(registrations().size(), 1u);
    EXPECT_EQ(config.Peripherals, std::vector<std::string>{"04b80202"});

    // Not recorded, so enrolled again; its queue is served already.
    testing::LogCapture log;
    addDevice("1a2b", "0001", "Till Co - Drawer", "HID");
    EXPECT_EQ(registrations().size(), 2u);
    EXPECT_EQ(waitStarted(2).size(), 1u);
    EXPECT_TRUE(log.contains("Queue " + id_ + "-1a2b-0001 is served already"));
    EXPECT_EQ(config.Peripherals, std::vector<std::string>{"04b80202"});
    EXPECT_EQ(dir_.read("tillpod.conf"), before);
}

TEST_F(EnrolmentTest, DevicesThatCannotBeEnrolledAreDropped) {
    const struct {
        const char* name;
        bool attached;
        const char* reachability;
    } cases[] = {
        {"not attached yet", false, "127.0.0.1"},
        {"cloud unreachable", true, "-unreachable"},
    };
    for (const auto& c : cases) {
        if (c.attached) {
            attachedTillpod("", c.reachability);
        } else {
            writeState("device-1", "7", "", "", "", c.reachability);
        }
        drawerPresent(0x1a2b, 0x0001);
        const std::string before = dir_.read("tillpod.conf");
        addDevice("1a2b", "0001", "Till Co - Drawer", "HID");
        EXPECT_TRUE(waitStarted(1).empty()) << c.name;
        EXPECT_TRUE(registrations().empty()) << c.name;
        EXPECT_EQ(dir_.read("tillpod.conf"), before) << c.name;
    }
}

TEST_F(EnrolmentTest, ARefusedEnrolmentIsLoggedAndNeitherRecordedNorServed) {
    attachedTillpod("");
    writeState(config.Identifier, id_, config.ConnectionString, "", "not-the-token");
    drawerPresent(0x1a2b, 0x0001);
    testing::LogCapture log;
    addDevice("1a2b", "0001", "Till Co - Drawer", "HID");
    EXPECT_TRUE(log.contains("refused with status 401")) << ::testing::PrintToString(log.messages());
    EXPECT_TRUE(waitStarted(1).empty());
    EXPECT_TRUE(config.Peripherals.empty());
}

TEST_F(EnrolmentTest, ArrivalsWithIdsOrTypesOutsideTheFormatAreLoggedAndSkipped) {
    attachedTillpod("");
    drawerPresent(0x1a2b, 0x0001);
    const struct {
        const char* vendor;
        const char* product;
        const char* type;
        const char* logged;
    } cases[] = {
        {"1a2b", "0001", "xHIDx", "Ignoring a device of type \"xHIDx\""},
        {"1a2b", "0001", "HELP", "Ignoring a device of type \"HELP\""},
        {"1a2b", "0001", "", "Ignoring a device of type \"\""},
        {"1a2b", "0001", "hid", "Ignoring a device of type \"hid\""},
        {"", "", "LP", "vendor id \"\" and product id \"\""},
        {"a2b", "0001", "HID", "vendor id \"a2b\""},
        {"0fe6", "811e0", "LP", "product id \"811e0\""},
        {"0fg6", "811e", "LP", "vendor id \"0fg6\""},
        {"1a2b", "00\n1", "HID", "product id \"00\\x0a1\""},
    };
    for (const auto& c : cases) {
        testing::LogCapture log;
        addDevice(c.vendor, c.product, "X - Y", c.type);
        EXPECT_TRUE(log.contains(c.logged)) << c.logged << ::testing::PrintToString(log.messages());
    }
    EXPECT_TRUE(fakehid::calls().empty()) << "nothing was looked up";
    EXPECT_TRUE(waitStarted(1).empty());
    EXPECT_TRUE(registrations().empty());
    EXPECT_TRUE(config.Peripherals.empty());
}

TEST_F(EnrolmentTest, ListedPeripheralsAreReattachedInListOrder) {
    attachedTillpod("0fe6811e,abc,04b80202,1234abcd");
    drawerPresent(0x04b8, 0x0202);
    testing::LogCapture log;
    addRegisteredPeripherals();

    // Looked up in list order on the main task (the servers themselves start
    // on tasks of their own, in any order).
    std::vector<std::string> lookups;
    for (const auto& call : fakehid::calls()) {
        if (call.starts_with("enumerate")) lookups.push_back(call);
    }
    EXPECT_EQ(lookups, (std::vector<std::string>{"enumerate 0fe6 811e", "enumerate 04b8 0202",
                                                 "enumerate 0000 0000", "enumerate 1234 abcd"}));

    auto servers = waitStarted(3);
    ASSERT_EQ(servers.size(), 3u);
    std::map<std::string, ActionHandler> byQueue;
    for (const auto& server : servers) byQueue[server.queue] = server.action;
    ASSERT_EQ(byQueue.size(), 3u);
    ASSERT_TRUE(byQueue.contains(id_ + "-0fe6-811e"));
    ASSERT_TRUE(byQueue.contains(id_ + "-04b8-0202"));
    ASSERT_TRUE(byQueue.contains(id_ + "-1234-abcd"));
    // A drawer where a HID device has the ids, a printer everywhere else.
    EXPECT_EQ(byQueue[id_ + "-04b8-0202"]("open").text, "OK");
    EXPECT_EQ(byQueue[id_ + "-0fe6-811e"]("open").text, "ERROR");
    EXPECT_EQ(fakehid::writes("drawer-path").size(), 1u);
    EXPECT_TRUE(log.contains("Skipping the peripheral list entry \"abc\""));
    EXPECT_TRUE(registrations().empty());
}

TEST_F(EnrolmentTest, ListedDrawerAbsentAtStartTakesOverItsPrinterServerWhenItArrives) {
    attachedTillpod("1a2b0001");
    addRegisteredPeripherals();  // no HID device has its ids: served as a printer
    auto servers = waitStarted(1);
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].queue, id_ + "-1a2b-0001");
    EXPECT_EQ(servers[0].action("open").text, "ERROR") << "a print job to a spooler that is not there";

    drawerPresent(0x1a2b, 0x0001);
    testing::LogCapture log;
    addDevice("1a2b", "0001", "Till Co - Drawer", "HID");

    EXPECT_EQ(waitStarted(2).size(), 1u) << "one server, one consumer";
    EXPECT_EQ(servers[0].action("open").text, "OK");
    EXPECT_EQ(fakehid::writes("drawer-path"), (std::vector<std::vector<std::uint8_t>>{{0x01}}));
    EXPECT_TRUE(log.contains("Queue " + id_ + "-1a2b-0001 serves the cash drawer from now on"));
    EXPECT_TRUE(registrations().empty());
}

// A fake ping that answers once the test says the cloud does.
class EnrolmentOfflineTest : public EnrolmentTest {
protected:
    void SetUp() override {
        EnrolmentTest::SetUp();
        tools_.write("ping",
                     "#!/bin/sh\nif [ -e '" + tools_.file("answering") +
                         "' ]; then echo '1 packets transmitted, 1 received, 0% packet loss'; fi\n",
                     0755);
        processEnvironment().set({{"PATH", tools_.path()}});
        setProvisioningPauses({.offline = std::chrono::milliseconds(100), .poll = std::chrono::seconds(10)});
    }
    void cloudAnswers() { tools_.write("answering", ""); }

    testing::TempDir tools_;
};

TEST_F(EnrolmentOfflineTest, OwnQueueAndListedPeripheralsAreServedOnceTheCloudAnswers) {
    attachedTillpod("04b80202,1a2b0001");
    drawerPresent(0x1a2b, 0x0001);
    testing::LogCapture log;
    addTillpod();
    addRegisteredPeripherals();
    // A new device needs the cloud for its enrolment: dropped, as before.
    addDevice("0fe6", "811e", "ACME Corp - Receipt 80", "LP");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(started().empty()) << "nothing is served while the cloud does not answer";
    for (const std::string queue : {"-main", "-04b8-0202", "-1a2b-0001"}) {
        EXPECT_EQ(log.count("The cloud does not answer; queue " + id_ + queue + " is served once it does"), 1u)
            << queue << ::testing::PrintToString(log.messages());
    }

    cloudAnswers();
    const auto servers = waitStarted(3);
    std::set<std::string> queues;
    for (const auto& server : servers) queues.insert(server.queue);
    EXPECT_EQ(queues, (std::set<std::string>{id_ + "-main", id_ + "-04b8-0202", id_ + "-1a2b-0001"}));
    EXPECT_TRUE(registrations().empty());
    EXPECT_EQ(config.Peripherals, (std::vector<std::string>{"04b80202", "1a2b0001"}));
}

TEST_F(EnrolmentTest, APrinterThatBringsTheAttachmentIsServedUnderTheIdRegisteredMeanwhile) {
    // Registration failed at start-up, so the tillpod has no id yet when the
    // printer arrives; provisioning then registers, and is attached at once.
    testing::CloudSimulator cloud({"--auto-attach-after", "0", "--connection-string", "amqp://u:p@127.0.0.1:1/%2f"});
    dir_.write(".env", "TILLPOD_CORE_API_URL=" + cloud.baseUrl() + "\nTILLPOD_REACHABILITY_HOST=127.0.0.1\n");
    ASSERT_TRUE(CreateConfig().has_value());
    loadEnvConfig();

    addDevice("0fe6", "811e", "ACME Corp - Receipt 80", "LP");

    const std::string id = std::to_string(cloud.tillpods().at(0)["tillpodId"].get<int>());
    ASSERT_NE(id, "0");
    const auto servers = waitStarted(1);
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].queue, id + "-0fe6-811e");
    EXPECT_EQ(lineprint.VendorId, "0fe6");
    EXPECT_TRUE(lineprint.CanPrint);
    EXPECT_EQ(config.Peripherals, std::vector<std::string>{"0fe6811e"});
    bool enrolledUnderTheNewId = false;
    for (const auto& request : cloud.requests()) {
        if (request["path"] == "/api/tillpods/" + id + "/peripherals") {
            enrolledUnderTheNewId =
                json::parse(request["body"].get<std::string>())["identifier"] == id + "-0fe6-811e";
        }
    }
    EXPECT_TRUE(enrolledUnderTheNewId);
}

}  // namespace
}  // namespace tillpod
