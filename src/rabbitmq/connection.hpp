#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/wakeup.hpp"
#include "rabbitmq/amqp_client.hpp"

namespace tillpod::rabbitmq {

class Channel;

// Pause between attempts to replace a lost connection, channel or subscription.
inline constexpr std::chrono::seconds kRetryPause{5};

// A broker connection that heals itself, with the channels opened on it: when
// its client connection is closed with an error, the same URI is dialled again
// 5 seconds later and then every 5 seconds until it succeeds; the new client
// connection becomes the current one, and the channels and their subscriptions
// are made again on it at once. A clean close of the current client connection
// ends the healing.
//
// The healing is one step function, heal(), run by one task: the handle's own
// task by default, or a task of the owner's that runs heal() whenever the
// Wakeup it handed to Dial fires and when the time heal() returned has come.
// Closes and cancelled subscriptions fire the Wakeup; nothing polls.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    using Clock = std::chrono::steady_clock;

    // Opens the first client connection (its failure is returned). Without
    // `wakeup` the handle starts its own healing task.
    static Result<std::shared_ptr<Connection>> Dial(const std::string& url, const ConnectionSettings& settings = {},
                                                    std::shared_ptr<Wakeup> wakeup = nullptr);

    // Ends the handle's own healing task, if it has one, and lets go of the
    // current client connection. A serving process never gets here.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The client connection in use now; the caller keeps it alive while using it.
    std::shared_ptr<ClientConnection> current() const;

    // Opens a channel handle on the current client connection; this handle
    // heals it from then on.
    Result<std::shared_ptr<rabbitmq::Channel>> Channel();

    // Does the healing that is due now: a redial, a channel reopen, a
    // subscription. Returns when the next step is due; nullopt when nothing
    // waits but an event. May take as long as a dial (30 s for an unreachable
    // host). Run by one task at a time.
    std::optional<Clock::time_point> heal();
    // True once the current client connection was closed cleanly.
    bool ended() const { return ended_.load(); }

    Connection(std::string url, ConnectionSettings settings, std::shared_ptr<ClientConnection> first,
               std::shared_ptr<Wakeup> wakeup);

private:
    void watch(const ClientConnection& client) const;
    void replace(std::shared_ptr<ClientConnection> next);
    std::vector<std::shared_ptr<rabbitmq::Channel>> liveChannels();

    const std::string url_;
    const ConnectionSettings settings_;
    const std::shared_ptr<Wakeup> wakeup_;
    mutable std::mutex mutex_;  // held only to read or change current_ and channels_
    std::shared_ptr<ClientConnection> current_;
    std::vector<std::weak_ptr<rabbitmq::Channel>> channels_;
    std::optional<Clock::time_point> redialAt_;  // healing only
    std::atomic<bool> ended_{false};
    std::jthread healer_;  // only without an outside Wakeup
};

}  // namespace tillpod::rabbitmq
