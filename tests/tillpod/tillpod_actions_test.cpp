#include "tillpod/tillpod_actions.hpp"

#include <gtest/gtest.h>

#include <climits>

#include "support/log_capture.hpp"

namespace tillpod {
namespace {

TEST(TillpodAction, AnswersOnlyTheExactVersionRequest) {
    const struct {
        std::string request;
        std::string reply;
    } cases[] = {
        {"version", "v0.1.1\n"},
        {"Version", "unknown action"},
        {"VERSION", "unknown action"},
        {"version\n", "unknown action"},
        {" version", "unknown action"},
        {"", "unknown action"},
        {std::string("version\0", 8), "unknown action"},
    };
    for (const auto& [request, reply] : cases) {
        const ActionReply answer = Action(request);
        EXPECT_EQ(answer.text, reply) << '"' << request << '"';
        EXPECT_FALSE(answer.error.has_value());
    }
    EXPECT_EQ(std::string(kVersion).size(), 7u);
}

TEST(TillpodAction, LogsEachRequestOnOneLine) {
    testing::LogCapture log;
    (void)Action("version");
    (void)Action("drawer?");
    (void)Action("version\n2026/12/16 10:00:00 Shutting down Tillpod...");
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"version", "drawer?",
                                                        "\"version\\n2026/12/16 10:00:00 Shut\"... (52 bytes)"}));
}

TEST(TillpodQueue, IsTheIdFollowedByMain) {
    const struct {
        TillpodId id;
        const char* queue;
    } cases[] = {{42, "42-main"}, {0, "0-main"}, {-7, "-7-main"}, {INT32_MAX, "2147483647-main"}};
    for (const auto& [id, queue] : cases) {
        Config config;
        config.TillpodId = id;
        EXPECT_EQ(GetQueue(config), queue);
    }
}

}  // namespace
}  // namespace tillpod
