#include "tillpod/request_reply.hpp"

#include "common/logger.hpp"

namespace tillpod {

namespace {

constexpr const char* kUnknownRequest = "unknown request";
constexpr const char* kReplyContentType = "text/plain";

}  // namespace

void answerRequest(const rabbitmq::Delivery& request, const ActionHandler& action, ReplyOutlet& outlet) {
    if (outlet.lost(request)) return;
    rabbitmq::Publishing reply;
    reply.contentType = kReplyContentType;
    reply.correlationId = request.correlationId;
    reply.body = action ? action(request.body).text : std::string(kUnknownRequest);
    if (auto published = outlet.publish(request.replyTo.value_or(""), reply); !published) {
        logPrintf("%s: %s", "Failed to publish a message", published.error().message().c_str());
    }
    (void)outlet.acknowledge(request);
}

}  // namespace tillpod
