#include "tillpod/queue_server.hpp"

#include <deque>
#include <expected>
#include <mutex>

#include "common/logger.hpp"
#include "common/stoppable_sleep.hpp"
#include "platform/resident_memory.hpp"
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

// Answers over the server's channel handle: the reply on its current client
// channel (read once per reply: the handle may have replaced it), the
// acknowledgement on the request's own.
class ChannelOutlet final : public ReplyOutlet {
public:
    explicit ChannelOutlet(std::weak_ptr<rabbitmq::Channel> channel) : channel_(std::move(channel)) {}

    void publishThenAck(const std::string& routingKey, rabbitmq::Publishing reply, const rabbitmq::Delivery& request,
                        rabbitmq::PublishFailure failed) override {
        const auto channel = channel_.lock();
        if (!channel) return;  // torn down
        channel->current()->publishThenAck("", routingKey, std::move(reply), request, std::move(failed));
    }
    bool lost(const rabbitmq::Delivery& request) const override {
        return !request.channel || request.channel->isClosed();
    }

private:
    const std::weak_ptr<rabbitmq::Channel> channel_;
};

}  // namespace

// Takes the server's requests from the connection's I/O thread: answers each
// there at once, or holds it for the serving task and wakes that.
class QueueServer::Requests final : public rabbitmq::Consumer {
public:
    Requests(HandlerPlacement placement, ActionHandler action, std::weak_ptr<rabbitmq::Channel> channel,
             std::shared_ptr<Wakeup> wakeup)
        : placement_(placement), action_(std::move(action)), outlet_(std::move(channel)), wakeup_(std::move(wakeup)) {}

    void deliver(rabbitmq::Delivery delivery) override {
        if (placement_ == HandlerPlacement::IoThread) {
            answerRequest(delivery, action_, outlet_);
            return;
        }
        {
            std::lock_guard lock(mutex_);
            waiting_.push_back(std::move(delivery));
        }
        wakeup_->notify();
    }

    // Requests not taken yet belong to the ended subscription: the broker
    // delivers them again, so they must not be answered here.
    std::vector<std::uint64_t> end() override {
        std::vector<std::uint64_t> untaken;
        std::lock_guard lock(mutex_);
        for (const auto& delivery : waiting_) untaken.push_back(delivery.deliveryTag);
        waiting_.clear();
        return untaken;
    }

    // Serving task: answers the next waiting request; false when none waits.
    bool answerNext() {
        std::optional<rabbitmq::Delivery> request;
        {
            std::lock_guard lock(mutex_);
            if (waiting_.empty()) return false;
            request.emplace(std::move(waiting_.front()));
            waiting_.pop_front();
        }
        answerRequest(*request, action_, outlet_);
        return true;
    }

private:
    const HandlerPlacement placement_;
    const ActionHandler action_;
    ChannelOutlet outlet_;
    const std::shared_ptr<Wakeup> wakeup_;
    std::mutex mutex_;
    std::deque<rabbitmq::Delivery> waiting_;
};

namespace {

// The set-up steps in order; logs nothing, closes what it opened on failure.
// The server does not serve until its owner runs it.
std::expected<std::unique_ptr<QueueServer>, SetUpFailure> setUp(const std::string& host, const std::string& queue,
                                                                 ActionHandler action,
                                                                 const rabbitmq::ConnectionSettings& settings,
                                                                 HandlerPlacement placement) {
    // The server's task heals the handles: they start no task of their own.
    auto wakeup = std::make_shared<Wakeup>();
    auto connection = rabbitmq::Connection::Dial(host, settings, wakeup);
    if (!connection) return std::unexpected(SetUpFailure{"Failed to connect to RabbitMQ", connection.error()});
    // The clean-up closes exactly this client connection, whatever the
    // healing has done since.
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
    auto requests = std::make_shared<QueueServer::Requests>(placement, std::move(action), *channel, wakeup);
    rabbitmq::ConsumeArguments subscription{*declared, "consumer-" + *declared, false, true, false, false, {}};
    // The first subscription follows the declaration and QoS just made.
    (*channel)->Subscribe(std::move(subscription),
                          rabbitmq::SubscriptionSetup{declarationOf(*declared), kPrefetch, /*doneOnCurrent=*/true},
                          requests);

    return std::make_unique<QueueServer>(std::move(*connection), std::move(*channel), std::move(requests),
                                         std::move(wakeup));
}

std::unique_ptr<QueueServer> setUpWhenReachable(const std::string& host, const std::string& queue,
                                                const ActionHandler& action,
                                                const rabbitmq::ConnectionSettings& settings, std::stop_token stop,
                                                HandlerPlacement placement) {
    for (bool first = true;; first = false) {
        auto server = setUp(host, queue, action, settings, placement);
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

}  // namespace

std::unique_ptr<QueueServer> QueueServer::start(const std::string& host, const std::string& queue,
                                                ActionHandler action, const rabbitmq::ConnectionSettings& settings,
                                                HandlerPlacement placement) {
    auto server = setUp(host, queue, std::move(action), settings, placement);
    if (!server) {
        logFailure(server.error().step, server.error().error);
        return nullptr;
    }
    logPrintf("Open queue: %s", queue.c_str());
    (*server)->startTask();
    return std::move(*server);
}

std::unique_ptr<QueueServer> QueueServer::startWhenReachable(const std::string& host, const std::string& queue,
                                                             ActionHandler action,
                                                             const rabbitmq::ConnectionSettings& settings,
                                                             std::stop_token stop, HandlerPlacement placement) {
    auto server = setUpWhenReachable(host, queue, action, settings, std::move(stop), placement);
    if (server) server->startTask();
    return server;
}

QueueServer::QueueServer(std::shared_ptr<rabbitmq::Connection> connection, std::shared_ptr<rabbitmq::Channel> channel,
                         std::shared_ptr<Requests> requests, std::shared_ptr<Wakeup> wakeup)
    : wakeup_(std::move(wakeup)),
      connection_(std::move(connection)),
      channel_(std::move(channel)),
      requests_(std::move(requests)) {}

void QueueServer::startTask() {
    task_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

QueueServer::~QueueServer() {
    task_.request_stop();
    if (task_.joinable()) task_.join();
    (void)channel_->Close();
    (void)connection_->current()->close();
    channel_.reset();
    connection_.reset();
}

void QueueServer::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        const auto due = connection_->heal();
        if (requests_->answerNext()) continue;
        wakeup_->waitUntil(due, stop);
    }
}

void Serve(const std::string& host, const std::string& queue, ActionHandler action, HandlerPlacement placement) {
    // Never stopped: a server lives as long as the process.
    auto server = setUpWhenReachable(host, queue, action, {}, std::stop_token{}, placement);
    if (!server) return;
    // What the set-up (and, before an enrolment, the cloud call) left
    // resident: once per set-up, off the request path.
    releaseStartUpMemory();
    server->run(std::stop_token{});
}

}  // namespace tillpod
