#include "rabbitmq/connection_core.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "common/logger.hpp"
#include "common/strprintf.hpp"
#include "rabbitmq/amqp_wire.hpp"

namespace tillpod::rabbitmq::detail {

void ConnectionCore::run() {
    ioThread.store(std::this_thread::get_id());
    // Log entries of this thread (a consumer's, a failed publish) never wait
    // for the log's destination.
    const NonBlockingLogScope nonBlockingLog;
    // Whatever a consumer or a posted request throws (say, memory running out)
    // ends this connection, which is then redialled, and not the process.
    try {
        loop();
    } catch (const std::exception& thrown) {
        ioThreadFailed(thrown.what());
    } catch (...) {
        ioThreadFailed("unknown exception");
    }
    std::vector<std::function<void()>> late;
    {
        std::lock_guard lock(requestsMutex);
        accepting = false;
        late.swap(requests);
    }
    running.clear();
    for (auto& request : late) {  // each fails: the connection is gone
        try {
            request();
        } catch (...) {
        }
    }
    ioThread.store(std::thread::id{});
}

void ConnectionCore::ioThreadFailed(const char* what) {
    logPrintf("AMQP connection ended by an error on its I/O thread: %s", what);
    failConnection(Error(std::string("error on the connection's I/O thread: ") + what));
}

void ConnectionCore::loop() {
    while (alive()) {
        runRequests();
        if (!alive()) break;
        // Frames that the library already holds (read during a request's
        // exchange, say the deliveries right behind a consume-ok) do not make
        // the socket readable: handle them before sleeping.
        if (!handleBuffered()) break;
        if (!keepAlive()) break;
        amqp_maybe_release_buffers(state);

        pollfd waiting[2] = {{amqp_get_sockfd(state), POLLIN, 0}, {wake.get(), POLLIN, 0}};
        const int ready = ::poll(waiting, 2, pollTimeoutMs());
        if (ready < 0 && errno != EINTR) {
            failConnection(Error::fromErrno(errno, "poll"));
            break;
        }
        if (waiting[1].revents != 0) {
            std::uint64_t count;
            (void)!::read(wake.get(), &count, sizeof count);
        }
        if (ready > 0 && waiting[0].revents != 0) heartbeats.received(HeartbeatClock::Clock::now());
        // Read when the socket says so, and when the heartbeat check woke the
        // loop: a TLS layer may hold data that the socket no longer shows.
        if (ready == 0 || waiting[0].revents != 0) {
            if (!readOnce()) break;
        }
    }
}

void ConnectionCore::runRequests() {
    // Two vectors trade places, so that neither allocates once warm.
    {
        std::lock_guard lock(requestsMutex);
        if (requests.empty()) return;
        running.swap(requests);
    }
    for (auto& request : running) request();
    running.clear();
}

bool ConnectionCore::nextFrame(amqp_frame_t& frame, bool& got) {
    // One microsecond, not zero: rabbitmq-c 0.10 reads a zero timeval as
    // "immediately" and 0.11 as "now"; both read this one as "almost now".
    timeval almostNow{0, 1};
    const int status = amqp_simple_wait_frame_noblock(state, &frame, &almostNow);
    got = status == AMQP_STATUS_OK;
    if (got || status == AMQP_STATUS_TIMEOUT) return true;
    failConnection(libraryError(status));
    return false;
}

bool ConnectionCore::handleBuffered() {
    while (alive() && (amqp_frames_enqueued(state) || amqp_data_in_buffer(state))) {
        amqp_frame_t frame;
        bool got = false;
        if (!nextFrame(frame, got)) return false;
        // Only part of a frame was buffered: the rest comes with the next read.
        if (!got) return true;
        handleFrame(frame);
    }
    return alive();
}

bool ConnectionCore::readOnce() {
    amqp_frame_t frame;
    bool got = false;
    if (!nextFrame(frame, got)) return false;
    if (got) handleFrame(frame);
    return handleBuffered();
}

bool ConnectionCore::keepAlive() {
    const auto now = HeartbeatClock::Clock::now();
    // A broker under a resource alarm may stop reading and go quiet; it said
    // so, so its silence alone does not end the connection. A dead socket
    // still does (a failed send or read).
    if (blocked) heartbeats.received(now);
    if (heartbeats.lost(now)) {
        failConnection(Error(strprintf("missed heartbeats: nothing from the broker for %lld ms",
                                       static_cast<long long>(heartbeats.interval().count()) *
                                           HeartbeatClock::kMissedIntervals),
                             AMQP_STATUS_HEARTBEAT_TIMEOUT));
        return false;
    }
    if (!heartbeats.heartbeatDue(now)) return true;
    amqp_frame_t beat{};
    beat.frame_type = AMQP_FRAME_HEARTBEAT;
    beat.channel = 0;
    return judgeStatus(amqp_send_frame(state, &beat)).has_value();
}

int ConnectionCore::pollTimeoutMs() const {
    const auto wait = heartbeats.untilNextCheck(HeartbeatClock::Clock::now());
    if (!wait) return -1;
    // Rounded up: waking a little early would only mean another wait.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wait).count();
    return static_cast<int>(std::min<long long>(ms, 60'000));
}

void ConnectionCore::handleFrame(const amqp_frame_t& frame) {
    switch (frame.frame_type) {
        case AMQP_FRAME_METHOD:
            handleMethod(frame);
            return;
        case AMQP_FRAME_HEADER:
            handleContentHeader(frame);
            return;
        case AMQP_FRAME_BODY:
            handleContentBody(frame);
            return;
        default:
            return;
    }
}

void ConnectionCore::handleMethod(const amqp_frame_t& frame) {
    switch (frame.payload.method.id) {
        case AMQP_BASIC_DELIVER_METHOD: {
            const auto* deliver = static_cast<const amqp_basic_deliver_t*>(frame.payload.method.decoded);
            IncomingContent content;
            content.delivery.consumerTag = bytesToString(deliver->consumer_tag);
            content.delivery.deliveryTag = deliver->delivery_tag;
            content.delivery.redelivered = deliver->redelivered != 0;
            content.delivery.exchange = bytesToString(deliver->exchange);
            content.delivery.routingKey = bytesToString(deliver->routing_key);
            startContent(frame.channel, std::move(content));
            return;
        }
        case AMQP_BASIC_RETURN_METHOD: {
            // Returned messages are not used; their content is read off the wire.
            IncomingContent content;
            content.returned = true;
            startContent(frame.channel, std::move(content));
            return;
        }
        case AMQP_BASIC_CANCEL_METHOD: {
            // The broker dropped the consumer (its queue was deleted or moved):
            // end its subscription so that it is made again. What the consumer
            // has not taken yet goes back to the queue; on this live channel it
            // would otherwise stay unacknowledged.
            const auto* cancel = static_cast<const amqp_basic_cancel_t*>(frame.payload.method.decoded);
            if (auto open = channel(frame.channel)) {
                const auto found = open->consumers.find(bytesToString(cancel->consumer_tag));
                if (found != open->consumers.end()) {
                    const auto consumer = found->second;
                    open->consumers.erase(found);
                    for (const auto tag : consumer->end()) {
                        if (!giveBack(frame.channel, tag)) return;
                    }
                }
            }
            return;
        }
        case AMQP_CHANNEL_CLOSE_METHOD: {
            const auto* close = static_cast<const amqp_channel_close_t*>(frame.payload.method.decoded);
            serverClosedChannel(frame.channel, brokerError(close->reply_code, close->reply_text));
            return;
        }
        case AMQP_CONNECTION_BLOCKED_METHOD: {
            const auto* blockedBy = static_cast<const amqp_connection_blocked_t*>(frame.payload.method.decoded);
            if (!blocked) {
                logPrintf("The broker blocked the connection: %s", bytesToString(blockedBy->reason).c_str());
            }
            blocked = true;
            return;
        }
        case AMQP_CONNECTION_UNBLOCKED_METHOD:
            if (blocked) logPrintf("The broker unblocked the connection");
            blocked = false;
            // Its silence while blocked does not count towards losing it.
            heartbeats.received(HeartbeatClock::Clock::now());
            return;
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

// A message's content comes in frames after its method: a header with the
// properties and the body size, then body frames. They are gathered here
// rather than with a blocking read, so the loop never waits inside a message
// for a broker that has gone quiet, and reads the socket only when it is told
// there is something to read.
void ConnectionCore::startContent(amqp_channel_t id, IncomingContent content) {
    if (auto open = channel(id)) open->content = std::move(content);
}

void ConnectionCore::handleContentHeader(const amqp_frame_t& frame) {
    const auto open = channel(frame.channel);
    if (!open || !open->content || open->content->headerSeen) return;  // stray content of a dropped message
    IncomingContent& content = *open->content;
    content.headerSeen = true;
    content.bodySize = frame.payload.properties.body_size;
    const auto* properties = static_cast<const amqp_basic_properties_t*>(frame.payload.properties.decoded);
    if (!content.returned && properties != nullptr) {
        Delivery& delivery = content.delivery;
        if (properties->_flags & AMQP_BASIC_CONTENT_TYPE_FLAG) delivery.contentType = bytesToString(properties->content_type);
        if (properties->_flags & AMQP_BASIC_CORRELATION_ID_FLAG) {
            delivery.correlationId = bytesToString(properties->correlation_id);
        }
        if (properties->_flags & AMQP_BASIC_REPLY_TO_FLAG) delivery.replyTo = bytesToString(properties->reply_to);
        delivery.bodySize = content.bodySize;
        delivery.bodyTooLarge = content.bodySize > kBodyLimit;
        // The size is the sender's word: reserve no more than a modest amount up front.
        constexpr std::uint64_t kReserveLimit = std::uint64_t{1} << 20;
        if (!delivery.bodyTooLarge) {
            delivery.body.reserve(static_cast<std::size_t>(std::min(content.bodySize, kReserveLimit)));
        }
    }
    if (content.bodySize == 0) finishContent(*open);
}

void ConnectionCore::handleContentBody(const amqp_frame_t& frame) {
    const auto open = channel(frame.channel);
    if (!open || !open->content || !open->content->headerSeen) return;
    IncomingContent& content = *open->content;
    const amqp_bytes_t& fragment = frame.payload.body_fragment;
    content.received += fragment.len;
    Delivery& delivery = content.delivery;
    if (!content.returned && !delivery.bodyTooLarge && fragment.len > 0) {
        // Bounded by what was stored, not by the announced size alone: frames
        // past the limit are only counted.
        if (delivery.body.size() + fragment.len > kBodyLimit) {
            delivery.bodyTooLarge = true;
            std::string().swap(delivery.body);
        } else {
            delivery.body.append(static_cast<const char*>(fragment.bytes), fragment.len);
        }
    }
    if (content.received >= content.bodySize) finishContent(*open);
}

void ConnectionCore::finishContent(ChannelState& open) {
    IncomingContent content = std::move(*open.content);
    open.content.reset();
    if (!content.returned) dispatch(open, std::move(content.delivery));
}

void ConnectionCore::dispatch(ChannelState& open, Delivery delivery) {
    const auto found = open.consumers.find(delivery.consumerTag);
    if (found == open.consumers.end()) {
        // Its consumer has ended: nobody will acknowledge it on this channel.
        (void)giveBack(open.id, delivery.deliveryTag);
        return;
    }
    // Held here: the consumer may end the connection, and with it the map.
    const auto consumer = found->second;
    delivery.channel = open.handle.lock();
    consumer->deliver(std::move(delivery));
}

Status ConnectionCore::publishNow(amqp_channel_t id, const std::string& exchange, const std::string& routingKey,
                                  bool mandatory, bool immediate, const Publishing& message) {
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
    return judgeStatus(amqp_basic_publish(state, id, stringBytes(exchange), stringBytes(routingKey), mandatory,
                                          immediate, &properties, stringBytes(message.body)));
}

Status ConnectionCore::ackNow(amqp_channel_t id, std::uint64_t deliveryTag, bool multiple) {
    return judgeStatus(amqp_basic_ack(state, id, deliveryTag, multiple));
}

bool ConnectionCore::giveBack(amqp_channel_t id, std::uint64_t deliveryTag) {
    return judgeStatus(amqp_basic_reject(state, id, deliveryTag, /*requeue=*/1)).has_value();
}

void ConnectionCore::endChannels(const CloseReason& reason) {
    for (auto& [id, open] : std::exchange(channels, {})) open->end(reason);
}

void ConnectionCore::failConnection(const Error& error) {
    if (state == nullptr) return;
    forgetSocket();
    amqp_destroy_connection(state);
    state = nullptr;
    closed.close(error);
    endChannels(error);
}

void ConnectionCore::endCleanly() {
    if (state == nullptr) return;
    forgetSocket();
    amqp_destroy_connection(state);
    state = nullptr;
    closed.close(std::nullopt);
    endChannels(std::nullopt);
}

void ConnectionCore::serverClosedChannel(amqp_channel_t id, const Error& error) {
    amqp_channel_close_ok_t ok{};
    const int status = amqp_send_method(state, id, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    if (auto closedChannel = channel(id)) {
        channels.erase(id);
        closedChannel->end(error);
    }
    if (status != AMQP_STATUS_OK) failConnection(libraryError(status));
}

Status ConnectionCore::judge(const amqp_rpc_reply_t& reply, amqp_channel_t id) {
    if (reply.reply_type == AMQP_RESPONSE_NORMAL || reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION) {
        // The request went out and the broker answered it.
        const auto now = HeartbeatClock::Clock::now();
        heartbeats.sent(now);
        heartbeats.received(now);
    }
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
    if (status == AMQP_STATUS_OK) {
        heartbeats.sent(HeartbeatClock::Clock::now());
        return {};
    }
    const Error error = libraryError(status);
    // Anything but a bad argument means the socket is no longer usable.
    if (status != AMQP_STATUS_INVALID_PARAMETER && status != AMQP_STATUS_TABLE_TOO_BIG) failConnection(error);
    return tillpod::fail(error);
}

Result<amqp_channel_t> ConnectionCore::freeChannelId() {
    // Round-robin from the last number handed out: a number used again at
    // once could still receive frames the broker sent to the channel before.
    const int max = amqp_get_channel_max(state);
    const int limit = max <= 0 ? 65535 : max;
    for (int step = 1; step <= limit; ++step) {
        const auto id = static_cast<amqp_channel_t>((lastChannelId + step - 1) % limit + 1);
        if (!channels.contains(id)) {
            lastChannelId = id;
            return id;
        }
    }
    return tillpod::fail("no free channel number");
}

}  // namespace tillpod::rabbitmq::detail
