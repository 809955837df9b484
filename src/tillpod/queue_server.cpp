#include "tillpod/queue_server.hpp"

#include <expected>
#include <future>

#include "common/logger.hpp"
#include "common/stoppable_sleep.hpp"
#include "tillpod/request_reply.hpp"

namespace tillpod {

namespace {

void logFailure(const char* what, const Error& error) { logPrintf("%s: %s", what, error.message().c_str()); }

// A failed set-up step: its log message and the error.
struct SetUpFailure {
    const char* step;
    Error error;
};

rabbitmq::QueueDeclaration declarationOf(const std::string& queue) {
    rabbitmq::QueueDeclaration declaration;
    declaration.name = queue;
    declaration.durable = true;
    declaration.arguments = {{"x-queue-type", "classic"}};
    return declaration;
}

constexpr std::uint16_t kPrefetch = 1;

// The set-up steps in order; logs nothing, closes what it opened on failure.
std::expected<std::unique_ptr<QueueServer>, SetUpFailure> setUp(const std::string& host, const std::string& queue,
                                                                 ActionHandler action,
                                                                 const rabbitmq::ConnectionSettings& settings) {
    auto connection = rabbitmq::Connection::Dial(host, settings);
    if (!connection) return std::unexpected(SetUpFailure{"Failed to connect to RabbitMQ", connection.error()});
    // The clean-up closes exactly this client connection, whatever the
    // reconnect task has done since.
    auto noted = (*connection)->current();

    auto channel = (*connection)->Channel();
    if (!channel) {
        (void)noted->close();
        return std::unexpected(SetUpFailure{"Failed to open a channel", channel.error()});
    }
    auto failed = [&](const char* step, const Error& error) {
        (void)(*channel)->Close();
        (void)noted->close();
        return std::unexpected(SetUpFailure{step, error});
    };

    auto declared = (*channel)->current()->declareQueue(declarationOf(queue));
    if (!declared) return failed("Failed to declare a queue", declared.error());
    if (auto qos = (*channel)->current()->qos(0, kPrefetch, false); !qos) return failed("Failed to set QoS", qos.error());

    // Every later subscription, on a replacement channel or after the broker
    // cancelled the consumer, first declares the queue again and sets the QoS.
    rabbitmq::SubscriptionSetup again{declarationOf(*declared), kPrefetch};
    auto deliveries =
        (*channel)->Consume(*declared, "consumer-" + *declared, false, true, false, false, {}, std::move(again));
    if (!deliveries) return failed("Failed to register a consumer", deliveries.error());

    return std::make_unique<QueueServer>(std::move(*connection), std::move(*channel), std::move(*deliveries),
                                         std::move(action));
}

// Answers over the server's channel.
class ChannelOutlet final : public ReplyOutlet {
public:
    explicit ChannelOutlet(rabbitmq::Channel& channel) : channel_(channel) {}

    Status publish(const std::string& routingKey, const rabbitmq::Publishing& reply) override {
        // Read once per publish: the watcher may have replaced the channel.
        return channel_.current()->publish("", routingKey, false, false, reply);
    }
    Status acknowledge(const rabbitmq::Delivery& request) override { return request.ack(false); }
    bool lost(const rabbitmq::Delivery& request) const override {
        return !request.channel || request.channel->isClosed();
    }

private:
    rabbitmq::Channel& channel_;
};

}  // namespace

std::unique_ptr<QueueServer> QueueServer::start(const std::string& host, const std::string& queue,
                                                ActionHandler action, const rabbitmq::ConnectionSettings& settings) {
    auto server = setUp(host, queue, std::move(action), settings);
    if (!server) {
        logFailure(server.error().step, server.error().error);
        return nullptr;
    }
    logPrintf("Open queue: %s", queue.c_str());
    return std::move(*server);
}

std::unique_ptr<QueueServer> QueueServer::startWhenReachable(const std::string& host, const std::string& queue,
                                                             ActionHandler action,
                                                             const rabbitmq::ConnectionSettings& settings,
                                                             std::stop_token stop) {
    for (bool first = true;; first = false) {
        auto server = setUp(host, queue, action, settings);
        if (server) {
            logPrintf("Open queue: %s", queue.c_str());
            return std::move(*server);
        }
        const bool retry = rabbitmq::mayRetry(server.error().error);
        // A broker that stays away for hours is reported once, not every 5 s.
        if (first || !retry) logFailure(server.error().step, server.error().error);
        if (!retry) return nullptr;
        if (!sleepUnlessStopped(stop, rabbitmq::kRetryPause)) return nullptr;
    }
}

QueueServer::QueueServer(std::shared_ptr<rabbitmq::Connection> connection, std::shared_ptr<rabbitmq::Channel> channel,
                         std::shared_ptr<rabbitmq::DeliveryChannel> deliveries, ActionHandler action)
    : connection_(std::move(connection)),
      channel_(std::move(channel)),
      deliveries_(std::move(deliveries)),
      action_(std::move(action)),
      replyTask_([this](std::stop_token stop) { reply(stop); }) {}

QueueServer::~QueueServer() {
    deliveries_->close();
    replyTask_.request_stop();
    if (replyTask_.joinable()) replyTask_.join();
    (void)channel_->Close();
    (void)connection_->current()->close();
    channel_.reset();
    connection_.reset();
}

void QueueServer::reply(std::stop_token stop) {
    ChannelOutlet outlet(*channel_);
    while (!stop.stop_requested()) {
        auto request = deliveries_->receive();
        if (!request) return;  // closed by teardown
        answerRequest(*request, action_, outlet);
    }
}

void Serve(const std::string& host, const std::string& queue, ActionHandler action) {
    // Never stopped: a server lives as long as the process.
    auto server = QueueServer::startWhenReachable(host, queue, std::move(action), {}, std::stop_token{});
    if (!server) return;
    // Nothing ends a running server but the end of the process.
    std::promise<void> never;
    never.get_future().wait();
}

}  // namespace tillpod
