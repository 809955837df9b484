// What the broker sends, as the I/O thread reads it: answers to requests,
// deliveries and their content, cancelled consumers, closes and alarms.
#include <algorithm>

#include "common/logger.hpp"
#include "rabbitmq/amqp_wire.hpp"
#include "rabbitmq/connection_core.hpp"

namespace tillpod::rabbitmq::detail {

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
    const amqp_method_t& method = frame.payload.method;
    switch (method.id) {
        case AMQP_BASIC_DELIVER_METHOD: {
            const auto* deliver = static_cast<const amqp_basic_deliver_t*>(method.decoded);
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
            const auto* cancel = static_cast<const amqp_basic_cancel_t*>(method.decoded);
            consumerCancelled(frame.channel, bytesToString(cancel->consumer_tag));
            return;
        }
        case AMQP_CHANNEL_CLOSE_METHOD: {
            const auto* close = static_cast<const amqp_channel_close_t*>(method.decoded);
            serverClosedChannel(frame.channel, brokerError(close->reply_code, close->reply_text));
            return;
        }
        case AMQP_CONNECTION_CLOSE_METHOD: {
            const auto* close = static_cast<const amqp_connection_close_t*>(method.decoded);
            serverClosedConnection(brokerError(close->reply_code, close->reply_text));
            return;
        }
        case AMQP_CONNECTION_BLOCKED_METHOD: {
            const auto* blockedBy = static_cast<const amqp_connection_blocked_t*>(method.decoded);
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
        case AMQP_CHANNEL_OPEN_OK_METHOD:
        case AMQP_QUEUE_DECLARE_OK_METHOD:
        case AMQP_BASIC_QOS_OK_METHOD:
        case AMQP_BASIC_CONSUME_OK_METHOD:
        case AMQP_CHANNEL_CLOSE_OK_METHOD:
        case AMQP_CONNECTION_CLOSE_OK_METHOD:
            answer(frame.channel, method);
            return;
        default:
            return;
    }
}

void ConnectionCore::answer(amqp_channel_t id, const amqp_method_t& method) {
    auto* calls = callsOn(id);
    // Nobody waits any more (a channel given up in the meantime): dropped.
    if (calls == nullptr || calls->empty()) return;
    if (calls->front().answer != method.id) {
        failConnection(Error("unexpected answer from the broker"));
        return;
    }
    PendingCall call = std::move(calls->front());
    calls->pop_front();
    call.done(&method);
}

// The broker dropped the consumer (its queue was deleted or moved): its
// subscription ends, so that it is made again. What the consumer has not taken
// yet goes back to the queue; on this live channel it would otherwise stay
// unacknowledged.
void ConnectionCore::consumerCancelled(amqp_channel_t id, const std::string& tag) {
    const auto open = channel(id);
    if (!open) return;
    const auto found = open->consumers.find(tag);
    if (found == open->consumers.end()) return;
    const auto consumer = found->second;
    open->consumers.erase(found);
    for (const auto deliveryTag : consumer->end()) {
        if (!giveBack(id, deliveryTag)) return;
    }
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

void ConnectionCore::serverClosedConnection(const Error& error) {
    amqp_connection_close_ok_t ok{};
    (void)amqp_send_method(state, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
    if (!closing) {
        failConnection(error);
        return;
    }
    // Both sides closed at once: the close that was asked for is done.
    auto calls = std::exchange(pending, {});
    endCleanly();
    amqp_method_t closeOk{AMQP_CONNECTION_CLOSE_OK_METHOD, &ok};
    for (auto& call : calls) call.done(&closeOk);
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
    // Closing: the broker requeues what it delivered once the close is done.
    if (!live(open)) return;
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

}  // namespace tillpod::rabbitmq::detail
