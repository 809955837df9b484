/*
 * Buffers deliveries for readers and keeps subscriptions going when a client channel is lost or
 * the broker cancels one. Subscribe makes the first attempt on the caller's thread and lists the
 * subscription; later attempts come from heal. A delivery goes from the client channel through a
 * Link to the Consumer, which for Consume is a DeliveryChannel that a reader empties. The end of a
 * subscription takes the same path, after which the Link fires the shared Wakeup so that heal
 * runs. Neither Channel mutex is held during a broker request.
 */
#include "rabbitmq/channel.hpp"

#include "common/logger.hpp"
#include "rabbitmq/connection.hpp"

namespace tillpod::rabbitmq {

// ---- DeliveryChannel --------------------------------------------------------

std::optional<Delivery> DeliveryChannel::receive() {
    std::unique_lock lock(mutex_);
    // The condition is tested before the first sleep, so a buffered delivery or an earlier close
    // returns at once, and a wake-up that finds the buffer empty goes back to waiting.
    changed_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (closed_ || items_.empty()) return std::nullopt;
    Delivery delivery = std::move(items_.front());
    items_.pop_front();
    return delivery;
}

std::optional<Delivery> DeliveryChannel::receiveFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    // Tested again under the lock, so a delivery that arrived right at the deadline is still
    // returned; only an empty buffer or a close gives nullopt.
    if (closed_ || items_.empty()) return std::nullopt;
    Delivery delivery = std::move(items_.front());
    items_.pop_front();
    return delivery;
}

void DeliveryChannel::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // Cleared under the same lock that sets closed_, so no reader can take a delivery after
        // the close.
        items_.clear();
    }
    changed_.notify_all();
}

bool DeliveryChannel::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void DeliveryChannel::deliver(Delivery delivery) {
    {
        std::lock_guard lock(mutex_);
        // Keeps the buffer empty after close(): a late delivery is dropped here without an
        // acknowledgement.
        if (closed_) return;
        items_.push_back(std::move(delivery));
    }
    changed_.notify_all();
}

// Empties the buffer but leaves closed_ alone, so the same stream can serve the next subscription.
// With tag 6 already taken by a reader and 7 and 8 still buffered, it returns {7, 8}, in order of
// arrival.
std::vector<std::uint64_t> DeliveryChannel::end() {
    std::vector<std::uint64_t> untaken;
    std::lock_guard lock(mutex_);
    for (const auto& delivery : items_) untaken.push_back(delivery.deliveryTag);
    items_.clear();
    return untaken;
}

// ---- Channel ----------------------------------------------------------------

// The subscription on one client channel: passes deliveries on and tells the
// healing when it has ended.
class Channel::Link final : public Consumer {
public:
    Link(std::shared_ptr<Consumer> target, std::shared_ptr<Wakeup> wakeup)
        : target_(std::move(target)), wakeup_(std::move(wakeup)) {}

    void deliver(Delivery delivery) override { target_->deliver(std::move(delivery)); }
    std::vector<std::uint64_t> end() override {
        auto untaken = target_->end();
        // Set before the notify: a healing step woken first could still read false, skip the
        // subscription and have no further event to wake it.
        ended_.store(true);
        wakeup_->notify();
        return untaken;
    }
    bool ended() const { return ended_.load(); }

private:
    const std::shared_ptr<Consumer> target_;
    const std::shared_ptr<Wakeup> wakeup_;
    std::atomic<bool> ended_{false};
};

// Subscribe fills this in and makes the first attempt before listing it; from then on only the
// healing changes it, which is why the fields below need no lock.
struct Channel::Subscription {
    ConsumeArguments arguments;
    SubscriptionSetup setup;
    std::shared_ptr<Consumer> consumer;
    // Healing only, once the subscription is listed.
    std::shared_ptr<Link> link;  // on the current client channel; null until one succeeded
    // When the next attempt is due; empty while the subscription holds, and until the healing
    // notices that it was cancelled.
    std::optional<Clock::time_point> retryAt;
    bool refusalLogged = false;  // the declaration's refusal, since the last success
};

Channel::Channel(std::shared_ptr<ClientChannel> first, std::shared_ptr<Wakeup> wakeup)
    : wakeup_(std::move(wakeup)), current_(std::move(first)) {}

Channel::~Channel() {
    if (!IsClosed()) (void)Close();
    std::lock_guard lock(subscriptionsMutex_);
    // A reader may hold its own reference to the stream and be blocked in receive(); closing wakes
    // it with nullopt.
    for (auto& stream : streams_) stream->close();
}

std::shared_ptr<ClientChannel> Channel::current() const {
    std::lock_guard lock(currentMutex_);
    return current_;
}

void Channel::replace(std::shared_ptr<ClientChannel> next) {
    std::lock_guard lock(currentMutex_);
    current_ = std::move(next);
}

// The listener captures the Wakeup and not `this`, so it may run after the Channel is gone. If the
// client has closed already, it fires at once and no loss is missed.
void Channel::watch(const ClientChannel& client) const {
    client.onClose([wakeup = wakeup_] { wakeup->notify(); });
}

Status Channel::Close() {
    std::int32_t open = 0;
    // Of several concurrent callers, one changes 0 to 1 and goes on. The flag is set before the
    // client channel closes, so a healing step woken by that close sees a closed handle and
    // reopens nothing.
    if (!closed_.compare_exchange_strong(open, 1)) return fail(notOpenError());
    auto closed = current()->close();
    wakeup_->notify();  // the healing lets go of the handle
    return closed;
}

// Declares, then sets the prefetch count, then subscribes, and stops at the first failure. The
// link is stored only on success, so after a failure it stays null or ended, and heal still counts
// the subscription as missing.
bool Channel::attempt(Subscription& subscription, ClientChannel& client, bool withSetup) {
    if (withSetup && subscription.setup.declaration) {
        if (auto declared = client.declareQueue(*subscription.setup.declaration); !declared) {
            // Retrying cannot mend a refusal: someone has to. Said once per outage.
            if (!mayRetry(declared.error()) && !subscription.refusalLogged) {
                logPrintf("%s: %s", "Failed to declare a queue", declared.error().message().c_str());
                subscription.refusalLogged = true;
            }
            return false;
        }
    }
    if (withSetup && subscription.setup.prefetchCount) {
        if (!client.qos(0, *subscription.setup.prefetchCount, false)) return false;
    }
    // A new Link for each attempt, because ended_ is never set back to false.
    auto link = std::make_shared<Link>(subscription.consumer, wakeup_);
    if (!client.subscribe(subscription.arguments, link)) return false;
    subscription.link = std::move(link);
    subscription.refusalLogged = false;
    return true;
}

void Channel::Subscribe(ConsumeArguments arguments, SubscriptionSetup setup, std::shared_ptr<Consumer> consumer) {
    auto subscription = std::make_shared<Subscription>();
    subscription->arguments = std::move(arguments);
    subscription->setup = std::move(setup);
    subscription->consumer = std::move(consumer);
    const bool withSetup = !subscription->setup.doneOnCurrent;
    subscription->setup.doneOnCurrent = false;  // every later subscription sets up again
    // A failure isn't reported to the caller; it only sets the time of the next attempt.
    if (!attempt(*subscription, *current(), withSetup)) subscription->retryAt = Clock::now() + kRetryPause;
    {
        std::lock_guard lock(subscriptionsMutex_);
        subscriptions_.push_back(std::move(subscription));
    }
    // Lets the healing take in the new retry time. It also covers a Link that ended before the
    // subscription was listed, when its own notify found nothing to heal.
    wakeup_->notify();
}

Result<std::shared_ptr<DeliveryChannel>> Channel::Consume(const std::string& queue, const std::string& consumer,
                                                          bool autoAck, bool exclusive, bool noLocal, bool noWait,
                                                          const FieldTable& args, SubscriptionSetup setup) {
    auto stream = std::make_shared<DeliveryChannel>();
    {
        std::lock_guard lock(subscriptionsMutex_);
        streams_.push_back(stream);
    }
    Subscribe(ConsumeArguments{queue, consumer, autoAck, exclusive, noLocal, noWait, args}, std::move(setup), stream);
    return stream;
}

std::optional<Channel::Clock::time_point> Channel::heal(ClientConnection& connection, bool freshConnection) {
    if (IsClosed()) return std::nullopt;
    auto client = current();
    bool freshChannel = false;
    // Two levels: an empty outer optional means open, an empty inner one a clean close, and an
    // error a loss.
    if (const auto reason = client->closeReason()) {
        if (!*reason) {
            // Closed cleanly, though not through the handle: the handle ends too.
            (void)Close();
            return std::nullopt;
        }
        const auto now = Clock::now();
        if (freshConnection) {
            reopenAt_ = now;
        } else if (!reopenAt_) {
            // Set once per loss, so that other wake-ups don't push it back. A loss seen at 100 s
            // gives 105 s; a step at 103 s returns 105 s again, and an open that fails at 106 s
            // moves it to 111 s.
            reopenAt_ = now + kRetryPause;
        }
        if (now < *reopenAt_) return reopenAt_;
        auto next = connection.openChannel();
        if (!next) {
            reopenAt_ = Clock::now() + kRetryPause;
            return reopenAt_;
        }
        reopenAt_.reset();
        watch(**next);
        replace(*next);
        client = std::move(*next);
        freshChannel = true;
    }

    std::vector<std::shared_ptr<Subscription>> subscriptions;
    {
        std::lock_guard lock(subscriptionsMutex_);
        // Copied so that the attempts, which wait for the broker, run without the lock and
        // Subscribe can add to the list meanwhile.
        subscriptions = subscriptions_;
    }
    std::optional<Clock::time_point> due;
    for (const auto& subscription : subscriptions) {
        if (subscription->link && !subscription->link->ended()) continue;
        const auto now = Clock::now();
        if (freshChannel) {
            // A new channel carries no subscriptions yet, so any pause left from the old one is
            // cut short.
            subscription->retryAt = now;
        } else if (!subscription->retryAt) {
            subscription->retryAt = now + kRetryPause;  // the broker cancelled it
        }
        if (now >= *subscription->retryAt) {
            if (attempt(*subscription, *client)) {
                subscription->retryAt.reset();
                continue;
            }
            subscription->retryAt = Clock::now() + kRetryPause;
        }
        // Keeps the earliest time: with retries due at 105 s and 103 s, the step returns 103 s.
        if (!due || *subscription->retryAt < *due) due = subscription->retryAt;
        // A refusal closes the channel: reopening it comes first, and its
        // close wakes the healing for that.
        if (client->isClosed()) break;
    }
    return due;
}

}  // namespace tillpod::rabbitmq
