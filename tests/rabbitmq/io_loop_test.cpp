// The connection's I/O thread against a private RabbitMQ: a broker slow to
// answer, a request that waits past its limit or loses its connection, and a
// flood of deliveries.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "rabbitmq/amqp_client.hpp"
#include "rabbitmq/client_helpers.hpp"
#include "support/amqp_frame_tap.hpp"
#include "support/amqp_test_client.hpp"
#include "support/shared_broker.hpp"

namespace tillpod::rabbitmq {
namespace {

using namespace std::chrono_literals;
using testing::AmqpTestClient;
using testing::sharedBroker;

// Client heartbeats that the tap saw on connection `link` after `since`.
std::size_t heartbeatsSent(const testing::AmqpFrameTap& tap, int link, std::chrono::steady_clock::time_point since) {
    std::size_t beats = 0;
    for (const auto& frame : tap.sent()) {
        if (frame.connection == link && frame.type == AMQP_FRAME_HEARTBEAT && frame.at >= since) ++beats;
    }
    return beats;
}

TEST(IoLoop, ABrokerSlowToAnswerARequestGetsHeartbeatsMeanwhileAndTheConnectionLivesOn) {
    // During a reconnect storm the broker may take longer to answer a
    // declaration than it waits for heartbeats. The I/O thread sends the
    // request and goes on with the heartbeats until the answer comes; a
    // thread that waited for the answer would let the broker drop the
    // connection halfway through healing it.
    auto& broker = sharedBroker();
    testing::AmqpFrameTap tap(broker.port());
    ConnectionSettings settings;
    settings.heartbeat = 2s;
    // Longer than the broker waits for a silent client (two intervals).
    constexpr auto kHeldFor = 6s;
    const struct {
        const char* name;
        std::uint16_t classId, methodId;  // the answer held back
    } cases[] = {
        {"channel.open", 20, 11},
        {"queue.declare", 50, 11},
        {"basic.consume", 60, 21},
        {"channel.close", 20, 41},
    };
    int link = 0;
    for (const auto& [name, classId, methodId] : cases) {
        SCOPED_TRACE(name);
        auto connection = openOrFail(tap.url(), settings);
        ASSERT_TRUE(connection);
        ++link;
        std::shared_ptr<ClientChannel> channel;
        const auto queue = std::string("client-slow-") + name;
        if (classId != 20 || methodId != 11) {
            auto opened = connection->openChannel();
            ASSERT_TRUE(opened.has_value()) << opened.error().message();
            channel = *opened;
            if (classId == 60 || classId == 20) {
                ASSERT_TRUE(channel->declareQueue(queueNamed(queue, false, true)).has_value());
            }
        }
        tap.holdBrokerMethod(classId, methodId, kHeldFor);
        const auto asked = std::chrono::steady_clock::now();
        Status done;
        std::shared_ptr<DeliveryStream> stream;
        if (classId == 20 && methodId == 11) {
            auto opened = connection->openChannel();
            done = opened ? Status() : Status(fail(opened.error()));
        } else if (classId == 50) {
            auto declared = channel->declareQueue(queueNamed(queue, false, true));
            done = declared ? Status() : Status(fail(declared.error()));
        } else if (classId == 60) {
            auto consumed = channel->consume(consumerOf(queue));
            if (consumed) stream = *consumed;
            done = consumed ? Status() : Status(fail(consumed.error()));
        } else {
            done = channel->close();
        }
        const auto answered = std::chrono::steady_clock::now();
        EXPECT_TRUE(done.has_value()) << done.error().message();
        EXPECT_GE(answered - asked, kHeldFor - 1s) << "the answer was not held back";
        // One heartbeat a second at least while the answer was held back.
        EXPECT_GE(heartbeatsSent(tap, link, asked), 4u) << "no heartbeats while the request waited";
        EXPECT_FALSE(connection->isClosed()) << (connection->isClosed() && *connection->closeReason()
                                                      ? (*connection->closeReason())->message()
                                                      : std::string());
        if (stream) {
            AmqpTestClient peer(broker.port());
            peer.publish({.queue = queue, .body = "after the held answer"});
            auto delivery = nextWithin(*stream, 10s);
            ASSERT_TRUE(delivery.has_value()) << "the subscription made while its answer waited delivers nothing";
            EXPECT_EQ(delivery->body, "after the held answer");
        }
    }
}

TEST(IoLoop, APendingRequestFailsAtItsTimeLimitAndWhenTheConnectionIsLost) {
    auto& broker = sharedBroker();
    testing::AmqpFrameTap tap(broker.port());
    ConnectionSettings settings;
    settings.heartbeat = 2s;
    settings.rpcTimeout = 2s;
    {
        // No answer within the request's own time limit: the request fails
        // with a time-out (tried again later), and the connection, on which a
        // late answer would be taken for the next request's, is given up.
        auto connection = openOrFail(tap.url(), settings);
        ASSERT_TRUE(connection);
        auto channel = connection->openChannel();
        ASSERT_TRUE(channel.has_value());
        tap.holdBrokerMethod(50, 11, 20s);
        const auto asked = std::chrono::steady_clock::now();
        auto declared = (*channel)->declareQueue(queueNamed("client-pending", false, true));
        ASSERT_FALSE(declared.has_value());
        EXPECT_EQ(declared.error().code(), AMQP_STATUS_TIMEOUT) << declared.error().message();
        EXPECT_TRUE(mayRetry(declared.error()));
        EXPECT_LT(std::chrono::steady_clock::now() - asked, settings.rpcTimeout + kCallMargin);
        auto reason = connection->waitClosed({});
        ASSERT_TRUE(reason.has_value() && reason->has_value()) << "a clean end: nothing would redial it";
        EXPECT_TRUE((*channel)->isClosed());
    }
    {
        // The connection is lost while the request waits: it fails with the
        // loss, and so does the channel.
        settings.rpcTimeout = 30s;
        auto connection = openOrFail(tap.url(), settings);
        ASSERT_TRUE(connection);
        auto channel = connection->openChannel();
        ASSERT_TRUE(channel.has_value());
        tap.holdBrokerMethod(50, 11, 60s);
        auto declaring = std::async(std::launch::async,
                                    [&] { return (*channel)->declareQueue(queueNamed("client-pending", false, true)); });
        EXPECT_EQ(declaring.wait_for(1s), std::future_status::timeout) << "the answer was not held back";
        tap.cutConnections();
        ASSERT_EQ(declaring.wait_for(10s), std::future_status::ready) << "the request outlives its connection";
        auto declared = declaring.get();
        ASSERT_FALSE(declared.has_value());
        EXPECT_TRUE(mayRetry(declared.error())) << declared.error().message();
        auto reason = connection->waitClosed({});
        ASSERT_TRUE(reason.has_value() && reason->has_value());
        auto channelReason = (*channel)->waitClosed({});
        ASSERT_TRUE(channelReason.has_value() && channelReason->has_value());
    }
}

TEST(IoLoop, AFloodOfDeliveriesLeavesRoomForHeartbeatsAndPostedWork) {
    // A queue's backlog pushed onto a consumer without a prefetch limit keeps
    // the library's buffer full: a loop that read until the buffer is empty
    // would never get back to its heartbeats or to posted requests.
    struct Slow final : Consumer {
        std::atomic<int> delivered{0};
        void deliver(Delivery) override {
            // Slower than the broker sends: the socket stays full.
            std::this_thread::sleep_for(1ms);
            ++delivered;
        }
        std::vector<std::uint64_t> end() override { return {}; }
    };
    auto& broker = sharedBroker();
    constexpr int kMessages = 8000;
    AmqpTestClient peer(broker.port());
    peer.declareQueue("client-flood", false);
    {
        auto publisher = openOrFail(broker.url());
        ASSERT_TRUE(publisher);
        auto channel = publisher->openChannel();
        ASSERT_TRUE(channel.has_value());
        Publishing message;
        message.body = std::string(100, 'f');
        for (int i = 0; i < kMessages; ++i) {
            ASSERT_TRUE((*channel)->publish("", "client-flood", false, false, message).has_value());
        }
    }
    for (int i = 0; i < 100 && peer.queueState("client-flood").messageCount < kMessages; ++i) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(peer.queueState("client-flood").messageCount, static_cast<std::uint32_t>(kMessages));

    testing::AmqpFrameTap tap(broker.port());
    ConnectionSettings settings;
    settings.heartbeat = 2s;
    auto connection = openOrFail(tap.url(), settings);
    ASSERT_TRUE(connection);
    auto channel = connection->openChannel();
    ASSERT_TRUE(channel.has_value());
    auto slow = std::make_shared<Slow>();
    auto arguments = consumerOf("client-flood");
    arguments.autoAck = true;  // nothing goes out but heartbeats
    const auto flooded = std::chrono::steady_clock::now();
    ASSERT_TRUE((*channel)->subscribe(arguments, slow).has_value());
    for (int i = 0; i < 100 && slow->delivered.load() < 100; ++i) std::this_thread::sleep_for(50ms);

    // Work posted to the I/O thread that needs no answer from the broker (an
    // answer would queue up behind the flood on the wire): it runs between
    // two batches of deliveries.
    Publishing note;
    note.body = "during the flood";
    const auto published = (*channel)->publish("", "client-flood-notes", false, false, note);
    const int deliveredMeanwhile = slow->delivered.load();
    ASSERT_TRUE(published.has_value()) << published.error().message();
    EXPECT_LT(deliveredMeanwhile, kMessages) << "the posted request waited for the whole flood";

    for (int i = 0; i < 1200 && slow->delivered.load() < kMessages && !connection->isClosed(); ++i) {
        std::this_thread::sleep_for(100ms);
    }
    const auto drained = std::chrono::steady_clock::now();
    EXPECT_EQ(slow->delivered.load(), kMessages);
    EXPECT_FALSE(connection->isClosed()) << (connection->isClosed() && *connection->closeReason()
                                                  ? (*connection->closeReason())->message()
                                                  : std::string());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(drained - flooded).count();
    std::printf("%d deliveries in %lld s, %zu heartbeats sent meanwhile\n", kMessages, static_cast<long long>(seconds),
                heartbeatsSent(tap, 1, flooded));
    // One heartbeat a second at least (the flood lasts longer than one).
    EXPECT_GE(heartbeatsSent(tap, 1, flooded), static_cast<std::size_t>(seconds) / 2);
    peer.deleteQueue("client-flood");
}

}  // namespace
}  // namespace tillpod::rabbitmq
