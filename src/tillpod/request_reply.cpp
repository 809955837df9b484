#include "tillpod/request_reply.hpp"

#include "common/logger.hpp"

namespace tillpod {

namespace {

constexpr const char* kUnknownRequest = "unknown request";
constexpr const char* kReplyContentType = "text/plain";

void logPublishFailure(const Error& error) {
    logPrintf("%s: %s", "Failed to publish a message", error.message().c_str());
}

}  // namespace

void answerRequest(const rabbitmq::Delivery& request, const ActionHandler& action, ReplyOutlet& outlet) {
    if (outlet.lost(request)) return;
    rabbitmq::Publishing reply;
    reply.contentType = kReplyContentType;
    reply.correlationId = request.correlationId;
    reply.body = action ? action(request.body).text : std::string(kUnknownRequest);
    outlet.publishThenAck(request.replyTo.value_or(""), std::move(reply), request, logPublishFailure);
}

}  // namespace tillpod
