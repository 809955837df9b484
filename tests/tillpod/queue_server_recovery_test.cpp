// A queue server keeps answering across broker failures, without a restart.
#include <gtest/gtest.h>
#include <sys/resource.h>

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

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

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
            // While the broker is away the server's tasks retry, sleeping in between.
            const double before = cpuSeconds();
            std::this_thread::sleep_for(12s);
            const double share = (cpuSeconds() - before) / 12.0 * 100.0;
            std::printf("broker down for 12 s: %.3f %% of one core\n", share);
            EXPECT_LT(share, 2.0);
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
