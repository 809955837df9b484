#include "tillpod/request_reply.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/log_capture.hpp"

namespace tillpod {
namespace {

// Records what answering a request sends, in order.
class RecordingOutlet final : public ReplyOutlet {
public:
    explicit RecordingOutlet(bool publishFails, bool channelLost = false)
        : publishFails_(publishFails), channelLost_(channelLost) {}

    void publishThenAck(const std::string& routingKey, rabbitmq::Publishing reply, const rabbitmq::Delivery& request,
                        rabbitmq::PublishFailure failed) override {
        calls.push_back("publish " + routingKey + " " + reply.body);
        published.push_back(reply);
        if (publishFails_) failed(Error("Exception (504) Reason: \"channel/connection is not open\"", 504));
        calls.push_back("ack " + std::to_string(request.deliveryTag));
    }
    bool lost(const rabbitmq::Delivery&) const override { return channelLost_; }

    std::vector<std::string> calls;
    std::vector<rabbitmq::Publishing> published;

private:
    bool publishFails_;
    bool channelLost_;
};

rabbitmq::Delivery requestOf(std::string body, std::optional<std::string> replyTo,
                             std::optional<std::string> correlationId) {
    rabbitmq::Delivery request;
    request.body = std::move(body);
    request.replyTo = std::move(replyTo);
    request.correlationId = std::move(correlationId);
    request.deliveryTag = 7;
    return request;
}

TEST(AnswerRequest, PublishesTheReplyBeforeAcknowledgingTheRequestAndLeavesALostChannelsRequestAlone) {
    int runs = 0;
    const ActionHandler echo = [&](const std::string& request) {
        ++runs;
        return ActionReply{"re: " + request, Error("quiet")};
    };
    const struct {
        const char* name;
        bool publishFails;
        bool channelLost;
        ActionHandler action;
        std::optional<std::string> replyTo;
        std::vector<std::string> calls;
        bool logged;
    } cases[] = {
        {"published", false, false, echo, "answers", {"publish answers re: open", "ack 7"}, false},
        {"publish failed", true, false, echo, "answers", {"publish answers re: open", "ack 7"}, true},
        {"no handler", false, false, nullptr, "answers", {"publish answers unknown request", "ack 7"}, false},
        {"no reply-to", false, false, echo, std::nullopt, {"publish  re: open", "ack 7"}, false},
        // The broker delivers it again on the new channel: it must not run here too.
        {"its channel lost", false, true, echo, "answers", {}, false},
    };
    for (const auto& [name, publishFails, channelLost, action, replyTo, calls, logged] : cases) {
        testing::LogCapture log;
        RecordingOutlet outlet(publishFails, channelLost);
        runs = 0;
        answerRequest(requestOf("open", replyTo, "c-1"), action, outlet);
        EXPECT_EQ(outlet.calls, calls) << name;
        EXPECT_EQ(runs, channelLost || !action ? 0 : 1) << name;
        EXPECT_EQ(log.contains("Failed to publish a message: Exception (504)"), logged) << name;
        EXPECT_FALSE(log.contains("quiet")) << name << ": the handler's error stays local";
    }
}

TEST(AnswerRequest, ReplyCarriesTheContentTypeAndTheCorrelationIdOnlyWhenTheRequestHadOne) {
    for (const auto& correlationId : {std::optional<std::string>("c-9"), std::optional<std::string>()}) {
        RecordingOutlet outlet(false);
        answerRequest(requestOf("version", "answers", correlationId),
                      [](const std::string&) { return ActionReply{"v", std::nullopt}; }, outlet);
        ASSERT_EQ(outlet.published.size(), 1u);
        const auto& reply = outlet.published.front();
        EXPECT_EQ(reply.contentType, "text/plain");
        EXPECT_EQ(reply.correlationId, correlationId);
        EXPECT_FALSE(reply.replyTo.has_value());
        EXPECT_FALSE(reply.persistent);
    }
}

}  // namespace
}  // namespace tillpod
