// The request/reply queue server against a private RabbitMQ.
#include "tillpod/queue_server.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/stoppable_sleep.hpp"
#include "support/amqp_frame_tap.hpp"
#include "support/amqp_test_client.hpp"
#include "support/background_binary.hpp"
#include "support/log_capture.hpp"
#include "support/shared_broker.hpp"
#include "tillpod/request_reply.hpp"
#include "tillpod/tillpod_actions.hpp"

namespace tillpod {
namespace {

using namespace std::chrono_literals;
using testing::AmqpTestClient;
using testing::sharedBroker;
using Reply = AmqpTestClient::Reply;

std::unique_ptr<QueueServer> startServer(const std::string& queue, ActionHandler action = Action,
                                         HandlerPlacement placement = HandlerPlacement::ServingTask,
                                         const rabbitmq::ConnectionSettings& settings = {}) {
    auto server = QueueServer::start(sharedBroker().url(), queue, std::move(action), settings, placement);
    EXPECT_TRUE(server) << "set-up failed for " << queue;
    return server;
}

const char* nameOf(HandlerPlacement placement) {
    return placement == HandlerPlacement::IoThread ? "on the I/O thread" : "on the serving task";
}

class EitherPlacement : public ::testing::TestWithParam<HandlerPlacement> {};

INSTANTIATE_TEST_SUITE_P(QueueServer, EitherPlacement,
                         ::testing::Values(HandlerPlacement::IoThread, HandlerPlacement::ServingTask),
                         [](const auto& info) {
                             return std::string(info.param == HandlerPlacement::IoThread ? "IoThread" : "ServingTask");
                         });

TEST_P(EitherPlacement, RepliesCarryTheHandlersTextAndTheCorrelationIdOnly) {
    SCOPED_TRACE(nameOf(GetParam()));
    const std::string queue = std::string("qs-convention-") + (GetParam() == HandlerPlacement::IoThread ? "io" : "task");
    testing::LogCapture log;
    auto server = startServer(queue, Action, GetParam());
    ASSERT_TRUE(server);
    EXPECT_TRUE(log.contains("Open queue: " + queue));

    AmqpTestClient client(sharedBroker().port());
    const struct {
        std::string request;
        std::string reply;
    } cases[] = {
        {"version", "v0.1.1\n"},
        {"Version", "unknown action"},
        {"version\n", "unknown action"},
        {"", "unknown action"},
    };
    int n = 0;
    for (const auto& [request, expected] : cases) {
        const std::string correlation = "corr-" + std::to_string(++n);
        auto reply = client.request(queue, request, correlation, 10s);
        ASSERT_TRUE(reply.has_value()) << '"' << request << '"';
        EXPECT_EQ(reply->body, expected) << '"' << request << '"';
        EXPECT_EQ(reply->contentType, "text/plain");
        EXPECT_EQ(reply->correlationId, correlation);
        EXPECT_EQ(reply->flags, AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG)
            << "no delivery mode, headers, timestamp or other property";
        EXPECT_EQ(reply->exchange, "");
        EXPECT_EQ(reply->routingKey, client.replyQueue());
    }
    // The handler logs each request, also from the I/O thread.
    EXPECT_TRUE(log.contains("Version"));
    EXPECT_EQ(client.queueState(queue).messageCount, 0u) << "every request was acknowledged";
}

TEST_P(EitherPlacement, OversizedBodiesAndThrowingHandlersAreAnsweredErrorAndAcknowledged) {
    // A body past the client's limit never reaches the handler (nor memory);
    // a handler that throws ends neither the server nor the process. Both are
    // answered "ERROR" and acknowledged: with a prefetch of one, the request
    // after them is only handed over once they were.
    SCOPED_TRACE(nameOf(GetParam()));
    const std::string queue = std::string("qs-limits-") + (GetParam() == HandlerPlacement::IoThread ? "io" : "task");
    testing::LogCapture log;
    std::atomic<int> calls{0};
    auto server = startServer(
        queue,
        [&](const std::string& request) {
            ++calls;
            if (request == "throw") throw std::runtime_error("handler broke");
            return ActionReply{"size " + std::to_string(request.size()), std::nullopt};
        },
        GetParam());
    ASSERT_TRUE(server);
    AmqpTestClient client(sharedBroker().port());
    const auto limit = static_cast<std::size_t>(rabbitmq::kBodyLimit);
    const struct {
        std::string body;
        std::string reply;
    } cases[] = {
        {std::string(limit, 'a'), "size " + std::to_string(limit)},  // at the limit: served
        {std::string(limit + 1, 'b'), "ERROR"},
        {"throw", "ERROR"},
        {"after", "size 5"},
    };
    int n = 0;
    for (const auto& [body, expected] : cases) {
        auto reply = client.request(queue, body, "limit-" + std::to_string(++n), 30s);
        ASSERT_TRUE(reply.has_value()) << body.size() << " bytes";
        EXPECT_EQ(reply->body, expected) << body.size() << " bytes";
    }
    EXPECT_EQ(calls.load(), 3) << "the oversized body reached the handler";
    EXPECT_EQ(log.count("Request too large: " + std::to_string(limit + 1) + " bytes"), 1u);
    EXPECT_EQ(log.count("Action handler failed: handler broke"), 1u);
    server.reset();
    EXPECT_EQ(client.queueState(queue).messageCount, 0u) << "every request was acknowledged";
}

TEST_P(EitherPlacement, RepliesGoOutWithHeartbeatsOff) {
    // Without heartbeats the I/O thread sleeps until the socket or its
    // eventfd wakes it: a missed wake-up for a posted reply (or for the
    // deliveries that came with a reply's read) would leave it lying for good,
    // where the heartbeat check would otherwise hide it within seconds.
    SCOPED_TRACE(nameOf(GetParam()));
    const std::string queue = std::string("qs-no-heartbeat-") + (GetParam() == HandlerPlacement::IoThread ? "io" : "task");
    rabbitmq::ConnectionSettings settings;
    settings.heartbeat = 0s;
    auto server = startServer(queue, Action, GetParam(), settings);
    ASSERT_TRUE(server);
    AmqpTestClient client(sharedBroker().port());
    for (int i = 0; i < 5; ++i) {
        auto reply = client.request(queue, "version", "quiet-" + std::to_string(i), 5s);
        ASSERT_TRUE(reply.has_value()) << "reply " << i << " lies unsent";
        EXPECT_EQ(reply->body, "v0.1.1\n");
    }
}

TEST_P(EitherPlacement, TheReplyGoesOutOnTheWireBeforeTheAcknowledgement) {
    // Seen between the server and the broker: an acknowledgement ahead of its
    // reply would let the broker forget a request whose answer a lost
    // connection could still take with it.
    SCOPED_TRACE(nameOf(GetParam()));
    const std::string queue = std::string("qs-wire-order-") + (GetParam() == HandlerPlacement::IoThread ? "io" : "task");
    testing::AmqpFrameTap tap(sharedBroker().port());
    auto server = QueueServer::start(tap.url(), queue, Action, {}, GetParam());
    ASSERT_TRUE(server);
    AmqpTestClient client(sharedBroker().port());
    for (int i = 0; i < 3; ++i) {
        auto reply = client.request(queue, "version", "wire-" + std::to_string(i), 10s);
        ASSERT_TRUE(reply.has_value());
    }
    server.reset();
    std::vector<std::string> order;
    for (const auto& frame : tap.sent()) {
        if (frame.is(60, 40)) order.push_back("publish");
        if (frame.is(60, 80)) order.push_back("ack");
    }
    const std::vector<std::string> expected = {"publish", "ack", "publish", "ack", "publish", "ack"};
    EXPECT_EQ(order, expected);
}

// The messages of `queue` on the broker: ready and unacknowledged.
std::pair<int, int> messagesOf(testing::RabbitBroker& broker, const std::string& queue) {
    const std::string listing = broker.ctl({"list_queues", "--silent", "name", "messages", "messages_unacknowledged"});
    std::istringstream lines(listing);
    std::string name;
    int ready = -1;
    int unacknowledged = -1;
    while (lines >> name >> ready >> unacknowledged) {
        if (name == queue) return {ready, unacknowledged};
    }
    return {-1, -1};
}

TEST(QueueServer, AReplyThatCannotBePublishedIsLoggedOnceAndItsRequestIsStillAcknowledged) {
    // Through the real client: the request arrives on one channel, and its
    // reply goes out through another channel of the same connection, closed
    // cleanly in the meantime. The request must not stay unacknowledged on a
    // connection that lives on: the broker would never give it to anyone else.
    auto& broker = sharedBroker();
    const std::string queue = "server-failed-publish";
    testing::LogCapture log;
    auto connection = rabbitmq::ClientConnection::open(broker.url());
    ASSERT_TRUE(connection.has_value()) << connection.error().message();
    auto requests = (*connection)->openChannel();
    auto replies = (*connection)->openChannel();
    ASSERT_TRUE(requests.has_value() && replies.has_value());
    rabbitmq::QueueDeclaration declaration;
    declaration.name = queue;
    ASSERT_TRUE((*requests)->declareQueue(declaration).has_value());
    rabbitmq::ConsumeArguments arguments;
    arguments.queue = queue;
    auto stream = (*requests)->consume(arguments);
    ASSERT_TRUE(stream.has_value());
    ASSERT_TRUE((*replies)->close().has_value());

    AmqpTestClient peer(broker.port());
    peer.publish({.queue = queue, .body = "version", .correlationId = "lost-reply"});
    std::stop_source stop;
    std::jthread timer([&](std::stop_token finished) {
        if (sleepUnlessStopped(finished, 10s)) stop.request_stop();
    });
    auto request = (*stream)->next(stop.get_token());
    ASSERT_TRUE(request.has_value()) << "no request arrived";

    struct ClosedChannelOutlet final : ReplyOutlet {
        std::shared_ptr<rabbitmq::ClientChannel> channel;
        void publishThenAck(const std::string& routingKey, rabbitmq::Publishing reply,
                            const rabbitmq::Delivery& delivered, rabbitmq::PublishFailure failed) override {
            channel->publishThenAck("", routingKey, std::move(reply), delivered, std::move(failed));
        }
        bool lost(const rabbitmq::Delivery& delivered) const override {
            return !delivered.channel || delivered.channel->isClosed();
        }
    } outlet;
    outlet.channel = *replies;
    answerRequest(*request, Action, outlet);

    std::pair<int, int> messages;
    for (int i = 0; i < 100; ++i) {
        messages = messagesOf(broker, queue);
        if (messages == std::pair{0, 0} && log.contains("Failed to publish a message")) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(messages.first, 0) << "the request went back to the queue";
    EXPECT_EQ(messages.second, 0) << "the request stays unacknowledged";
    EXPECT_EQ(log.count("Failed to publish a message"), 1u);
    EXPECT_FALSE((*connection)->isClosed());
    EXPECT_FALSE((*requests)->isClosed());
    peer.deleteQueue(queue);
}

TEST(QueueServer, SetUpDeclaresAndSetsTheQosOnce) {
    testing::AmqpFrameTap tap(sharedBroker().port());
    auto server = QueueServer::start(tap.url(), "qs-set-up-once", Action);
    ASSERT_TRUE(server);
    AmqpTestClient client(sharedBroker().port());
    ASSERT_TRUE(client.request("qs-set-up-once", "version", "once", 10s).has_value());
    server.reset();
    int declares = 0, qos = 0, consumes = 0;
    for (const auto& frame : tap.sent()) {
        declares += frame.is(50, 10);
        qos += frame.is(60, 10);
        consumes += frame.is(60, 20);
    }
    EXPECT_EQ(declares, 1);
    EXPECT_EQ(qos, 1);
    EXPECT_EQ(consumes, 1);
}

TEST(QueueServer, ARefusedRedeclarationIsLoggedOncePerOutage) {
    // The queue comes back with other properties (here: as a quorum queue):
    // every redeclaration is refused (406) until someone mends it, which the
    // log says once, not every 5 s, and again for the next such outage.
    const std::string queue = "qs-refused-redeclare";
    testing::LogCapture log;
    auto server = startServer(queue);
    ASSERT_TRUE(server);
    AmqpTestClient client(sharedBroker().port());
    // Served again: the server has declared the queue anew and subscribed.
    const auto served = [&] {
        for (int i = 0; i < 200; ++i) {
            try {
                if (client.queueState(queue).consumerCount == 1) return true;
            } catch (const testing::AmqpServerError&) {  // not there yet
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    };
    for (int outage = 1; outage <= 2; ++outage) {
        SCOPED_TRACE("outage " + std::to_string(outage));
        ASSERT_TRUE(served());
        ASSERT_TRUE(client.request(queue, "version", "before", 20s).has_value());
        client.deleteQueue(queue);
        client.declareQueue(queue, true, "quorum");
        for (int i = 0; i < 150 && log.count("Failed to declare a queue") < static_cast<std::size_t>(outage); ++i) {
            std::this_thread::sleep_for(100ms);
        }
        std::this_thread::sleep_for(11s);  // two more refusals at least
        EXPECT_EQ(log.count("Failed to declare a queue: Exception (406)"), static_cast<std::size_t>(outage));
        client.deleteQueue(queue);
    }
    ASSERT_TRUE(served()) << "not served once mended";
    EXPECT_TRUE(client.request(queue, "version", "after", 20s).has_value());
}

TEST(QueueServer, AHandlerThatTakesLongerThanSeveralHeartbeatsKeepsItsConnection) {
    // A print job may take a minute: the connection's I/O thread goes on
    // sending heartbeats while the serving task waits for the handler.
    auto& broker = sharedBroker();
    std::atomic<int> runs{0};
    rabbitmq::ConnectionSettings settings;
    settings.heartbeat = 2s;
    auto server = startServer(
        "qs-slow-handler",
        [&](const std::string& request) {
            ++runs;
            std::this_thread::sleep_for(7s);
            return ActionReply{"done " + request, std::nullopt};
        },
        HandlerPlacement::ServingTask, settings);
    ASSERT_TRUE(server);
    AmqpTestClient client(broker.port());
    auto reply = client.request("qs-slow-handler", "job", "slow-1", 30s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "done job");
    // Without heartbeats for three intervals the broker would have dropped the
    // connection, and the request would have come back for a second run.
    EXPECT_EQ(runs.load(), 1);
}

TEST(QueueServer, RequestWithoutCorrelationIdGetsAReplyWithoutOne) {
    auto server = startServer("qs-no-correlation");
    ASSERT_TRUE(server);
    AmqpTestClient client(sharedBroker().port());
    client.publish({.queue = "qs-no-correlation", .body = "version"});
    auto reply = client.waitReply(10s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "v0.1.1\n");
    EXPECT_EQ(reply->flags, AMQP_BASIC_CONTENT_TYPE_FLAG);
}

TEST(QueueServer, RequestWithoutReplyToIsStillAcknowledged) {
    std::atomic<int> handled{0};
    auto server = startServer("qs-no-reply-to", [&](const std::string& request) {
        ++handled;
        return Action(request);
    });
    ASSERT_TRUE(server);
    AmqpTestClient client(sharedBroker().port());
    client.publish({.queue = "qs-no-reply-to", .body = "version", .replyTo = std::nullopt});
    // With a prefetch of one, the next request is only handed over once the
    // first has been acknowledged.
    auto reply = client.request("qs-no-reply-to", "version", "after", 10s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(handled.load(), 2);
    EXPECT_FALSE(client.waitReply(300ms).has_value()) << "the first reply went nowhere";
    server.reset();
    EXPECT_EQ(client.queueState("qs-no-reply-to").messageCount, 0u) << "nothing was left unacknowledged";
}

TEST(QueueServer, HandlerErrorsNeverTravel) {
    testing::LogCapture log;
    const struct {
        const char* queue;
        ActionHandler action;
        std::string reply;
    } cases[] = {
        {"qs-error-text", [](const std::string&) { return ActionReply{"partial", Error("hidden-failure")}; }, "partial"},
        {"qs-error-empty", [](const std::string&) { return ActionReply{"", Error("hidden-failure")}; }, ""},
        {"qs-no-handler", nullptr, "unknown request"},
    };
    AmqpTestClient client(sharedBroker().port());
    for (const auto& [queue, action, expected] : cases) {
        auto server = startServer(queue, action);
        ASSERT_TRUE(server);
        auto reply = client.request(queue, "anything", queue, 10s);
        ASSERT_TRUE(reply.has_value()) << queue;
        EXPECT_EQ(reply->body, expected) << queue;
    }
    EXPECT_FALSE(log.contains("hidden-failure"));
}

TEST(QueueServer, HandlesRequestsOneAtATimeInOrder) {
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    auto server = startServer("qs-order", [&](const std::string& request) {
        most = std::max(most.load(), ++running);
        std::this_thread::sleep_for(50ms);
        --running;
        return ActionReply{"done " + request, std::nullopt};
    });
    ASSERT_TRUE(server);
    AmqpTestClient client(sharedBroker().port());
    for (int i = 0; i < 5; ++i) client.publish({.queue = "qs-order", .body = std::to_string(i)});
    for (int i = 0; i < 5; ++i) {
        auto reply = client.waitReply(10s);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->body, "done " + std::to_string(i));
    }
    EXPECT_EQ(most.load(), 1);
}

TEST(QueueServer, HandlerBusyWithOneRequestLeavesTheOthersOnTheBroker) {
    std::mutex mutex;
    std::condition_variable changed;
    int entered = 0;
    bool released = false;
    auto server = startServer("qs-latch", [&](const std::string& request) {
        std::unique_lock lock(mutex);
        ++entered;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        return ActionReply{"done " + request, std::nullopt};
    });
    ASSERT_TRUE(server);
    AmqpTestClient client(sharedBroker().port());
    for (int i = 0; i < 3; ++i) client.publish({.queue = "qs-latch", .body = std::to_string(i)});
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return entered == 1; }));
    }
    // Prefetch 1: while the first is unacknowledged the broker keeps the others.
    for (int sample = 0; sample < 5; ++sample) {
        EXPECT_EQ(client.queueState("qs-latch").messageCount, 2u) << "sample " << sample;
        std::this_thread::sleep_for(100ms);
    }
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    for (int i = 0; i < 3; ++i) {
        auto reply = client.waitReply(10s);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->body, "done " + std::to_string(i));
    }
}

TEST(QueueServer, FailedSetUpIsLoggedAndLeavesNothingBehind) {
    auto& broker = sharedBroker();
    AmqpTestClient client(broker.port());
    client.declareQueue("qs-quorum", true, "quorum");
    const int connections = broker.connectionCount();
    const int threads = testing::threadCount();
    const int descriptors = testing::openDescriptorCount();

    const std::string closedPort = std::to_string(broker.port() + 1);
    const struct {
        std::string host;
        std::string queue;
        std::string logged;
        bool retried;  // by startWhenReachable, every 5 seconds
    } cases[] = {
        {broker.url(), "qs-quorum",
         "Failed to declare a queue: Exception (406) Reason: \"PRECONDITION_FAILED - inequivalent arg 'x-queue-type'",
         false},
        {"amqp://guest:wrong-pass@127.0.0.1:" + std::to_string(broker.port()), "qs-nowhere",
         "Failed to connect to RabbitMQ: Exception (403) Reason: \"ACCESS_REFUSED", false},
        {"ftp://guest:guest@127.0.0.1/", "qs-nowhere", "Failed to connect to RabbitMQ: invalid broker URI", false},
        {"amqp://guest:guest@127.0.0.1:" + closedPort, "qs-nowhere",
         "Failed to connect to RabbitMQ: connecting to 127.0.0.1:" + closedPort, true},
    };
    for (const auto& [host, queue, logged, retried] : cases) {
        {
            testing::LogCapture log;
            EXPECT_EQ(QueueServer::start(host, queue, Action), nullptr) << queue;
            EXPECT_EQ(log.messages().size(), 1u) << ::testing::PrintToString(log.messages());
            EXPECT_TRUE(log.contains(logged)) << "logged: " << ::testing::PrintToString(log.messages());
        }
        testing::LogCapture log;
        std::stop_source stop;
        std::jthread stopper([&](std::stop_token cancelled) {
            // Long enough for two more attempts of a set-up that is retried.
            if (sleepUnlessStopped(cancelled, 2 * rabbitmq::kRetryPause + 1s)) stop.request_stop();
        });
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(QueueServer::startWhenReachable(host, queue, Action, {}, stop.get_token()), nullptr) << queue;
        const bool gaveUpByItself = !stop.stop_requested();
        stopper.request_stop();
        std::printf("%s: %s after %.1f s\n", host.substr(0, 40).c_str(), gaveUpByItself ? "refused" : "stopped",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        EXPECT_EQ(gaveUpByItself, !retried) << queue << ": a refusal ends the server, an unreachable broker does not";
        EXPECT_EQ(log.messages().size(), 1u) << "one entry, however many attempts: "
                                             << ::testing::PrintToString(log.messages());
        EXPECT_TRUE(log.contains(logged)) << "logged: " << ::testing::PrintToString(log.messages());
        EXPECT_FALSE(log.contains("Open queue"));
    }
    EXPECT_EQ(testing::threadCount(), threads);
    EXPECT_EQ(testing::openDescriptorCount(), descriptors);
    // The broker drops the connection shortly after its close-ok.
    for (int i = 0; i < 50 && broker.connectionCount() != connections; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(broker.connectionCount(), connections);
}

TEST(QueueServer, SecondServerOnTheSameQueueWaitsForTheFirst) {
    testing::LogCapture log;
    auto first = startServer("qs-shared", [](const std::string&) { return ActionReply{"first", std::nullopt}; });
    auto second = startServer("qs-shared", [](const std::string&) { return ActionReply{"second", std::nullopt}; });
    ASSERT_TRUE(first && second) << "the refused subscription does not fail the set-up";
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"Open queue: qs-shared", "Open queue: qs-shared"}));

    AmqpTestClient client(sharedBroker().port());
    for (int i = 0; i < 3; ++i) {
        auto reply = client.request("qs-shared", "who", "r" + std::to_string(i), 10s);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->body, "first");
    }
    first.reset();
    // The second retries its subscription every 5 seconds.
    auto reply = client.request("qs-shared", "who", "after", 15s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "second");
}

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST(QueueServer, IdleServersUseNextToNoCpu) {
    std::vector<std::unique_ptr<QueueServer>> servers;
    for (int i = 0; i < 6; ++i) {
        servers.push_back(startServer("qs-idle-" + std::to_string(i)));
        ASSERT_TRUE(servers.back());
    }
    const double before = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(30s);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double share = (cpuSeconds() - before) / wall * 100.0;
    std::printf("six idle queue servers: %.3f %% of one core over %.0f s\n", share, wall);
    EXPECT_LT(share, 2.0);
}

}  // namespace
}  // namespace tillpod
