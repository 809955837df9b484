#pragma once

// A thread-safe AMQP 0-9-1 client over rabbitmq-c.
//
// rabbitmq-c's connection state may be used by one thread at a time, so each
// ClientConnection has one I/O thread that owns the state. Other threads hand
// it requests (open a channel, declare, publish, ack, close...) through a
// queue. The I/O thread never waits for the broker: it sends a request and
// completes it when the answer arrives, reading and sending heartbeats in the
// meantime; the caller waits for that answer (the set-up operations and the
// closes), or not at all (publishThenAck). The I/O thread wakes for requests
// through an eventfd and otherwise sleeps in poll() on the socket until the
// broker sends something, a heartbeat is due (see HeartbeatClock) or a
// request's time limit passes. Publish and ack called on the I/O thread itself
// (from a Consumer) run at once; a request that waits for the broker's answer
// cannot be made there.
//
// Deliveries go to Consumers on the I/O thread, in the wake-up that read them.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "rabbitmq/close_signal.hpp"

namespace tillpod::rabbitmq {

// An AMQP field table; the program only ever sends text values.
using FieldTable = std::vector<std::pair<std::string, std::string>>;

// Settings of every connection. The defaults are what the program uses.
struct ConnectionSettings {
    // Proposed heartbeat; the smaller of this and a non-zero broker proposal wins.
    std::chrono::seconds heartbeat{10};
    // Bound for the TCP connect.
    std::chrono::seconds connectTimeout{30};
    // Bound for an amqps connect: the TCP connect and the TLS handshake together.
    std::chrono::seconds tlsConnectTimeout{30};
    // Bound for the AMQP handshake.
    std::chrono::seconds handshakeTimeout{30};
    // Bound for each request/answer exchange with the broker once connected.
    std::chrono::seconds rpcTimeout{30};
    // Trusted certificate authorities for amqps; empty means the system's roots.
    std::string caFile;
};

// What a caller waits for the connection's I/O thread beyond the time limit of
// the request itself before it gives the connection up.
inline constexpr std::chrono::seconds kCallMargin{5};

// AMQP reply code 504 (CHANNEL_ERROR): what operations on a closed connection or
// channel return.
inline constexpr int kNotOpenCode = 504;
Error notOpenError();

// Whether a failed open or channel operation may succeed when tried again
// later: the broker could not be reached (a refused or timed-out connect, a TLS
// failure such as a certificate that is not yet valid on a board whose clock is
// still unset), or the connection was lost or closed by a broker shutting down.
// False when the broker refused the request (access refused, unknown virtual
// host, 406 on a declaration) and for a malformed URI.
bool mayRetry(const Error& error);

class ClientChannel;

// The largest message body the client keeps. The broker accepts far larger
// ones; a body past this is read off the wire and counted, never stored, and
// its delivery comes with bodyTooLarge set and an empty body.
inline constexpr std::uint64_t kBodyLimit = std::uint64_t{4} << 20;  // 4 MiB

// A message handed to a consumer. It remembers the client channel it arrived on,
// so that its acknowledgement goes to that channel.
struct Delivery {
    std::string body;
    std::optional<std::string> contentType;
    std::optional<std::string> correlationId;
    std::optional<std::string> replyTo;
    std::string consumerTag;
    std::string exchange;
    std::string routingKey;
    std::uint64_t deliveryTag = 0;
    bool redelivered = false;
    // The size the broker announced; with bodyTooLarge, `body` stays empty.
    std::uint64_t bodySize = 0;
    bool bodyTooLarge = false;
    std::shared_ptr<ClientChannel> channel;

    Status ack(bool multiple = false) const;
};

// Receives the deliveries of one subscription. Both calls come from the
// connection's I/O thread and must not block: a consumer that takes time hands
// the delivery to a task of its own.
class Consumer {
public:
    virtual ~Consumer() = default;
    virtual void deliver(Delivery delivery) = 0;
    // The subscription has ended: its channel was lost or closed, or the broker
    // cancelled it. Returns the delivery tags handed to deliver() that will never
    // be acted upon; on a channel that lives on they go back to the queue. No
    // delivery of an ended subscription may reach a reader: the broker gives it
    // to the next consumer.
    virtual std::vector<std::uint64_t> end() = 0;
};

// Reports a publish that failed, on whichever thread found out (the I/O thread
// included), so it must not block.
using PublishFailure = std::function<void(const Error& error)>;
// What basic.publish sends. Only the properties set here go on the wire.
struct Publishing {
    std::optional<std::string> contentType;
    std::optional<std::string> correlationId;
    std::optional<std::string> replyTo;
    bool persistent = false;
    std::string body;
};

struct QueueDeclaration {
    std::string name;
    bool passive = false;
    bool durable = false;
    bool autoDelete = false;
    bool exclusive = false;
    bool noWait = false;
    FieldTable arguments;
};

struct ConsumeArguments {
    std::string queue;
    std::string consumer;
    bool autoAck = false;
    bool exclusive = false;
    bool noLocal = false;
    bool noWait = false;
    FieldTable arguments;
};

namespace detail {
struct ConnectionCore;
struct ChannelState;
struct ConsumerQueue;
}  // namespace detail

// The deliveries of one consumer, buffered inside the client; it ends when the
// channel is closed or the broker cancels the consumer.
class DeliveryStream {
public:
    DeliveryStream(std::shared_ptr<ClientChannel> channel, std::shared_ptr<detail::ConsumerQueue> queue);
    // The next delivery; nullopt once the stream has ended or `stop` is requested.
    std::optional<Delivery> next(std::stop_token stop);

private:
    std::shared_ptr<ClientChannel> channel_;
    std::shared_ptr<detail::ConsumerQueue> queue_;
};

class ClientConnection {
public:
    // Connects, logs in and starts the I/O thread.
    static Result<std::shared_ptr<ClientConnection>> open(std::string_view uri,
                                                          const ConnectionSettings& settings = {});
    // Closes cleanly when still open, and joins the I/O thread.
    ~ClientConnection();
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    Result<std::shared_ptr<ClientChannel>> openChannel();
    // Sends connection.close and ends every channel without an error.
    Status close();
    bool isClosed() const;
    // Waits until the connection has ended: the error that ended it, or nullopt
    // for a clean close. nullopt (outer) when `stop` is requested first.
    std::optional<CloseReason> waitClosed(std::stop_token stop) const;
    // The heartbeat interval agreed with the broker.
    std::chrono::seconds heartbeat() const;
    // How the connection ended; nullopt (outer) while it is open.
    std::optional<CloseReason> closeReason() const;
    // Runs `listener` once the connection has ended (at once if it has), on the
    // thread that ended it; it must not block.
    void onClose(CloseSignal::Listener listener) const;

    explicit ClientConnection(std::shared_ptr<detail::ConnectionCore> core);

private:
    std::shared_ptr<detail::ConnectionCore> core_;
};

class ClientChannel : public std::enable_shared_from_this<ClientChannel> {
public:
    ClientChannel(std::shared_ptr<detail::ConnectionCore> core, std::shared_ptr<detail::ChannelState> state);

    // queue.declare; returns the queue name from declare-ok.
    Result<std::string> declareQueue(const QueueDeclaration& declaration);
    Status qos(std::uint32_t prefetchSize, std::uint16_t prefetchCount, bool global);
    // Subscribes with a buffer the stream reads from.
    Result<std::shared_ptr<DeliveryStream>> consume(const ConsumeArguments& arguments);
    // Subscribes `consumer`, which gets every delivery on the I/O thread.
    Status subscribe(const ConsumeArguments& arguments, std::shared_ptr<Consumer> consumer);
    Status publish(const std::string& exchange, const std::string& routingKey, bool mandatory, bool immediate,
                   const Publishing& message);
    // Publishes `message` (mandatory and immediate off) and then acknowledges
    // `request` singly on the channel it arrived on, in one request to the I/O
    // thread that nobody waits for. The acknowledgement also goes out when the
    // publish failed; `failed` hears of that failure. A request that came over
    // another connection is not acknowledged here: that connection is gone, and
    // the broker delivers the request again.
    void publishThenAck(const std::string& exchange, const std::string& routingKey, Publishing message,
                        const Delivery& request, PublishFailure failed);
    Status ack(std::uint64_t deliveryTag, bool multiple);
    // Sends channel.close and ends the channel's consumers without an error.
    Status close();
    bool isClosed() const;
    std::optional<CloseReason> waitClosed(std::stop_token stop) const;
    std::optional<CloseReason> closeReason() const;
    void onClose(CloseSignal::Listener listener) const;
    std::uint16_t id() const;

private:
    std::shared_ptr<detail::ConnectionCore> core_;
    std::shared_ptr<detail::ChannelState> state_;
};

}  // namespace tillpod::rabbitmq
