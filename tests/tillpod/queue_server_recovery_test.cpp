// A queue server keeps answering across broker failures, without a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "support/amqp_test_client.hpp"
#include "support/shared_broker.hpp"
#include "tillpod/queue_server.hpp"
#include "tillpod/tillpod_actions.hpp"

namespace tillpod {
namespace {

using namespace std::chrono_literals;
using testing::AmqpTestClient;
using testing::sharedBroker;
using Clock = std::chrono::steady_clock;

void expectVersionAnswered(const std::string& queue, const std::string& correlation, std::chrono::milliseconds timeout) {
    AmqpTestClient client(sharedBroker().port());
    auto reply = client.request(queue, "version", correlation, timeout);
    ASSERT_TRUE(reply.has_value()) << correlation << ": no answer";
    EXPECT_EQ(reply->body, "v0.1.1\n");
}

TEST(QueueServerRecovery, RequestsSentWhileTheServerWasAwayAreAnsweredAfterARestart) {
    auto& broker = sharedBroker();
    auto server = QueueServer::start(broker.url(), "recovery-restart", Action);
    ASSERT_TRUE(server);
    expectVersionAnswered("recovery-restart", "before", 10s);

    enum class Loss { GracefulStop, Kill9 };
    for (const Loss loss : {Loss::GracefulStop, Loss::Kill9}) {
        const std::string name = loss == Loss::GracefulStop ? "graceful" : "kill9";
        SCOPED_TRACE(name);
        if (loss == Loss::GracefulStop) {
            broker.stop();
        } else {
            broker.kill9();
        }
        broker.start();
        const auto back = Clock::now();
        // The server redials 5 s after the loss at the earliest: these arrive
        // before it does, and wait in the durable queue.
        AmqpTestClient client(broker.port());
        for (int i = 0; i < 3; ++i) {
            client.publish({.queue = "recovery-restart", .body = "version",
                            .correlationId = name + std::to_string(i), .persistent = true});
        }
        for (int i = 0; i < 3; ++i) {
            auto reply = client.waitReply(40s);
            ASSERT_TRUE(reply.has_value()) << "request " << i << " unanswered";
            EXPECT_EQ(reply->body, "v0.1.1\n");
        }
        std::printf("%s: answered again %.1f s after the broker was back\n", name.c_str(),
                    std::chrono::duration<double>(Clock::now() - back).count());
    }
}

TEST(QueueServerRecovery, ForcedCloseAndSilentBrokerAreHealed) {
    auto& broker = sharedBroker();
    rabbitmq::ConnectionSettings settings;
    settings.heartbeat = 2s;  // the program uses 10 s; shorter keeps the test short
    auto server = QueueServer::start(broker.url(), "recovery-faults", Action, settings);
    ASSERT_TRUE(server);
    expectVersionAnswered("recovery-faults", "before", 10s);

    broker.closeAllConnections("test");
    expectVersionAnswered("recovery-faults", "after forced close", 20s);

    broker.freeze();
    std::this_thread::sleep_for(8s);  // several missed heartbeats
    broker.thaw();
    const auto thawed = Clock::now();
    expectVersionAnswered("recovery-faults", "after freeze", 45s);
    std::printf("answered %.1f s after the broker woke\n", std::chrono::duration<double>(Clock::now() - thawed).count());
}

}  // namespace
}  // namespace tillpod
