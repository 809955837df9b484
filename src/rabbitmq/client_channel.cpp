// ClientChannel and DeliveryStream: each request goes to the connection's I/O
// thread (outbound.cpp), which alone touches the connection's state.
#include "rabbitmq/amqp_client.hpp"
#include "rabbitmq/connection_core.hpp"

namespace tillpod::rabbitmq {

// Shares ownership of both, so the connection's core outlives its ClientConnection handle while a
// channel handle remains.
ClientChannel::ClientChannel(std::shared_ptr<detail::ConnectionCore> core, std::shared_ptr<detail::ChannelState> state)
    : core_(std::move(core)), state_(std::move(state)) {}

Result<std::string> ClientChannel::declareQueue(const QueueDeclaration& declaration) {
    auto core = core_;
    auto state = state_;
    // The result arrives through `done`, which the core may call after this function has returned,
    // once the broker has answered. The captured copies keep core, state and declaration alive
    // until then.
    return core_->ask<std::string>([core, state, declaration](std::function<void(Result<std::string>)> done) {
        core->declareQueue(state, declaration, std::move(done));
    });
}

Status ClientChannel::qos(std::uint32_t prefetchSize, std::uint16_t prefetchCount, bool global) {
    auto core = core_;
    auto state = state_;
    return core_->ask<void>([core, state, prefetchSize, prefetchCount, global](std::function<void(Status)> done) {
        core->qos(state, prefetchSize, prefetchCount, global, std::move(done));
    });
}

Status ClientChannel::subscribe(const ConsumeArguments& arguments, std::shared_ptr<Consumer> consumer) {
    auto core = core_;
    auto state = state_;
    // Captured by value: a caller that gave up waiting has returned by the time this runs.
    return core_->ask<void>([core, state, arguments, consumer](std::function<void(Status)> done) {
        core->consume(state, arguments, consumer, std::move(done));
    });
}

// The queue is itself the Consumer: the core fills it and the returned stream empties it.
// shared_from_this() needs this object to be owned by a shared_ptr, as openChannel makes it.
Result<std::shared_ptr<DeliveryStream>> ClientChannel::consume(const ConsumeArguments& arguments) {
    auto queue = std::make_shared<detail::ConsumerQueue>();
    if (auto subscribed = subscribe(arguments, queue); !subscribed) return fail(subscribed.error());
    return std::make_shared<DeliveryStream>(shared_from_this(), std::move(queue));
}

Status ClientChannel::publish(const std::string& exchange, const std::string& routingKey, bool mandatory,
                              bool immediate, const Publishing& message) {
    auto core = core_;
    auto state = state_;
    // Uses call rather than ask: the function returns its Status directly instead of handing it to
    // a `done` later.
    return core_->call<void>([core, state, exchange, routingKey, mandatory, immediate, message]() -> Status {
        return core->publish(*state, exchange, routingKey, mandatory, immediate, message);
    });
}

// Publishes an answer and then acknowledges the request it answers. Nothing is returned; a
// publishing error goes to `failed`, and the acknowledgement follows in either case.
void ClientChannel::publishThenAck(const std::string& exchange, const std::string& routingKey, Publishing message,
                                   const Delivery& request, PublishFailure failed) {
    // The request's channel, when it belongs to this connection.
    std::shared_ptr<detail::ChannelState> requestChannel;
    // A delivery tag counts only on the channel that delivered it, so the acknowledgement uses the
    // request's channel and not this one. Without a channel, or with one of another connection,
    // requestChannel stays null and no acknowledgement is sent.
    if (request.channel && request.channel->core_ == core_) requestChannel = request.channel->state_;
    const auto send = [](detail::ConnectionCore& core, const detail::ChannelState& state, const std::string& exchange,
                         const std::string& routingKey, const Publishing& message,
                         const detail::ChannelState* requestState, std::uint64_t tag, const PublishFailure& failed) {
        Status published = core.publish(state, exchange, routingKey, false, false, message);
        if (!published && failed) failed(published.error());
        if (requestState != nullptr) (void)core.ack(*requestState, tag, false);
    };
    if (core_->onIoThread()) {
        // A consumer answering in the wake-up that read the request: at once.
        send(*core_, *state_, exchange, routingKey, message, requestChannel.get(), request.deliveryTag, failed);
        return;
    }
    // Copied before `failed` is moved into the work, because it is needed again when post refuses
    // that work.
    PublishFailure onRefusal = failed;
    // Publish and acknowledgement travel as one piece of work, so nothing else on the I/O thread
    // comes between them. The captured pointers keep both channel states alive until it has run.
    auto work = [send, core = core_, state = state_, requestChannel, tag = request.deliveryTag, exchange, routingKey,
                 message = std::move(message), failed = std::move(failed)] {
        send(*core, *state, exchange, routingKey, message, requestChannel.get(), tag, failed);
    };
    // Refused work never runs: the caller's thread reports the not-open error, and the request
    // stays unacknowledged.
    if (!core_->post(std::move(work)) && onRefusal) onRefusal(notOpenError());
}

// With `multiple`, the broker takes the tag and all earlier outstanding ones on this channel:
// ack(7, true) also settles 5 and 6.
Status ClientChannel::ack(std::uint64_t deliveryTag, bool multiple) {
    auto core = core_;
    auto state = state_;
    return core_->call<void>(
        [core, state, deliveryTag, multiple]() -> Status { return core->ack(*state, deliveryTag, multiple); });
}

Status ClientChannel::close() {
    auto core = core_;
    auto state = state_;
    return core_->ask<void>([core, state](std::function<void(Status)> done) { core->closeChannel(state, std::move(done)); });
}

// This and the close queries below read the CloseSignal, which has its own mutex, so they work
// from any thread without a trip to the I/O thread.
bool ClientChannel::isClosed() const { return state_->closed.isClosed(); }

// An empty outer optional means that `stop` came first; an empty inner one means a clean close.
std::optional<CloseReason> ClientChannel::waitClosed(std::stop_token stop) const { return state_->closed.wait(stop); }

std::optional<CloseReason> ClientChannel::closeReason() const { return state_->closed.reason(); }

void ClientChannel::onClose(CloseSignal::Listener listener) const { state_->closed.onClose(std::move(listener)); }

std::uint16_t ClientChannel::id() const { return state_->id; }

Status Delivery::ack(bool multiple) const {
    // A delivery that was never tied to a channel fails like one on a closed channel.
    if (!channel) return fail(notOpenError());
    return channel->ack(deliveryTag, multiple);
}

DeliveryStream::DeliveryStream(std::shared_ptr<ClientChannel> channel, std::shared_ptr<detail::ConsumerQueue> queue)
    : channel_(std::move(channel)), queue_(std::move(queue)) {}

std::optional<Delivery> DeliveryStream::next(std::stop_token stop) {
    auto delivery = queue_->pop(stop);
    // Attached here so that the reader can call ack() on the delivery, which also keeps the
    // channel alive.
    if (delivery) delivery->channel = channel_;
    return delivery;
}

}  // namespace tillpod::rabbitmq
