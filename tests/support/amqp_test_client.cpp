#include "support/amqp_test_client.hpp"

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <sys/time.h>

#include <algorithm>
#include <vector>

namespace tillpod::testing {

namespace {

using Clock = std::chrono::steady_clock;

constexpr amqp_channel_t kPublishChannel = 1;
constexpr amqp_channel_t kAdminChannel = 2;

constexpr auto kConnectTimeout = std::chrono::seconds(5);
// Also bounds every RPC, so a frozen broker makes an operation fail, not hang.
constexpr auto kRpcTimeout = std::chrono::seconds(10);
constexpr auto kConfirmTimeout = std::chrono::seconds(10);
constexpr auto kCloseTimeout = std::chrono::seconds(2);

timeval toTimeval(std::chrono::milliseconds duration) {
    if (duration.count() < 0) duration = std::chrono::milliseconds(0);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(duration.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((duration.count() % 1000) * 1000);
    return tv;
}

std::chrono::milliseconds remaining(Clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// rabbitmq-c takes byte strings by pointer and length; it does not write to them.
amqp_bytes_t bytes(const std::string& text) {
    amqp_bytes_t b;
    b.len = text.size();
    b.bytes = const_cast<char*>(text.data());
    return b;
}

std::string text(amqp_bytes_t b) {
    return b.len == 0 ? std::string() : std::string(static_cast<const char*>(b.bytes), b.len);
}

void fillFromMessage(AmqpTestClient::Reply& reply, const amqp_message_t& message) {
    reply.body = text(message.body);
    const amqp_basic_properties_t& p = message.properties;
    reply.flags = p._flags;
    if (p._flags & AMQP_BASIC_CONTENT_TYPE_FLAG) reply.contentType = text(p.content_type);
    if (p._flags & AMQP_BASIC_CORRELATION_ID_FLAG) reply.correlationId = text(p.correlation_id);
    if (p._flags & AMQP_BASIC_REPLY_TO_FLAG) reply.replyTo = text(p.reply_to);
    if (p._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) reply.deliveryMode = p.delivery_mode;
}

std::string describeClose(int code, amqp_bytes_t replyText) { return std::to_string(code) + " " + text(replyText); }

}  // namespace

void AmqpTestClient::ConnectionDeleter::operator()(amqp_connection_state_t connection) const {
    amqp_destroy_connection(connection);
}

AmqpTestClient::AmqpTestClient(std::uint16_t port) {
    connect("127.0.0.1", port, "guest", "guest", "/", false, {});
}

AmqpTestClient::AmqpTestClient(const std::string& url, const std::string& caFile) {
    // amqp_parse_url cuts the string it is given into pieces.
    std::vector<char> buffer(url.begin(), url.end());
    buffer.push_back('\0');
    amqp_connection_info info{};
    // The URL holds the password: it stays out of the message.
    if (amqp_parse_url(buffer.data(), &info) != AMQP_STATUS_OK) throw std::runtime_error("not an AMQP URL");
    connect(info.host, info.port, info.user, info.password, info.vhost, info.ssl != 0, caFile);
}

AmqpTestClient::~AmqpTestClient() {
    if (conn_ && connected_) {
        // A goodbye, but bounded: the broker may be frozen or gone.
        const timeval shortWait = toTimeval(kCloseTimeout);
        amqp_set_rpc_timeout(conn_.get(), &shortWait);
        amqp_connection_close(conn_.get(), AMQP_REPLY_SUCCESS);
    }
}

void AmqpTestClient::connect(const std::string& host, int port, const std::string& user, const std::string& password,
                             const std::string& vhost, bool tls, const std::string& caFile) {
    peer_ = host + ":" + std::to_string(port);
    conn_.reset(amqp_new_connection());
    if (!conn_) throw std::runtime_error("amqp_new_connection failed");
    amqp_socket_t* socket = tls ? amqp_ssl_socket_new(conn_.get()) : amqp_tcp_socket_new(conn_.get());
    if (socket == nullptr) throw std::runtime_error("cannot create a socket for " + peer_);
    if (tls) {
        amqp_ssl_socket_set_verify_peer(socket, 1);
        amqp_ssl_socket_set_verify_hostname(socket, 1);
        if (!caFile.empty() && amqp_ssl_socket_set_cacert(socket, caFile.c_str()) != AMQP_STATUS_OK) {
            throw std::runtime_error("cannot load CA file " + caFile);
        }
    }
    const timeval connectTimeout = toTimeval(kConnectTimeout);
    const int opened = amqp_socket_open_noblock(socket, host.c_str(), port, &connectTimeout);
    if (opened != AMQP_STATUS_OK) {
        throw std::runtime_error("cannot connect to " + peer_ + ": " + amqp_error_string2(opened));
    }
    amqp_set_handshake_timeout(conn_.get(), &connectTimeout);
    const timeval rpcTimeout = toTimeval(kRpcTimeout);
    amqp_set_rpc_timeout(conn_.get(), &rpcTimeout);

    const amqp_rpc_reply_t login = amqp_login(conn_.get(), vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, 0,
                                              AMQP_SASL_METHOD_PLAIN, user.c_str(), password.c_str());
    if (login.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
        throw std::runtime_error("login to " + peer_ + " failed: " + amqp_error_string2(login.library_error));
    }
    if (login.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && login.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        const auto* close = static_cast<const amqp_connection_close_t*>(login.reply.decoded);
        throw AmqpServerError(close->reply_code,
                              "login to " + peer_ + " refused: " + describeClose(close->reply_code, close->reply_text));
    }
    if (login.reply_type != AMQP_RESPONSE_NORMAL) throw std::runtime_error("login to " + peer_ + " failed");
    connected_ = true;
    ensureAdminChannel();
    ensurePublishChannel();
}

void AmqpTestClient::requireConnected() const {
    if (!connected_) throw std::runtime_error("AMQP connection to " + peer_ + " is closed");
}

void AmqpTestClient::lost(const std::string& what, int status) {
    connected_ = false;
    throw std::runtime_error(what + " (" + peer_ + "): " + amqp_error_string2(status));
}

void AmqpTestClient::check(const amqp_rpc_reply_t& reply, amqp_channel_t channel, const std::string& what) {
    switch (reply.reply_type) {
        case AMQP_RESPONSE_NORMAL:
            return;
        case AMQP_RESPONSE_LIBRARY_EXCEPTION:
            lost(what, reply.library_error);
        case AMQP_RESPONSE_SERVER_EXCEPTION:
            if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
                const auto* close = static_cast<const amqp_channel_close_t*>(reply.reply.decoded);
                const int code = close->reply_code;
                lastChannelError_ = describeClose(code, close->reply_text);
                amqp_channel_close_ok_t ok{};
                amqp_send_method(conn_.get(), channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
                (channel == kPublishChannel ? publishChannelOpen_ : adminChannelOpen_) = false;
                amqp_maybe_release_buffers_on_channel(conn_.get(), channel);
                throw AmqpServerError(code, what + ": channel closed by the broker: " + lastChannelError_);
            }
            if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
                const auto* close = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
                const int code = close->reply_code;
                const std::string why = describeClose(code, close->reply_text);
                amqp_connection_close_ok_t ok{};
                amqp_send_method(conn_.get(), 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
                connected_ = false;
                throw AmqpServerError(code, what + ": connection closed by the broker: " + why);
            }
            throw std::runtime_error(what + ": unexpected reply from the broker");
        case AMQP_RESPONSE_NONE:
            break;
    }
    throw std::runtime_error(what + ": no reply from the broker");
}

void AmqpTestClient::ensureAdminChannel() {
    requireConnected();
    if (adminChannelOpen_) return;
    amqp_channel_open(conn_.get(), kAdminChannel);
    check(amqp_get_rpc_reply(conn_.get()), kAdminChannel, "channel.open");
    adminChannelOpen_ = true;
}

void AmqpTestClient::ensurePublishChannel() {
    requireConnected();
    if (publishChannelOpen_) return;
    amqp_channel_open(conn_.get(), kPublishChannel);
    check(amqp_get_rpc_reply(conn_.get()), kPublishChannel, "channel.open");
    publishChannelOpen_ = true;
    lastPublished_ = lastConfirmed_ = lastNacked_ = 0;
    amqp_confirm_select(conn_.get(), kPublishChannel);
    check(amqp_get_rpc_reply(conn_.get()), kPublishChannel, "confirm.select");
    if (replyQueue_.empty()) {
        // Exclusive but not auto-delete: it outlives a closed channel, and goes
        // with the connection.
        const amqp_queue_declare_ok_t* declared =
            amqp_queue_declare(conn_.get(), kPublishChannel, amqp_empty_bytes, 0, 0, 1, 0, amqp_empty_table);
        check(amqp_get_rpc_reply(conn_.get()), kPublishChannel, "declaring the reply queue");
        replyQueue_ = text(declared->queue);
    }
    amqp_basic_consume(conn_.get(), kPublishChannel, bytes(replyQueue_), amqp_empty_bytes, 0, 1, 1, amqp_empty_table);
    check(amqp_get_rpc_reply(conn_.get()), kPublishChannel, "consuming from the reply queue");
}

bool AmqpTestClient::pump(Clock::time_point deadline) {
    requireConnected();
    amqp_frame_t frame;
    const timeval wait = toTimeval(remaining(deadline));
    const int status = amqp_simple_wait_frame_noblock(conn_.get(), &frame, &wait);
    if (status == AMQP_STATUS_TIMEOUT) return false;
    if (status != AMQP_STATUS_OK) lost("waiting for the broker", status);
    if (frame.frame_type != AMQP_FRAME_METHOD) return true;

    switch (frame.payload.method.id) {
        case AMQP_BASIC_DELIVER_METHOD: {
            const auto* deliver = static_cast<const amqp_basic_deliver_t*>(frame.payload.method.decoded);
            Reply reply;
            reply.exchange = text(deliver->exchange);
            reply.routingKey = text(deliver->routing_key);
            reply.redelivered = deliver->redelivered != 0;
            amqp_message_t message;
            const amqp_rpc_reply_t read = amqp_read_message(conn_.get(), frame.channel, &message, 0);
            if (read.reply_type != AMQP_RESPONSE_NORMAL) lost("reading a delivery", read.library_error);
            fillFromMessage(reply, message);
            amqp_destroy_message(&message);
            replies_.push_back(std::move(reply));
            break;
        }
        case AMQP_BASIC_ACK_METHOD: {
            const auto* ack = static_cast<const amqp_basic_ack_t*>(frame.payload.method.decoded);
            lastConfirmed_ = std::max<std::uint64_t>(lastConfirmed_, ack->delivery_tag);
            break;
        }
        case AMQP_BASIC_NACK_METHOD: {
            const auto* nack = static_cast<const amqp_basic_nack_t*>(frame.payload.method.decoded);
            lastNacked_ = std::max<std::uint64_t>(lastNacked_, nack->delivery_tag);
            break;
        }
        case AMQP_BASIC_RETURN_METHOD: {
            // Only mandatory messages come back, and this client sends none; read
            // the content anyway so the stream stays in step.
            amqp_message_t message;
            const amqp_rpc_reply_t read = amqp_read_message(conn_.get(), frame.channel, &message, 0);
            if (read.reply_type != AMQP_RESPONSE_NORMAL) lost("reading a returned message", read.library_error);
            amqp_destroy_message(&message);
            break;
        }
        case AMQP_CHANNEL_CLOSE_METHOD: {
            const auto* close = static_cast<const amqp_channel_close_t*>(frame.payload.method.decoded);
            lastChannelError_ = describeClose(close->reply_code, close->reply_text);
            amqp_channel_close_ok_t ok{};
            amqp_send_method(conn_.get(), frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
            if (frame.channel == kPublishChannel) publishChannelOpen_ = false;
            if (frame.channel == kAdminChannel) adminChannelOpen_ = false;
            break;
        }
        case AMQP_CONNECTION_CLOSE_METHOD: {
            const auto* close = static_cast<const amqp_connection_close_t*>(frame.payload.method.decoded);
            const int code = close->reply_code;
            const std::string why = describeClose(code, close->reply_text);
            amqp_connection_close_ok_t ok{};
            amqp_send_method(conn_.get(), 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
            connected_ = false;
            throw AmqpServerError(code, "connection to " + peer_ + " closed by the broker: " + why);
        }
        default:
            break;
    }
    amqp_maybe_release_buffers_on_channel(conn_.get(), frame.channel);
    return true;
}

void AmqpTestClient::publish(const Request& request) {
    ensurePublishChannel();
    amqp_basic_properties_t properties{};
    properties._flags = 0;
    const std::string replyTo =
        request.replyTo ? (*request.replyTo == kOwnReplyQueue ? replyQueue_ : *request.replyTo) : std::string();
    if (request.replyTo) {
        properties._flags |= AMQP_BASIC_REPLY_TO_FLAG;
        properties.reply_to = bytes(replyTo);
    }
    if (request.correlationId) {
        properties._flags |= AMQP_BASIC_CORRELATION_ID_FLAG;
        properties.correlation_id = bytes(*request.correlationId);
    }
    if (request.contentType) {
        properties._flags |= AMQP_BASIC_CONTENT_TYPE_FLAG;
        properties.content_type = bytes(*request.contentType);
    }
    if (request.persistent) {
        properties._flags |= AMQP_BASIC_DELIVERY_MODE_FLAG;
        properties.delivery_mode = AMQP_DELIVERY_PERSISTENT;
    }
    const std::string what = "publishing to " + request.queue;
    const int status = amqp_basic_publish(conn_.get(), kPublishChannel, amqp_empty_bytes, bytes(request.queue), 0, 0,
                                          &properties, bytes(request.body));
    if (status != AMQP_STATUS_OK) lost(what, status);

    // Confirms make the publish synchronous: once it returns the broker holds the
    // message, so a test may stop or kill the broker right away.
    const std::uint64_t tag = ++lastPublished_;
    const auto deadline = Clock::now() + kConfirmTimeout;
    while (lastConfirmed_ < tag && lastNacked_ < tag) {
        if (!publishChannelOpen_) {
            throw std::runtime_error(what + ": channel closed by the broker: " + lastChannelError_);
        }
        if (!pump(deadline)) throw std::runtime_error(what + ": no confirm from the broker within 10 s");
    }
    if (lastConfirmed_ < tag) throw std::runtime_error(what + ": the broker refused the message (nack)");
}

std::optional<AmqpTestClient::Reply> AmqpTestClient::takeReply(const std::optional<std::string>& correlationId) {
    const auto found = std::find_if(replies_.begin(), replies_.end(), [&](const Reply& reply) {
        return !correlationId || reply.correlationId == correlationId;
    });
    if (found == replies_.end()) return std::nullopt;
    Reply reply = std::move(*found);
    replies_.erase(found);
    return reply;
}

std::optional<AmqpTestClient::Reply> AmqpTestClient::waitReply(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (auto reply = takeReply(std::nullopt)) return reply;
        ensurePublishChannel();  // the reply consumer lives there
        if (!pump(deadline)) return std::nullopt;
    }
}

std::optional<AmqpTestClient::Reply> AmqpTestClient::request(const std::string& queue, const std::string& body,
                                                             const std::string& correlationId,
                                                             std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    publish({.queue = queue, .body = body, .replyTo = kOwnReplyQueue, .correlationId = correlationId});
    for (;;) {
        if (auto reply = takeReply(correlationId)) return reply;
        ensurePublishChannel();
        if (!pump(deadline)) return std::nullopt;
    }
}

std::optional<AmqpTestClient::Reply> AmqpTestClient::get(const std::string& queue) {
    ensureAdminChannel();
    const std::string what = "basic.get from " + queue;
    const amqp_rpc_reply_t got = amqp_basic_get(conn_.get(), kAdminChannel, bytes(queue), 1);
    check(got, kAdminChannel, what);
    if (got.reply.id != AMQP_BASIC_GET_OK_METHOD) return std::nullopt;
    const auto* ok = static_cast<const amqp_basic_get_ok_t*>(got.reply.decoded);
    Reply reply;
    reply.exchange = text(ok->exchange);
    reply.routingKey = text(ok->routing_key);
    reply.redelivered = ok->redelivered != 0;
    amqp_message_t message;
    const amqp_rpc_reply_t read = amqp_read_message(conn_.get(), kAdminChannel, &message, 0);
    if (read.reply_type != AMQP_RESPONSE_NORMAL) lost(what, read.library_error);
    fillFromMessage(reply, message);
    amqp_destroy_message(&message);
    amqp_maybe_release_buffers_on_channel(conn_.get(), kAdminChannel);
    return reply;
}

void AmqpTestClient::declareQueue(const std::string& name, bool durable, std::optional<std::string> queueType) {
    ensureAdminChannel();
    amqp_table_entry_t typeEntry;
    amqp_table_t arguments = amqp_empty_table;
    if (queueType) {
        typeEntry.key = amqp_cstring_bytes("x-queue-type");
        typeEntry.value.kind = AMQP_FIELD_KIND_UTF8;
        typeEntry.value.value.bytes = bytes(*queueType);
        arguments.num_entries = 1;
        arguments.entries = &typeEntry;
    }
    amqp_queue_declare(conn_.get(), kAdminChannel, bytes(name), 0, durable ? 1 : 0, 0, 0, arguments);
    check(amqp_get_rpc_reply(conn_.get()), kAdminChannel, "declaring queue " + name);
    amqp_maybe_release_buffers_on_channel(conn_.get(), kAdminChannel);
}

void AmqpTestClient::deleteQueue(const std::string& name) {
    ensureAdminChannel();
    amqp_queue_delete(conn_.get(), kAdminChannel, bytes(name), 0, 0);
    check(amqp_get_rpc_reply(conn_.get()), kAdminChannel, "deleting queue " + name);
    amqp_maybe_release_buffers_on_channel(conn_.get(), kAdminChannel);
}

AmqpTestClient::QueueState AmqpTestClient::queueState(const std::string& name) {
    ensureAdminChannel();
    const amqp_queue_declare_ok_t* declared =
        amqp_queue_declare(conn_.get(), kAdminChannel, bytes(name), 1, 0, 0, 0, amqp_empty_table);
    check(amqp_get_rpc_reply(conn_.get()), kAdminChannel, "passive declare of queue " + name);
    QueueState state{declared->message_count, declared->consumer_count};
    amqp_maybe_release_buffers_on_channel(conn_.get(), kAdminChannel);
    return state;
}

bool amqpLoginSucceeds(std::uint16_t port, std::chrono::milliseconds timeout) {
    std::unique_ptr<amqp_connection_state_t_, void (*)(amqp_connection_state_t)> conn(
        amqp_new_connection(), [](amqp_connection_state_t c) { amqp_destroy_connection(c); });
    if (!conn) return false;
    amqp_socket_t* socket = amqp_tcp_socket_new(conn.get());
    if (socket == nullptr) return false;
    const timeval limit = toTimeval(timeout);
    if (amqp_socket_open_noblock(socket, "127.0.0.1", port, &limit) != AMQP_STATUS_OK) return false;
    amqp_set_handshake_timeout(conn.get(), &limit);
    amqp_set_rpc_timeout(conn.get(), &limit);
    const amqp_rpc_reply_t login =
        amqp_login(conn.get(), "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest");
    if (login.reply_type != AMQP_RESPONSE_NORMAL) return false;
    amqp_connection_close(conn.get(), AMQP_REPLY_SUCCESS);
    return true;
}

}  // namespace tillpod::testing
