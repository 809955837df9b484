/*
 * Wraps rabbitmq-c in connection, channel and delivery objects that several threads can use.
 * ClientConnection::open connects, logs in and sets the timeouts on the calling thread, then hands
 * the library's state to a ConnectionCore and starts its I/O thread. From then on, operations
 * travel to the core as closures that first check that the connection or channel is still open,
 * then talk to the broker and judge its answer. Channels share their state with the core's table,
 * and consumers are found there by tag. publishThenAck is the one operation that does not wait for
 * its result.
 */
#include "rabbitmq/amqp_client.hpp"

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "rabbitmq/amqp_wire.hpp"
#include "rabbitmq/broker_uri.hpp"
#include "rabbitmq/connection_core.hpp"

namespace tillpod::rabbitmq {

// Carries kNotOpenCode so that mayRetry recognises it as a lost connection or channel.
Error notOpenError() { return Error("Exception (504) Reason: \"channel/connection is not open\"", kNotOpenCode); }

// Tells passing failures from refusals that would only repeat: a time-out from the library is
// negative and gives true, while the broker's 403 (access refused) matches none of the three tests
// and gives false.
bool mayRetry(const Error& error) {
    constexpr int kConnectionForced = 320;
    // Negative codes are rabbitmq-c's: sockets, time-outs, TLS, lost connections.
    return error.code() < 0 || error.code() == kConnectionForced || error.code() == kNotOpenCode;
}

namespace {

using detail::bytesToString;
using detail::brokerError;
using detail::ChannelState;
using detail::ConnectionCore;
using detail::ConsumerQueue;
using detail::libraryError;
using detail::stringBytes;
using detail::WireTable;

// Splits milliseconds into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. A negative
// duration becomes zero, since a timeval with negative parts is not a valid time limit.
timeval toTimeval(std::chrono::milliseconds duration) {
    if (duration.count() < 0) duration = std::chrono::milliseconds(0);
    timeval tv{};
    tv.tv_sec = static_cast<decltype(tv.tv_sec)>(duration.count() / 1000);
    tv.tv_usec = static_cast<decltype(tv.tv_usec)>((duration.count() % 1000) * 1000);
    return tv;
}

// Owns the library's state while open can still fail, so its early returns need no clean-up of
// their own. Once the state has been handed to the core the pointer is null and the destructor
// does nothing.
struct StateGuard {
    amqp_connection_state_t state;
    ~StateGuard() {
        if (state != nullptr) amqp_destroy_connection(state);
    }
};

// rabbitmq-c leaves the TLS context's trust store empty: load the system's
// roots (or the given CA file) ourselves, and insist on TLS 1.2 or later with
// peer and host-name checks.
Status prepareTls(amqp_socket_t* socket, const ConnectionSettings& settings) {
    // All of this must be set before the socket is opened, because the TLS handshake takes place
    // inside that call.
    if (settings.caFile.empty()) {
        auto* context = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
        if (context == nullptr || SSL_CTX_set_default_verify_paths(context) != 1) {
            return fail("loading the system's trusted certificates failed");
        }
    } else if (const int status = amqp_ssl_socket_set_cacert(socket, settings.caFile.c_str()); status != AMQP_STATUS_OK) {
        return fail("loading the trusted certificates failed: " + std::string(amqp_error_string2(status)), status);
    }
    // The two checks belong together: verifying the chain alone would accept a valid certificate
    // that was issued for some other host.
    amqp_ssl_socket_set_verify_peer(socket, 1);
    amqp_ssl_socket_set_verify_hostname(socket, 1);
    if (const int status = amqp_ssl_socket_set_ssl_versions(socket, AMQP_TLSv1_2, AMQP_TLSvLATEST);
        status != AMQP_STATUS_OK) {
        return fail("setting the TLS versions failed: " + std::string(amqp_error_string2(status)), status);
    }
    return {};
}

// Turns a failed login reply into an error whose code mayRetry can judge. The broker's own code is
// kept when it sent connection.close, and the library's code when the socket or the protocol
// failed.
Error loginError(const amqp_rpc_reply_t& reply) {
    switch (reply.reply_type) {
        case AMQP_RESPONSE_SERVER_EXCEPTION:
            // The decoded payload may be read as a connection.close only after this check on the
            // method id; another method has another structure behind the same pointer.
            if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
                const auto* close = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
                return brokerError(close->reply_code, close->reply_text);
            }
            return Error("the broker refused the login");
        case AMQP_RESPONSE_LIBRARY_EXCEPTION:
            // A broker may drop the socket instead of explaining a refused login, so this case
            // gets a text that names the likely cause. The library's code is kept and, being
            // negative, still counts as worth a retry.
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
    // The tables are nested by pointer: properties points to capabilities, which points to this
    // array. They live on the stack, which is enough because the login call below finishes with
    // them before it returns.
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
    // Must equal the number of entries filled in above; a capability added to the array without
    // raising it would not be sent.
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
    // Channel and frame limits are passed back as they were agreed, so only the heartbeat changes.
    if (const int status =
            amqp_tune_connection(state, amqp_get_channel_max(state), amqp_get_frame_max(state), /*heartbeat=*/0);
        status != AMQP_STATUS_OK) {
        return fail(libraryError(status));
    }
    // The kernel gives up on unacknowledged data after the same span in which the heartbeat clock
    // would declare the broker lost. Without heartbeats that span would be 0, which means the
    // system's default to the kernel, so the RPC time limit stands in.
    const auto bound = heartbeat.count() > 0 ? std::chrono::milliseconds(heartbeat) * HeartbeatClock::kMissedIntervals
                                             : std::chrono::milliseconds(settings.rpcTimeout);
    const auto ms = static_cast<unsigned int>(bound.count());
    // Best effort: a kernel without the option still ends such a connection, only later.
    (void)::setsockopt(amqp_get_sockfd(state), IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
    return {};
}

}  // namespace

// ---- ClientConnection -------------------------------------------------------

Result<std::shared_ptr<ClientConnection>> ClientConnection::open(std::string_view uri,
                                                                 const ConnectionSettings& settings) {
    // Parsed first, so a malformed address fails before any resource exists.
    auto address = parseBrokerUri(uri);
    if (!address) return fail(address.error());

    StateGuard guard{amqp_new_connection()};
    if (guard.state == nullptr) return fail("out of memory");
    // The socket belongs to the connection state and is freed with it, so it needs no guard of its
    // own.
    amqp_socket_t* socket = address->tls ? amqp_ssl_socket_new(guard.state) : amqp_tcp_socket_new(guard.state);
    if (socket == nullptr) return fail("creating the socket failed");
    if (address->tls) {
        if (auto prepared = prepareTls(socket, settings); !prepared) return fail(prepared.error());
    }

    // rabbitmq-c connects and, for amqps, completes the TLS handshake in one
    // call: that call gets the connect's time and the handshake's.
    const auto openTime = address->tls ? settings.connectTimeout + settings.handshakeTimeout : settings.connectTimeout;
    timeval openTimeout = toTimeval(openTime);
    if (const int status = amqp_socket_open_noblock(socket, address->host.c_str(), address->port, &openTimeout);
        status != AMQP_STATUS_OK) {
        return fail(Error("connecting to " + address->host + ":" + std::to_string(address->port) + ": " +
                              amqp_error_string2(status),
                          status));
    }
    // Despite its name, the library's handshake timeout limits the AMQP login, not TLS, so it must
    // be set before logIn.
    timeval handshake = toTimeval(settings.handshakeTimeout);
    amqp_set_handshake_timeout(guard.state, &handshake);
    if (auto loggedIn = logIn(guard.state, *address, settings); !loggedIn) return fail(loggedIn.error());

    timeval rpc = toTimeval(settings.rpcTimeout);
    amqp_set_rpc_timeout(guard.state, &rpc);
    // Read before takeOverHeartbeats sets the library's value to 0; afterwards the agreed interval
    // could no longer be asked for.
    const std::chrono::seconds heartbeat(amqp_get_heartbeat(guard.state));
    if (auto taken = takeOverHeartbeats(guard.state, heartbeat, settings); !taken) return fail(taken.error());

    // Everything the I/O thread reads is filled in before the thread starts, so these assignments
    // need no lock. New fields that run() uses belong above the thread's creation.
    auto core = std::make_shared<detail::ConnectionCore>();
    core->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!core->wake) return failErrno(errno, "eventfd");
    core->heartbeat = heartbeat;
    core->heartbeats = HeartbeatClock(heartbeat, HeartbeatClock::Clock::now());
    // Longer than the library's own limit by kCallMargin, so that a request which uses up its
    // whole RPC time can still hand its error back to the waiting caller.
    core->callLimit = std::chrono::milliseconds(settings.rpcTimeout) + kCallMargin;
    core->socketFd = amqp_get_sockfd(guard.state);
    // Ownership moves here, after the last step that returns an error; the guard no longer
    // destroys the state.
    core->state = std::exchange(guard.state, nullptr);
    // The thread gets a plain pointer, so it does not keep the core alive. That holds because the
    // connection keeps the core and joins the thread in its destructor before letting go of it.
    core->thread = std::thread([core = core.get()] { core->run(); });
    return std::make_shared<ClientConnection>(std::move(core));
}

ClientConnection::ClientConnection(std::shared_ptr<detail::ConnectionCore> core) : core_(std::move(core)) {}

// The error is ignored because the connection may have ended already. The join must come before
// core_ is released, as the thread works on a plain pointer to it. The last reference must not be
// dropped on the I/O thread itself, since a thread cannot join itself.
ClientConnection::~ClientConnection() {
    (void)close();
    if (core_->thread.joinable()) core_->thread.join();
}

Result<std::shared_ptr<ClientChannel>> ClientConnection::openChannel() {
    // The closure captures shared copies rather than this: a caller may stop waiting and destroy
    // the object before the closure runs. The other operations in this file do the same.
    auto core = core_;
    return core_->call<std::shared_ptr<ClientChannel>>([core]() -> Result<std::shared_ptr<ClientChannel>> {
        if (!core->alive()) return fail(notOpenError());
        auto id = core->freeChannelId();
        if (!id) return fail(id.error());
        amqp_channel_open(core->state, *id);
        auto state = std::make_shared<ChannelState>(*id);
        // Entered in the table before the reply is judged, and taken out again when the broker
        // refuses, so no entry remains for a channel that no caller received.
        core->channels.emplace(*id, state);
        if (auto opened = core->judge(amqp_get_rpc_reply(core->state), *id); !opened) {
            core->channels.erase(*id);
            return fail(opened.error());
        }
        auto channel = std::make_shared<ClientChannel>(core, state);
        state->handle = channel;
        return channel;
    });
}

// Closing twice is harmless: the second call finds the connection no longer alive and returns the
// not-open error. A library failure while closing is returned too, but by then the connection has
// been marked as ended.
Status ClientConnection::close() {
    auto core = core_;
    auto result = core_->call<bool>([core]() -> Result<bool> {
        if (!core->alive()) return fail(notOpenError());
        const amqp_rpc_reply_t reply = amqp_connection_close(core->state, AMQP_REPLY_SUCCESS);
        // Asked for: the end is clean whatever the broker answered.
        core->endCleanly();
        if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) return fail(libraryError(reply.library_error));
        return true;
    });
    if (!result) return fail(result.error());
    return {};
}

bool ClientConnection::isClosed() const { return core_->closed.isClosed(); }

std::optional<CloseReason> ClientConnection::waitClosed(std::stop_token stop) const { return core_->closed.wait(stop); }

std::chrono::seconds ClientConnection::heartbeat() const { return core_->heartbeat; }

std::optional<CloseReason> ClientConnection::closeReason() const { return core_->closed.reason(); }

void ClientConnection::onClose(CloseSignal::Listener listener) const { core_->closed.onClose(std::move(listener)); }

// ---- ClientChannel ----------------------------------------------------------

ClientChannel::ClientChannel(std::shared_ptr<detail::ConnectionCore> core, std::shared_ptr<detail::ChannelState> state)
    : core_(std::move(core)), state_(std::move(state)) {}

namespace {

// The channel's state when it is still open on a live connection.
bool usable(const ConnectionCore& core, const std::shared_ptr<ChannelState>& state) {
    // Compares the state itself and not just the number, because channel numbers are used again.
    // If channel 1 is closed and a later one is also given number 1, the old handle finds a
    // different state in the table and is refused, instead of acting on the new channel.
    return core.alive() && core.channel(state->id) == state;
}

}  // namespace

// Returns the queue's name as the broker knows it. With an empty name the broker makes one up, and
// the declare-ok is where the caller learns it.
Result<std::string> ClientChannel::declareQueue(const QueueDeclaration& declaration) {
    auto core = core_;
    auto state = state_;
    return core_->call<std::string>([core, state, declaration]() -> Result<std::string> {
        if (!usable(*core, state)) return fail(notOpenError());
        const WireTable arguments(declaration.arguments);
        // The library's own declare function waits for an answer, which the broker does not send
        // for nowait, so the method frame is built and sent by hand. Success means only that it
        // was sent; a refusal by the broker comes later as a channel close.
        if (declaration.noWait) {
            amqp_queue_declare_t method{};
            method.queue = stringBytes(declaration.name);
            method.passive = declaration.passive;
            method.durable = declaration.durable;
            method.exclusive = declaration.exclusive;
            method.auto_delete = declaration.autoDelete;
            method.nowait = 1;
            method.arguments = arguments.get();
            if (auto sent = core->judgeStatus(amqp_send_method(core->state, state->id, AMQP_QUEUE_DECLARE_METHOD, &method));
                !sent) {
                return fail(sent.error());
            }
            return declaration.name;
        }
        // The result is null on failure and does not say why; the reason is in the reply fetched
        // next. That reply describes the latest request on the connection, so no other request may
        // come between the two calls.
        const amqp_queue_declare_ok_t* ok =
            amqp_queue_declare(core->state, state->id, stringBytes(declaration.name), declaration.passive,
                               declaration.durable, declaration.exclusive, declaration.autoDelete, arguments.get());
        if (auto judged = core->judge(amqp_get_rpc_reply(core->state), state->id); !judged) return fail(judged.error());
        if (ok == nullptr) return fail("no declare-ok from the broker");
        return bytesToString(ok->queue);
    });
}

// Call it before subscribing: with global false, RabbitMQ applies the limit to consumers started
// afterwards, not to those already running. A count of 0 removes the limit.
Status ClientChannel::qos(std::uint32_t prefetchSize, std::uint16_t prefetchCount, bool global) {
    auto core = core_;
    auto state = state_;
    auto result = core_->call<bool>([core, state, prefetchSize, prefetchCount, global]() -> Result<bool> {
        if (!usable(*core, state)) return fail(notOpenError());
        amqp_basic_qos(core->state, state->id, prefetchSize, prefetchCount, global);
        if (auto judged = core->judge(amqp_get_rpc_reply(core->state), state->id); !judged) return fail(judged.error());
        return true;
    });
    if (!result) return fail(result.error());
    return {};
}

Status ClientChannel::subscribe(const ConsumeArguments& arguments, std::shared_ptr<Consumer> consumer) {
    auto core = core_;
    auto state = state_;
    // Captured by value: a caller that gave up waiting has returned by the time this runs.
    auto result = core_->call<bool>([core, state, arguments, consumer]() -> Result<bool> {
        if (!usable(*core, state)) return fail(notOpenError());
        const WireTable table(arguments.arguments);
        if (arguments.noWait) {
            // Deliveries are matched to consumers by tag. The broker would invent one for an empty
            // tag and, without a consume-ok, never tell us which.
            if (arguments.consumer.empty()) return fail("a consumer without wait needs a consumer tag");
            amqp_basic_consume_t method{};
            method.queue = stringBytes(arguments.queue);
            method.consumer_tag = stringBytes(arguments.consumer);
            method.no_local = arguments.noLocal;
            method.no_ack = arguments.autoAck;
            method.exclusive = arguments.exclusive;
            method.nowait = 1;
            method.arguments = table.get();
            // Registered before the request goes out, because no consume-ok marks the start and
            // the first delivery may be the next thing to arrive. An earlier consumer under the
            // same tag is replaced.
            state->consumers[arguments.consumer] = consumer;
            if (auto sent = core->judgeStatus(amqp_send_method(core->state, state->id, AMQP_BASIC_CONSUME_METHOD, &method));
                !sent) {
                return fail(sent.error());
            }
            return true;
        }
        // The tag may be empty here: the consume-ok names the one the broker chose, and that name
        // becomes the key in the table.
        const amqp_basic_consume_ok_t* ok =
            amqp_basic_consume(core->state, state->id, stringBytes(arguments.queue), stringBytes(arguments.consumer),
                               arguments.noLocal, arguments.autoAck, arguments.exclusive, table.get());
        if (auto judged = core->judge(amqp_get_rpc_reply(core->state), state->id); !judged) return fail(judged.error());
        if (ok == nullptr) return fail("no consume-ok from the broker");
        // Registered before any further frame is read, so no delivery is missed.
        state->consumers[bytesToString(ok->consumer_tag)] = consumer;
        return true;
    });
    if (!result) return fail(result.error());
    return {};
}

// The pull form of subscribe: a ConsumerQueue is the consumer that receives the deliveries, and
// the stream returned takes them out again. The stream also holds this channel, so the channel
// must itself be owned by a shared_ptr for shared_from_this to work.
Result<std::shared_ptr<DeliveryStream>> ClientChannel::consume(const ConsumeArguments& arguments) {
    auto queue = std::make_shared<ConsumerQueue>();
    if (auto subscribed = subscribe(arguments, queue); !subscribed) return fail(subscribed.error());
    return std::make_shared<DeliveryStream>(shared_from_this(), std::move(queue));
}

// Waits for the outcome of the send, unlike publishThenAck. The message is copied into the
// closure, so the caller's own may change or go away once this returns, even after a time-out.
Status ClientChannel::publish(const std::string& exchange, const std::string& routingKey, bool mandatory,
                              bool immediate, const Publishing& message) {
    auto core = core_;
    auto state = state_;
    auto result = core_->call<bool>([core, state, exchange, routingKey, mandatory, immediate,
                                     message]() -> Result<bool> {
        if (!usable(*core, state)) return fail(notOpenError());
        if (auto published = core->publishNow(state->id, exchange, routingKey, mandatory, immediate, message);
            !published) {
            return fail(published.error());
        }
        return true;
    });
    if (!result) return fail(result.error());
    return {};
}

// Sends the answer to a request first and acknowledges the request second. If the process dies in
// between, the broker delivers the request again, so an answer can be sent twice but is not lost
// that way.
void ClientChannel::publishThenAck(const std::string& exchange, const std::string& routingKey, Publishing message,
                                   const Delivery& request, PublishFailure failed) {
    // The request's channel, when it belongs to this connection.
    std::shared_ptr<ChannelState> requestChannel;
    // Delivery tags count per channel, so the acknowledgement has to go over the channel that
    // brought the request. For a request from another connection this stays null and only the
    // publish takes place.
    if (request.channel && request.channel->core_ == core_) requestChannel = request.channel->state_;
    // Captures nothing and takes all it needs as arguments, so the same steps serve the direct
    // call and the posted closure. The acknowledgement does not depend on the publish: a failure
    // goes to the callback, and the request is then acknowledged all the same.
    const auto send = [](ConnectionCore& core, const ChannelState& state, const std::string& exchange,
                         const std::string& routingKey, const Publishing& message, const ChannelState* requestState,
                         std::uint64_t tag, const PublishFailure& failed) {
        Status published =
            core.alive() && core.channel(state.id).get() == &state
                ? core.publishNow(state.id, exchange, routingKey, false, false, message)
                : Status(fail(notOpenError()));
        if (!published && failed) failed(published.error());
        // Checked anew because the failed publish, or the callback, may have ended the connection
        // or this channel since the first check.
        if (requestState != nullptr && core.alive() && core.channel(requestState->id).get() == requestState) {
            (void)core.ackNow(requestState->id, tag, false);
        }
    };
    if (core_->onIoThread()) {
        // A consumer answering in the wake-up that read the request: at once.
        send(*core_, *state_, exchange, routingKey, message, requestChannel.get(), request.deliveryTag, failed);
        return;
    }
    // A second copy of the callback, because the closure below takes the original by move and is
    // gone when post refuses it. In that case the request is not acknowledged.
    PublishFailure onRefusal = failed;
    // Holds both channel states by shared pointer, so they outlive their handles until the work
    // has run. The caller does not wait, and the callback then runs where the work does, not on
    // the caller's thread.
    auto work = [send, core = core_, state = state_, requestChannel, tag = request.deliveryTag, exchange, routingKey,
                 message = std::move(message), failed = std::move(failed)] {
        send(*core, *state, exchange, routingKey, message, requestChannel.get(), tag, failed);
    };
    if (!core_->post(std::move(work)) && onRefusal) onRefusal(notOpenError());
}

// With multiple set, one call settles the tag and all earlier ones still open on this channel:
// after deliveries 1 to 5, tag 5 settles all five. Settling a tag twice makes the broker close the
// channel, so the two forms must not overlap.
Status ClientChannel::ack(std::uint64_t deliveryTag, bool multiple) {
    auto core = core_;
    auto state = state_;
    auto result = core_->call<bool>([core, state, deliveryTag, multiple]() -> Result<bool> {
        if (!usable(*core, state)) return fail(notOpenError());
        if (auto acked = core->ackNow(state->id, deliveryTag, multiple); !acked) return fail(acked.error());
        return true;
    });
    if (!result) return fail(result.error());
    return {};
}

Status ClientChannel::close() {
    auto core = core_;
    auto state = state_;
    auto result = core_->call<bool>([core, state]() -> Result<bool> {
        if (!usable(*core, state)) return fail(notOpenError());
        const amqp_rpc_reply_t reply = amqp_channel_close(core->state, state->id, AMQP_REPLY_SUCCESS);
        if (reply.reply_type == AMQP_RESPONSE_NORMAL) {
            // Leaves the table first, so later calls through this handle are refused by usable.
            // The closure's own reference keeps the state alive for end, which records a close
            // without an error as its reason.
            core->channels.erase(state->id);
            state->end(std::nullopt);
            return true;
        }
        if (auto judged = core->judge(reply, state->id); !judged) return fail(judged.error());
        return true;
    });
    if (!result) return fail(result.error());
    return {};
}

// Asks the state that the handle shares with the core, so the answer, like the close reason,
// remains available after the channel has left the core's table.
bool ClientChannel::isClosed() const { return state_->closed.isClosed(); }

std::optional<CloseReason> ClientChannel::waitClosed(std::stop_token stop) const { return state_->closed.wait(stop); }

std::optional<CloseReason> ClientChannel::closeReason() const { return state_->closed.reason(); }

void ClientChannel::onClose(CloseSignal::Listener listener) const { state_->closed.onClose(std::move(listener)); }

std::uint16_t ClientChannel::id() const { return state_->id; }

Status Delivery::ack(bool multiple) const {
    // A delivery has its channel only once it has been given one, as DeliveryStream::next does;
    // without it there is nowhere to send the acknowledgement.
    if (!channel) return fail(notOpenError());
    return channel->ack(deliveryTag, multiple);
}

// ---- DeliveryStream ---------------------------------------------------------

DeliveryStream::DeliveryStream(std::shared_ptr<ClientChannel> channel, std::shared_ptr<detail::ConsumerQueue> queue)
    : channel_(std::move(channel)), queue_(std::move(queue)) {}

// Empty when the queue yields nothing more or the wait was stopped. The channel is attached on the
// way out, so waiting deliveries need not hold it: channel, state, consumer table and queue would
// otherwise keep one another alive in a circle.
std::optional<Delivery> DeliveryStream::next(std::stop_token stop) {
    auto delivery = queue_->pop(stop);
    if (delivery) delivery->channel = channel_;
    return delivery;
}

}  // namespace tillpod::rabbitmq
