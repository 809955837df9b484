#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "common/action.hpp"
#include "rabbitmq/amqp_client.hpp"
#include "rabbitmq/channel.hpp"
#include "rabbitmq/connection.hpp"

namespace tillpod {

// Serves one request/reply queue: each request's body goes to the action
// handler, the handler's text is published to the request's reply-to queue on
// the default exchange (content type "text/plain", the request's correlation id
// when it had one), and the request is acknowledged after that publish, even
// when the publish failed. Requests are handled one at a time, in order; the
// broker hands over one at a time (prefetch 1 on every channel that carries the
// subscription), and after a cancelled subscription the queue is declared again
// before the next one.
class QueueServer {
public:
    // Set-up: dial, open a channel, declare the queue (durable classic), QoS 1,
    // subscribe exclusively, start the reply task, log "Open queue: QUEUE".
    // A failed step is logged ("Failed to ...: error"), what was opened is
    // closed, and nullptr is returned. Without an action handler every request
    // is answered "unknown request".
    static std::unique_ptr<QueueServer> start(const std::string& host, const std::string& queue, ActionHandler action,
                                              const rabbitmq::ConnectionSettings& settings = {});

    // As start(), but a set-up that failed because the broker could not be
    // reached (or the connection was lost on the way) is tried again every 5
    // seconds until it succeeds; only its first failure is logged. A set-up
    // that the broker refused (access refused, 406 on the declaration) is
    // logged and not tried again: nullptr, as when `stop` is requested.
    static std::unique_ptr<QueueServer> startWhenReachable(const std::string& host, const std::string& queue,
                                                           ActionHandler action,
                                                           const rabbitmq::ConnectionSettings& settings,
                                                           std::stop_token stop);

    // Ends the reply task and closes channel and connection. A serving process
    // never gets here (see Serve); this is for an orderly teardown.
    ~QueueServer();
    QueueServer(const QueueServer&) = delete;
    QueueServer& operator=(const QueueServer&) = delete;

    QueueServer(std::shared_ptr<rabbitmq::Connection> connection, std::shared_ptr<rabbitmq::Channel> channel,
                std::shared_ptr<rabbitmq::DeliveryChannel> deliveries, ActionHandler action);

private:
    void reply(std::stop_token stop);

    std::shared_ptr<rabbitmq::Connection> connection_;
    std::shared_ptr<rabbitmq::Channel> channel_;
    std::shared_ptr<rabbitmq::DeliveryChannel> deliveries_;
    ActionHandler action_;
    std::jthread replyTask_;
};

// Runs a queue server on the calling task: after a successful set-up it never
// returns; after a set-up that the broker refused it returns at once. While the
// broker cannot be reached, the set-up is tried again every 5 seconds.
void Serve(const std::string& host, const std::string& queue, ActionHandler action);

}  // namespace tillpod
