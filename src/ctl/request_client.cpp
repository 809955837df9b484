#include "ctl/request_client.hpp"

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <openssl/ssl.h>
#include <sys/time.h>

#include <random>

#include "common/strprintf.hpp"

namespace tillpod::ctl {

namespace {

using Clock = std::chrono::steady_clock;

constexpr amqp_channel_t kChannel = 1;

std::unexpected<RequestError> failure(RequestFailure kind, std::string message) {
    return std::unexpected<RequestError>(RequestError{kind, Error(std::move(message))});
}

std::string bytesText(amqp_bytes_t bytes) {
    return bytes.len == 0 ? std::string() : std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

amqp_bytes_t bytesOf(const std::string& text) { return amqp_bytes_t{text.size(), const_cast<char*>(text.data())}; }

// 128 random bits as hexadecimal text.
std::string newCorrelationId() {
    std::random_device random;
    std::string id;
    for (int i = 0; i < 4; ++i) id += strprintf("%08x", static_cast<unsigned>(random()));
    return id;
}

// The text of a failed RPC's reply: the broker's close reason or the library's error.
std::string replyText(const amqp_rpc_reply_t& reply) {
    switch (reply.reply_type) {
        case AMQP_RESPONSE_SERVER_EXCEPTION:
            if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
                const auto* close = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
                return strprintf("%u %s", close->reply_code, bytesText(close->reply_text).c_str());
            }
            if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
                const auto* close = static_cast<const amqp_channel_close_t*>(reply.reply.decoded);
                return strprintf("%u %s", close->reply_code, bytesText(close->reply_text).c_str());
            }
            return "the broker answered with an unexpected method";
        case AMQP_RESPONSE_LIBRARY_EXCEPTION:
            return amqp_error_string2(reply.library_error);
        default:
            return "no answer";
    }
}

// One connection for one request; closed on every way out.
class Session {
public:
    Session(const rabbitmq::BrokerUri& broker, Clock::time_point deadline)
        : broker_(broker), deadline_(deadline), state_(amqp_new_connection()) {}
    ~Session() {
        if (state_ == nullptr) return;
        if (loggedIn_) {
            // A broker that stopped answering must not hold the program much
            // past its time limit.
            timeval closing{1, 0};
            amqp_set_rpc_timeout(state_, &closing);
            if (channelOpen_) (void)amqp_channel_close(state_, kChannel, AMQP_REPLY_SUCCESS);
            (void)amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
        }
        amqp_destroy_connection(state_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    std::expected<std::string, RequestError> request(const std::string& queue, const std::string& body) {
        if (state_ == nullptr) return failure(RequestFailure::BrokerUnavailable, "out of memory");
        if (auto opened = open(); !opened) return std::unexpected(opened.error());
        auto replyQueue = declareReplyQueue();
        if (!replyQueue) return std::unexpected(replyQueue.error());
        const std::string correlationId = newCorrelationId();
        if (auto published = publish(queue, body, *replyQueue, correlationId); !published) {
            return std::unexpected(published.error());
        }
        return awaitReply(queue, correlationId);
    }

private:
    std::string where() const { return strprintf("%s:%u", broker_.host.c_str(), static_cast<unsigned>(broker_.port)); }

    // What is left of the time limit, at least a millisecond.
    timeval remaining() const {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now());
        const long long us = std::max<long long>(left.count(), 1000);
        timeval tv{};
        tv.tv_sec = static_cast<decltype(tv.tv_sec)>(us / 1'000'000);
        tv.tv_usec = static_cast<decltype(tv.tv_usec)>(us % 1'000'000);
        return tv;
    }

    std::unexpected<RequestError> brokerFailure(const std::string& what) const {
        return failure(RequestFailure::BrokerUnavailable, what);
    }

    std::expected<void, RequestError> open() {
        amqp_socket_t* socket = broker_.tls ? amqp_ssl_socket_new(state_) : amqp_tcp_socket_new(state_);
        if (socket == nullptr) return brokerFailure("creating the socket failed");
        if (broker_.tls) {
            // The system's trusted roots (OpenSSL's SSL_CERT_FILE may replace
            // them), peer and host-name checks, TLS 1.2 or later.
            auto* context = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
            if (context == nullptr || SSL_CTX_set_default_verify_paths(context) != 1) {
                return brokerFailure("loading the system's trusted certificates failed");
            }
            amqp_ssl_socket_set_verify_peer(socket, 1);
            amqp_ssl_socket_set_verify_hostname(socket, 1);
            if (amqp_ssl_socket_set_ssl_versions(socket, AMQP_TLSv1_2, AMQP_TLSvLATEST) != AMQP_STATUS_OK) {
                return brokerFailure("setting the TLS versions failed");
            }
        }
        timeval connectTimeout = remaining();
        if (const int status = amqp_socket_open_noblock(socket, broker_.host.c_str(), broker_.port, &connectTimeout);
            status != AMQP_STATUS_OK) {
            return brokerFailure(strprintf("cannot reach the broker at %s: %s", where().c_str(),
                                           amqp_error_string2(status)));
        }
        timeval handshake = remaining();
        amqp_set_handshake_timeout(state_, &handshake);
        const amqp_rpc_reply_t login = amqp_login(state_, broker_.vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, 0,
                                                  AMQP_SASL_METHOD_PLAIN, broker_.user.c_str(),
                                                  broker_.password.c_str());
        if (login.reply_type != AMQP_RESPONSE_NORMAL) {
            return brokerFailure(strprintf("the broker at %s refused the login of user %s to virtual host %s: %s",
                                           where().c_str(), broker_.user.c_str(), broker_.vhost.c_str(),
                                           replyText(login).c_str()));
        }
        loggedIn_ = true;
        timeval rpc = remaining();
        amqp_set_rpc_timeout(state_, &rpc);
        amqp_channel_open(state_, kChannel);
        if (const amqp_rpc_reply_t opened = amqp_get_rpc_reply(state_); opened.reply_type != AMQP_RESPONSE_NORMAL) {
            return brokerFailure("opening a channel failed: " + replyText(opened));
        }
        channelOpen_ = true;
        return {};
    }

    // A server-named queue that only this connection uses and that goes with it.
    std::expected<std::string, RequestError> declareReplyQueue() {
        const amqp_queue_declare_ok_t* declared =
            amqp_queue_declare(state_, kChannel, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
        if (declared == nullptr) {
            return brokerFailure("declaring the reply queue failed: " + replyText(amqp_get_rpc_reply(state_)));
        }
        const std::string name = bytesText(declared->queue);
        amqp_basic_consume(state_, kChannel, bytesOf(name), amqp_empty_bytes, 0, 1, 1, amqp_empty_table);
        if (const amqp_rpc_reply_t consumed = amqp_get_rpc_reply(state_); consumed.reply_type != AMQP_RESPONSE_NORMAL) {
            return brokerFailure("consuming from the reply queue failed: " + replyText(consumed));
        }
        return name;
    }

    std::expected<void, RequestError> publish(const std::string& queue, const std::string& body,
                                              const std::string& replyQueue, const std::string& correlationId) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
        const std::string expiration = std::to_string(std::max<long long>(left.count(), 1));
        amqp_basic_properties_t properties{};
        properties._flags = AMQP_BASIC_REPLY_TO_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG | AMQP_BASIC_EXPIRATION_FLAG |
                            AMQP_BASIC_DELIVERY_MODE_FLAG;
        properties.reply_to = bytesOf(replyQueue);
        properties.correlation_id = bytesOf(correlationId);
        properties.expiration = bytesOf(expiration);
        properties.delivery_mode = AMQP_DELIVERY_NONPERSISTENT;
        // Mandatory: a request that no queue takes comes back at once.
        if (const int status = amqp_basic_publish(state_, kChannel, amqp_empty_bytes, bytesOf(queue), 1, 0,
                                                  &properties, bytesOf(body));
            status != AMQP_STATUS_OK) {
            return brokerFailure(strprintf("sending the request failed: %s", amqp_error_string2(status)));
        }
        return {};
    }

    // A frame other than a delivery arrived: a returned request, or the broker
    // closing the channel or the connection.
    std::expected<void, RequestError> handleOtherFrame(const std::string& queue) {
        amqp_frame_t frame{};
        timeval wait = remaining();
        if (const int status = amqp_simple_wait_frame_noblock(state_, &frame, &wait); status != AMQP_STATUS_OK) {
            if (status == AMQP_STATUS_TIMEOUT) {
                return failure(RequestFailure::NoReply, "no reply from " + queue + " in time");
            }
            return brokerFailure(strprintf("the connection to the broker broke: %s", amqp_error_string2(status)));
        }
        if (frame.frame_type != AMQP_FRAME_METHOD) return {};
        switch (frame.payload.method.id) {
            case AMQP_BASIC_RETURN_METHOD: {
                amqp_message_t returned{};
                const amqp_rpc_reply_t read = amqp_read_message(state_, frame.channel, &returned, 0);
                if (read.reply_type == AMQP_RESPONSE_NORMAL) amqp_destroy_message(&returned);
                return failure(RequestFailure::NoSuchQueue, "the broker has no queue named " + queue);
            }
            case AMQP_CHANNEL_CLOSE_METHOD: {
                const auto* close = static_cast<const amqp_channel_close_t*>(frame.payload.method.decoded);
                const std::string reason = strprintf("%u %s", close->reply_code, bytesText(close->reply_text).c_str());
                amqp_channel_close_ok_t ok{};
                (void)amqp_send_method(state_, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
                channelOpen_ = false;
                return brokerFailure("the broker closed the channel: " + reason);
            }
            case AMQP_CONNECTION_CLOSE_METHOD: {
                const auto* close = static_cast<const amqp_connection_close_t*>(frame.payload.method.decoded);
                const std::string reason = strprintf("%u %s", close->reply_code, bytesText(close->reply_text).c_str());
                amqp_connection_close_ok_t ok{};
                (void)amqp_send_method(state_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
                loggedIn_ = false;
                return brokerFailure("the broker closed the connection: " + reason);
            }
            default:
                return {};
        }
    }

    std::expected<std::string, RequestError> awaitReply(const std::string& queue, const std::string& correlationId) {
        for (;;) {
            amqp_maybe_release_buffers(state_);
            amqp_envelope_t envelope{};
            timeval wait = remaining();
            const amqp_rpc_reply_t received = amqp_consume_message(state_, &envelope, &wait, 0);
            if (received.reply_type == AMQP_RESPONSE_NORMAL) {
                const amqp_basic_properties_t& properties = envelope.message.properties;
                const bool ours = (properties._flags & AMQP_BASIC_CORRELATION_ID_FLAG) != 0 &&
                                  bytesText(properties.correlation_id) == correlationId;
                std::string body = bytesText(envelope.message.body);
                amqp_destroy_envelope(&envelope);
                if (ours) return body;
                continue;  // a stray message: not the answer to this request
            }
            if (received.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
                if (received.library_error == AMQP_STATUS_TIMEOUT) {
                    return failure(RequestFailure::NoReply, "no reply from " + queue + " in time");
                }
                if (received.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
                    if (auto handled = handleOtherFrame(queue); !handled) return std::unexpected(handled.error());
                    continue;
                }
            }
            return brokerFailure("waiting for the reply failed: " + replyText(received));
        }
    }

    const rabbitmq::BrokerUri& broker_;
    const Clock::time_point deadline_;
    amqp_connection_state_t state_;
    bool loggedIn_ = false;
    bool channelOpen_ = false;
};

}  // namespace

std::expected<std::string, RequestError> sendRequest(const rabbitmq::BrokerUri& broker, const std::string& queue,
                                                     const std::string& body, std::chrono::milliseconds timeout) {
    Session session(broker, Clock::now() + timeout);
    return session.request(queue, body);
}

}  // namespace tillpod::ctl
