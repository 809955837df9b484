// tillpodctl against a private RabbitMQ and a running tillpod: the reply is
// printed, and each way of getting none has its exit status.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <fstream>
#include <thread>

#include "support/amqp_test_client.hpp"
#include "support/background_binary.hpp"
#include "support/run_binary.hpp"
#include "support/shared_broker.hpp"
#include "support/temp_dir.hpp"

namespace tillpod {
namespace {

using namespace std::chrono_literals;
using testing::AmqpTestClient;
using testing::sharedBroker;

// Distinctive enough that finding it in any output means a leak, and made only of characters that
// a URI takes without escaping.
constexpr const char* kPassword = "Ctl-pa55w0rd-for-tests";

// The virtual host is appended as it stands, so a caller must include the leading slash.
std::string brokerUrl(const std::string& password = kPassword, const std::string& vhost = "") {
    return "amqp://till:" + password + "@127.0.0.1:" + std::to_string(sharedBroker().port()) + vhost;
}

// A loopback port on which nothing listens.
std::uint16_t closedPort() {
    // The address below keeps port 0, so bind lets the system pick a free port. getsockname then
    // reads the number, and closing the socket leaves nothing listening there.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t size = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Callers give only the arguments; the program's path is put in front. The 30 s are longer than
// the time limits used through this helper, so tillpodctl's own limit is the one that takes
// effect.
testing::BinaryRun ctl(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), TILLPOD_CTL_BINARY);
    return testing::runBinary(args, ".", env, 30s);
}

// The tests share one broker user and one running tillpod. Those that need a queue nobody serves
// declare one under a name of their own and delete it again, since the broker outlives the test.
class Tillpodctl : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The user and its permissions must exist before tillpod starts, because its connection
        // string logs in with them.
        sharedBroker().ctl({"add_user", "till", kPassword});
        sharedBroker().ctl({"set_permissions", "-p", "/", "till", ".*", ".*", ".*"});
        // An attached tillpod serving its own queue, 42-main.
        dir_ = new testing::TempDir;
        dir_->write(".env", "");
        // The file holds the broker password and a token, so mode 0600 leaves it to its owner.
        dir_->write("tillpod.conf",
                    "TILLPOD_CONNECTION_STRING=" + brokerUrl() +
                        "\nTILLPOD_TILLPOD_ID=42\nTILLPOD_IDENTIFIER=device-1\nTILLPOD_ACTIVATION_CODE=ABCD\n"
                        "TILLPOD_PERIPHERALS=\nTILLPOD_TOKEN=token\n",
                    0600);
        // The service and the reachability host both point at the loopback address, so the run
        // needs no outside network.
        tillpod_ = new testing::BackgroundBinary(
            {testing::tillpodBinary(), "-v"}, dir_->path(),
            {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
             {"TILLPOD_CORE_API_URL", "http://127.0.0.1:9/"},
             {"TILLPOD_REACHABILITY_HOST", "127.0.0.1"}});
        // Once this line appears the queue is open; a request sent earlier could find no queue of
        // that name.
        ASSERT_TRUE(tillpod_->waitForOutput("Open queue: 42-main", 30s)) << tillpod_->output();
    }
    static void TearDownTestSuite() {
        // The process goes first, because the directory is the one it runs in.
        delete tillpod_;
        delete dir_;
    }

    // Static, because each test gets a new fixture object while these two last for the whole
    // suite.
    static inline testing::TempDir* dir_ = nullptr;
    static inline testing::BackgroundBinary* tillpod_ = nullptr;
};

TEST_F(Tillpodctl, TheReplyIsPrintedWhereverTheRequestCameFrom) {
    testing::TempDir files;
    files.write("version.txt", "version");
    files.write("other.txt", "print this");

    const struct {
        const char* name;
        // The whole command line, because the standard input row needs a shell for its
        // redirection. There the binary is $0, the URL $1 and the file $2, and the quotes keep
        // each one a single word.
        std::vector<std::string> argv;
        std::map<std::string, std::string> env;
        std::string reply;
    } cases[] = {
        {"command", {TILLPOD_CTL_BINARY, "--broker", brokerUrl(), "42-main", "version"}, {}, "v0.1.1\n"},
        {"file", {TILLPOD_CTL_BINARY, "--broker", brokerUrl(), "--file", files.file("version.txt"), "42-main"}, {},
         "v0.1.1\n"},
        // The reply "unknown action" has no line feed of its own.
        {"standard input",
         {"/bin/sh", "-c", "exec \"$0\" --broker \"$1\" --timeout 20 42-main < \"$2\"", TILLPOD_CTL_BINARY,
          brokerUrl(), files.file("other.txt")},
         {},
         "unknown action\n"},
        {"environment", {TILLPOD_CTL_BINARY, "42-main", "version"}, {{"TILLPOD_CONNECTION_STRING", brokerUrl()}},
         "v0.1.1\n"},
    };
    for (const auto& c : cases) {
        const testing::BinaryRun run = testing::runBinary(c.argv, ".", c.env, 30s);
        EXPECT_EQ(run.exitStatus, 0) << c.name << ": " << run.err;
        // The comparison is exact, so a missing or doubled line feed at the end fails as well.
        EXPECT_EQ(run.out, c.reply) << c.name;
        EXPECT_EQ(run.err, "") << c.name;
    }
}

TEST_F(Tillpodctl, NoReplyInTimeExitsOneAndTheRequestLeavesTheQueue) {
    AmqpTestClient admin(sharedBroker().port());
    // The queue exists but has no consumer, so the request is accepted and then waits unanswered.
    admin.declareQueue("ctl-nobody-serves", true, "classic");
    const testing::BinaryRun run = ctl({"--broker", brokerUrl(), "--timeout", "1", "ctl-nobody-serves", "open"});
    EXPECT_EQ(run.exitStatus, 1) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "tillpodctl: no reply from ctl-nobody-serves in time\n");
    // The request expired with the time limit: a drawer served later is not opened by it.
    std::uint32_t waiting = 1;
    // The broker may drop the expired request a little after the command ends, so the count is
    // polled for up to 50 * 100 ms = 5 s.
    for (int i = 0; i < 50 && (waiting = admin.queueState("ctl-nobody-serves").messageCount) != 0; ++i) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(waiting, 0u);
    EXPECT_EQ(admin.get("ctl-nobody-serves"), std::nullopt);
    admin.deleteQueue("ctl-nobody-serves");
}

TEST_F(Tillpodctl, ARequestNoQueueTakesExitsFour) {
    // No test declares this queue, which keeps status 4 apart from status 1, where the queue
    // exists and nobody answers.
    const testing::BinaryRun run = ctl({"--broker", brokerUrl(), "ctl-no-such-queue", "open"});
    EXPECT_EQ(run.exitStatus, 4) << run.err;
    EXPECT_EQ(run.err, "tillpodctl: the broker has no queue named ctl-no-such-queue\n");
}

TEST_F(Tillpodctl, ABrokerThatRefusesOrCannotBeReachedExitsThreeWithoutShowingThePassword) {
    // The wrong password contains the right one, so the single search for kPassword below finds
    // either of them in the error text.
    const struct {
        const char* name;
        std::string url;
        // Only a part of the message, as the port number after the address changes from run to
        // run.
        std::string says;
    } cases[] = {
        {"wrong password", brokerUrl("Wr0ng-" + std::string(kPassword)), "refused the login of user till"},
        {"unknown virtual host", brokerUrl(kPassword, "/no-such-vhost"), "refused the login of user till"},
        {"nothing listens",
         "amqp://till:" + std::string(kPassword) + "@127.0.0.1:" + std::to_string(closedPort()),
         "cannot reach the broker at 127.0.0.1:"},
    };
    for (const auto& c : cases) {
        const testing::BinaryRun run = ctl({"--broker", c.url, "--timeout", "5", "42-main", "version"});
        EXPECT_EQ(run.exitStatus, 3) << c.name << ": " << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << c.name << ": " << run.err;
        EXPECT_EQ(run.err.find(kPassword), std::string::npos) << c.name << ": " << run.err;
        EXPECT_EQ(run.out, "") << c.name;
    }
}

TEST_F(Tillpodctl, UsageErrorsExitTwo) {
    // The last row has no scheme but does hold the password, so even text that is not a valid URI
    // must not be echoed in the error.
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {"no queue", {"--broker", brokerUrl()}, "tillpodctl: no queue given\nUsage:"},
        {"bad time limit", {"--broker", brokerUrl(), "--timeout", "soon", "42-main", "x"}, "--timeout takes"},
        {"unreadable file", {"--broker", brokerUrl(), "--file", "/nonexistent/job", "42-main"},
         "tillpodctl: cannot open /nonexistent/job: No such file or directory"},
        {"not a broker URI", {"--broker", "till:" + std::string(kPassword) + "@localhost", "42-main", "x"},
         "invalid broker URI"},
    };
    for (const auto& c : cases) {
        const testing::BinaryRun run = ctl(c.args);
        EXPECT_EQ(run.exitStatus, 2) << c.name << ": " << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << c.name << ": " << run.err;
        EXPECT_EQ(run.err.find(kPassword), std::string::npos) << c.name;
    }
    // Help that was asked for is a success: status 0 and text on standard output, where a usage
    // error gives 2 and writes to standard error.
    const testing::BinaryRun help = ctl({"--help"});
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_NE(help.out.find("Exit status: 0 reply printed, 1 no reply in time"), std::string::npos);
}

TEST_F(Tillpodctl, OtherUsersCannotReadThePasswordFromTheRunningCommand) {
    AmqpTestClient admin(sharedBroker().port());
    // Nobody serves this queue, so the command keeps running for its 5 s and its arguments can be
    // read meanwhile.
    admin.declareQueue("ctl-slow", false);
    testing::BackgroundBinary run({TILLPOD_CTL_BINARY, "--broker", brokerUrl(), "--timeout", "5", "ctl-slow", "x"},
                                  ".", {});
    std::string commandLine;
    // Just after the start the process may not show its own arguments yet, so the loop waits for
    // the queue name, at most 50 * 50 ms = 2.5 s and thus within the 5 s run.
    for (int i = 0; i < 50 && commandLine.find("ctl-slow") == std::string::npos; ++i) {
        std::this_thread::sleep_for(50ms);
        std::ifstream in("/proc/" + std::to_string(run.pid()) + "/cmdline");
        // The arguments are separated by NUL bytes, so the file is read byte by byte to its end
        // and not as a C string.
        commandLine.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_NE(commandLine.find("ctl-slow"), std::string::npos);
    EXPECT_EQ(commandLine.find(kPassword), std::string::npos);
    // As many asterisks as the password has characters, 22 here, stand in its place, while user
    // and host stay readable.
    EXPECT_NE(commandLine.find("amqp://till:" + std::string(std::string(kPassword).size(), '*') + "@127.0.0.1:"),
              std::string::npos);
    admin.deleteQueue("ctl-slow");
}

}  // namespace
}  // namespace tillpod
