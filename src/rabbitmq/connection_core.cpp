#include "rabbitmq/connection_core.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "common/strprintf.hpp"
#include "rabbitmq/amqp_wire.hpp"

namespace tillpod::rabbitmq::detail {

void ConnectionCore::run() {
    while (alive()) {
        runRequests();
        if (!alive()) break;
        // Frames that the library already holds (read during a request's
        // exchange, say the deliveries right behind a consume-ok) do not make
        // the socket readable: handle them before sleeping.
        if (!readFrames(true)) break;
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
            if (!readFrames(false)) break;
        }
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
        // One microsecond, not zero: rabbitmq-c 0.10 reads a zero timeval as
        // "immediately" and 0.11 as "now"; both read this one as "almost now".
        timeval almostNow{0, 1};
        amqp_frame_t frame;
        const int status = amqp_simple_wait_frame_noblock(state, &frame, &almostNow);
        if (status == AMQP_STATUS_TIMEOUT) return true;
        if (status != AMQP_STATUS_OK) {
            failConnection(libraryError(status));
            return false;
        }
        handleFrame(frame);
    }
    return false;
}

bool ConnectionCore::keepAlive() {
    const auto now = HeartbeatClock::Clock::now();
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
            // The broker dropped the consumer (its queue was deleted or moved):
            // end the stream so that its reader subscribes again. What the
            // reader has not taken yet goes back to the queue; on this live
            // channel it would otherwise stay unacknowledged.
            const auto* cancel = static_cast<const amqp_basic_cancel_t*>(frame.payload.method.decoded);
            if (auto open = channel(frame.channel)) {
                const auto found = open->consumers.find(bytesToString(cancel->consumer_tag));
                if (found != open->consumers.end()) {
                    const auto left = found->second->end();
                    open->consumers.erase(found);
                    for (const auto& delivery : left) {
                        if (!giveBack(frame.channel, delivery.deliveryTag)) return;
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

    if (auto open = channel(frame.channel)) {
        const auto found = open->consumers.find(delivery.consumerTag);
        if (found != open->consumers.end()) {
            found->second->push(std::move(delivery));
        } else {
            // Its consumer has ended: nobody will acknowledge it on this channel.
            (void)giveBack(frame.channel, delivery.deliveryTag);
        }
    }
}

bool ConnectionCore::giveBack(amqp_channel_t id, std::uint64_t deliveryTag) {
    return judgeStatus(amqp_basic_reject(state, id, deliveryTag, /*requeue=*/1)).has_value();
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

Result<amqp_channel_t> ConnectionCore::freeChannelId() const {
    const int max = amqp_get_channel_max(state);
    const int limit = max <= 0 ? 65535 : max;
    for (int id = 1; id <= limit; ++id) {
        if (!channels.contains(static_cast<amqp_channel_t>(id))) return static_cast<amqp_channel_t>(id);
    }
    return tillpod::fail("no free channel number");
}

}  // namespace tillpod::rabbitmq::detail
