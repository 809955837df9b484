// The AMQP client layer against a private RabbitMQ.
#include "rabbitmq/amqp_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "common/stoppable_sleep.hpp"
#include "common/unique_fd.hpp"
#include "rabbitmq/client_helpers.hpp"
#include "support/amqp_frame_tap.hpp"
#include "support/amqp_test_client.hpp"
#include "support/background_binary.hpp"
#include "support/log_capture.hpp"
#include "support/shared_broker.hpp"

namespace tillpod::rabbitmq {
namespace {

using namespace std::chrono_literals;
using testing::AmqpTestClient;
using testing::sharedBroker;

std::uint16_t closedPort() {
    // A port that was just free: nothing listens there.
    return static_cast<std::uint16_t>(sharedBroker().port() + 1);
}

TEST(AmqpClient, RefusedOpensReturnAnErrorAndLeaveNothingBehind) {
    auto& broker = sharedBroker();
    broker.ctl({"add_user", "till", "s3cr3t-pass"});
    broker.ctl({"set_permissions", "-p", "/", "till", ".*", ".*", ".*"});
    const std::string port = std::to_string(broker.port());
    // `retry`: whether trying again later may succeed (a broker out of reach,
    // a certificate not yet valid on a board whose clock is unset) or not
    // (refused credentials or virtual host, a malformed URI).
    const struct {
        std::string uri;
        std::string expected;  // part of the error text
        bool retry;
    } cases[] = {
        {"http://till:s3cr3t-pass@127.0.0.1:" + port, "scheme", false},
        {"amqp://till:s3cr3t-pass@127.0.0.1:" + std::to_string(closedPort()), "connecting to 127.0.0.1:", true},
        {"amqp://till:wrong-s3cr3t@127.0.0.1:" + port, "403", false},
        {"amqp://till:s3cr3t-pass@127.0.0.1:" + port + "/no-such-vhost", "530", false},
        // The certificate names localhost, not the address.
        {"amqps://till:s3cr3t-pass@127.0.0.1:" + std::to_string(broker.tlsPort()), "connecting to 127.0.0.1:", true},
    };
    const int threads = testing::threadCount();
    const int descriptors = testing::openDescriptorCount();
    for (const auto& [uri, expected, retry] : cases) {
        ConnectionSettings settings;
        settings.caFile = broker.caFile();
        auto connection = ClientConnection::open(uri, settings);
        ASSERT_FALSE(connection.has_value()) << uri;
        EXPECT_NE(connection.error().message().find(expected), std::string::npos)
            << uri << " gave: " << connection.error().message();
        EXPECT_EQ(connection.error().message().find("s3cr3t"), std::string::npos) << connection.error().message();
        EXPECT_EQ(mayRetry(connection.error()), retry) << connection.error().message();
    }
    EXPECT_EQ(testing::threadCount(), threads);
    EXPECT_EQ(testing::openDescriptorCount(), descriptors);
}

TEST(AmqpClient, TlsChecksTheBrokerCertificate) {
    auto& broker = sharedBroker();
    ConnectionSettings right;
    right.caFile = broker.caFile();
    auto connection = openOrFail(broker.tlsUrl(), right);
    ASSERT_TRUE(connection);
    auto channel = connection->openChannel();
    ASSERT_TRUE(channel.has_value()) << channel.error().message();
    EXPECT_TRUE((*channel)->declareQueue(queueNamed("tls-check", false, true)).has_value());

    ConnectionSettings wrong;
    wrong.caFile = broker.wrongCaFile();
    EXPECT_FALSE(ClientConnection::open(broker.tlsUrl(), wrong).has_value());
    // Without a CA file only the system's roots are trusted, and the test CA is not one of them.
    EXPECT_FALSE(ClientConnection::open(broker.tlsUrl(), ConnectionSettings{}).has_value());
}

TEST(AmqpClient, DeliversWithPropertiesAndTakesAcks) {
    auto& broker = sharedBroker();
    auto connection = openOrFail(broker.url());
    ASSERT_TRUE(connection);
    auto channel = connection->openChannel();
    ASSERT_TRUE(channel.has_value());
    ASSERT_TRUE((*channel)->declareQueue(queueNamed("client-deliveries", true)).has_value());
    auto stream = (*channel)->consume(consumerOf("client-deliveries", "c1"));
    ASSERT_TRUE(stream.has_value()) << stream.error().message();

    AmqpTestClient peer(broker.port());
    const std::string body("bytes\0\xff\n", 8);
    peer.publish({.queue = "client-deliveries", .body = body, .replyTo = "answers", .correlationId = "c-7"});
    auto delivery = nextWithin(**stream, 10s);
    ASSERT_TRUE(delivery.has_value());
    EXPECT_EQ(delivery->body, body);
    EXPECT_EQ(delivery->replyTo, "answers");
    EXPECT_EQ(delivery->correlationId, "c-7");
    EXPECT_FALSE(delivery->contentType.has_value());
    EXPECT_EQ(delivery->consumerTag, "c1");
    ASSERT_TRUE(delivery->ack().has_value());

    // Acknowledged: nothing comes back once the consumer's channel is gone.
    ASSERT_TRUE((*channel)->close().has_value());
    EXPECT_EQ(peer.queueState("client-deliveries").messageCount, 0u);
}

TEST(AmqpClient, BrokerClosingAChannelEndsOnlyThatChannel) {
    auto& broker = sharedBroker();
    AmqpTestClient peer(broker.port());
    peer.declareQueue("client-quorum", true, "quorum");
    auto connection = openOrFail(broker.url());
    ASSERT_TRUE(connection);
    auto channel = connection->openChannel();
    ASSERT_TRUE(channel.has_value());

    auto declared = (*channel)->declareQueue(
        queueNamed("client-quorum", true, false, false, {{"x-queue-type", "classic"}}));
    ASSERT_FALSE(declared.has_value());
    EXPECT_EQ(declared.error().code(), 406);
    EXPECT_FALSE(mayRetry(declared.error())) << "a refused declaration is not tried again";
    EXPECT_NE(declared.error().message().find("Exception (406) Reason: \"PRECONDITION_FAILED"), std::string::npos)
        << declared.error().message();

    EXPECT_TRUE((*channel)->isClosed());
    auto reason = (*channel)->waitClosed({});
    ASSERT_TRUE(reason.has_value() && reason->has_value());
    EXPECT_EQ((*reason)->code(), 406);
    auto again = (*channel)->close();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().code(), kNotOpenCode);

    EXPECT_FALSE(connection->isClosed());
    auto other = connection->openChannel();
    ASSERT_TRUE(other.has_value()) << other.error().message();
    EXPECT_TRUE((*other)->declareQueue(queueNamed("client-quorum", false, false, true)).has_value());
}

TEST(AmqpClient, ForcedCloseEndsConnectionAndChannelsWithTheError) {
    auto& broker = sharedBroker();
    auto connection = openOrFail(broker.url());
    ASSERT_TRUE(connection);
    auto channel = connection->openChannel();
    ASSERT_TRUE(channel.has_value());
    ASSERT_TRUE((*channel)->declareQueue(queueNamed("client-forced", false, true)).has_value());
    auto stream = (*channel)->consume(consumerOf("client-forced"));
    ASSERT_TRUE(stream.has_value());

    broker.closeAllConnections("test");
    auto reason = connection->waitClosed({});
    ASSERT_TRUE(reason.has_value() && reason->has_value());
    EXPECT_EQ((*reason)->code(), 320) << (*reason)->message();  // CONNECTION_FORCED
    EXPECT_TRUE(mayRetry(**reason));
    auto channelReason = (*channel)->waitClosed({});
    ASSERT_TRUE(channelReason.has_value() && channelReason->has_value());
    EXPECT_EQ(**channelReason, **reason);
    EXPECT_FALSE(nextWithin(**stream, 1s).has_value()) << "the consumer's stream ends with its channel";

    auto afterwards = connection->openChannel();
    ASSERT_FALSE(afterwards.has_value());
    EXPECT_EQ(afterwards.error().code(), kNotOpenCode);
    EXPECT_TRUE(mayRetry(afterwards.error()));
}

TEST(AmqpClient, LostChannelHandsOutNothingItHadBuffered) {
    auto& broker = sharedBroker();
    {
        AmqpTestClient peer(broker.port());
        peer.declareQueue("client-buffered", true);
    }
    auto connection = openOrFail(broker.url());
    ASSERT_TRUE(connection);
    auto channel = connection->openChannel();
    ASSERT_TRUE(channel.has_value());
    // No prefetch limit: the broker pushes every waiting message at once.
    auto stream = (*channel)->consume(consumerOf("client-buffered"));
    ASSERT_TRUE(stream.has_value());
    {
        AmqpTestClient peer(broker.port());
        for (int i = 0; i < 3; ++i) peer.publish({.queue = "client-buffered", .body = std::to_string(i), .persistent = true});
        // All three are out with the consumer once none is ready on the broker.
        for (int i = 0; i < 50 && peer.queueState("client-buffered").messageCount > 0; ++i) {
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_EQ(peer.queueState("client-buffered").messageCount, 0u);
    }
    std::this_thread::sleep_for(300ms);  // into the stream's buffer

    broker.closeAllConnections("test");
    ASSERT_TRUE(connection->waitClosed({}).has_value());
    // The broker gives them to the next consumer: a reader of this stream
    // must not see them too.
    const auto next = waitNext(**stream, 2s);
    EXPECT_FALSE(next.delivery.has_value()) << "handed out " << next.delivery->body << " of a lost channel";
    EXPECT_FALSE(next.timedOut) << "the stream ends with its channel";

    AmqpTestClient peer(broker.port());
    EXPECT_EQ(peer.queueState("client-buffered").messageCount, 3u) << "all three are back on the queue";
}

TEST(AmqpClient, BodiesOfAnySizeArriveWholeAndAReturnedMessageIsSkipped) {
    // A body beyond the frame size (128 KiB) comes in several frames, read as
    // the socket says they are there; an empty one has no body frame at all.
    // A message the broker returns (mandatory, no queue) has content too, which
    // must not be taken for the next delivery's. Over TLS too: its layer
    // holds whole records of frames that the socket no longer shows.
    auto& broker = sharedBroker();
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "amqps" : "amqp");
        ConnectionSettings settings;
        settings.caFile = broker.caFile();
        auto connection = openOrFail(tls ? broker.tlsUrl() : broker.url(), settings);
        ASSERT_TRUE(connection);
        auto channel = connection->openChannel();
        ASSERT_TRUE(channel.has_value());
        ASSERT_TRUE((*channel)->declareQueue(queueNamed("client-sizes", false, true)).has_value());
        auto stream = (*channel)->consume(consumerOf("client-sizes"));
        ASSERT_TRUE(stream.has_value());

        std::string large(300 * 1024 + 17, '\0');
        for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 % 251);
        const std::string bodies[] = {large, "", "after"};
        AmqpTestClient peer(broker.port());
        for (const auto& body : bodies) {
            Publishing returned;
            returned.body = "returned " + std::to_string(body.size());
            ASSERT_TRUE((*channel)->publish("", "no-such-queue-anywhere", true, false, returned).has_value());
            peer.publish({.queue = "client-sizes", .body = body, .correlationId = "size-" + std::to_string(body.size())});
            auto delivery = nextWithin(**stream, 10s);
            ASSERT_TRUE(delivery.has_value()) << body.size() << " bytes";
            EXPECT_EQ(delivery->body.size(), body.size());
            EXPECT_TRUE(delivery->body == body) << body.size() << " bytes arrived changed";
            EXPECT_EQ(delivery->correlationId, "size-" + std::to_string(body.size()));
            EXPECT_TRUE(delivery->ack().has_value());
        }
        EXPECT_FALSE(connection->isClosed());
        EXPECT_TRUE(connection->close().has_value());
    }
}

TEST(AmqpClient, BodiesPastTheLimitAreCountedNotStored) {
    auto& broker = sharedBroker();
    auto connection = openOrFail(broker.url());
    ASSERT_TRUE(connection);
    auto channel = connection->openChannel();
    ASSERT_TRUE(channel.has_value());
    ASSERT_TRUE((*channel)->declareQueue(queueNamed("client-limit", false, true)).has_value());
    auto stream = (*channel)->consume(consumerOf("client-limit"));
    ASSERT_TRUE(stream.has_value());

    const auto limit = static_cast<std::size_t>(kBodyLimit);
    const struct {
        std::size_t size;
        bool tooLarge;
    } cases[] = {{limit, false}, {limit + 1, true}, {3 * limit, true}, {5, false}};
    AmqpTestClient peer(broker.port());
    for (const auto& [size, tooLarge] : cases) {
        peer.publish({.queue = "client-limit", .body = std::string(size, 'x')});
        auto delivery = nextWithin(**stream, 20s);
        ASSERT_TRUE(delivery.has_value()) << size << " bytes";
        EXPECT_EQ(delivery->bodyTooLarge, tooLarge) << size << " bytes";
        EXPECT_EQ(delivery->bodySize, size);
        EXPECT_EQ(delivery->body.size(), tooLarge ? 0u : size);
        EXPECT_LE(delivery->body.capacity(), limit);
        EXPECT_TRUE(delivery->ack().has_value());
    }
    EXPECT_FALSE(connection->isClosed());
}

TEST(AmqpClient, AnExceptionOnTheIoThreadEndsTheConnectionNotTheProcess) {
    struct Throwing final : Consumer {
        void deliver(Delivery) override { throw std::runtime_error("consumer broke"); }
        std::vector<std::uint64_t> end() override { return {}; }
    };
    auto& broker = sharedBroker();
    testing::LogCapture log;
    auto connection = openOrFail(broker.url());
    ASSERT_TRUE(connection);
    auto channel = connection->openChannel();
    ASSERT_TRUE(channel.has_value());
    ASSERT_TRUE((*channel)->declareQueue(queueNamed("client-throwing", false)).has_value());
    ASSERT_TRUE((*channel)->subscribe(consumerOf("client-throwing"), std::make_shared<Throwing>()).has_value());
    AmqpTestClient peer(broker.port());
    peer.publish({.queue = "client-throwing", .body = "boom"});

    std::stop_source stop;
    std::jthread timer([&](std::stop_token finished) {
        if (sleepUnlessStopped(finished, 10s)) stop.request_stop();
    });
    auto reason = connection->waitClosed(stop.get_token());
    ASSERT_TRUE(reason.has_value()) << "the connection outlived the exception";
    ASSERT_TRUE(reason->has_value()) << "ended as if closed on request: nothing would redial it";
    EXPECT_NE((*reason)->message().find("consumer broke"), std::string::npos) << (*reason)->message();
    EXPECT_TRUE(log.contains("consumer broke"));
    EXPECT_FALSE(connection->openChannel().has_value());
    // Never acknowledged: back on the queue for the next consumer.
    for (int i = 0; i < 50 && peer.queueState("client-throwing").messageCount == 0; ++i) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(peer.queueState("client-throwing").messageCount, 1u);
    peer.deleteQueue("client-throwing");
}

TEST(AmqpClient, AStuckIoThreadIsGivenUpAfterTheCallsTimeAndTheConnectionCountsAsLost) {
    // A consumer that blocks stands for an I/O thread stuck anywhere (a send
    // to a broker that stopped reading, say): a caller waits no longer than
    // its request's time limit plus the margin, and the connection is given up.
    struct Blocking final : Consumer {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool released = false;
        void deliver(Delivery) override {
            std::unique_lock lock(mutex);
            entered = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        }
        std::vector<std::uint64_t> end() override { return {}; }
        void release() {
            std::lock_guard lock(mutex);
            released = true;
            changed.notify_all();
        }
    };
    auto& broker = sharedBroker();
    ConnectionSettings settings;
    settings.rpcTimeout = 1s;
    auto connection = openOrFail(broker.url(), settings);
    ASSERT_TRUE(connection);
    auto channel = connection->openChannel();
    ASSERT_TRUE(channel.has_value());
    ASSERT_TRUE((*channel)->declareQueue(queueNamed("client-stuck", false, true)).has_value());
    auto blocking = std::make_shared<Blocking>();
    ASSERT_TRUE((*channel)->subscribe(consumerOf("client-stuck"), blocking).has_value());
    AmqpTestClient peer(broker.port());
    peer.publish({.queue = "client-stuck", .body = "stuck"});
    {
        std::unique_lock lock(blocking->mutex);
        ASSERT_TRUE(blocking->changed.wait_for(lock, 10s, [&] { return blocking->entered; }));
    }

    auto opening = std::async(std::launch::async, [&] { return connection->openChannel(); });
    const bool answered = opening.wait_for(settings.rpcTimeout + kCallMargin + 5s) == std::future_status::ready;
    blocking->release();  // lets a hung call finish, so the test can end
    ASSERT_TRUE(answered) << "the call waits on a stuck I/O thread without a limit";
    auto opened = opening.get();
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(mayRetry(opened.error())) << opened.error().message();

    std::stop_source stop;
    std::jthread timer([&](std::stop_token finished) {
        if (sleepUnlessStopped(finished, 10s)) stop.request_stop();
    });
    auto reason = connection->waitClosed(stop.get_token());
    ASSERT_TRUE(reason.has_value()) << "the connection lives on once the I/O thread is back";
    EXPECT_TRUE(reason->has_value()) << "a clean end: nothing would redial it";
}

TEST(AmqpClient, ABlockedConnectionIsLoggedAndOutlivesTheBrokersSilence) {
    // Under a memory alarm the broker stops reading from a connection that
    // publishes, and tells a client that announced connection.blocked. That is
    // logged; the connection waits longer than three heartbeat intervals
    // without being given up, and what it sent goes through once unblocked.
    auto& broker = sharedBroker();
    testing::LogCapture log;
    // Through a relay that can hold back what the broker sends: RabbitMQ
    // itself goes on sending heartbeats while it blocks a connection, but a
    // blocked broker may be silent, and that alone must not end it.
    testing::AmqpFrameTap tap(broker.port());
    ConnectionSettings settings;
    settings.heartbeat = 2s;
    auto connection = openOrFail(tap.url(), settings);
    ASSERT_TRUE(connection);
    auto channel = connection->openChannel();
    ASSERT_TRUE(channel.has_value());
    AmqpTestClient peer(broker.port());
    peer.declareQueue("client-blocked", false);

    broker.ctl({"set_vm_memory_high_watermark", "0"});
    struct Restore {
        testing::RabbitBroker& broker;
        ~Restore() { broker.ctl({"set_vm_memory_high_watermark", "0.4"}); }
    } restore{broker};
    Publishing message;
    message.body = "while blocked";
    ASSERT_TRUE((*channel)->publish("", "client-blocked", false, false, message).has_value());
    for (int i = 0; i < 100 && !log.contains("The broker blocked the connection"); ++i) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(log.contains("The broker blocked the connection: low on memory")) << "no blocked entry";
    tap.holdBrokerBytes(true);
    std::this_thread::sleep_for(settings.heartbeat * 4);
    tap.holdBrokerBytes(false);
    EXPECT_FALSE(connection->isClosed()) << "given up while blocked";
    broker.ctl({"set_vm_memory_high_watermark", "0.4"});

    std::optional<AmqpTestClient::Reply> arrived;
    for (int i = 0; i < 100 && !arrived; ++i) {
        arrived = peer.get("client-blocked");
        if (!arrived) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(arrived.has_value()) << "the message sent while blocked never arrived";
    EXPECT_EQ(arrived->body, "while blocked");
    EXPECT_FALSE(peer.get("client-blocked").has_value()) << "it arrived twice";
    for (int i = 0; i < 50 && !log.contains("The broker unblocked the connection"); ++i) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(log.count("The broker blocked the connection"), 1u);
    EXPECT_EQ(log.count("The broker unblocked the connection"), 1u);
    EXPECT_FALSE(connection->isClosed()) << "the same connection lives on";
    peer.deleteQueue("client-blocked");
}

TEST(AmqpClient, ChannelNumbersAreHandedOutRoundRobin) {
    // A number used again at once could receive what the broker still sends
    // to the channel that had it before.
    auto connection = openOrFail(sharedBroker().url());
    ASSERT_TRUE(connection);
    std::vector<std::uint16_t> ids;
    for (int i = 0; i < 3; ++i) {
        auto channel = connection->openChannel();
        ASSERT_TRUE(channel.has_value());
        ids.push_back((*channel)->id());
        ASSERT_TRUE((*channel)->close().has_value());
    }
    EXPECT_EQ(ids, (std::vector<std::uint16_t>{1, 2, 3}));
}

TEST(AmqpClient, ATlsConnectToAHostThatNeverAnswersEndsWithinItsOwnBound) {
    // The host accepts the TCP connection (the kernel does, even for a hung
    // program) and never answers the TLS greeting.
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_TRUE(listener && ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(listener.get(), 4) == 0 &&
                ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0);
    ConnectionSettings settings;
    settings.caFile = sharedBroker().caFile();
    settings.connectTimeout = 20s;
    settings.handshakeTimeout = 20s;
    settings.tlsConnectTimeout = 2s;
    const auto started = std::chrono::steady_clock::now();
    auto connection =
        ClientConnection::open("amqps://guest:guest@127.0.0.1:" + std::to_string(ntohs(address.sin_port)), settings);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(connection.has_value());
    EXPECT_TRUE(mayRetry(connection.error())) << connection.error().message();
    std::printf("TLS dial to a silent host gave up after %.1f s: %s\n", std::chrono::duration<double>(took).count(),
                connection.error().message().c_str());
    // Far below the connect's and the handshake's bounds.
    EXPECT_LT(took, 15s);
}

TEST(AmqpClient, ConsumerCancelledByTheBrokerEndsItsStreamAndKeepsTheChannel) {
    auto& broker = sharedBroker();
    auto connection = openOrFail(broker.url());
    ASSERT_TRUE(connection);
    auto channel = connection->openChannel();
    ASSERT_TRUE(channel.has_value());
    ASSERT_TRUE((*channel)->declareQueue(queueNamed("client-cancelled", true)).has_value());
    auto stream = (*channel)->consume(consumerOf("client-cancelled", "doomed"));
    ASSERT_TRUE(stream.has_value());

    AmqpTestClient peer(broker.port());
    peer.deleteQueue("client-cancelled");
    // RabbitMQ tells a client that announced consumer_cancel_notify; others
    // are dropped without a word and wait for ever.
    const auto next = waitNext(**stream, 5s);
    EXPECT_FALSE(next.delivery.has_value());
    EXPECT_FALSE(next.timedOut) << "no basic.cancel came: the stream still waits";
    EXPECT_FALSE((*channel)->isClosed());
    EXPECT_TRUE((*channel)->declareQueue(queueNamed("client-cancelled", true)).has_value());
    auto again = (*channel)->consume(consumerOf("client-cancelled", "doomed"));
    ASSERT_TRUE(again.has_value()) << again.error().message();
    peer.publish({.queue = "client-cancelled", .body = "after"});
    auto delivery = nextWithin(**again, 10s);
    ASSERT_TRUE(delivery.has_value());
    EXPECT_EQ(delivery->body, "after");
    EXPECT_TRUE(delivery->ack().has_value());
}

TEST(AmqpClient, CleanCloseEndsWithoutAnError) {
    auto& broker = sharedBroker();
    const int threads = testing::threadCount();
    {
        auto connection = openOrFail(broker.url());
        ASSERT_TRUE(connection);
        auto channel = connection->openChannel();
        ASSERT_TRUE(channel.has_value());
        ASSERT_TRUE(connection->close().has_value());
        auto reason = connection->waitClosed({});
        ASSERT_TRUE(reason.has_value());
        EXPECT_FALSE(reason->has_value());
        auto channelReason = (*channel)->waitClosed({});
        ASSERT_TRUE(channelReason.has_value());
        EXPECT_FALSE(channelReason->has_value());
        auto again = connection->close();
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error().code(), kNotOpenCode);
        Publishing late;
        late.body = "late";
        EXPECT_FALSE((*channel)->publish("", "x", false, false, late).has_value());
    }
    EXPECT_EQ(testing::threadCount(), threads) << "the I/O thread is joined with its connection";
}

TEST(AmqpClient, HandshakeGetsItsOwnTimeAfterAQuickConnect) {
    auto& broker = sharedBroker();
    ConnectionSettings settings;
    settings.connectTimeout = 1s;
    settings.handshakeTimeout = 20s;
    const std::string url = broker.url();
    // A frozen broker's kernel still accepts the TCP connection at once; the
    // AMQP handshake has to wait until the broker runs again.
    broker.freeze();
    Result<std::shared_ptr<ClientConnection>> connection = fail("not tried");
    std::jthread opener([&] { connection = ClientConnection::open(url, settings); });
    std::this_thread::sleep_for(3s);
    broker.thaw();
    opener.join();
    EXPECT_TRUE(connection.has_value()) << "the handshake was cut short: " << connection.error().message();
}

TEST(AmqpClient, SilentBrokerIsDeclaredLostAfterMissedHeartbeats) {
    auto& broker = sharedBroker();
    ConnectionSettings settings;
    settings.heartbeat = 2s;
    auto connection = openOrFail(broker.url(), settings);
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->heartbeat(), 2s);

    broker.freeze();
    const auto frozen = std::chrono::steady_clock::now();
    std::stop_source stop;
    std::jthread timer([&](std::stop_token finished) {
        if (sleepUnlessStopped(finished, 20s)) stop.request_stop();
    });
    auto reason = connection->waitClosed(stop.get_token());
    const auto took = std::chrono::steady_clock::now() - frozen;
    broker.thaw();
    ASSERT_TRUE(reason.has_value()) << "still open 20 s after the broker froze";
    ASSERT_TRUE(reason->has_value());
    std::printf("connection declared lost %.1f s after the broker froze: %s\n",
                std::chrono::duration<double>(took).count(), (*reason)->message().c_str());
    EXPECT_LE(took, 8s);
}

}  // namespace
}  // namespace tillpod::rabbitmq
