#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/error.hpp"
#include "rabbitmq/amqp_client.hpp"

namespace tillpod::rabbitmq {

class Channel;

// Pause between attempts to replace a lost connection, channel or subscription.
inline constexpr std::chrono::seconds kRetryPause{5};

// A broker connection that heals itself: when its client connection is closed
// with an error, the reconnect task dials the same URI again every 5 seconds
// until it succeeds, and the new client connection becomes the current one. A
// clean close of the current client connection ends the task.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    // Opens the first client connection (its failure is returned) and starts the
    // reconnect task.
    static Result<std::shared_ptr<Connection>> Dial(const std::string& url, const ConnectionSettings& settings = {});

    // Stops the reconnect task and lets go of the current client connection.
    // A serving process never gets here; this is for an orderly teardown.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The client connection in use now; the caller keeps it alive while using it.
    std::shared_ptr<ClientConnection> current() const;

    // Opens a channel handle on the current client connection.
    Result<std::shared_ptr<rabbitmq::Channel>> Channel();

    Connection(std::string url, ConnectionSettings settings, std::shared_ptr<ClientConnection> first);

private:
    void reconnect(std::stop_token stop);
    void replace(std::shared_ptr<ClientConnection> next);

    const std::string url_;
    const ConnectionSettings settings_;
    mutable std::mutex currentMutex_;  // held only to read or swap current_
    std::shared_ptr<ClientConnection> current_;
    std::jthread reconnectTask_;
};

}  // namespace tillpod::rabbitmq
