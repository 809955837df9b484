// The private broker and the AMQP test client that the queue server's tests
// stand on: a message and its properties make the round trip, durable state
// survives a graceful stop and a crash, the fault controls (close, freeze,
// kill) really act on this node, amqps is checked against the right CA, and
// nothing is left behind.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.hpp"
#include "support/amqp_test_client.hpp"
#include "support/rabbitmq_broker.hpp"
#include "support/temp_dir.hpp"

namespace tillpod {
namespace {

using testing::AmqpServerError;
using testing::AmqpTestClient;
using testing::RabbitBroker;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void reportTime(const std::string& what, std::chrono::milliseconds took) {
    std::printf("[   TIME   ] %s: %lld ms\n", what.c_str(), static_cast<long long>(took.count()));
    std::fflush(stdout);
}

std::chrono::milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// Ended: no such process, or only its exit status is left (a zombie).
bool processGone(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    const std::string stat = testing::readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// One broker for the whole program, as the queue server's tests will have it.
class BrokerFixtureTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        broker_ = std::make_unique<RabbitBroker>();
        reportTime("broker start (fresh data directory)", broker_->lastStartDuration());
    }
    static void TearDownTestSuite() { broker_.reset(); }

    void SetUp() override {
        // Whatever an earlier case of this program did to it.
        broker_->thaw();
        broker_->start();
    }

    void TearDown() override {
        if (HasFailure()) std::printf("--- end of the broker's log ---\n%s\n", broker_->logTail().c_str());
    }

    static RabbitBroker& broker() { return *broker_; }

private:
    static inline std::unique_ptr<RabbitBroker> broker_;
};

TEST_F(BrokerFixtureTest, MessageComesBackWithExactlyThePropertiesItWasSentWith) {
    AmqpTestClient client(broker().port());
    struct Case {
        const char* name;
        AmqpTestClient::Request request;
        amqp_flags_t flags;
    };
    // A NUL, a byte that is not UTF-8, and UTF-8: the body is bytes, not a C string.
    constexpr char raw[] = "\0\x01\xff json {\"a\":1} \xc3\xbc";
    const std::string binary(raw, sizeof raw - 1);
    const std::vector<Case> cases = {
        {"all properties",
         {.queue = client.replyQueue(), .body = binary, .correlationId = "c-1", .contentType = "application/json",
          .persistent = true},
         AMQP_BASIC_REPLY_TO_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG | AMQP_BASIC_CONTENT_TYPE_FLAG |
             AMQP_BASIC_DELIVERY_MODE_FLAG},
        {"no properties", {.queue = client.replyQueue(), .body = "bare", .replyTo = std::nullopt}, 0},
        {"reply_to elsewhere, empty body",
         {.queue = client.replyQueue(), .body = "", .replyTo = "somewhere.else"},
         AMQP_BASIC_REPLY_TO_FLAG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client.publish(c.request);
        const auto reply = client.waitReply(5s);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->body, c.request.body);
        EXPECT_EQ(reply->flags, c.flags);
        EXPECT_EQ(reply->correlationId, c.request.correlationId);
        EXPECT_EQ(reply->contentType, c.request.contentType);
        const std::optional<std::string> replyTo =
            c.request.replyTo == AmqpTestClient::kOwnReplyQueue ? client.replyQueue() : c.request.replyTo;
        EXPECT_EQ(reply->replyTo, replyTo);
        EXPECT_EQ(reply->deliveryMode, c.request.persistent ? std::optional<std::uint8_t>(2) : std::nullopt);
        EXPECT_EQ(reply->routingKey, client.replyQueue());
        EXPECT_EQ(reply->exchange, "");
    }
    // Each message came exactly once.
    EXPECT_FALSE(client.waitReply(200ms).has_value());
}

TEST_F(BrokerFixtureTest, RequestWaitsForItsOwnCorrelationIdAndKeepsOtherReplies) {
    AmqpTestClient client(broker().port());
    client.publish({.queue = client.replyQueue(), .body = "unrelated", .correlationId = "other"});
    // Sent to our own reply queue, the request is its own reply.
    const auto mine = client.request(client.replyQueue(), "ping", "mine", 5s);
    ASSERT_TRUE(mine.has_value());
    EXPECT_EQ(mine->body, "ping");
    EXPECT_EQ(mine->correlationId, "mine");
    EXPECT_EQ(mine->replyTo, client.replyQueue());

    const auto kept = client.waitReply(1s);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->body, "unrelated");

    // Nobody consumes this queue: the wait ends empty, on time.
    const auto start = Clock::now();
    EXPECT_FALSE(client.request("fixture.nobody-listens", "x", "lost", 300ms).has_value());
    EXPECT_LT(since(start), 3s);
}

TEST_F(BrokerFixtureTest, RefusedOperationsThrowTheReplyCodeAndTheClientCarriesOn) {
    AmqpTestClient client(broker().port());
    const std::string queue = "fixture.refusals";
    client.deleteQueue(queue);
    client.declareQueue(queue, true);
    client.declareQueue(queue, true);  // the same declaration again is fine

    struct Case {
        const char* name;
        bool durable;
        std::optional<std::string> type;
    };
    const std::vector<Case> mismatches = {{"transient over durable", false, std::nullopt},
                                          {"quorum over classic", true, "quorum"}};
    for (const Case& c : mismatches) {
        SCOPED_TRACE(c.name);
        try {
            client.declareQueue(queue, c.durable, c.type);
            ADD_FAILURE() << "mismatching declaration accepted";
        } catch (const AmqpServerError& e) {
            EXPECT_EQ(e.replyCode(), 406) << e.what();
        }
        // Only the channel was closed: both channels work again.
        EXPECT_EQ(client.queueState(queue).messageCount, 0u);
        const auto echoed = client.request(client.replyQueue(), "still here", c.name, 5s);
        ASSERT_TRUE(echoed.has_value());
    }

    client.publish({.queue = queue, .body = "one"});
    const auto state = client.queueState(queue);
    EXPECT_EQ(state.messageCount, 1u);
    EXPECT_EQ(state.consumerCount, 0u);

    client.deleteQueue(queue);
    try {
        client.queueState(queue);
        ADD_FAILURE() << "passive declare of a deleted queue succeeded";
    } catch (const AmqpServerError& e) {
        EXPECT_EQ(e.replyCode(), 404) << e.what();
    }
    EXPECT_TRUE(client.connected());
    EXPECT_FALSE(client.get(client.replyQueue()).has_value());
}

TEST_F(BrokerFixtureTest, ConnectionsAreCountedAndForcedClosed) {
    EXPECT_EQ(broker().connectionCount(), 0);
    AmqpTestClient first(broker().port());
    AmqpTestClient second(broker().url());
    EXPECT_EQ(broker().connectionCount(), 2);

    broker().closeAllConnections("fixture test closes everything");
    for (AmqpTestClient* client : {&first, &second}) {
        try {
            client->waitReply(10s);
            ADD_FAILURE() << "the connection stayed open";
        } catch (const AmqpServerError& e) {
            EXPECT_EQ(e.replyCode(), 320) << e.what();  // CONNECTION_FORCED
            EXPECT_NE(std::string(e.what()).find("fixture test closes everything"), std::string::npos) << e.what();
        }
        EXPECT_FALSE(client->connected());
    }
    const auto deadline = Clock::now() + 15s;
    int left = broker().connectionCount();
    while (left != 0 && Clock::now() < deadline) left = broker().connectionCount();
    EXPECT_EQ(left, 0);
}

TEST_F(BrokerFixtureTest, FrozenBrokerKeepsSocketsButAnswersNothingUntilThawed) {
    AmqpTestClient client(broker().port());
    const pid_t beam = broker().beamPid();
    ASSERT_GT(beam, 0);

    broker().freeze();
    EXPECT_FALSE(testing::amqpLoginSucceeds(broker().port(), 500ms));
    broker().thaw();
    EXPECT_TRUE(testing::amqpLoginSucceeds(broker().port(), 5s));

    // The same node, and the connection made before the freeze still works.
    EXPECT_EQ(broker().beamPid(), beam);
    const auto reply = client.request(client.replyQueue(), "after thaw", "t-1", 5s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "after thaw");
}

// A graceful stop and a crash of the VM: either way the node comes back on the
// same data directory with its durable queue and persistent message, and
// without what was transient.
struct Outage {
    const char* name;
    void (RabbitBroker::*bringDown)();
};

void PrintTo(const Outage& outage, std::ostream* out) { *out << outage.name; }

class BrokerOutageTest : public BrokerFixtureTest, public ::testing::WithParamInterface<Outage> {};

TEST_P(BrokerOutageTest, DurableStateSurvivesAndTransientStateDoesNot) {
    const std::string durable = "fixture.durable";
    const std::string transient = "fixture.transient";
    {
        AmqpTestClient client(broker().port());
        client.deleteQueue(durable);
        client.declareQueue(durable, true);
    }
    // A queue declared moments before a crash can be lost with it: the broker
    // had not written the declaration to disk yet. A graceful restart first puts
    // it there, so that only the messages face the crash.
    broker().stop();
    broker().start();
    {
        AmqpTestClient client(broker().port());
        client.declareQueue(transient, false);
        client.publish({.queue = durable, .body = "kept", .correlationId = "p-1", .persistent = true});
        client.publish({.queue = durable, .body = "forgotten"});
        client.publish({.queue = transient, .body = "gone with its queue", .persistent = true});
        ASSERT_EQ(client.queueState(durable).messageCount, 2u);

        const pid_t oldBeam = broker().beamPid();
        ASSERT_GT(oldBeam, 0);
        const auto down = Clock::now();
        (broker().*GetParam().bringDown)();
        reportTime(std::string(GetParam().name), since(down));
        EXPECT_FALSE(broker().running());
        EXPECT_TRUE(processGone(oldBeam));
        // The client notices its broker is gone.
        EXPECT_THROW(client.queueState(durable), std::runtime_error);
        EXPECT_FALSE(client.connected());
    }

    const auto up = Clock::now();
    broker().start();
    reportTime(std::string("restart after ") + GetParam().name, since(up));
    EXPECT_LE(broker().lastStartDuration(), since(up));

    AmqpTestClient client(broker().port());
    EXPECT_EQ(client.queueState(durable).messageCount, 1u);
    const auto kept = client.get(durable);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->body, "kept");
    EXPECT_EQ(kept->correlationId, "p-1");
    EXPECT_EQ(kept->deliveryMode, 2);
    EXPECT_FALSE(client.get(durable).has_value());
    try {
        client.queueState(transient);
        ADD_FAILURE() << "a non-durable queue survived the restart";
    } catch (const AmqpServerError& e) {
        EXPECT_EQ(e.replyCode(), 404) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Outages, BrokerOutageTest,
                         ::testing::Values(Outage{"graceful stop", &RabbitBroker::stop},
                                           Outage{"kill -9", &RabbitBroker::kill9}),
                         [](const ::testing::TestParamInfo<Outage>& info) {
                             return std::string(info.param.bringDown == &RabbitBroker::stop ? "GracefulStop" : "Kill9");
                         });

TEST(BrokerTlsTest, AmqpsReachesTheTlsListenerWithTheRightCaOnly) {
    RabbitBroker broker({.tls = true});
    reportTime("broker start with TLS", broker.lastStartDuration());
    ASSERT_NE(broker.tlsPort(), 0);
    ASSERT_NE(broker.tlsPort(), broker.port());

    AmqpTestClient client(broker.tlsUrl(), broker.caFile());
    const auto reply = client.request(client.replyQueue(), "over tls", "tls-1", 5s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "over tls");

    // The same certificate checks must refuse a server signed by another CA, and
    // a name the certificate does not carry.
    EXPECT_THROW(AmqpTestClient(broker.tlsUrl(), broker.wrongCaFile()), std::runtime_error);
    const std::string byAddress = "amqps://guest:guest@127.0.0.1:" + std::to_string(broker.tlsPort());
    EXPECT_THROW(AmqpTestClient(byAddress, broker.caFile()), std::runtime_error);
}

TEST(BrokerLifecycleTest, DestructorEndsEvenAFrozenNodeAndItsEpmdAndRemovesTheData) {
    std::optional<RabbitBroker> broker(std::in_place);
    const pid_t beam = broker->beamPid();
    const pid_t epmd = broker->epmdPid();
    const std::string dataDir = broker->dataDir();
    const std::uint16_t port = broker->port();
    ASSERT_GT(beam, 0);
    ASSERT_GT(epmd, 0);
    ASSERT_TRUE(std::filesystem::exists(dataDir + "/mnesia"));

    broker->freeze();
    const auto start = Clock::now();
    broker.reset();
    reportTime("destruction of a frozen broker", since(start));

    EXPECT_TRUE(processGone(beam));
    EXPECT_TRUE(processGone(epmd));
    EXPECT_FALSE(std::filesystem::exists(dataDir));
    EXPECT_FALSE(testing::amqpLoginSucceeds(port, 500ms));
}

// A test program that crashes runs no destructors: the fixture's watcher must
// still end the node and its epmd and remove the data directory.
TEST(BrokerLifecycleTest, ACrashedTestProgramLeavesNothingRunning) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        try {
            auto* broker = new RabbitBroker;  // never destroyed: the program dies below
            const std::string report = std::to_string(broker->beamPid()) + " " + std::to_string(broker->epmdPid()) +
                                       " " + broker->dataDir() + "\n";
            (void)!::write(fds[1], report.data(), report.size());
            ::kill(::getpid(), SIGKILL);
        } catch (...) {
        }
        ::_exit(1);
    }
    ::close(fds[1]);
    tillpod::UniqueFd readEnd(fds[0]);
    std::string report;
    char buffer[512];
    pollfd readable{readEnd.get(), POLLIN, 0};
    while (::poll(&readable, 1, 90'000) > 0) {
        const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        report.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child failed to start its broker";

    std::istringstream fields(report);
    pid_t beam = -1, epmd = -1;
    std::string dataDir;
    fields >> beam >> epmd >> dataDir;
    ASSERT_GT(beam, 0);
    ASSERT_GT(epmd, 0);
    ASSERT_FALSE(dataDir.empty());

    const auto start = Clock::now();
    const auto deadline = start + 20s;
    auto cleanedUp = [&] { return processGone(beam) && processGone(epmd) && !std::filesystem::exists(dataDir); };
    while (!cleanedUp() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    reportTime("clean-up after a crashed test program", since(start));
    EXPECT_TRUE(processGone(beam));
    EXPECT_TRUE(processGone(epmd));
    EXPECT_FALSE(std::filesystem::exists(dataDir));
}

}  // namespace
}  // namespace tillpod
