// The provisioning state machine against the project's cloud simulator, a
// private CUPS scheduler and the system ping. Each case runs in a process of
// its own (CTest runs them one by one), so the process-wide `config` and
// `lineprint` start empty every time.
#include "app/provisioning.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <thread>

#include "apispec/cloud_simulator_process.hpp"
#include "app/app_state.hpp"
#include "common/environment.hpp"
#include "support/cups_server.hpp"
#include "support/log_capture.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"
#include "tillpod/config_file.hpp"

namespace tillpod {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class ProvisioningTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    }

    // Writes .env for the simulator, creates the state file unless one is given,
    // and binds the configuration as start-up does.
    void startTillpod(const testing::CloudSimulator& cloud, const std::string& stateFile = {}) {
        dir_.write(".env", "TILLPOD_CORE_API_URL=" + cloud.baseUrl() + "\nTILLPOD_REACHABILITY_HOST=127.0.0.1\n");
        if (stateFile.empty()) {
            ASSERT_TRUE(CreateConfig().has_value());
        } else {
            dir_.write("tillpod.conf", stateFile, 0600);
        }
        loadEnvConfig();
    }

    static std::vector<json> requestsTo(const testing::CloudSimulator& cloud, const std::regex& path) {
        std::vector<json> matching;
        for (const auto& request : cloud.requests()) {
            if (std::regex_match(request["path"].get<std::string>(), path)) matching.push_back(request);
        }
        return matching;
    }

    testing::TempDir dir_;
    const std::regex registrations_{"/api/tillpods"};
    const std::regex tokenCalls_{"/api/tillpods/-?[0-9]+"};
};

std::string stateFile(const std::string& identifier, const std::string& code, const std::string& id,
                      const std::string& connection, const std::string& peripherals, const std::string& token) {
    return "TILLPOD_IDENTIFIER=" + identifier + "\nTILLPOD_ACTIVATION_CODE=" + code + "\nTILLPOD_TILLPOD_ID=" + id +
           "\nTILLPOD_CONNECTION_STRING=" + connection + "\nTILLPOD_PERIPHERALS=" + peripherals +
           "\nTILLPOD_TOKEN=" + token + "\n";
}

TEST_F(ProvisioningTest, FreshTillpodWithoutPrinterRegistersAndStopsThere) {
    testing::CloudSimulator cloud({"--auto-attach-after", "0"});
    startTillpod(cloud);
    checkState();

    const json tillpods = cloud.tillpods();
    ASSERT_EQ(tillpods.size(), 1u);
    const json& issued = tillpods[0];
    EXPECT_EQ(dir_.read("tillpod.conf"),
              stateFile(issued["deviceIdentifier"], issued["activationCode"],
                        std::to_string(issued["tillpodId"].get<int>()), "", "", ""));
    EXPECT_EQ(config.Identifier, issued["deviceIdentifier"]);
    // Attached already on the cloud's side, but without a printer nothing polls.
    EXPECT_EQ(cloud.requests().size(), 1u);
    EXPECT_EQ(requestsTo(cloud, registrations_).size(), 1u);
}

TEST_F(ProvisioningTest, KnownPrinterPrintsOncePollsUntilAttachedAndFetchesTheToken) {
    testing::CupsServer cups;
    testing::SocketPrinter& printer = cups.addRawQueue("0fe6-811e");
    cups.publishToEnvironment();
    // Attached after the first poll (printing the receipt takes a while on a
    // loaded machine) and before the second, which comes 10 s after the first.
    testing::CloudSimulator cloud({"--auto-attach-after", "8", "--connection-string", "amqp://till:pw@127.0.0.1:5672/shop"});
    startTillpod(cloud);
    lineprint.SetDeviceLP(0, "0fe6", "811e", "");

    checkState();

    const json issued = cloud.tillpods().at(0);
    const std::string code = issued["activationCode"];
    // The activation receipt, printed once, before the polling.
    const auto jobs = printer.waitForJobs(10);
    ASSERT_EQ(jobs.size(), 10u);
    EXPECT_EQ(jobs[3], "Aktiveringskode");
    EXPECT_EQ(jobs[6], code);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(printer.jobs().size(), 10u);

    // Registration, a first poll at once, a second one after the 10 s pause
    // (attached by then), and the token call.
    const auto registrations = requestsTo(cloud, registrations_);
    const auto tokenCalls = requestsTo(cloud, tokenCalls_);
    ASSERT_EQ(registrations.size(), 1u);
    ASSERT_EQ(tokenCalls.size(), 3u);
    const double registeredAt = registrations[0]["at"];
    EXPECT_LT(tokenCalls[0]["at"].get<double>() - registeredAt, 5.0);
    EXPECT_GE(tokenCalls[1]["at"].get<double>() - tokenCalls[0]["at"].get<double>(), 9.5);
    for (const auto& call : tokenCalls) {
        EXPECT_EQ(json::parse(call["body"].get<std::string>()), json({{"deviceIdentifier", issued["deviceIdentifier"]}}));
    }

    EXPECT_EQ(config.ConnectionString, "amqp://till:pw@127.0.0.1:5672/shop");
    EXPECT_FALSE(config.Token.empty());
    EXPECT_EQ(dir_.read("tillpod.conf"),
              stateFile(issued["deviceIdentifier"], code, std::to_string(issued["tillpodId"].get<int>()),
                        "amqp://till:pw@127.0.0.1:5672/shop", "", config.Token));
}

TEST_F(ProvisioningTest, RegistrationEmptiesTheConnectionStringAndKeepsTokenAndPeripherals) {
    testing::CloudSimulator cloud;
    startTillpod(cloud, stateFile("", "", "0", "amqp://old:old@127.0.0.1/old", "0fe6811e", "kept-token"));
    checkState();

    const json issued = cloud.tillpods().at(0);
    EXPECT_EQ(dir_.read("tillpod.conf"),
              stateFile(issued["deviceIdentifier"], issued["activationCode"],
                        std::to_string(issued["tillpodId"].get<int>()), "", "0fe6811e", "kept-token"));
    EXPECT_TRUE(requestsTo(cloud, tokenCalls_).empty());
}

TEST_F(ProvisioningTest, AnEmptyTokenIsStoredEmpty) {
    testing::CloudSimulator cloud({"--auto-attach-after", "0", "--empty-token"});
    processEnvironment().set({{"CUPS_SERVER", "/nonexistent/cups.sock"}});
    startTillpod(cloud);
    lineprint.SetDeviceLP(0, "0fe6", "811e", "");
    checkState();

    EXPECT_FALSE(config.ConnectionString.empty());
    EXPECT_EQ(config.Token, "");
    EXPECT_NE(dir_.read("tillpod.conf").find("\nTILLPOD_TOKEN=\n"), std::string::npos);
    // One poll brought the connection string, one more call asked for the token.
    EXPECT_EQ(requestsTo(cloud, tokenCalls_).size(), 2u);
}

TEST_F(ProvisioningTest, AStateFileThatCannotTakeTheConnectionStringSlowsThePollingDown) {
    // The connection string cannot be written so that it reads back (it ends in
    // a blank and holds a single quote), so every attempt to store it fails; the
    // polling must still pause.
    testing::CloudSimulator cloud({"--auto-attach-after", "0", "--connection-string", "amqp://u:it's@127.0.0.1/v "});
    processEnvironment().set({{"CUPS_SERVER", "/nonexistent/cups.sock"}});
    startTillpod(cloud);
    lineprint.SetDeviceLP(0, "0fe6", "811e", "");
    setProvisioningPauses({.offline = 3s, .poll = 500ms});
    EXPECT_EXIT(
        {
            // Long enough for two polls on a loaded machine; without the pause
            // there would be hundreds.
            std::jthread watchdog([] {
                std::this_thread::sleep_for(8s);
                ::_exit(0);
            });
            checkState();
        },
        ::testing::ExitedWithCode(0), "");
    const auto polls = requestsTo(cloud, tokenCalls_).size();
    EXPECT_GE(polls, 2u) << polls;
    EXPECT_LE(polls, 18u) << "a failed write must be followed by the polling pause";
    EXPECT_EQ(dir_.read("tillpod.conf").find("amqp://"), std::string::npos);
}

TEST_F(ProvisioningTest, ABrokerPasswordWithDollarAndHashIsStored) {
    const std::string connection = "amqp://till:pa$Sw0rd#1@127.0.0.1:5672/shop";
    testing::CloudSimulator cloud({"--auto-attach-after", "0", "--connection-string", connection});
    processEnvironment().set({{"CUPS_SERVER", "/nonexistent/cups.sock"}});
    startTillpod(cloud);
    lineprint.SetDeviceLP(0, "0fe6", "811e", "");
    setProvisioningPauses({.offline = 3s, .poll = 300ms});
    // A value that cannot be stored keeps the polling going for ever: give it a bound.
    EXPECT_EXIT(
        {
            std::jthread watchdog([] {
                std::this_thread::sleep_for(20s);
                ::_exit(3);
            });
            checkState();
            ::_exit(0);
        },
        ::testing::ExitedWithCode(0), "");

    EXPECT_NE(dir_.read("tillpod.conf").find("\nTILLPOD_CONNECTION_STRING='" + connection + "'\n"), std::string::npos)
        << dir_.read("tillpod.conf");
    loadEnvConfig();
    EXPECT_EQ(config.ConnectionString, connection);
    EXPECT_FALSE(config.Token.empty());
}

TEST_F(ProvisioningTest, AReceiptTheSpoolerRefusesIsPrintedAgainAtTheNextPoll) {
    testing::CupsServer cups;
    testing::SocketPrinter& printer = cups.addRawQueue("0fe6-811e");
    cups.publishToEnvironment();
    cups.setAccepting("0fe6-811e", false);
    testing::CloudSimulator cloud;
    startTillpod(cloud);
    lineprint.SetDeviceLP(0, "0fe6", "811e", "");
    setProvisioningPauses({.offline = 3s, .poll = 2s});

    // The operator's side: once the first poll shows that the receipt could not
    // be printed, the queue takes jobs again; the tillpod is attached once a
    // whole receipt has arrived (or a generous time has passed).
    std::jthread operatorSide([&] {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (requestsTo(cloud, tokenCalls_).empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
        }
        cups.setAccepting("0fe6-811e", true);
        printer.waitForJobs(10, 30s);
        cloud.attach(cloud.tillpods().at(0)["activationCode"]);
    });
    testing::LogCapture log;
    checkState();
    operatorSide.join();

    const std::string code = cloud.tillpods().at(0)["activationCode"];
    EXPECT_TRUE(cups.waitUntilIdle()) << cups.errorLog();
    const auto jobs = printer.jobs();
    ASSERT_EQ(jobs.size(), 10u) << "exactly one whole receipt";
    EXPECT_EQ(jobs[3], "Aktiveringskode");
    EXPECT_EQ(jobs[6], code);
    EXPECT_TRUE(log.contains("Failed to print the activation code: lpr: exit status 1; it is printed again at the "
                             "next poll"));
    EXPECT_GE(requestsTo(cloud, tokenCalls_).size(), 3u);
    EXPECT_FALSE(config.ConnectionString.empty());
}

TEST_F(ProvisioningTest, PollsWithoutAnAnswerOrWithAServerErrorPageAreRepeatedWithoutAnotherReceipt) {
    testing::CupsServer cups;
    testing::SocketPrinter& printer = cups.addRawQueue("0fe6-811e");
    cups.publishToEnvironment();
    // Attached from the start; the first three polls are spoiled.
    testing::CloudSimulator cloud({"--auto-attach-after", "0", "--connection-string",
                                   "amqp://till:pw@127.0.0.1:5672/shop", "--misbehave", "token=reset",
                                   "--misbehave", "token=error500*2", "--misbehave", "token=truncated"});
    startTillpod(cloud);
    lineprint.SetDeviceLP(0, "0fe6", "811e", "");
    setProvisioningPauses({.offline = 3s, .poll = 200ms});
    testing::LogCapture log;

    checkState();

    EXPECT_EQ(config.ConnectionString, "amqp://till:pw@127.0.0.1:5672/shop");
    EXPECT_FALSE(config.Token.empty());
    EXPECT_EQ(printer.waitForJobs(10).size(), 10u);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(printer.jobs().size(), 10u) << "one receipt, whatever the polls met";
    // Four spoiled polls, the one that brought the connection string, the token call.
    EXPECT_EQ(requestsTo(cloud, tokenCalls_).size(), 6u);
    const std::vector<std::string> failures = {
        "Recv failure: Connection reset by peer; polling goes on",
        "(an answer of status 500); polling goes on",
        "transfer closed with",
    };
    for (const std::string& failure : failures) {
        EXPECT_EQ(log.count(failure), 1u) << failure << ::testing::PrintToString(log.messages());
    }
}

TEST_F(ProvisioningTest, AnErrorOtherThanPendingIsLoggedOnceWhilePollingGoesOn) {
    testing::CloudSimulator cloud;
    // A tillpod the cloud knows, asked for with another device identifier.
    const json registered = json::parse(testing::plainHttp(cloud.port(), "POST", "/api/tillpods", "{}").body);
    startTillpod(cloud, stateFile("dev-someone-else", "ABC123", std::to_string(registered["tillpodId"].get<int>()), "",
                                  "", ""));
    setProvisioningPauses({.offline = 3s, .poll = 300ms});
    EXPECT_EXIT(
        {
            testing::LogCapture log;
            std::jthread watchdog([&log] {
                std::this_thread::sleep_for(3s);
                std::size_t denied = 0;
                std::size_t pending = 0;
                for (const auto& message : log.messages()) {
                    denied += message == "The cloud answered the poll with the error access_denied; polling goes on";
                    pending += message == "no connection string found, continuing polling";
                }
                if (denied == 1 && pending >= 3) ::_exit(0);
                for (const auto& message : log.messages()) std::fprintf(stderr, "%s\n", message.c_str());
                ::_exit(1);
            });
            awaitConnection();
            ::_exit(2);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ProvisioningNoHost, AnApiUrlWithoutAHostIsReportedOnceNamingTheKey) {
    for (const char* url : {"127.0.0.1:8080/api", ""}) {
        SCOPED_TRACE(url);
        testing::TempDir dir;
        dir.write(".env", std::string("TILLPOD_CORE_API_URL=") + url + "\n");
        auto run = testing::runBinary({testing::tillpodBinary(), "-v"}, dir.path(),
                                      {{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}}, 4500ms);
        EXPECT_EQ(run.exitStatus, -1) << "still waiting when stopped";
        EXPECT_TRUE(std::regex_match(
            run.err, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} TILLPOD_CORE_API_URL has no host, so the cloud )"
                                R"(cannot be reached: it must have the form scheme://host/path\n)")))
            << run.err;
    }
}

TEST(ProvisioningOffline, OnlyNoInternetConnectionIsLoggedWhileTheCloudCannotBeReached) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
    testing::TempDir dir;
    testing::CloudSimulator cloud;
    dir.write(".env", "TILLPOD_CORE_API_URL=" + cloud.baseUrl() + "\nTILLPOD_REACHABILITY_HOST=127.0.0.1\n");
    // In a network namespace of its own even loopback is down: nothing answers.
    // There is no system log here, so the entries go to standard error.
    auto run = testing::runBinary({"/usr/bin/unshare", "-n", testing::tillpodBinary(), "-v"}, dir.path(),
                                  {{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}}, 7s);
    EXPECT_EQ(run.exitStatus, -1) << "still waiting for the cloud when stopped";
    const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} No internet connection\n)");
    std::size_t count = 0;
    for (auto it = std::sregex_iterator(run.err.begin(), run.err.end(), line); it != std::sregex_iterator(); ++it) {
        ++count;
    }
    EXPECT_GE(count, 2u) << run.err;
    EXPECT_LE(count, 3u) << run.err;
    EXPECT_TRUE(std::regex_match(run.err, std::regex(R"((\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} No internet connection\n)+)")))
        << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(cloud.requests().empty());
}

}  // namespace
}  // namespace tillpod
