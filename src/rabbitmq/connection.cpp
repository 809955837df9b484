#include "rabbitmq/connection.hpp"

#include "common/stoppable_sleep.hpp"
#include "rabbitmq/channel.hpp"

namespace tillpod::rabbitmq {

Result<std::shared_ptr<Connection>> Connection::Dial(const std::string& url, const ConnectionSettings& settings) {
    auto first = ClientConnection::open(url, settings);
    if (!first) return fail(first.error());
    auto connection = std::make_shared<Connection>(url, settings, std::move(*first));
    connection->reconnectTask_ = std::jthread([self = connection.get()](std::stop_token stop) { self->reconnect(stop); });
    return connection;
}

Connection::Connection(std::string url, ConnectionSettings settings, std::shared_ptr<ClientConnection> first)
    : url_(std::move(url)), settings_(std::move(settings)), current_(std::move(first)) {}

Connection::~Connection() {
    reconnectTask_.request_stop();
    if (reconnectTask_.joinable()) reconnectTask_.join();
}

std::shared_ptr<ClientConnection> Connection::current() const {
    std::lock_guard lock(currentMutex_);
    return current_;
}

void Connection::replace(std::shared_ptr<ClientConnection> next) {
    std::shared_ptr<ClientConnection> previous;
    {
        std::lock_guard lock(currentMutex_);
        previous = std::exchange(current_, std::move(next));
    }
    // `previous` is released here, outside the lock: its I/O thread is joined.
}

void Connection::reconnect(std::stop_token stop) {
    for (;;) {
        const auto reason = current()->waitClosed(stop);
        if (!reason) return;   // teardown
        if (!*reason) return;  // closed cleanly on request: nothing to heal
        for (;;) {
            if (!sleepUnlessStopped(stop, kRetryPause)) return;
            if (auto next = ClientConnection::open(url_, settings_)) {
                replace(std::move(*next));
                break;
            }
        }
    }
}

Result<std::shared_ptr<rabbitmq::Channel>> Connection::Channel() {
    auto first = current()->openChannel();
    if (!first) return fail(first.error());
    return rabbitmq::Channel::start(shared_from_this(), std::move(*first));
}

}  // namespace tillpod::rabbitmq
