#include "rabbitmq/channel.hpp"

#include "common/stoppable_sleep.hpp"
#include "rabbitmq/connection.hpp"

namespace tillpod::rabbitmq {

std::shared_ptr<Channel> Channel::start(std::shared_ptr<Connection> connection, std::shared_ptr<ClientChannel> first) {
    auto channel = std::make_shared<Channel>(std::move(connection), std::move(first));
    channel->watcher_ = std::jthread([self = channel.get()](std::stop_token stop) { self->watch(stop); });
    return channel;
}

Channel::Channel(std::shared_ptr<Connection> connection, std::shared_ptr<ClientChannel> first)
    : connection_(std::move(connection)), current_(std::move(first)) {}

Channel::~Channel() {
    if (!IsClosed()) (void)Close();
    std::vector<std::jthread> forwarders;
    {
        std::lock_guard lock(tasksMutex_);
        // A forwarder waiting for a reader gives up once its stream is closed.
        for (auto& stream : streams_) stream->close();
        forwarders.swap(forwarders_);
    }
    forwarders.clear();  // requests stop and joins each
    watcher_.request_stop();
    if (watcher_.joinable()) watcher_.join();
}

std::shared_ptr<ClientChannel> Channel::current() const {
    std::lock_guard lock(currentMutex_);
    return current_;
}

void Channel::replace(std::shared_ptr<ClientChannel> next) {
    std::lock_guard lock(currentMutex_);
    current_ = std::move(next);
}

Status Channel::Close() {
    std::int32_t open = 0;
    if (!closed_.compare_exchange_strong(open, 1)) return fail(notOpenError());
    return current()->close();
}

void Channel::watch(std::stop_token stop) {
    for (;;) {
        const auto reason = current()->waitClosed(stop);
        if (!reason) return;  // teardown
        if (!*reason || IsClosed()) {
            (void)Close();
            return;
        }
        for (;;) {
            if (!sleepUnlessStopped(stop, kRetryPause)) return;
            // A handle closed by its owner is not healed: without this the
            // attempts would go on for ever on a connection that was closed with it.
            if (IsClosed()) return;
            if (auto next = connection_->current()->openChannel()) {
                replace(std::move(*next));
                break;
            }
        }
    }
}

Result<std::shared_ptr<DeliveryChannel>> Channel::Consume(const std::string& queue, const std::string& consumer,
                                                          bool autoAck, bool exclusive, bool noLocal, bool noWait,
                                                          const FieldTable& args, SubscriptionSetup setup) {
    auto deliveries = std::make_shared<DeliveryChannel>();
    ConsumeArguments arguments{queue, consumer, autoAck, exclusive, noLocal, noWait, args};
    std::lock_guard lock(tasksMutex_);
    streams_.push_back(deliveries);
    forwarders_.emplace_back(
        [this, arguments = std::move(arguments), setup = std::move(setup), deliveries](std::stop_token stop) {
            forward(stop, arguments, setup, deliveries);
        });
    return deliveries;
}

namespace {

Result<std::shared_ptr<DeliveryStream>> subscribe(ClientChannel& channel, const ConsumeArguments& arguments,
                                                  const SubscriptionSetup& setup) {
    if (setup.declaration) {
        if (auto declared = channel.declareQueue(*setup.declaration); !declared) return fail(declared.error());
    }
    if (setup.prefetchCount) {
        if (auto qos = channel.qos(0, *setup.prefetchCount, false); !qos) return fail(qos.error());
    }
    return channel.consume(arguments);
}

}  // namespace

void Channel::forward(std::stop_token stop, const ConsumeArguments& arguments, const SubscriptionSetup& setup,
                      const std::shared_ptr<DeliveryChannel>& deliveries) {
    for (;;) {
        auto subscription = subscribe(*current(), arguments, setup);
        if (!subscription) {
            // Refused (say, another consumer holds the queue exclusively) or no
            // channel at the moment: try again later, silently.
            if (!sleepUnlessStopped(stop, kRetryPause)) return;
            continue;
        }
        while (auto delivery = (*subscription)->next(stop)) {
            if (!deliveries->send(std::move(*delivery))) return;  // stream closed by teardown
        }
        // The channel was lost or the broker cancelled the consumer.
        if (!sleepUnlessStopped(stop, kRetryPause)) return;
        if (IsClosed()) return;
    }
}

}  // namespace tillpod::rabbitmq
