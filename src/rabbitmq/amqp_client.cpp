#include "rabbitmq/amqp_client.hpp"

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "common/unique_fd.hpp"
#include "rabbitmq/broker_uri.hpp"

namespace tillpod::rabbitmq {

Error notOpenError() { return Error("Exception (504) Reason: \"channel/connection is not open\"", kNotOpenCode); }

namespace detail {

// Deliveries of one consumer, filled by the I/O thread (which never waits on a
// reader) and emptied by the consumer's reader.
struct ConsumerQueue {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::deque<Delivery> items;  // `channel` is filled in by the reader
    bool ended = false;

    void push(Delivery delivery) {
        std::lock_guard lock(mutex);
        if (ended) return;
        items.push_back(std::move(delivery));
        changed.notify_all();
    }
    void end() {
        std::lock_guard lock(mutex);
        ended = true;
        changed.notify_all();
    }
    std::optional<Delivery> pop(std::stop_token stop) {
        std::unique_lock lock(mutex);
        changed.wait(lock, stop, [&] { return ended || !items.empty(); });
        // Deliveries already received are handed out even after the end.
        if (items.empty()) return std::nullopt;
        Delivery delivery = std::move(items.front());
        items.pop_front();
        return delivery;
    }
};

struct ChannelState {
    explicit ChannelState(amqp_channel_t channelId) : id(channelId) {}
    const amqp_channel_t id;
    CloseSignal closed;
    // Touched by the I/O thread only.
    std::map<std::string, std::shared_ptr<ConsumerQueue>> consumers;

    void end(CloseReason reason) {
        for (auto& [tag, queue] : consumers) queue->end();
        consumers.clear();
        closed.close(std::move(reason));
    }
};

// Everything a connection's I/O thread owns, shared with the ClientConnection
// and ClientChannel objects that send it requests.
struct ConnectionCore {
    amqp_connection_state_t state = nullptr;  // I/O thread only, once it runs; null once ended
    UniqueFd wake;                            // eventfd: a request is waiting
    CloseSignal closed;
    std::chrono::seconds heartbeat{0};

    std::mutex requestsMutex;
    std::deque<std::function<void()>> requests;
    bool accepting = true;  // false once the I/O thread has ended

    // I/O thread only.
    std::map<amqp_channel_t, std::shared_ptr<ChannelState>> channels;
    std::thread thread;

    ~ConnectionCore() {
        if (state != nullptr) amqp_destroy_connection(state);
    }

    // Runs `work` on the I/O thread and returns its result; fails at once when
    // the connection has ended.
    template <class T>
    Result<T> call(std::function<Result<T>()> work) {
        auto promise = std::make_shared<std::promise<Result<T>>>();
        auto answer = promise->get_future();
        {
            std::lock_guard lock(requestsMutex);
            if (!accepting) return tillpod::fail(notOpenError());
            requests.emplace_back([promise, work = std::move(work)] { promise->set_value(work()); });
        }
        const std::uint64_t one = 1;
        (void)!::write(wake.get(), &one, sizeof one);
        return answer.get();
    }

    bool alive() const { return state != nullptr; }

    void run();
    void runRequests();
    bool readFrames(bool untilIdle);
    void handleFrame(const amqp_frame_t& frame);
    void handleDelivery(const amqp_frame_t& frame);

    // The end of the connection: with an error, the state is destroyed without
    // the close handshake (the socket is gone or cannot be trusted).
    void failConnection(const Error& error);
    void endCleanly();
    void endChannels(const CloseReason& reason);

    // Turns an RPC result into a Status, ending the channel or the connection
    // when the broker or the socket did.
    Status judge(const amqp_rpc_reply_t& reply, amqp_channel_t channel);
    Status judgeStatus(int status);
    void serverClosedChannel(amqp_channel_t channel, const Error& error);

    std::shared_ptr<ChannelState> channel(amqp_channel_t id) const {
        const auto found = channels.find(id);
        return found == channels.end() ? nullptr : found->second;
    }
    Result<amqp_channel_t> freeChannelId() const;
};

}  // namespace detail

namespace {

using detail::ChannelState;
using detail::ConnectionCore;
using detail::ConsumerQueue;

std::string bytesToString(amqp_bytes_t bytes) {
    return bytes.len == 0 ? std::string() : std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

amqp_bytes_t stringBytes(const std::string& text) {
    amqp_bytes_t bytes;
    bytes.len = text.size();
    bytes.bytes = const_cast<char*>(text.data());
    return bytes;
}

// Text of a broker's close, in the usual client form.
Error brokerError(std::uint16_t code, amqp_bytes_t text) {
    return Error("Exception (" + std::to_string(code) + ") Reason: \"" + bytesToString(text) + "\"", code);
}

Error libraryError(int status) { return Error(amqp_error_string2(status), status); }

// Keeps the entries' storage alive for as long as the table is in use.
class WireTable {
public:
    explicit WireTable(const FieldTable& table) {
        entries_.reserve(table.size());
        for (const auto& [key, value] : table) {
            amqp_table_entry_t entry{};
            entry.key = stringBytes(key);
            entry.value.kind = AMQP_FIELD_KIND_UTF8;
            entry.value.value.bytes = stringBytes(value);
            entries_.push_back(entry);
        }
        table_.num_entries = static_cast<int>(entries_.size());
        table_.entries = entries_.empty() ? nullptr : entries_.data();
    }
    const amqp_table_t& get() const { return table_; }

private:
    std::vector<amqp_table_entry_t> entries_;
    amqp_table_t table_{};
};

timeval toTimeval(std::chrono::milliseconds duration) {
    if (duration.count() < 0) duration = std::chrono::milliseconds(0);
    timeval tv{};
    tv.tv_sec = static_cast<decltype(tv.tv_sec)>(duration.count() / 1000);
    tv.tv_usec = static_cast<decltype(tv.tv_usec)>((duration.count() % 1000) * 1000);
    return tv;
}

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

}  // namespace

// ---- ConnectionCore: runs on the I/O thread ---------------------------------

namespace detail {

void ConnectionCore::run() {
    while (alive()) {
        runRequests();
        if (!alive()) break;
        // Frames that the library already holds do not make the socket readable.
        if (!readFrames(true)) break;
        amqp_maybe_release_buffers(state);

        pollfd waiting[2] = {{amqp_get_sockfd(state), POLLIN, 0}, {wake.get(), POLLIN, 0}};
        const int timeoutMs = heartbeat.count() > 0 ? static_cast<int>(heartbeat.count() * 1000 / 2) : -1;
        const int ready = ::poll(waiting, 2, timeoutMs);
        if (ready < 0 && errno != EINTR) {
            failConnection(Error::fromErrno(errno, "poll"));
            break;
        }
        if (waiting[1].revents != 0) {
            std::uint64_t count;
            (void)!::read(wake.get(), &count, sizeof count);
        }
        // Also on a time-out: this sends a due heartbeat and notices a silent broker.
        if (!readFrames(false)) break;
    }
    std::deque<std::function<void()>> late;
    {
        std::lock_guard lock(requestsMutex);
        accepting = false;
        late.swap(requests);
    }
    for (auto& request : late) request();  // each fails: the connection is gone
}

void ConnectionCore::runRequests() {
    for (;;) {
        std::function<void()> request;
        {
            std::lock_guard lock(requestsMutex);
            if (requests.empty()) return;
            request = std::move(requests.front());
            requests.pop_front();
        }
        request();
    }
}

// Reads and handles frames without waiting. With `untilIdle`, only what the
// library has buffered; otherwise also what the socket holds. False once the
// connection has ended.
bool ConnectionCore::readFrames(bool untilIdle) {
    while (alive()) {
        if (untilIdle && !amqp_frames_enqueued(state) && !amqp_data_in_buffer(state)) return true;
        timeval zero{};
        amqp_frame_t frame;
        const int status = amqp_simple_wait_frame_noblock(state, &frame, &zero);
        if (status == AMQP_STATUS_TIMEOUT) return true;
        if (status != AMQP_STATUS_OK) {
            failConnection(libraryError(status));
            return false;
        }
        handleFrame(frame);
    }
    return false;
}

void ConnectionCore::handleFrame(const amqp_frame_t& frame) {
    if (frame.frame_type != AMQP_FRAME_METHOD) return;  // stray content of a dropped message
    switch (frame.payload.method.id) {
        case AMQP_BASIC_DELIVER_METHOD:
            handleDelivery(frame);
            return;
        case AMQP_BASIC_RETURN_METHOD: {
            // Returned messages are not used; read their content off the wire.
            amqp_message_t message;
            const auto reply = amqp_read_message(state, frame.channel, &message, 0);
            if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
                failConnection(Error("reading a returned message failed"));
                return;
            }
            amqp_destroy_message(&message);
            return;
        }
        case AMQP_BASIC_CANCEL_METHOD: {
            const auto* cancel = static_cast<const amqp_basic_cancel_t*>(frame.payload.method.decoded);
            if (auto open = channel(frame.channel)) {
                const auto found = open->consumers.find(bytesToString(cancel->consumer_tag));
                if (found != open->consumers.end()) {
                    found->second->end();
                    open->consumers.erase(found);
                }
            }
            return;
        }
        case AMQP_CHANNEL_CLOSE_METHOD: {
            const auto* close = static_cast<const amqp_channel_close_t*>(frame.payload.method.decoded);
            serverClosedChannel(frame.channel, brokerError(close->reply_code, close->reply_text));
            return;
        }
        case AMQP_CONNECTION_CLOSE_METHOD: {
            const auto* close = static_cast<const amqp_connection_close_t*>(frame.payload.method.decoded);
            const Error error = brokerError(close->reply_code, close->reply_text);
            amqp_connection_close_ok_t ok{};
            (void)amqp_send_method(state, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
            failConnection(error);
            return;
        }
        default:
            return;
    }
}

void ConnectionCore::handleDelivery(const amqp_frame_t& frame) {
    const auto* deliver = static_cast<const amqp_basic_deliver_t*>(frame.payload.method.decoded);
    Delivery delivery;
    delivery.consumerTag = bytesToString(deliver->consumer_tag);
    delivery.deliveryTag = deliver->delivery_tag;
    delivery.redelivered = deliver->redelivered != 0;
    delivery.exchange = bytesToString(deliver->exchange);
    delivery.routingKey = bytesToString(deliver->routing_key);

    amqp_message_t message;
    const auto reply = amqp_read_message(state, frame.channel, &message, 0);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
        failConnection(reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION ? libraryError(reply.library_error)
                                                                 : Error("reading a delivery failed"));
        return;
    }
    const amqp_basic_properties_t& properties = message.properties;
    if (properties._flags & AMQP_BASIC_CONTENT_TYPE_FLAG) delivery.contentType = bytesToString(properties.content_type);
    if (properties._flags & AMQP_BASIC_CORRELATION_ID_FLAG) {
        delivery.correlationId = bytesToString(properties.correlation_id);
    }
    if (properties._flags & AMQP_BASIC_REPLY_TO_FLAG) delivery.replyTo = bytesToString(properties.reply_to);
    delivery.body = bytesToString(message.body);
    amqp_destroy_message(&message);

    // A delivery for a consumer that has ended stays unacknowledged; the broker
    // delivers it again once this channel closes.
    if (auto open = channel(frame.channel)) {
        const auto found = open->consumers.find(delivery.consumerTag);
        if (found != open->consumers.end()) found->second->push(std::move(delivery));
    }
}

void ConnectionCore::endChannels(const CloseReason& reason) {
    for (auto& [id, state] : channels) state->end(reason);
    channels.clear();
}

void ConnectionCore::failConnection(const Error& error) {
    if (state == nullptr) return;
    amqp_destroy_connection(state);
    state = nullptr;
    closed.close(error);
    endChannels(error);
}

void ConnectionCore::endCleanly() {
    if (state == nullptr) return;
    amqp_destroy_connection(state);
    state = nullptr;
    closed.close(std::nullopt);
    endChannels(std::nullopt);
}

void ConnectionCore::serverClosedChannel(amqp_channel_t id, const Error& error) {
    amqp_channel_close_ok_t ok{};
    const int status = amqp_send_method(state, id, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    if (auto closedChannel = channel(id)) {
        closedChannel->end(error);
        channels.erase(id);
    }
    if (status != AMQP_STATUS_OK) failConnection(libraryError(status));
}

Status ConnectionCore::judge(const amqp_rpc_reply_t& reply, amqp_channel_t id) {
    switch (reply.reply_type) {
        case AMQP_RESPONSE_NORMAL:
            return {};
        case AMQP_RESPONSE_SERVER_EXCEPTION:
            if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
                const auto* close = static_cast<const amqp_channel_close_t*>(reply.reply.decoded);
                const Error error = brokerError(close->reply_code, close->reply_text);
                serverClosedChannel(id, error);
                return tillpod::fail(error);
            }
            if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
                const auto* close = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
                const Error error = brokerError(close->reply_code, close->reply_text);
                amqp_connection_close_ok_t ok{};
                (void)amqp_send_method(state, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
                failConnection(error);
                return tillpod::fail(error);
            }
            failConnection(Error("unexpected answer from the broker"));
            return tillpod::fail("unexpected answer from the broker");
        case AMQP_RESPONSE_LIBRARY_EXCEPTION: {
            // A socket failure or a broker that stopped answering: the state is
            // no longer usable.
            const Error error = libraryError(reply.library_error);
            failConnection(error);
            return tillpod::fail(error);
        }
        default: {
            const Error error("no answer from the broker");
            failConnection(error);
            return tillpod::fail(error);
        }
    }
}

Status ConnectionCore::judgeStatus(int status) {
    if (status == AMQP_STATUS_OK) return {};
    const Error error = libraryError(status);
    // Anything but a bad argument means the socket is no longer usable.
    if (status != AMQP_STATUS_INVALID_PARAMETER && status != AMQP_STATUS_TABLE_TOO_BIG) failConnection(error);
    return tillpod::fail(error);
}

Result<amqp_channel_t> ConnectionCore::freeChannelId() const {
    const int max = amqp_get_channel_max(state);
    const int limit = max <= 0 ? 65535 : max;
    for (int id = 1; id <= limit; ++id) {
        if (!channels.contains(static_cast<amqp_channel_t>(id))) return static_cast<amqp_channel_t>(id);
    }
    return tillpod::fail("no free channel number");
}

}  // namespace detail

// ---- ClientConnection -------------------------------------------------------

Result<std::shared_ptr<ClientConnection>> ClientConnection::open(std::string_view uri,
                                                                 const ConnectionSettings& settings) {
    auto address = parseBrokerUri(uri);
    if (!address) return fail(address.error());

    StateGuard guard{amqp_new_connection()};
    if (guard.state == nullptr) return fail("out of memory");
    amqp_socket_t* socket = address->tls ? amqp_ssl_socket_new(guard.state) : amqp_tcp_socket_new(guard.state);
    if (socket == nullptr) return fail("creating the socket failed");
    if (address->tls) {
        if (auto prepared = prepareTls(socket, settings); !prepared) return fail(prepared.error());
    }

    const auto deadline = std::chrono::steady_clock::now() + settings.connectTimeout;
    timeval connectTimeout = toTimeval(settings.connectTimeout);
    if (const int status = amqp_socket_open_noblock(socket, address->host.c_str(), address->port, &connectTimeout);
        status != AMQP_STATUS_OK) {
        return fail(Error("connecting to " + address->host + ":" + std::to_string(address->port) + ": " +
                              amqp_error_string2(status),
                          status));
    }
    timeval handshake = toTimeval(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (handshake.tv_sec == 0 && handshake.tv_usec == 0) handshake.tv_usec = 1000;
    amqp_set_handshake_timeout(guard.state, &handshake);

    // frame-max: RabbitMQ's own proposal; rabbitmq-c takes the smaller of the two.
    const amqp_rpc_reply_t login =
        amqp_login(guard.state, address->vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE,
                   static_cast<int>(settings.heartbeat.count()), AMQP_SASL_METHOD_PLAIN, address->user.c_str(),
                   address->password.c_str());
    if (login.reply_type != AMQP_RESPONSE_NORMAL) return fail(loginError(login));

    timeval rpc = toTimeval(settings.rpcTimeout);
    amqp_set_rpc_timeout(guard.state, &rpc);

    auto core = std::make_shared<detail::ConnectionCore>();
    core->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!core->wake) return failErrno(errno, "eventfd");
    core->heartbeat = std::chrono::seconds(amqp_get_heartbeat(guard.state));
    core->state = std::exchange(guard.state, nullptr);
    core->thread = std::thread([core = core.get()] { core->run(); });
    return std::make_shared<ClientConnection>(std::move(core));
}

ClientConnection::ClientConnection(std::shared_ptr<detail::ConnectionCore> core) : core_(std::move(core)) {}

ClientConnection::~ClientConnection() {
    (void)close();
    if (core_->thread.joinable()) core_->thread.join();
}

Result<std::shared_ptr<ClientChannel>> ClientConnection::openChannel() {
    auto core = core_;
    return core_->call<std::shared_ptr<ClientChannel>>([core]() -> Result<std::shared_ptr<ClientChannel>> {
        if (!core->alive()) return fail(notOpenError());
        auto id = core->freeChannelId();
        if (!id) return fail(id.error());
        amqp_channel_open(core->state, *id);
        auto state = std::make_shared<ChannelState>(*id);
        core->channels.emplace(*id, state);
        if (auto opened = core->judge(amqp_get_rpc_reply(core->state), *id); !opened) {
            core->channels.erase(*id);
            return fail(opened.error());
        }
        return std::make_shared<ClientChannel>(core, state);
    });
}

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

// ---- ClientChannel ----------------------------------------------------------

ClientChannel::ClientChannel(std::shared_ptr<detail::ConnectionCore> core, std::shared_ptr<detail::ChannelState> state)
    : core_(std::move(core)), state_(std::move(state)) {}

namespace {

// The channel's state when it is still open on a live connection.
bool usable(const ConnectionCore& core, const std::shared_ptr<ChannelState>& state) {
    return core.alive() && core.channel(state->id) == state;
}

}  // namespace

Result<std::string> ClientChannel::declareQueue(const QueueDeclaration& declaration) {
    auto core = core_;
    auto state = state_;
    return core_->call<std::string>([core, state, declaration]() -> Result<std::string> {
        if (!usable(*core, state)) return fail(notOpenError());
        const WireTable arguments(declaration.arguments);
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
        const amqp_queue_declare_ok_t* ok =
            amqp_queue_declare(core->state, state->id, stringBytes(declaration.name), declaration.passive,
                               declaration.durable, declaration.exclusive, declaration.autoDelete, arguments.get());
        if (auto judged = core->judge(amqp_get_rpc_reply(core->state), state->id); !judged) return fail(judged.error());
        if (ok == nullptr) return fail("no declare-ok from the broker");
        return bytesToString(ok->queue);
    });
}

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

Result<std::shared_ptr<DeliveryStream>> ClientChannel::consume(const ConsumeArguments& arguments) {
    auto core = core_;
    auto state = state_;
    auto queue = core_->call<std::shared_ptr<ConsumerQueue>>(
        [core, state, arguments]() -> Result<std::shared_ptr<ConsumerQueue>> {
            if (!usable(*core, state)) return fail(notOpenError());
            const WireTable table(arguments.arguments);
            auto queue = std::make_shared<ConsumerQueue>();
            if (arguments.noWait) {
                if (arguments.consumer.empty()) return fail("a consumer without wait needs a consumer tag");
                amqp_basic_consume_t method{};
                method.queue = stringBytes(arguments.queue);
                method.consumer_tag = stringBytes(arguments.consumer);
                method.no_local = arguments.noLocal;
                method.no_ack = arguments.autoAck;
                method.exclusive = arguments.exclusive;
                method.nowait = 1;
                method.arguments = table.get();
                state->consumers[arguments.consumer] = queue;
                if (auto sent =
                        core->judgeStatus(amqp_send_method(core->state, state->id, AMQP_BASIC_CONSUME_METHOD, &method));
                    !sent) {
                    return fail(sent.error());
                }
                return queue;
            }
            const amqp_basic_consume_ok_t* ok =
                amqp_basic_consume(core->state, state->id, stringBytes(arguments.queue), stringBytes(arguments.consumer),
                                   arguments.noLocal, arguments.autoAck, arguments.exclusive, table.get());
            if (auto judged = core->judge(amqp_get_rpc_reply(core->state), state->id); !judged) {
                return fail(judged.error());
            }
            if (ok == nullptr) return fail("no consume-ok from the broker");
            // Registered before any further frame is read, so no delivery is missed.
            state->consumers[bytesToString(ok->consumer_tag)] = queue;
            return queue;
        });
    if (!queue) return fail(queue.error());
    return std::make_shared<DeliveryStream>(shared_from_this(), std::move(*queue));
}

Status ClientChannel::publish(const std::string& exchange, const std::string& routingKey, bool mandatory,
                              bool immediate, const Publishing& message) {
    auto core = core_;
    auto state = state_;
    auto result = core_->call<bool>([core, state, &exchange, &routingKey, mandatory, immediate,
                                     &message]() -> Result<bool> {
        if (!usable(*core, state)) return fail(notOpenError());
        amqp_basic_properties_t properties{};
        if (message.contentType) {
            properties._flags |= AMQP_BASIC_CONTENT_TYPE_FLAG;
            properties.content_type = stringBytes(*message.contentType);
        }
        if (message.correlationId) {
            properties._flags |= AMQP_BASIC_CORRELATION_ID_FLAG;
            properties.correlation_id = stringBytes(*message.correlationId);
        }
        if (message.replyTo) {
            properties._flags |= AMQP_BASIC_REPLY_TO_FLAG;
            properties.reply_to = stringBytes(*message.replyTo);
        }
        if (message.persistent) {
            properties._flags |= AMQP_BASIC_DELIVERY_MODE_FLAG;
            properties.delivery_mode = AMQP_DELIVERY_PERSISTENT;
        }
        const int status = amqp_basic_publish(core->state, state->id, stringBytes(exchange), stringBytes(routingKey),
                                              mandatory, immediate, &properties, stringBytes(message.body));
        if (auto judged = core->judgeStatus(status); !judged) return fail(judged.error());
        return true;
    });
    if (!result) return fail(result.error());
    return {};
}

Status ClientChannel::ack(std::uint64_t deliveryTag, bool multiple) {
    auto core = core_;
    auto state = state_;
    auto result = core_->call<bool>([core, state, deliveryTag, multiple]() -> Result<bool> {
        if (!usable(*core, state)) return fail(notOpenError());
        if (auto judged = core->judgeStatus(amqp_basic_ack(core->state, state->id, deliveryTag, multiple)); !judged) {
            return fail(judged.error());
        }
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

bool ClientChannel::isClosed() const { return state_->closed.isClosed(); }

std::optional<CloseReason> ClientChannel::waitClosed(std::stop_token stop) const { return state_->closed.wait(stop); }

std::uint16_t ClientChannel::id() const { return state_->id; }

Status Delivery::ack(bool multiple) const {
    if (!channel) return fail(notOpenError());
    return channel->ack(deliveryTag, multiple);
}

// ---- DeliveryStream ---------------------------------------------------------

DeliveryStream::DeliveryStream(std::shared_ptr<ClientChannel> channel, std::shared_ptr<detail::ConsumerQueue> queue)
    : channel_(std::move(channel)), queue_(std::move(queue)) {}

std::optional<Delivery> DeliveryStream::next(std::stop_token stop) {
    auto delivery = queue_->pop(stop);
    if (delivery) delivery->channel = channel_;
    return delivery;
}

}  // namespace tillpod::rabbitmq
