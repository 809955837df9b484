#include "tillpod/queue_server.hpp"

#include <future>

#include "common/logger.hpp"

namespace tillpod {

namespace {

constexpr const char* kUnknownRequest = "unknown request";
constexpr const char* kReplyContentType = "text/plain";

void logFailure(const char* what, const Error& error) { logPrintf("%s: %s", what, error.message().c_str()); }

}  // namespace

std::unique_ptr<QueueServer> QueueServer::start(const std::string& host, const std::string& queue,
                                                ActionHandler action, const rabbitmq::ConnectionSettings& settings) {
    auto connection = rabbitmq::Connection::Dial(host, settings);
    if (!connection) {
        logFailure("Failed to connect to RabbitMQ", connection.error());
        return nullptr;
    }
    // The clean-up closes exactly this client connection, whatever the
    // reconnect task has done since.
    auto noted = (*connection)->current();

    auto channel = (*connection)->Channel();
    if (!channel) {
        logFailure("Failed to open a channel", channel.error());
        (void)noted->close();
        return nullptr;
    }
    auto cleanUp = [&] {
        (void)(*channel)->Close();
        (void)noted->close();
    };

    rabbitmq::QueueDeclaration declaration;
    declaration.name = queue;
    declaration.durable = true;
    declaration.arguments = {{"x-queue-type", "classic"}};
    auto declared = (*channel)->current()->declareQueue(declaration);
    if (!declared) {
        logFailure("Failed to declare a queue", declared.error());
        cleanUp();
        return nullptr;
    }

    if (auto qos = (*channel)->current()->qos(0, 1, false); !qos) {
        logFailure("Failed to set QoS", qos.error());
        cleanUp();
        return nullptr;
    }

    auto deliveries = (*channel)->Consume(*declared, "consumer-" + *declared, false, true, false, false, {});
    if (!deliveries) {
        logFailure("Failed to register a consumer", deliveries.error());
        cleanUp();
        return nullptr;
    }

    auto server = std::make_unique<QueueServer>(std::move(*connection), std::move(*channel),
                                                std::move(*deliveries), std::move(action));
    logPrintf("Open queue: %s", queue.c_str());
    return server;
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
    while (!stop.stop_requested()) {
        auto request = deliveries_->receive();
        if (!request) return;  // closed by teardown

        // The handler's error stays here; only its text travels.
        std::string text = action_ ? action_(request->body).text : std::string(kUnknownRequest);

        rabbitmq::Publishing answer;
        answer.contentType = kReplyContentType;
        answer.correlationId = request->correlationId;
        answer.body = std::move(text);
        // Read once per publish: the watcher may have replaced the channel.
        auto channel = channel_->current();
        if (auto published = channel->publish("", request->replyTo.value_or(""), false, false, answer); !published) {
            logFailure("Failed to publish a message", published.error());
        }
        // Acknowledged even when the publish failed, on the channel it came from.
        (void)request->ack(false);
    }
}

void Serve(const std::string& host, const std::string& queue, ActionHandler action) {
    auto server = QueueServer::start(host, queue, std::move(action));
    if (!server) return;
    // Nothing ends a running server but the end of the process.
    std::promise<void> never;
    never.get_future().wait();
}

}  // namespace tillpod
