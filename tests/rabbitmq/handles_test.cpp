// Connection and Channel handles healing across broker failures, against a
// private RabbitMQ.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include "common/stoppable_sleep.hpp"
#include "rabbitmq/channel.hpp"
#include "rabbitmq/connection.hpp"
#include "support/amqp_test_client.hpp"
#include "support/background_binary.hpp"
#include "support/shared_broker.hpp"

namespace tillpod::rabbitmq {
namespace {

using namespace std::chrono_literals;
using testing::AmqpTestClient;
using testing::sharedBroker;
using Clock = std::chrono::steady_clock;

// Takes from an unbuffered delivery stream, waiting at most `timeout`.
std::optional<Delivery> takeWithin(DeliveryChannel& stream, std::chrono::milliseconds timeout) {
    return stream.receiveFor(timeout);
}

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Handles {
    std::shared_ptr<Connection> connection;
    std::shared_ptr<Channel> channel;
    std::shared_ptr<DeliveryChannel> deliveries;
};

Handles consumeFrom(const std::string& queue, ConnectionSettings settings = {}, bool exclusive = false,
                    const std::string& url = sharedBroker().url()) {
    Handles handles;
    auto connection = Connection::Dial(url, settings);
    if (!connection) {
        ADD_FAILURE() << connection.error().message();
        return handles;
    }
    handles.connection = *connection;
    auto channel = handles.connection->Channel();
    if (!channel) {
        ADD_FAILURE() << channel.error().message();
        return handles;
    }
    handles.channel = *channel;
    QueueDeclaration declaration;
    declaration.name = queue;
    declaration.durable = true;
    auto declared = handles.channel->current()->declareQueue(declaration);
    EXPECT_TRUE(declared.has_value()) << declared.error().message();
    auto deliveries = handles.channel->Consume(queue, "consumer-" + queue, false, exclusive, false, false, {});
    EXPECT_TRUE(deliveries.has_value());
    handles.deliveries = *deliveries;
    return handles;
}

// Publishes `body` persistently and expects it on `stream` within `timeout`.
void expectDelivered(DeliveryChannel& stream, const std::string& queue, const std::string& body,
                     std::chrono::milliseconds timeout) {
    AmqpTestClient peer(sharedBroker().port());
    peer.publish({.queue = queue, .body = body, .replyTo = std::nullopt, .persistent = true});
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        auto delivery = takeWithin(stream, std::max(left, std::chrono::milliseconds(0)));
        ASSERT_TRUE(delivery.has_value()) << body << " did not arrive";
        EXPECT_TRUE(delivery->ack().has_value());
        if (delivery->body == body) return;
        // A broker killed right after an acknowledgement may not have taken
        // it in: the earlier message comes again, marked as redelivered.
        EXPECT_TRUE(delivery->redelivered) << "unexpected " << delivery->body;
    }
}

TEST(Handles, DialRefusesAnotherSchemeAtOnceWithoutATask) {
    const std::string port = std::to_string(sharedBroker().port());
    const int threads = testing::threadCount();
    const auto start = Clock::now();
    auto connection = Connection::Dial("amqpx://guest:guest@127.0.0.1:" + port);
    EXPECT_FALSE(connection.has_value());
    EXPECT_LT(secondsSince(start), 1.0);
    EXPECT_EQ(testing::threadCount(), threads);
}

TEST(Handles, DeliveriesContinueOnTheSameStreamAfterTheBrokerComesBack) {
    enum class Loss { GracefulStop, Kill9 };
    // One queue for both: the graceful stop writes its declaration to disk, which
    // a queue declared moments before a kill -9 may not have reached.
    const std::string queue = "handles-restart";
    for (const Loss loss : {Loss::GracefulStop, Loss::Kill9}) {
        SCOPED_TRACE(loss == Loss::GracefulStop ? "graceful stop" : "kill -9");
        auto handles = consumeFrom(queue);
        ASSERT_TRUE(handles.deliveries);
        expectDelivered(*handles.deliveries, queue, "before", 10s);
        const auto firstConnection = handles.connection->current();
        const auto firstChannel = handles.channel->current();

        auto& broker = sharedBroker();
        if (loss == Loss::GracefulStop) {
            broker.stop();
        } else {
            broker.kill9();
        }
        broker.start();
        const auto back = Clock::now();
        expectDelivered(*handles.deliveries, queue, "after", 40s);
        std::printf("delivering again %.1f s after the broker was back\n", secondsSince(back));
        EXPECT_NE(handles.connection->current(), firstConnection);
        EXPECT_NE(handles.channel->current(), firstChannel);
        EXPECT_FALSE(handles.channel->IsClosed());
    }
}

TEST(Handles, ForcedCloseAndFrozenBrokerAreHealed) {
    auto& broker = sharedBroker();
    ConnectionSettings settings;
    settings.heartbeat = 2s;
    auto handles = consumeFrom("handles-faults", settings);
    ASSERT_TRUE(handles.deliveries);
    expectDelivered(*handles.deliveries, "handles-faults", "first", 10s);

    auto lost = handles.connection->current();
    broker.closeAllConnections("test");
    EXPECT_TRUE(eventually([&] { return lost->isClosed(); }, 5s));
    expectDelivered(*handles.deliveries, "handles-faults", "after forced close", 20s);

    lost = handles.connection->current();
    broker.freeze();
    const auto frozen = Clock::now();
    const bool noticed = eventually([&] { return lost->isClosed(); }, 15s);
    const double noticedAfter = secondsSince(frozen);
    broker.thaw();
    ASSERT_TRUE(noticed) << "the silent connection was never declared lost";
    std::printf("silent broker noticed after %.1f s\n", noticedAfter);
    expectDelivered(*handles.deliveries, "handles-faults", "after freeze", 45s);
}

TEST(Handles, RequestsWaitingWhenTheSubscriptionStartsArriveAtOnce) {
    // The deliveries right behind the consume-ok often reach the client in the
    // same read as the consume-ok itself: nothing on the socket then says they
    // are there, and a loop that waits for the socket leaves them lying until
    // the broker's next heartbeat, or for ever without heartbeats.
    // Over TLS too: the TLS layer holds what it decrypted, and the socket
    // does not show it either.
    const struct {
        bool tls;
        std::chrono::seconds heartbeat;
    } cases[] = {{false, 0s}, {false, 30s}, {true, 0s}, {true, 30s}};
    for (const auto& [tls, heartbeat] : cases) {
        SCOPED_TRACE(std::string(tls ? "amqps" : "amqp") + ", heartbeat " + std::to_string(heartbeat.count()) + " s");
        const std::string queue =
            std::string("handles-waiting-") + (tls ? "tls-" : "") + std::to_string(heartbeat.count());
        {
            AmqpTestClient peer(sharedBroker().port());
            peer.declareQueue(queue, true);
            for (int i = 0; i < 3; ++i) peer.publish({.queue = queue, .body = std::to_string(i), .replyTo = std::nullopt});
        }
        ConnectionSettings settings;
        settings.heartbeat = heartbeat;
        settings.caFile = sharedBroker().caFile();
        auto handles = consumeFrom(queue, settings, false, tls ? sharedBroker().tlsUrl() : sharedBroker().url());
        ASSERT_TRUE(handles.deliveries);
        for (int i = 0; i < 3; ++i) {
            const auto asked = Clock::now();
            // Generous for a loaded machine, and still far below the first
            // heartbeat (15 s) that would hide the fault.
            auto delivery = takeWithin(*handles.deliveries, 2s);
            ASSERT_TRUE(delivery.has_value()) << "request " << i << " lies unread";
            std::printf("waiting request %d delivered after %.3f s\n", i, secondsSince(asked));
            EXPECT_EQ(delivery->body, std::to_string(i));
            EXPECT_TRUE(delivery->ack().has_value());
        }
    }
}

TEST(Handles, DeliveriesWaitingWhenTheBrokerClosesTheChannelComeOnlyAsRedeliveries) {
    // The broker gives a closed channel's unacknowledged deliveries to the next
    // subscription: copies still waiting in the stream must never reach the
    // reader, or each would be acted upon twice. The connection stays up.
    const std::string queue = "handles-channel-closed";
    {
        AmqpTestClient peer(sharedBroker().port());
        peer.declareQueue(queue, true);
        for (int i = 0; i < 3; ++i) peer.publish({.queue = queue, .body = std::to_string(i), .replyTo = std::nullopt});
    }
    // No prefetch limit: all three wait in the stream, none taken.
    auto handles = consumeFrom(queue);
    ASSERT_TRUE(handles.deliveries);
    ASSERT_TRUE(eventually([&] { return AmqpTestClient(sharedBroker().port()).queueState(queue).messageCount == 0; }, 10s));
    std::this_thread::sleep_for(300ms);
    const auto connection = handles.connection->current();
    const auto first = handles.channel->current();

    // An acknowledgement of a tag never handed out: the broker closes the channel (406).
    ASSERT_TRUE(first->ack(987654, false).has_value());
    ASSERT_TRUE(eventually([&] { return first->isClosed(); }, 10s));
    std::map<std::string, int> seen;
    for (int taken = 0; taken < 3; ++taken) {
        auto delivery = takeWithin(*handles.deliveries, 20s);
        ASSERT_TRUE(delivery.has_value()) << "only " << taken << " came back";
        EXPECT_TRUE(delivery->redelivered) << delivery->body << " of the closed channel reached the reader";
        ++seen[delivery->body];
        EXPECT_TRUE(delivery->ack().has_value());
    }
    EXPECT_FALSE(takeWithin(*handles.deliveries, 1s).has_value()) << "a message came a third time";
    const std::map<std::string, int> once = {{"0", 1}, {"1", 1}, {"2", 1}};
    EXPECT_EQ(seen, once);
    EXPECT_EQ(handles.connection->current(), connection) << "the connection was replaced";
    EXPECT_FALSE(connection->isClosed());
    EXPECT_NE(handles.channel->current(), first);
    EXPECT_EQ(AmqpTestClient(sharedBroker().port()).queueState(queue).messageCount, 0u);
}

TEST(Handles, SecondCloseReturnsTheNotOpenError) {
    auto handles = consumeFrom("handles-close");
    ASSERT_TRUE(handles.channel);
    EXPECT_TRUE(handles.channel->Close().has_value());
    EXPECT_TRUE(handles.channel->IsClosed());
    auto second = handles.channel->Close();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().code(), kNotOpenCode);
}

TEST(Handles, CleanCloseOfTheConnectionEndsTheReconnectTask) {
    auto& broker = sharedBroker();
    auto connection = Connection::Dial(broker.url());
    ASSERT_TRUE(connection.has_value());
    const auto client = (*connection)->current();
    ASSERT_TRUE(eventually([&] { return broker.connectionCount() >= 1; }, 10s));
    const int before = broker.connectionCount();
    ASSERT_TRUE(client->close().has_value());
    std::this_thread::sleep_for(kRetryPause + 2s);
    EXPECT_EQ((*connection)->current(), client) << "a clean close is not redialled";
    EXPECT_EQ(broker.connectionCount(), before - 1);
}

TEST(Handles, RefusedExclusiveSubscriptionIsRetriedUntilTheQueueIsFree) {
    auto first = consumeFrom("handles-exclusive", {}, true);
    ASSERT_TRUE(first.deliveries);
    auto second = consumeFrom("handles-exclusive", {}, true);
    ASSERT_TRUE(second.deliveries) << "Consume hands out its stream even when the broker refuses";

    expectDelivered(*first.deliveries, "handles-exclusive", "to the first", 10s);
    EXPECT_FALSE(takeWithin(*second.deliveries, 200ms).has_value());

    // Dropping the first consumer's handles frees the queue.
    first = {};
    const auto freed = Clock::now();
    expectDelivered(*second.deliveries, "handles-exclusive", "to the second", 15s);
    std::printf("second consumer took over %.1f s after the first went\n", secondsSince(freed));
}

TEST(Handles, TeardownJoinsEveryTask) {
    const int threads = testing::threadCount();
    const int descriptors = testing::openDescriptorCount();
    {
        auto handles = consumeFrom("handles-teardown");
        ASSERT_TRUE(handles.deliveries);
        expectDelivered(*handles.deliveries, "handles-teardown", "one", 10s);
        EXPECT_GT(testing::threadCount(), threads);
    }
    EXPECT_EQ(testing::threadCount(), threads);
    EXPECT_EQ(testing::openDescriptorCount(), descriptors);
}

}  // namespace
}  // namespace tillpod::rabbitmq
