#pragma once

#include <amqp.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace tillpod::testing {

// The broker refused an operation: it closed the channel (or the connection)
// with this AMQP reply code, e.g. 404 NOT_FOUND or 406 PRECONDITION_FAILED.
class AmqpServerError : public std::runtime_error {
public:
    AmqpServerError(int replyCode, const std::string& message)
        : std::runtime_error(message), replyCode_(replyCode) {}
    int replyCode() const { return replyCode_; }

private:
    int replyCode_;
};

// A small synchronous AMQP client for tests, over rabbitmq-c's blocking API and
// independent of the product's own AMQP code. It logs in as guest, declares an
// exclusive server-named reply queue and consumes from it (no-ack).
//
// Every wait is bounded. When the broker closes a channel (404 on a passive
// declare, 406 on a mismatching declare) the operation throws AmqpServerError
// and the channel is opened again, so the client stays usable. Once the
// connection itself is lost every operation throws std::runtime_error.
class AmqpTestClient {
public:
    // Stands for the client's own reply queue in Request::replyTo.
    static inline const std::string kOwnReplyQueue = "<own reply queue>";

    struct Request {
        // Every member has an initializer, so designated initializers may leave
        // any of them out (g++ -Wmissing-field-initializers).
        std::string queue{};  // routing key on the default exchange
        std::string body{};
        // nullopt: no reply_to property at all.
        std::optional<std::string> replyTo = kOwnReplyQueue;
        std::optional<std::string> correlationId{};
        std::optional<std::string> contentType{};
        bool persistent = false;  // delivery_mode 2; otherwise the property is absent
    };

    // A message as received, with which properties it carried.
    struct Reply {
        std::string body{};
        std::optional<std::string> contentType{};
        std::optional<std::string> correlationId{};
        std::optional<std::string> replyTo{};
        std::optional<std::uint8_t> deliveryMode{};
        amqp_flags_t flags = 0;  // AMQP_BASIC_*_FLAG of every property present
        std::string exchange{};
        std::string routingKey{};
        bool redelivered = false;

        bool has(amqp_flags_t flag) const { return (flags & flag) != 0; }
        bool hasDeliveryMode() const { return has(AMQP_BASIC_DELIVERY_MODE_FLAG); }
        bool hasHeaders() const { return has(AMQP_BASIC_HEADERS_FLAG); }
        bool hasTimestamp() const { return has(AMQP_BASIC_TIMESTAMP_FLAG); }
    };

    struct QueueState {
        std::uint32_t messageCount = 0;
        std::uint32_t consumerCount = 0;
    };

    // amqp://guest:guest@127.0.0.1:PORT
    explicit AmqpTestClient(std::uint16_t port);
    // An amqp:// or amqps:// URL. For amqps the server's certificate and host
    // name are checked against `caFile`.
    explicit AmqpTestClient(const std::string& url, const std::string& caFile = {});
    ~AmqpTestClient();
    AmqpTestClient(const AmqpTestClient&) = delete;
    AmqpTestClient& operator=(const AmqpTestClient&) = delete;

    const std::string& replyQueue() const { return replyQueue_; }

    // Publishes on the default exchange and returns once the broker has confirmed
    // the message (for a persistent one: written to disk).
    void publish(const Request& request);
    // The next message on the reply queue, or nullopt when none came in time.
    std::optional<Reply> waitReply(std::chrono::milliseconds timeout);
    // Publishes `body` to `queue` with reply_to = the reply queue and waits for the
    // reply carrying `correlationId`; other replies stay for waitReply().
    std::optional<Reply> request(const std::string& queue, const std::string& body,
                                 const std::string& correlationId, std::chrono::milliseconds timeout);
    // Takes one message from a queue (basic.get, no-ack); nullopt when it is empty.
    std::optional<Reply> get(const std::string& queue);

    // Declares a named queue, neither exclusive nor auto-delete. queueType sets
    // x-queue-type ("classic", "quorum"); nullopt leaves the argument out.
    void declareQueue(const std::string& name, bool durable, std::optional<std::string> queueType = std::nullopt);
    void deleteQueue(const std::string& name);
    // Passive declare; AmqpServerError 404 when the queue does not exist.
    QueueState queueState(const std::string& name);

    // False once the connection was lost or closed by the broker.
    bool connected() const { return connected_; }

private:
    struct ConnectionDeleter {
        void operator()(amqp_connection_state_t connection) const;
    };

    void connect(const std::string& host, int port, const std::string& user, const std::string& password,
                 const std::string& vhost, bool tls, const std::string& caFile);
    // Channels the broker closed are opened again before their next use.
    void ensurePublishChannel();
    void ensureAdminChannel();
    // Throws for anything but a normal reply; a channel the broker closed is marked closed.
    void check(const amqp_rpc_reply_t& reply, amqp_channel_t channel, const std::string& what);
    [[noreturn]] void lost(const std::string& what, int status);
    void requireConnected() const;
    // Handles one incoming frame (delivery, confirm, close) if one comes before
    // the deadline; false when none did.
    bool pump(std::chrono::steady_clock::time_point deadline);
    std::optional<Reply> takeReply(const std::optional<std::string>& correlationId);

    std::unique_ptr<amqp_connection_state_t_, ConnectionDeleter> conn_;  // owns the socket too
    std::string peer_;                                                   // host:port, for messages
    bool connected_ = false;
    bool publishChannelOpen_ = false;  // channel 1: publishing (with confirms) and the reply consumer
    bool adminChannelOpen_ = false;    // channel 2: declare, delete, get
    std::string lastChannelError_;
    std::string replyQueue_;
    std::deque<Reply> replies_;
    // Publisher confirms on the publishing channel: tags handed out and settled.
    std::uint64_t lastPublished_ = 0;
    std::uint64_t lastConfirmed_ = 0;
    std::uint64_t lastNacked_ = 0;
};

// Whether guest can log in to 127.0.0.1:port within `timeout`: a broker is ready
// for clients once this holds.
bool amqpLoginSucceeds(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace tillpod::testing
