/*
 * Keeps a broker connection usable by dialling again after a loss. Dial opens the first client
 * connection and may start a task that repeats heal, sleeping on the Wakeup in between. Each heal
 * replaces the client connection if it was lost and then lets every live channel heal on it, so
 * connections come before channels and channels before subscriptions. The mutex covers only the
 * pointer and the channel list, never a dial or a broker request.
 */
#include "rabbitmq/connection.hpp"

#include <algorithm>

#include "rabbitmq/channel.hpp"

namespace tillpod::rabbitmq {

Result<std::shared_ptr<Connection>> Connection::Dial(const std::string& url, const ConnectionSettings& settings,
                                                     std::shared_ptr<Wakeup> wakeup) {
    auto first = ClientConnection::open(url, settings);
    if (!first) return fail(first.error());
    const bool ownTask = wakeup == nullptr;
    if (ownTask) wakeup = std::make_shared<Wakeup>();
    auto connection = std::make_shared<Connection>(url, settings, *first, std::move(wakeup));
    connection->watch(**first);
    if (ownTask) {
        // Takes a plain pointer: a shared one would keep the handle alive from its own task, and
        // the destructor that stops the task would never run.
        connection->healer_ = std::jthread([self = connection.get()](std::stop_token stop) {
            while (!stop.stop_requested() && !self->ended()) self->wakeup_->waitUntil(self->heal(), stop);
        });
    }
    return connection;
}

Connection::Connection(std::string url, ConnectionSettings settings, std::shared_ptr<ClientConnection> first,
                       std::shared_ptr<Wakeup> wakeup)
    : url_(std::move(url)), settings_(std::move(settings)), wakeup_(std::move(wakeup)), current_(std::move(first)) {}

Connection::~Connection() {
    healer_.request_stop();
    // Waits for a healing step in progress, so destruction can take as long as a dial.
    if (healer_.joinable()) healer_.join();
}

std::shared_ptr<ClientConnection> Connection::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

void Connection::replace(std::shared_ptr<ClientConnection> next) {
    std::shared_ptr<ClientConnection> previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(current_, std::move(next));
    }
    // `previous` is released here, outside the lock: its I/O thread is joined.
}

void Connection::watch(const ClientConnection& client) const {
    client.onClose([wakeup = wakeup_] { wakeup->notify(); });
}

Result<std::shared_ptr<rabbitmq::Channel>> Connection::Channel() {
    auto first = current()->openChannel();
    if (!first) return fail(first.error());
    auto channel = std::make_shared<rabbitmq::Channel>(*first, wakeup_);
    channel->watch(**first);
    std::lock_guard lock(mutex_);
    // Listed weakly: when the caller drops the returned handle, its healing stops.
    channels_.push_back(channel);
    return channel;
}

std::vector<std::shared_ptr<rabbitmq::Channel>> Connection::liveChannels() {
    std::vector<std::shared_ptr<rabbitmq::Channel>> live;
    std::lock_guard lock(mutex_);
    // Removes dead and closed handles while collecting the others. The result holds strong
    // references, so channels can't vanish while heal works on them outside the lock.
    std::erase_if(channels_, [&](const std::weak_ptr<rabbitmq::Channel>& handle) {
        auto channel = handle.lock();
        if (!channel || channel->IsClosed()) return true;
        live.push_back(std::move(channel));
        return false;
    });
    return live;
}

std::optional<Connection::Clock::time_point> Connection::heal() {
    if (ended()) return std::nullopt;
    auto client = current();
    bool fresh = false;
    if (const auto reason = client->closeReason()) {
        if (!*reason) {
            // Closed cleanly on request: nothing to heal, and each channel
            // handle ends as its client channel did.
            ended_.store(true);
            for (const auto& channel : liveChannels()) (void)channel->Close();
            return std::nullopt;
        }
        const auto now = Clock::now();
        // Set at the first sight of a loss and kept through later wake-ups: seen at 100 s, the
        // redial is due at 105 s, and a step at 102 s returns 105 s again.
        if (!redialAt_) redialAt_ = now + kRetryPause;
        if (now < *redialAt_) return redialAt_;
        auto next = ClientConnection::open(url_, settings_);
        if (!next) {
            // Reads the clock again, since the failed dial may have outlasted the pause counted
            // from `now`.
            redialAt_ = Clock::now() + kRetryPause;
            return redialAt_;
        }
        redialAt_.reset();
        watch(**next);
        replace(*next);
        client = std::move(*next);
        fresh = true;
    }
    std::optional<Clock::time_point> due;
    for (const auto& channel : liveChannels()) {
        // `fresh` lets channels reopen at once instead of waiting out their own pause.
        const auto next = channel->heal(*client, fresh);
        if (next && (!due || *next < *due)) due = next;
    }
    return due;
}

}  // namespace tillpod::rabbitmq
