#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/wakeup.hpp"
#include "rabbitmq/amqp_client.hpp"

namespace tillpod::rabbitmq {

class Connection;

// The deliveries of a Consume, for a reader on any task. Buffered: the broker
// sends no more than the channel's prefetch count before an acknowledgement.
// What a lost channel had buffered is dropped unread (the broker delivers it
// again), so a reader never sees a delivery of a channel that is gone, except
// the one it took just before the loss: it checks `delivery.channel->isClosed()`
// before acting on it.
class DeliveryChannel final : public Consumer {
public:
    // The next delivery; nullopt once the channel is closed.
    std::optional<Delivery> receive();
    // Waits at most `timeout`; nullopt on time-out or close.
    std::optional<Delivery> receiveFor(std::chrono::milliseconds timeout);
    void close();
    bool closed() const;

    void deliver(Delivery delivery) override;
    std::vector<std::uint64_t> end() override;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Delivery> items_;
    bool closed_ = false;
};

// What is done on a client channel before every subscription: the first, and
// each one after a lost channel or a consumer that the broker cancelled.
struct SubscriptionSetup {
    // Declared again first, so that a broker that has lost the queue (deleted,
    // or a node that came back without it) has it again.
    std::optional<QueueDeclaration> declaration;
    // basic.qos (per consumer) before subscribing; without it the broker pushes
    // a queue's whole backlog onto a new channel.
    std::optional<std::uint16_t> prefetchCount;
    // Already done on the current client channel by the caller: the first
    // subscription skips it, so that nothing goes to the broker twice.
    bool doneOnCurrent = false;
};

// A channel that heals itself: when its client channel is closed with an
// error, a new one is opened on whatever client connection the Connection
// handle holds at the time: 5 seconds after the loss, or at once on a
// connection that has just replaced a lost one; failed attempts are repeated
// every 5 seconds. Subscriptions are made again on every replacement at once,
// and 5 seconds after the broker cancelled one. The healing is done by the
// Connection handle that opened the channel, for as long as that handle lives.
class Channel {
public:
    using Clock = std::chrono::steady_clock;

    Channel(std::shared_ptr<ClientChannel> first, std::shared_ptr<Wakeup> wakeup);
    // Closes the handle if still open and ends its delivery streams.
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // The client channel in use now; the caller keeps it alive while using it.
    std::shared_ptr<ClientChannel> current() const;

    // Marks the handle closed (once) and closes the current client channel
    // cleanly; a second call returns the not-open error.
    Status Close();
    bool IsClosed() const { return closed_.load() == 1; }

    // Subscribes `consumer` on the current client channel now, and again on
    // every replacement and after the broker cancelled it, each time after
    // `setup`. A subscription that fails (no channel at the moment, or refused:
    // another consumer holds the queue exclusively) is tried again every 5
    // seconds; a declaration that the broker refuses (406: the queue now has
    // other properties) logs its first refusal after each success.
    void Subscribe(ConsumeArguments arguments, SubscriptionSetup setup, std::shared_ptr<Consumer> consumer);

    // Subscribe with a DeliveryChannel for a reader. The stream never ends while
    // the handle lives; the error result is always empty.
    Result<std::shared_ptr<DeliveryChannel>> Consume(const std::string& queue, const std::string& consumer, bool autoAck,
                                                     bool exclusive, bool noLocal, bool noWait, const FieldTable& args,
                                                     SubscriptionSetup setup = {});

private:
    friend class Connection;
    struct Subscription;
    class Link;

    // One healing step, run by the Connection handle on `connection` (its
    // current client connection; `freshConnection` when it replaced a lost one
    // just now). Returns when the next step is due; nullopt when nothing waits
    // but an event.
    std::optional<Clock::time_point> heal(ClientConnection& connection, bool freshConnection);
    bool attempt(Subscription& subscription, ClientChannel& client, bool withSetup = true);
    void watch(const ClientChannel& client) const;
    void replace(std::shared_ptr<ClientChannel> next);

    const std::shared_ptr<Wakeup> wakeup_;
    mutable std::mutex currentMutex_;  // held only to read or swap current_
    std::shared_ptr<ClientChannel> current_;
    std::atomic<std::int32_t> closed_{0};
    std::optional<Clock::time_point> reopenAt_;  // healing only

    std::mutex subscriptionsMutex_;
    std::vector<std::shared_ptr<Subscription>> subscriptions_;
    std::vector<std::shared_ptr<DeliveryChannel>> streams_;
};

}  // namespace tillpod::rabbitmq
