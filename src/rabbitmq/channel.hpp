#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/channel.hpp"
#include "common/error.hpp"
#include "rabbitmq/amqp_client.hpp"

namespace tillpod::rabbitmq {

class Connection;

// A hand-over point without a buffer: a delivery passes only when a reader takes it.
using DeliveryChannel = UnbufferedChannel<Delivery>;

// What the delivery forwarder does on a client channel before every
// subscription: the first, and each one after a lost channel or a consumer that
// the broker cancelled.
struct SubscriptionSetup {
    // Declared again first, so that a broker that has lost the queue (deleted,
    // or a node that came back without it) has it again.
    std::optional<QueueDeclaration> declaration;
    // basic.qos (per consumer) before subscribing; without it the broker pushes
    // a queue's whole backlog onto a new channel.
    std::optional<std::uint16_t> prefetchCount;
};

// A channel that heals itself: when its client channel is closed with an error,
// the channel watcher opens a new one every 5 seconds on whatever client
// connection the Connection handle holds at the time. Consume's delivery
// streams outlive any number of lost channels.
class Channel {
public:
    static std::shared_ptr<Channel> start(std::shared_ptr<Connection> connection,
                                          std::shared_ptr<ClientChannel> first);

    // Closes the handle if still open, ends its tasks and its delivery streams.
    // A serving process never gets here; this is for an orderly teardown.
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // The client channel in use now; the caller keeps it alive while using it.
    std::shared_ptr<ClientChannel> current() const;

    // Marks the handle closed (once) and closes the current client channel
    // cleanly; a second call returns the not-open error.
    Status Close();
    bool IsClosed() const { return closed_.load() == 1; }

    // Subscribes on the current client channel, and again on every replacement
    // and after the broker cancelled the consumer, each time after `setup`.
    // The returned stream never ends while the handle lives; the error result is
    // always empty. What a lost channel had buffered is not handed over: the
    // broker delivers it again on the replacement. Only the one delivery being
    // offered when its channel is lost can still reach the reader, who checks
    // `delivery.channel->isClosed()` before acting on it.
    Result<std::shared_ptr<DeliveryChannel>> Consume(const std::string& queue, const std::string& consumer, bool autoAck,
                                                     bool exclusive, bool noLocal, bool noWait, const FieldTable& args,
                                                     SubscriptionSetup setup = {});

    Channel(std::shared_ptr<Connection> connection, std::shared_ptr<ClientChannel> first);

private:
    void watch(std::stop_token stop);
    void forward(std::stop_token stop, const ConsumeArguments& arguments, const SubscriptionSetup& setup,
                 const std::shared_ptr<DeliveryChannel>& deliveries);
    void replace(std::shared_ptr<ClientChannel> next);

    const std::shared_ptr<Connection> connection_;
    mutable std::mutex currentMutex_;  // held only to read or swap current_
    std::shared_ptr<ClientChannel> current_;
    std::atomic<std::int32_t> closed_{0};

    std::mutex tasksMutex_;
    std::vector<std::shared_ptr<DeliveryChannel>> streams_;
    std::vector<std::jthread> forwarders_;
    std::jthread watcher_;
};

}  // namespace tillpod::rabbitmq
