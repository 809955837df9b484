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
    // basic.publish to the default exchange under `routingKey`, mandatory and
    // immediate off.
    virtual Status publish(const std::string& routingKey, const rabbitmq::Publishing& reply) = 0;
    // basic.ack of this request alone, on the channel it arrived on.
    virtual Status acknowledge(const rabbitmq::Delivery& request) = 0;
    // Whether the channel the request arrived on has been lost since.
    virtual bool lost(const rabbitmq::Delivery& request) const = 0;
};

// Answers one request: runs `action` on its body (without a handler the reply
// is "unknown request"; the handler's error stays here), publishes the reply
// text to the request's reply-to with content type "text/plain" and the
// request's correlation id when it had one, logs a failed publish, and only then
// acknowledges the request, also when the publish failed. A request whose
// channel has been lost is left alone: the broker delivers it again on the new
// channel, and answering this copy too would run its action twice.
void answerRequest(const rabbitmq::Delivery& request, const ActionHandler& action, ReplyOutlet& outlet);

}  // namespace tillpod
