#include "rabbitmq/dial.hpp"

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include "rabbitmq/amqp_wire.hpp"
#include "rabbitmq/broker_uri.hpp"
#include "rabbitmq/heartbeat.hpp"

namespace tillpod::rabbitmq::detail {

namespace {

timeval toTimeval(std::chrono::milliseconds duration) {
    if (duration.count() < 0) duration = std::chrono::milliseconds(0);
    timeval tv{};
    tv.tv_sec = static_cast<decltype(tv.tv_sec)>(duration.count() / 1000);
    tv.tv_usec = static_cast<decltype(tv.tv_usec)>((duration.count() % 1000) * 1000);
    return tv;
}

// rabbitmq-c leaves the TLS context's trust store empty: load the system's
// roots (or the given CA file) ourselves, and insist on TLS 1.2 or later with
// peer and host-name checks.
Status prepareTls(amqp_socket_t* socket, const ConnectionSettings& settings) {
    if (settings.caFile.empty()) {
        auto* context = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
        if (context == nullptr || SSL_CTX_set_default_verify_paths(context) != 1) {
            return fail("loading the system's trusted certificates failed");
        }
    } else if (const int status = amqp_ssl_socket_set_cacert(socket, settings.caFile.c_str()); status != AMQP_STATUS_OK) {
        return fail("loading the trusted certificates failed: " + std::string(amqp_error_string2(status)), status);
    }
    amqp_ssl_socket_set_verify_peer(socket, 1);
    amqp_ssl_socket_set_verify_hostname(socket, 1);
    if (const int status = amqp_ssl_socket_set_ssl_versions(socket, AMQP_TLSv1_2, AMQP_TLSvLATEST);
        status != AMQP_STATUS_OK) {
        return fail("setting the TLS versions failed: " + std::string(amqp_error_string2(status)), status);
    }
    return {};
}

Error loginError(const amqp_rpc_reply_t& reply) {
    switch (reply.reply_type) {
        case AMQP_RESPONSE_SERVER_EXCEPTION:
            if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
                const auto* close = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
                return brokerError(close->reply_code, close->reply_text);
            }
            return Error("the broker refused the login");
        case AMQP_RESPONSE_LIBRARY_EXCEPTION:
            if (reply.library_error == AMQP_STATUS_CONNECTION_CLOSED || reply.library_error == AMQP_STATUS_SOCKET_CLOSED) {
                return Error("the broker closed the connection during the login (refused credentials or virtual host?)",
                             reply.library_error);
            }
            return libraryError(reply.library_error);
        default:
            return Error("no answer to the login");
    }
}

// Logs in with SASL PLAIN. The client properties add the capabilities
// consumer_cancel_notify and connection.blocked to rabbitmq-c's own. Without
// the first, RabbitMQ drops a consumer whose queue is deleted (or moves to
// another node) without a word, and the subscription would never be made again.
Status logIn(amqp_connection_state_t state, const BrokerUri& address, const ConnectionSettings& settings) {
    amqp_table_entry_t capability[2]{};
    capability[0].key = amqp_cstring_bytes("consumer_cancel_notify");
    capability[0].value.kind = AMQP_FIELD_KIND_BOOLEAN;
    capability[0].value.value.boolean = 1;
    // A broker under a memory or disk alarm stops reading from publishers;
    // with this it says so (connection.blocked) and when it reads again.
    capability[1].key = amqp_cstring_bytes("connection.blocked");
    capability[1].value.kind = AMQP_FIELD_KIND_BOOLEAN;
    capability[1].value.value.boolean = 1;
    amqp_table_entry_t capabilities{};
    capabilities.key = amqp_cstring_bytes("capabilities");
    capabilities.value.kind = AMQP_FIELD_KIND_TABLE;
    capabilities.value.value.table.num_entries = 2;
    capabilities.value.value.table.entries = capability;
    amqp_table_t properties{};
    properties.num_entries = 1;
    properties.entries = &capabilities;

    // frame-max: RabbitMQ's own proposal; rabbitmq-c takes the smaller of the two.
    const amqp_rpc_reply_t login = amqp_login_with_properties(
        state, address.vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, static_cast<int>(settings.heartbeat.count()),
        &properties, AMQP_SASL_METHOD_PLAIN, address.user.c_str(), address.password.c_str());
    if (login.reply_type != AMQP_RESPONSE_NORMAL) return fail(loginError(login));
    return {};
}

// The I/O thread keeps the agreed heartbeats itself (HeartbeatClock), and
// rabbitmq-c's own handling is switched off: once its receive deadline has
// passed, rabbitmq-c 0.11 waits without a time limit for the broker inside a
// publish or a stalled send, which a silent broker never ends. Sends that
// stall on a broker that stopped reading are bounded by the kernel instead.
Status takeOverHeartbeats(amqp_connection_state_t state, std::chrono::seconds heartbeat,
                          const ConnectionSettings& settings) {
    if (const int status =
            amqp_tune_connection(state, amqp_get_channel_max(state), amqp_get_frame_max(state), /*heartbeat=*/0);
        status != AMQP_STATUS_OK) {
        return fail(libraryError(status));
    }
    const auto bound = heartbeat.count() > 0 ? std::chrono::milliseconds(heartbeat) * HeartbeatClock::kMissedIntervals
                                             : std::chrono::milliseconds(settings.rpcTimeout);
    const auto ms = static_cast<unsigned int>(bound.count());
    // Best effort: a kernel without the option still ends such a connection, only later.
    (void)::setsockopt(amqp_get_sockfd(state), IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
    return {};
}

}  // namespace

Result<DialedConnection> dial(std::string_view uri, const ConnectionSettings& settings) {
    auto address = parseBrokerUri(uri);
    if (!address) return fail(address.error());

    OwnedState state(amqp_new_connection());
    if (!state) return fail("out of memory");
    amqp_socket_t* socket = address->tls ? amqp_ssl_socket_new(state.get()) : amqp_tcp_socket_new(state.get());
    if (socket == nullptr) return fail("creating the socket failed");
    if (address->tls) {
        if (auto prepared = prepareTls(socket, settings); !prepared) return fail(prepared.error());
    }

    // rabbitmq-c connects and, for amqps, completes the TLS handshake in one
    // call with one deadline: that pair has a bound of its own.
    timeval openTimeout = toTimeval(address->tls ? settings.tlsConnectTimeout : settings.connectTimeout);
    if (const int status = amqp_socket_open_noblock(socket, address->host.c_str(), address->port, &openTimeout);
        status != AMQP_STATUS_OK) {
        return fail(Error("connecting to " + address->host + ":" + std::to_string(address->port) + ": " +
                              amqp_error_string2(status),
                          status));
    }
    timeval handshake = toTimeval(settings.handshakeTimeout);
    amqp_set_handshake_timeout(state.get(), &handshake);
    if (auto loggedIn = logIn(state.get(), *address, settings); !loggedIn) return fail(loggedIn.error());

    timeval rpc = toTimeval(settings.rpcTimeout);
    amqp_set_rpc_timeout(state.get(), &rpc);
    const std::chrono::seconds heartbeat(amqp_get_heartbeat(state.get()));
    if (auto taken = takeOverHeartbeats(state.get(), heartbeat, settings); !taken) return fail(taken.error());
    return DialedConnection{std::move(state), heartbeat};
}

}  // namespace tillpod::rabbitmq::detail
