#pragma once

#include <string>

#include "common/action.hpp"
#include "common/error.hpp"
#include "rabbitmq/amqp_client.hpp"

namespace tillpod {

// Where answering a request sends its reply and its acknowledgement. The queue
// server sends them over its channel; tests record them.
class ReplyOutlet {
public:
    virtual ~ReplyOutlet() = default;
    // basic.publish of `reply` to the default exchange under `routingKey`
    // (mandatory and immediate off), then basic.ack of this request alone on
    // the channel it arrived on, also when the publish failed; a failed publish
    // is reported to `failed`. Neither is waited for.
    virtual void publishThenAck(const std::string& routingKey, rabbitmq::Publishing reply,
                                const rabbitmq::Delivery& request, rabbitmq::PublishFailure failed) = 0;
    // Whether the channel the request arrived on has been lost since.
    virtual bool lost(const rabbitmq::Delivery& request) const = 0;
};

// Answers one request: runs `action` on its body (without a handler the reply
// is "unknown request"; the handler's error stays here), publishes the reply
// text to the request's reply-to with content type "text/plain" and the
// request's correlation id when it had one, and then acknowledges the request,
// also when the publish failed, which is logged. A request whose channel has
// been lost is left alone: the broker delivers it again on the new channel,
// and answering this copy too would run its action twice.
void answerRequest(const rabbitmq::Delivery& request, const ActionHandler& action, ReplyOutlet& outlet);

}  // namespace tillpod
