/*
 * Turns one delivered request into one published reply followed by its acknowledgement. The outlet
 * is first asked whether the request's channel is gone; then the reply text is chosen from the
 * size flag, the handler's result or a caught exception, and reply and request go to the outlet
 * together. Nothing is kept between calls.
 */
#include "tillpod/request_reply.hpp"

#include "common/logger.hpp"

namespace tillpod {

namespace {

constexpr const char* kUnknownRequest = "unknown request";
constexpr const char* kReplyContentType = "text/plain";
constexpr const char* kErrorReply = "ERROR";

void logPublishFailure(const Error& error) {
    logPrintf("%s: %s", "Failed to publish a message", error.message().c_str());
}

// The reply text for `request`: the handler's, or "ERROR" for a body past the
// client's limit and for a handler that threw.
std::string replyText(const rabbitmq::Delivery& request, const ActionHandler& action) {
    // Tested before the handler, so an oversized request runs no action; it gets ERROR even when
    // there is no handler at all.
    if (request.bodyTooLarge) {
        logPrintf("Request too large: %llu bytes (the limit is %llu), answered %s",
                  static_cast<unsigned long long>(request.bodySize),
                  static_cast<unsigned long long>(rabbitmq::kBodyLimit), kErrorReply);
        return kErrorReply;
    }
    if (!action) return kUnknownRequest;
    try {
        return action(request.body).text;
    } catch (const std::exception& thrown) {
        logPrintf("%s: %s", "Action handler failed", thrown.what());
    } catch (...) {
        logPrintf("%s: %s", "Action handler failed", "unknown exception");
    }
    return kErrorReply;
}

}  // namespace

void answerRequest(const rabbitmq::Delivery& request, const ActionHandler& action, ReplyOutlet& outlet) {
    if (outlet.lost(request)) return;
    rabbitmq::Publishing reply;
    reply.contentType = kReplyContentType;
    reply.correlationId = request.correlationId;
    reply.body = replyText(request, action);
    // A request without a reply-to is published under an empty routing key, so it still reaches
    // the acknowledgement.
    outlet.publishThenAck(request.replyTo.value_or(""), std::move(reply), request, logPublishFailure);
}

}  // namespace tillpod
