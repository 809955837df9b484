// Every method the I/O thread sends. A request that the broker answers is
// sent and listed as pending on its channel; the loop goes on reading and
// sending heartbeats, and completes the request when its answer arrives
// (inbound.cpp), or fails it when its time limit passes or the channel or the
// connection ends (io_loop.cpp).
#include "common/strprintf.hpp"
#include "rabbitmq/amqp_wire.hpp"
#include "rabbitmq/connection_core.hpp"

namespace tillpod::rabbitmq::detail {

// Compares the object and not just the number: a handle kept after its channel ended fails here
// even if freeChannelId() has since given that number to another channel.
bool ConnectionCore::live(const ChannelState& open) const {
    return this->open() && !open.closing && channel(open.id).get() == &open;
}

// Judges the result of a send. Success restarts the heartbeat wait: with an interval of 60 s, the
// next one counts as due 27 s after this send (half the interval less a twentieth). Failure may
// run failConnection(), which destroys the state, empties the channel map and completes every
// pending request before this returns, so callers must look things up again afterwards.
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

Status ConnectionCore::sendMethod(amqp_channel_t id, amqp_method_number_t method, void* decoded) {
    return judgeStatus(amqp_send_method(state, id, method, decoded));
}

// Goes through judgeStatus() too, so that a sent heartbeat pushes back the next one and a failed
// one ends the connection, which keepAlive() reports to the loop as false.
Status ConnectionCore::sendHeartbeat() {
    amqp_frame_t beat{};
    beat.frame_type = AMQP_FRAME_HEARTBEAT;
    beat.channel = 0;
    return judgeStatus(amqp_send_frame(state, &beat));
}

// Sends a method and lists its callback to wait for `answer`. The callback may run before this
// returns, when the send fails. `decoded` is needed only during the send, so callers pass a local
// struct; what the callback needs later it must own itself.
void ConnectionCore::request(amqp_channel_t id, amqp_method_number_t method, void* decoded,
                             amqp_method_number_t answer, Answer done) {
    if (auto sent = sendMethod(id, method, decoded); !sent) return done(tillpod::fail(sent.error()));
    // Looked up after the send: a failed send ends the connection and its channels.
    auto* calls = callsOn(id);
    if (calls == nullptr || !alive()) return done(tillpod::fail(notOpenError()));
    // Appended in the order of sending, because answer() matches the broker's replies against the
    // front only. With one rpcTimeout for the requests, the front also has the earliest deadline,
    // which is why checkDeadlines() and pollTimeoutMs() look no further.
    calls->push_back(PendingCall{answer, HeartbeatClock::Clock::now() + rpcTimeout, std::move(done)});
}

Result<amqp_channel_t> ConnectionCore::freeChannelId() {
    // Round-robin from the last number handed out: a number used again at
    // once could still receive frames the broker sent to the channel before.
    const int max = amqp_get_channel_max(state);
    // A channel maximum of 0 means no limit was agreed; 65535 is the largest number that the
    // 16-bit channel field holds.
    const int limit = max <= 0 ? 65535 : max;
    for (int step = 1; step <= limit; ++step) {
        // Stays within 1 to limit, as 0 is the connection's own channel. With limit 5 and last
        // number 4, the steps try 5, 1, 2, 3 and finally 4 itself.
        const auto id = static_cast<amqp_channel_t>((lastChannelId + step - 1) % limit + 1);
        if (!channels.contains(id)) {
            lastChannelId = id;
            return id;
        }
    }
    return tillpod::fail("no free channel number");
}

void ConnectionCore::openChannel(std::function<void(Result<std::shared_ptr<ChannelState>>)> done) {
    if (!open()) return done(tillpod::fail(notOpenError()));
    auto id = freeChannelId();
    if (!id) return done(tillpod::fail(id.error()));
    // Listed at once: its number is taken, and its answer finds it.
    auto opening = std::make_shared<ChannelState>(*id);
    channels.emplace(*id, opening);
    amqp_channel_open_t method{};
    request(*id, AMQP_CHANNEL_OPEN_METHOD, &method, AMQP_CHANNEL_OPEN_OK_METHOD,
            [this, opening, done = std::move(done)](Result<const amqp_method_t*> answered) {
                if (!answered) {
                    // A send refused for a bad argument leaves the connection up, so the number is
                    // released here. If the channel or the connection has ended, the map has
                    // already let go of this object, and the comparison protects a successor under
                    // the same number.
                    if (channel(opening->id) == opening) channels.erase(opening->id);
                    return done(tillpod::fail(answered.error()));
                }
                done(opening);
            });
}

void ConnectionCore::declareQueue(const std::shared_ptr<ChannelState>& open, const QueueDeclaration& declaration,
                                  std::function<void(Result<std::string>)> done) {
    if (!live(*open)) return done(tillpod::fail(notOpenError()));
    // A named local, so that it outlives the send: amqp_table_t is only a count and a pointer to
    // entries.
    const WireTable arguments(declaration.arguments);
    amqp_queue_declare_t method{};
    method.queue = stringBytes(declaration.name);
    method.passive = declaration.passive;
    method.durable = declaration.durable;
    method.exclusive = declaration.exclusive;
    method.auto_delete = declaration.autoDelete;
    method.nowait = declaration.noWait;
    method.arguments = arguments.get();
    // The broker does not answer a no-wait declaration. Listing it as pending would let its
    // deadline pass and end the connection. Success here means only that the method was sent.
    if (declaration.noWait) {
        if (auto sent = sendMethod(open->id, AMQP_QUEUE_DECLARE_METHOD, &method); !sent) {
            return done(tillpod::fail(sent.error()));
        }
        return done(declaration.name);
    }
    request(open->id, AMQP_QUEUE_DECLARE_METHOD, &method, AMQP_QUEUE_DECLARE_OK_METHOD,
            [done = std::move(done)](Result<const amqp_method_t*> answered) {
                if (!answered) return done(tillpod::fail(answered.error()));
                const auto* ok = static_cast<const amqp_queue_declare_ok_t*>((*answered)->decoded);
                // The name comes from the answer, because the broker makes one up when the
                // declaration leaves it empty.
                done(bytesToString(ok->queue));
            });
}

// With `global` false, RabbitMQ applies the prefetch count to consumers started afterwards, so
// this has to complete before consume() to have an effect on them.
void ConnectionCore::qos(const std::shared_ptr<ChannelState>& open, std::uint32_t prefetchSize,
                         std::uint16_t prefetchCount, bool global, std::function<void(Status)> done) {
    if (!live(*open)) return done(tillpod::fail(notOpenError()));
    amqp_basic_qos_t method{};
    method.prefetch_size = prefetchSize;
    method.prefetch_count = prefetchCount;
    method.global = global;
    request(open->id, AMQP_BASIC_QOS_METHOD, &method, AMQP_BASIC_QOS_OK_METHOD,
            [done = std::move(done)](Result<const amqp_method_t*> answered) {
                if (!answered) return done(tillpod::fail(answered.error()));
                done({});
            });
}

void ConnectionCore::consume(const std::shared_ptr<ChannelState>& open, const ConsumeArguments& arguments,
                             std::shared_ptr<Consumer> consumer, std::function<void(Status)> done) {
    if (!live(*open)) return done(tillpod::fail(notOpenError()));
    const WireTable table(arguments.arguments);
    amqp_basic_consume_t method{};
    method.queue = stringBytes(arguments.queue);
    method.consumer_tag = stringBytes(arguments.consumer);
    method.no_local = arguments.noLocal;
    method.no_ack = arguments.autoAck;
    method.exclusive = arguments.exclusive;
    method.nowait = arguments.noWait;
    method.arguments = table.get();
    if (arguments.noWait) {
        // Without an answer, a tag chosen by the broker would stay unknown here, and dispatch()
        // could not match deliveries to the consumer.
        if (arguments.consumer.empty()) return done(tillpod::fail("a consumer without wait needs a consumer tag"));
        // Entered before the send, since no consume-ok will come to do it; dispatch() gives back
        // any delivery whose tag is not in the map.
        open->consumers[arguments.consumer] = consumer;
        return done(sendMethod(open->id, AMQP_BASIC_CONSUME_METHOD, &method));
    }
    request(open->id, AMQP_BASIC_CONSUME_METHOD, &method, AMQP_BASIC_CONSUME_OK_METHOD,
            [open, consumer = std::move(consumer), done = std::move(done)](Result<const amqp_method_t*> answered) {
                if (!answered) return done(tillpod::fail(answered.error()));
                const auto* ok = static_cast<const amqp_basic_consume_ok_t*>((*answered)->decoded);
                // Registered before any further frame is read, so no delivery is missed.
                open->consumers[bytesToString(ok->consumer_tag)] = consumer;
                done({});
            });
}

// Success means that the message was handed to the socket, not that the broker took or routed it.
// A mandatory message that comes back as basic.return is read and dropped in inbound.cpp, so the
// caller does not hear of it.
Status ConnectionCore::publish(const ChannelState& open, const std::string& exchange, const std::string& routingKey,
                               bool mandatory, bool immediate, const Publishing& message) {
    if (!live(open)) return tillpod::fail(notOpenError());
    amqp_basic_properties_t properties{};
    // Only fields whose flag is set are put on the wire. A value that is present but empty is
    // still sent, unlike an absent one.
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
    return judgeStatus(amqp_basic_publish(state, open.id, stringBytes(exchange), stringBytes(routingKey), mandatory,
                                          immediate, &properties, stringBytes(message.body)));
}

// Delivery tags count per channel, so the live() check matters: on a reused number, an old tag
// could settle another message. With `multiple`, tag 7 settles every unacknowledged delivery up to
// and including 7.
Status ConnectionCore::ack(const ChannelState& open, std::uint64_t deliveryTag, bool multiple) {
    if (!live(open)) return tillpod::fail(notOpenError());
    return judgeStatus(amqp_basic_ack(state, open.id, deliveryTag, multiple));
}

// Does not check live() itself. False means the send failed and the connection may be gone, so a
// caller looping over tags has to stop.
bool ConnectionCore::giveBack(amqp_channel_t id, std::uint64_t deliveryTag) {
    return judgeStatus(amqp_basic_reject(state, id, deliveryTag, /*requeue=*/1)).has_value();
}

void ConnectionCore::closeChannel(const std::shared_ptr<ChannelState>& open, std::function<void(Status)> done) {
    if (!live(*open)) return done(tillpod::fail(notOpenError()));
    amqp_channel_close_t method{};
    method.reply_code = AMQP_REPLY_SUCCESS;
    method.reply_text = amqp_cstring_bytes("closed");
    // From here on, what still comes for the channel is dropped: the broker
    // requeues its unacknowledged deliveries once the close is done.
    open->closing = true;
    // The channel stays in the map until the answer arrives: its number is not handed out again,
    // and the close-ok finds its pending call.
    request(open->id, AMQP_CHANNEL_CLOSE_METHOD, &method, AMQP_CHANNEL_CLOSE_OK_METHOD,
            [this, open, done = std::move(done)](Result<const amqp_method_t*> answered) {
                if (!answered) return done(tillpod::fail(answered.error()));
                if (channel(open->id) == open) channels.erase(open->id);
                open->end(std::nullopt);
                done({});
            });
}

void ConnectionCore::closeConnection(std::function<void(Status)> done) {
    if (!open()) return done(tillpod::fail(notOpenError()));
    amqp_connection_close_t method{};
    method.reply_code = AMQP_REPLY_SUCCESS;
    method.reply_text = amqp_cstring_bytes("closed");
    closing = true;
    // Asked for: the end is clean whatever happens from here (io_loop.cpp).
    request(0, AMQP_CONNECTION_CLOSE_METHOD, &method, AMQP_CONNECTION_CLOSE_OK_METHOD,
            [this, done = std::move(done)](Result<const amqp_method_t*> answered) {
                // Before `done`, so that the caller finds the connection already ended. It also
                // destroys the state that owns the decoded answer, so `answered` may be tested
                // afterwards but its method not read. When failConnection() or
                // serverClosedConnection() leads here, the call has already left `pending` and
                // cannot run twice.
                endCleanly();
                if (!answered) return done(tillpod::fail(answered.error()));
                done({});
            });
}

}  // namespace tillpod::rabbitmq::detail
