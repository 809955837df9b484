#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "common/action.hpp"
#include "common/wakeup.hpp"
#include "rabbitmq/amqp_client.hpp"
#include "rabbitmq/channel.hpp"
#include "rabbitmq/connection.hpp"

namespace tillpod {

// Where a queue's action handler runs.
enum class HandlerPlacement {
    // On the connection's I/O thread, in the wake-up that read the request: no
    // hand-off at all. Only for a quick handler that never blocks (the
    // tillpod's own); its log entries never wait either.
    IoThread,
    // On the server's task, one request at a time, while the I/O thread goes
    // on keeping the connection alive: for a handler that takes its time (a
    // drawer read, a print job).
    ServingTask,
};

// Serves one request/reply queue: each request's body goes to the action
// handler, the handler's text is published to the request's reply-to queue on
// the default exchange (content type "text/plain", the request's correlation id
// when it had one), and the request is acknowledged after that publish, even
// when the publish failed. Requests are handled one at a time, in order; the
// broker hands over one at a time (prefetch 1 on every channel that carries the
// subscription), and after a cancelled subscription the queue is declared again
// before the next one.
//
// One task serves: it heals the connection, channel and subscription when the
// broker goes away and, with HandlerPlacement::ServingTask, runs the handler.
// Under it, the connection's I/O thread. Nobody waits for a reply or an ack to
// go out.
class QueueServer {
public:
    // Set-up: dial, open a channel, declare the queue (durable classic), QoS 1,
    // subscribe exclusively, log "Open queue: QUEUE", and serve on a task of the
    // server's own. A failed step is logged ("Failed to ...: error"), what was
    // opened is closed, and nullptr is returned. Without an action handler every
    // request is answered "unknown request".
    static std::unique_ptr<QueueServer> start(const std::string& host, const std::string& queue, ActionHandler action,
                                              const rabbitmq::ConnectionSettings& settings = {},
                                              HandlerPlacement placement = HandlerPlacement::ServingTask);

    // As start(), but a set-up that failed because the broker could not be
    // reached (or the connection was lost on the way) is tried again every 5
    // seconds until it succeeds; only its first failure is logged. A set-up
    // that the broker refused (access refused, 406 on the declaration) is
    // logged and not tried again: nullptr, as when `stop` is requested.
    static std::unique_ptr<QueueServer> startWhenReachable(const std::string& host, const std::string& queue,
                                                           ActionHandler action,
                                                           const rabbitmq::ConnectionSettings& settings,
                                                           std::stop_token stop,
                                                           HandlerPlacement placement = HandlerPlacement::ServingTask);

    // Ends the server's task and closes channel and connection. A serving
    // process never gets here (see Serve); this is for an orderly teardown.
    ~QueueServer();
    QueueServer(const QueueServer&) = delete;
    QueueServer& operator=(const QueueServer&) = delete;

    // Serves on the calling task until `stop` is requested.
    void run(std::stop_token stop);

    class Requests;
    QueueServer(std::shared_ptr<rabbitmq::Connection> connection, std::shared_ptr<rabbitmq::Channel> channel,
                std::shared_ptr<Requests> requests, std::shared_ptr<Wakeup> wakeup);

private:
    void startTask();

    std::shared_ptr<Wakeup> wakeup_;
    std::shared_ptr<rabbitmq::Connection> connection_;
    std::shared_ptr<rabbitmq::Channel> channel_;
    std::shared_ptr<Requests> requests_;
    std::jthread task_;  // only for a server that serves on a task of its own
};

// Runs a queue server on the calling task: after a successful set-up it never
// returns; after a set-up that the broker refused it returns at once. While the
// broker cannot be reached, the set-up is tried again every 5 seconds.
void Serve(const std::string& host, const std::string& queue, ActionHandler action,
           HandlerPlacement placement = HandlerPlacement::ServingTask);

}  // namespace tillpod
