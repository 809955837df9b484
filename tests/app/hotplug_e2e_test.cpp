// The whole tillpod program, end to end: a private RabbitMQ, a private CUPS
// scheduler whose raw queues print to the test, the cloud simulator, and device
// events from a real udev daemon, all inside network and mount namespaces that
// this test program makes for itself before anything else runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "apispec/cloud_simulator_process.hpp"
#include "support/amqp_test_client.hpp"
#include "support/background_binary.hpp"
#include "support/cups_server.hpp"
#include "support/notify_socket.hpp"
#include "support/run_binary.hpp"
#include "support/shared_broker.hpp"
#include "support/temp_dir.hpp"
#include "support/udev_sandbox.hpp"
#include "udev/uevent_builder.hpp"
#include "udev/uevent_sender.hpp"

namespace tillpod {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::AmqpTestClient;
using testing::sharedBroker;
using testing::UdevSandbox;

constexpr const char* kBrokerUser = "till";
// brokerUrl() pastes this into the URL without escaping, so it must keep to characters that need
// no percent-encoding. expectNoSecretsLogged() also searches the output for it, so it must not be
// a word that could turn up there by chance.
constexpr const char* kBrokerPassword = "Br0ker-pw-for-e2e";
constexpr const char* kPrinter = UdevSandbox::kPrinterDevice;
constexpr const char* kSecond = UdevSandbox::kSecondDevice;

// The ids come back in two spellings that the tests check: "0fe6-811e" in the CUPS and broker
// queue names, and "0fe6811e" in TILLPOD_PERIPHERALS. Manufacturer and product are expected
// joined, as "ACME Corp - Receipt 80", in the registration sent to the cloud.
const std::map<std::string, std::string> kReceiptPrinter = {
    {"DEVICETYPE", "LP"}, {"VENDORID", "0fe6"}, {"PRODUCTID", "811e"},
    {"MANUFACTURER", "ACME Corp"}, {"PRODUCT", "Receipt 80"}};
const std::map<std::string, std::string> kCashDrawer = {
    {"DEVICETYPE", "HID"}, {"VENDORID", "0419"}, {"PRODUCTID", "0001"},
    {"MANUFACTURER", "Till Co"}, {"PRODUCT", "Drawer"}};

// A function-local static is built on the first call, which comes after main() has entered the
// namespaces; an object at namespace scope would be built before main(). The one sandbox serves
// the whole program, so device properties outlive a test unless TearDown() clears them.
UdevSandbox& udev() {
    static UdevSandbox sandbox;
    return sandbox;
}

// Splits each line at its first '=', so a value may itself contain '='. Lines without one are
// skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> readState(const testing::TempDir& dir) {
    std::map<std::string, std::string> values;
    const std::string text = dir.read("tillpod.conf");
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        // For a last line without a newline, `end` is npos; the count is then larger than what is
        // left and substr() stops at the end of the text.
        const std::string line = text.substr(start, end - start);
        if (const std::size_t equals = line.find('='); equals != std::string::npos) {
            values[line.substr(0, equals)] = line.substr(equals + 1);
        }
        // Must come before the step below: npos + 1 wraps to 0 and the loop would start over
        // without end.
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return values;
}

// Selects by the end of the path alone, so registrations of any tillpod count, in the order in
// which the simulator lists its requests.
std::vector<json> peripheralRegistrations(const testing::CloudSimulator& cloud) {
    std::vector<json> found;
    for (const auto& request : cloud.requests()) {
        if (request["path"].get<std::string>().ends_with("/peripherals")) found.push_back(request);
    }
    return found;
}

// `name` must be given in lower case, as only the request's own keys are lowered before comparing.
// The first match wins, and a header that is absent gives the same empty string as one without a
// value.
std::string header(const json& request, const std::string& name) {
    for (const auto& pair : request["headers"]) {
        std::string key = pair[0];
        std::transform(key.begin(), key.end(), key.begin(), ::tolower);
        if (key == name) return pair[1];
    }
    return {};
}

// Threads of another process, main thread first.
std::vector<pid_t> threadsOf(pid_t pid) {
    std::vector<pid_t> threads;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        threads.push_back(std::stoi(entry.path().filename()));
    }
    // A directory is read in no fixed order, so the ids are sorted as numbers; the replug test
    // takes the last one as the thread to signal.
    std::sort(threads.begin(), threads.end());
    return threads;
}

// Each test gets its own directory, notify socket, scheduler and cloud, while the broker and the
// udev sandbox are shared. The order of calls matters: startCloud() first, then
// writeAttachedState() if the test wants an enrolled tillpod, then startTillpod(), because the
// last two dereference cloud_.
class HotplugEndToEnd : public ::testing::Test {
protected:
    // Runs once, ahead of the first test, since the account lives in the shared broker. The three
    // patterns grant configure, write and read rights on every name in the virtual host "/".
    static void SetUpTestSuite() {
        udev();
        sharedBroker().ctl({"add_user", kBrokerUser, kBrokerPassword});
        sharedBroker().ctl({"set_permissions", "-p", "/", kBrokerUser, ".*", ".*", ".*"});
    }

    void TearDown() override {
        // Not present for the next test's tillpod.
        udev().clear(kPrinter);
        udev().clear(kSecond);
        // The fixture's members still exist here, so the output can be read. tillpod_ is null when
        // a test failed before it started the program.
        if (HasFailure() && tillpod_) std::cerr << "tillpod's output:\n" << tillpod_->output();
    }

    static std::string brokerUrl() {
        return std::string("amqp://") + kBrokerUser + ":" + kBrokerPassword +
               "@127.0.0.1:" + std::to_string(sharedBroker().port());
    }

    // A tillpod that the cloud registered, attached and gave its token, as a
    // first run would have left it; `peripherals` is its list.
    void writeAttachedState(const std::string& peripherals) {
        // Plays the tillpod's part against the simulator: register, have the code attached, then
        // ask again with the device identifier, which now yields the connection string and token.
        // These requests are recorded like tillpod's own, so a test that counts requests must take
        // its starting count afterwards. A failed assertion returns before the state file is
        // written.
        const json registered = json::parse(testing::plainHttp(cloud_->port(), "POST", "/api/tillpods", "{}").body);
        ASSERT_TRUE(cloud_->attach(registered["activationCode"]));
        const json attached = json::parse(testing::plainHttp(
            cloud_->port(), "POST", "/api/tillpods/" + std::to_string(registered["tillpodId"].get<int>()),
            json({{"deviceIdentifier", registered["deviceIdentifier"]}}).dump()).body);
        // The id is a number in the JSON but text in paths and queue names. Only this helper sets
        // tillpodId_; tests in which tillpod registers itself read the id from the state file.
        tillpodId_ = std::to_string(registered["tillpodId"].get<int>());
        dir_.write("tillpod.conf",
                   "TILLPOD_IDENTIFIER=" + registered["deviceIdentifier"].get<std::string>() +
                       "\nTILLPOD_ACTIVATION_CODE=" + registered["activationCode"].get<std::string>() +
                       "\nTILLPOD_TILLPOD_ID=" + tillpodId_ +
                       "\nTILLPOD_CONNECTION_STRING=" + attached["connectionString"].get<std::string>() +
                       "\nTILLPOD_PERIPHERALS=" + peripherals +
                       "\nTILLPOD_TOKEN=" + attached["tillpodToken"].get<std::string>() + "\n",
                   0600);
    }

    void startCloud(std::vector<std::string> args = {}) {
        // Comes after the caller's arguments; this is the connection string that an attached
        // tillpod is expected to store.
        args.insert(args.end(), {"--connection-string", brokerUrl()});
        cloud_ = std::make_unique<testing::CloudSimulator>(args);
    }

    // Runs tillpod -v in the test's directory against the scheduler and cloud,
    // as a service of Type=notify would run it.
    void startTillpod(const std::string& reachabilityHost = "127.0.0.1") {
        dir_.write(".env", "TILLPOD_CORE_API_URL=" + cloud_->baseUrl() +
                               "\nTILLPOD_REACHABILITY_HOST=" + reachabilityHost + "\n");
        // Each call replaces the previous process object, so waitFor() and output() then concern
        // the latest run. The state file in dir_ is left alone, which is what makes a second call
        // a restart and not a first run.
        tillpod_ = std::make_unique<testing::BackgroundBinary>(
            std::vector<std::string>{testing::tillpodBinary(), "-v"}, dir_.path(),
            std::map<std::string, std::string>{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
                                               {"CUPS_SERVER", cups_.socketPath()},
                                               {"NOTIFY_SOCKET", notify_.path()}});
    }

    bool waitFor(const std::string& text, std::chrono::milliseconds timeout = 30s) {
        return tillpod_->waitForOutput(text, timeout);
    }

    // Neither the broker's password nor the bearer token is ever logged.
    void expectNoSecretsLogged() {
        const std::string output = tillpod_->output();
        EXPECT_EQ(output.find(kBrokerPassword), std::string::npos);
        const std::string token = readState(dir_)["TILLPOD_TOKEN"];
        // Searching for an empty string succeeds at position 0, so without this guard a state file
        // that has no token yet would fail the check.
        if (!token.empty()) {
            EXPECT_EQ(output.find(token), std::string::npos);
        }
    }

    // Signals one chosen thread, where an ordinary kill() leaves the choice to the kernel. The
    // exit is awaited before the output is searched, so that the farewell line has had its chance
    // to be written.
    void expectCleanShutdown(pid_t thread) {
        ::syscall(SYS_tgkill, tillpod_->pid(), thread, SIGTERM);
        const auto status = tillpod_->waitForExit(10s);
        ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
        ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
        EXPECT_EQ(WEXITSTATUS(*status), 0);
        EXPECT_NE(tillpod_->output().find("Shutting down Tillpod..."), std::string::npos);
    }

    // Members are destroyed in reverse order, so tillpod_ goes before the cloud, scheduler, socket
    // and directory it was started with. Keep it declared after them.
    testing::TempDir dir_;
    testing::NotifySocket notify_;
    testing::CupsServer cups_;
    std::unique_ptr<testing::CloudSimulator> cloud_;
    std::unique_ptr<testing::BackgroundBinary> tillpod_;
    std::string tillpodId_;
};

TEST_F(HotplugEndToEnd, FreshTillpodIsAttachedThroughAnArrivingPrinterAndServesIt) {
    testing::SocketPrinter& printer = cups_.addRawQueue("0fe6-811e");
    startCloud();
    startTillpod();
    // Events are triggered only after this line has appeared, so they arrive as live events and
    // not as devices found at start.
    ASSERT_TRUE(waitFor("Monitoring UEvent kernel message to user-space..."));
    const auto registered = readState(dir_);
    const std::string code = registered.at("TILLPOD_ACTIVATION_CODE");
    const std::string id = registered.at("TILLPOD_TILLPOD_ID");
    ASSERT_FALSE(code.empty());
    EXPECT_TRUE(printer.jobs().empty()) << "no printer known yet";

    // A drawer before the attachment is not served (no HID device exists here,
    // so it is dropped as not found).
    udev().setProperties(kSecond, kCashDrawer);
    udev().trigger(kSecond, "add");
    // Waiting here settles the drawer's event while the tillpod is still unattached; the single
    // registration expected further down depends on that.
    ASSERT_TRUE(waitFor("device not found"));

    udev().setProperties(kPrinter, kReceiptPrinter);
    udev().trigger(kPrinter, "add");
    // A receipt arrives as ten separate jobs, with the heading at index 3 and the activation code
    // at index 6. Later job counts in this file build on that ten.
    const auto receipt = printer.waitForJobs(10, 30s);
    ASSERT_EQ(receipt.size(), 10u) << udev().log();
    EXPECT_EQ(receipt[3], "Aktiveringskode");
    EXPECT_EQ(receipt[6], code);

    ASSERT_TRUE(cloud_->attach(code));
    const std::string queue = id + "-0fe6-811e";
    ASSERT_TRUE(waitFor("Open queue: " + queue, 40s));

    // Read only now because the peripheral list, connection string and token are expected on disk
    // by the time the queue is open.
    const auto state = readState(dir_);
    EXPECT_EQ(state.at("TILLPOD_PERIPHERALS"), "0fe6811e");
    EXPECT_EQ(state.at("TILLPOD_CONNECTION_STRING"), brokerUrl());
    ASSERT_FALSE(state.at("TILLPOD_TOKEN").empty());
    const auto registrations = peripheralRegistrations(*cloud_);
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_EQ(registrations[0]["path"], "/api/tillpods/" + id + "/peripherals");
    EXPECT_EQ(header(registrations[0], "authorization"), "Bearer " + state.at("TILLPOD_TOKEN"));
    EXPECT_EQ(json::parse(registrations[0]["body"].get<std::string>()),
              json({{"identifier", queue}, {"name", "ACME Corp - Receipt 80"}, {"type", "RECEIPT_PRINTER"}}));

    // All 256 values, including NUL and newline, show that the payload passes through broker,
    // tillpod and raw queue unchanged. It is the eleventh job, at index 10, after the receipt's
    // ten.
    std::string everyByte;
    for (int b = 0; b < 256; ++b) everyByte.push_back(static_cast<char>(b));
    AmqpTestClient client(sharedBroker().port());
    const auto reply = client.request(queue, everyByte, "print-1", 60s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "OK");
    const auto jobs = printer.waitForJobs(11);
    ASSERT_EQ(jobs.size(), 11u);
    EXPECT_EQ(jobs[10], everyByte);

    // The tillpod's own queue is served from the next start on.
    EXPECT_EQ(tillpod_->output().find("Open queue: " + id + "-main"), std::string::npos);

    // What `systemctl status` showed along the way.
    ASSERT_TRUE(notify_.waitFor("STATUS=Serving 1 queue", 10s));
    ASSERT_FALSE(notify_.received().empty());
    // READY=1 comes with the very first message, so the service counts as started while it is
    // still checking the connection and does not depend on enrolment.
    EXPECT_EQ(notify_.received().front(), "READY=1\nSTATUS=Checking the connection to the cloud");
    EXPECT_EQ(notify_.statuses(),
              (std::vector<std::string>{
                  "Checking the connection to the cloud",
                  "Registered as tillpod " + id + ", activation code " + code +
                      "; waiting for a receipt printer to print it on",
                  "Registered as tillpod " + id + "; waiting for the attachment, activation code " + code,
                  "Attached",
                  "Serving 1 queue",
              }));
    expectNoSecretsLogged();
    // On Linux the process id is also the id of the main thread, so that thread gets the signal
    // here.
    expectCleanShutdown(tillpod_->pid());
}

TEST_F(HotplugEndToEnd, RestartServesItsOwnQueueAndTheListedPeripheralsWithoutEnrolling) {
    testing::SocketPrinter& first = cups_.addRawQueue("0fe6-811e");
    testing::SocketPrinter& second = cups_.addRawQueue("04b8-0202");
    startCloud();
    writeAttachedState("0fe6811e,04b80202");
    const std::string before = dir_.read("tillpod.conf");
    // Taken after writeAttachedState(), whose own requests would otherwise look like a new
    // enrolment.
    const std::size_t requestsBefore = cloud_->requests().size();
    startTillpod();
    for (const std::string queue : {"-main", "-0fe6-811e", "-04b8-0202"}) {
        ASSERT_TRUE(waitFor("Open queue: " + tillpodId_ + queue)) << queue;
    }
    ASSERT_TRUE(waitFor("Monitoring UEvent kernel message to user-space..."));
    EXPECT_TRUE(notify_.waitFor("STATUS=Serving 3 queues", 10s));

    AmqpTestClient client(sharedBroker().port());
    const auto version = client.request(tillpodId_ + "-main", "version", "v", 10s);
    ASSERT_TRUE(version.has_value());
    // A literal, so it has to change together with the version that tillpod reports.
    EXPECT_EQ(version->body, "v0.1.1\n");
    const auto printed = client.request(tillpodId_ + "-04b8-0202", "second printer", "p", 60s);
    ASSERT_TRUE(printed.has_value());
    EXPECT_EQ(printed->body, "OK");
    // With two printers present, this and the next check show that the queue's suffix selects the
    // printer.
    EXPECT_EQ(second.waitForJobs(1), std::vector<std::string>{"second printer"});
    EXPECT_TRUE(first.jobs().empty());

    EXPECT_EQ(cloud_->requests().size(), requestsBefore) << "nothing enrolled again";
    EXPECT_EQ(dir_.read("tillpod.conf"), before);
    expectNoSecretsLogged();
}

TEST_F(HotplugEndToEnd, OnlyGenuineArrivalsCountAndAReplugLeavesOneConsumer) {
    cups_.addRawQueue("0fe6-811e");
    startCloud();
    writeAttachedState("");
    startTillpod();
    ASSERT_TRUE(waitFor("Monitoring UEvent kernel message to user-space..."));
    const std::string queue = tillpodId_ + "-0fe6-811e";

    // A change and a removal of the printer, an arrival announced by a program
    // that is not root, and a message that is not one.
    udev().setProperties(kPrinter, kReceiptPrinter);
    udev().trigger(kPrinter, "change");
    udev().trigger(kPrinter, "remove");
    // The message is a complete printer arrival, so the sender's user id is the reason for
    // dropping it. Its ids differ from the real printer's: had it been accepted, the registration
    // checked below would carry another identifier or not be the only one.
    testing::sendUevent(testing::UdevMessage{{"ACTION=add", "DEVPATH=/devices/forged", "DEVICETYPE=LP",
                                              "VENDORID=04b8", "PRODUCTID=0202"}}
                            .bytes(),
                        2, testing::ordinaryUser());
    testing::sendUevent({'n', 'o', 't', ' ', 'u', 'd', 'e', 'v'});
    ASSERT_TRUE(waitFor("Dropped a uevent from a sender that is not root (uid 1000"));
    ASSERT_TRUE(waitFor("Unable to parse uevent, err: "));

    // Events are handled in order: the arrival comes after all of the above.
    udev().trigger(kPrinter, "add");
    ASSERT_TRUE(waitFor("Open queue: " + queue));
    auto registrations = peripheralRegistrations(*cloud_);
    // Exactly one also proves that the change, the removal, the forged arrival and the malformed
    // message enrolled nothing.
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_EQ(json::parse(registrations[0]["body"].get<std::string>())["identifier"], queue);

    // Plugged in again: enrolled already, served already.
    udev().trigger(kPrinter, "add");
    ASSERT_TRUE(waitFor("Queue " + queue + " is served already"));
    // That no second consumer appears cannot be waited for, so a wrongly started one is given a
    // second to show up.
    std::this_thread::sleep_for(1s);
    const std::string queues = sharedBroker().ctl({"list_queues", "name", "consumers"});
    // rabbitmqctl separates the columns with tabs. Including the newline makes the count exactly
    // 1, where "\t1" alone would also match 10 or 12.
    EXPECT_NE(queues.find(queue + "\t1\n"), std::string::npos) << queues;
    EXPECT_EQ(peripheralRegistrations(*cloud_).size(), 1u);
    AmqpTestClient client(sharedBroker().port());
    const auto reply = client.request(queue, "after replug", "r", 60s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "OK");

    expectNoSecretsLogged();
    // The shutdown signal works whichever thread it lands on.
    const auto threads = threadsOf(tillpod_->pid());
    // With a single thread, back() would be the main thread, and the shutdown would test nothing
    // new.
    ASSERT_GT(threads.size(), 1u);
    expectCleanShutdown(threads.back());
}

TEST_F(HotplugEndToEnd, APrinterPresentAtStartIsAnnouncedAndEachShutdownSignalEndsTheWaitForTheAttachment) {
    testing::SocketPrinter& printer = cups_.addRawQueue("0fe6-811e");
    startCloud();
    // Plugged in before tillpod starts, as at boot.
    udev().setProperties(kPrinter, kReceiptPrinter);
    udev().trigger(kPrinter, "add");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The trigger returns before udevd has necessarily handled the event. Starting tillpod only
    // once the entry is in the database makes the printer a device already present. The deadline
    // is checked inside the loop so that a failure carries udev's log.
    while (udev().databaseEntry(kPrinter).find("E:DEVICETYPE=LP") == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << udev().log();
        std::this_thread::sleep_for(20ms);
    }

    // Each start before the attachment prints the code and waits for it (a
    // board restarted after the receipt came out still learns of the
    // attachment); each shutdown signal ends that wait at once with status 0.
    std::size_t receipts = 0;
    for (const int signal : {SIGINT, SIGTERM, SIGQUIT}) {
        SCOPED_TRACE(::strsignal(signal));
        startTillpod();
        // `receipts` is incremented within this call, and the printer keeps the jobs of earlier
        // rounds, so the three rounds wait for 10, 20 and 30 jobs.
        const auto jobs = printer.waitForJobs(10 * ++receipts, 30s);
        ASSERT_EQ(jobs.size(), 10 * receipts) << udev().log();
        // The code is the seventh of each receipt's ten jobs: 10 * receipts - 4 gives index 6, 16
        // and 26.
        EXPECT_EQ(jobs[10 * receipts - 4], readState(dir_).at("TILLPOD_ACTIVATION_CODE"));
        // Makes sure the signal lands during the wait for the attachment. Much earlier in the run
        // a signal ends the process differently, as ShutdownSignalBeforeServingEndsByTheSignal
        // shows.
        ASSERT_TRUE(waitFor("no connection string found, continuing polling"));
        tillpod_->signal(signal);
        const auto status = tillpod_->waitForExit(5s);
        ASSERT_TRUE(status.has_value()) << "still running";
        ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
        EXPECT_EQ(WEXITSTATUS(*status), 0);
        EXPECT_NE(tillpod_->output().find("Shutting down Tillpod..."), std::string::npos);
        // The service manager reads every status line; so must the test, or
        // the socket's queue fills and the next tillpod waits to send.
        while (notify_.receive(10ms)) {
        }
    }
    // The three runs share one state file, so the later ones reuse the first run's registration
    // and print the same code.
    EXPECT_EQ(cloud_->tillpods().size(), 1u) << "registered once";

    ASSERT_TRUE(cloud_->attach(readState(dir_).at("TILLPOD_ACTIVATION_CODE")));
    // The fourth start finds the printer still present in udev's database, so no new event is
    // needed for it to be enrolled and served.
    startTillpod();
    const std::string queue = readState(dir_).at("TILLPOD_TILLPOD_ID") + "-0fe6-811e";
    ASSERT_TRUE(waitFor("Open queue: " + queue, 40s));
    EXPECT_EQ(readState(dir_).at("TILLPOD_PERIPHERALS"), "0fe6811e");
    expectNoSecretsLogged();
}

TEST_F(HotplugEndToEnd, ShutdownSignalBeforeServingEndsByTheSignal) {
    startCloud();
    // With this host the reachability check does not succeed, which holds tillpod in its earliest
    // phase while the signal is sent.
    startTillpod("-unreachable");
    ASSERT_TRUE(waitFor("No internet connection"));
    ASSERT_TRUE(notify_.waitFor("STATUS=Offline: no answer from -unreachable", 10s));
    tillpod_->signal(SIGTERM);
    const auto status = tillpod_->waitForExit(10s);
    ASSERT_TRUE(status.has_value());
    // Death by the signal itself is expected here, not exit status 0 as in the other tests, and
    // therefore no farewell line either.
    ASSERT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGTERM);
    EXPECT_EQ(tillpod_->output().find("Shutting down"), std::string::npos);
}

}  // namespace
}  // namespace tillpod

int main(int argc, char** argv) {
    // Before any thread exists: the namespaces are the whole program's.
    tillpod::testing::UdevSandbox::enterNamespaces();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
