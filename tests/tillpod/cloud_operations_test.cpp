#include "tillpod/cloud_operations.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

#include "apispec/http_test_server.hpp"
#include "support/log_capture.hpp"
#include "common/environment.hpp"

namespace tillpod {
namespace {

using testing::CannedReply;
using testing::ClosedPort;
using testing::HttpTestServer;
using testing::LogCapture;
using testing::RecordedRequest;

constexpr const char* kToken = "tok-9f8e7d";
constexpr const char* kPending = "no connection string found, continuing polling";

class CloudOperationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Death tests re-run the test in a fresh process and so see the same set-up.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        processEnvironment().set({{"HTTP_PROXY", ""}, {"http_proxy", ""}});
    }

    static Config configFor(const std::string& url) {
        Config config;
        config.CoreApiUrl = url;
        config.Identifier = "dev-1";
        config.ActivationCode = "K7Q2XZ";
        config.TillpodId = 57;
        config.Token = kToken;
        return config;
    }

};

CannedReply reply(int status, const std::string& body) { return CannedReply::status(status, body); }

CannedReply rawReply(std::string bytes) {
    CannedReply answer;
    answer.raw = std::move(bytes);
    return answer;
}

TEST_F(CloudOperationsTest, RegisterTillpodSendsAnEmptyObjectAndDecodesTheAnswer) {
    HttpTestServer server([](const RecordedRequest&) {
        return reply(200, R"({"activationCode":"K7Q2XZ","deviceIdentifier":"dev-1","tillpodId":57})");
    });
    LogCapture log;
    auto answer = RegisterTillpod(configFor(server.url("/api")));
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(answer->ActivationCode, "K7Q2XZ");
    EXPECT_EQ(answer->DeviceIdentifier, "dev-1");
    EXPECT_EQ(answer->TillpodId, 57);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/tillpods");
    EXPECT_EQ(requests[0].body, "{}");
    EXPECT_FALSE(requests[0].header("Authorization").has_value());
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(CloudOperationsTest, RegisterTillpodLogsAndReturnsFailures) {
    struct Case {
        std::string name;
        int status;  // 0: nothing listens
        std::string body;
        std::string expected;
    };
    const Case cases[] = {
        {"refused", 0, "", "Post \"http://127.0.0.1:"},
        {"not JSON", 502, "<html>Bad Gateway</html>", "body is not valid JSON"},
        {"empty", 404, "", "empty body"},
        {"wrong type", 200, R"({"activationCode":"K7","tillpodId":"57"})", "\"tillpodId\" must be a number"},
        {"id overflow", 200, R"({"activationCode":"K7","tillpodId":4294967297})", "signed 32-bit range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestServer server([&](const RecordedRequest&) { return reply(c.status, c.body); });
        ClosedPort closed;
        LogCapture log;
        auto answer = RegisterTillpod(configFor(c.status == 0 ? closed.url("/api") : server.url("/api")));
        ASSERT_FALSE(answer.has_value());
        EXPECT_NE(answer.error().message().find(c.expected), std::string::npos) << answer.error().message();
        EXPECT_EQ(log.messages(), std::vector<std::string>{answer.error().message()});
    }
}

TEST_F(CloudOperationsTest, RegisterTillpodTakesAnyObjectWhateverTheStatus) {
    // Whether an empty answer is a failure is the caller's decision; an error
    // status is said, since the caller only sees the missing activation code.
    HttpTestServer server([](const RecordedRequest&) { return reply(500, R"({"error":"internal"})"); });
    LogCapture log;
    auto answer = RegisterTillpod(configFor(server.url()));
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(answer->ActivationCode, "");
    EXPECT_EQ(log.messages(), std::vector<std::string>{"The cloud answered the registration with status 500"});
}

TEST_F(CloudOperationsTest, AFailedDecodeOfAnErrorAnswerNamesItsStatus) {
    const struct {
        const char* name;
        CannedReply answer;
        std::string expected;
    } cases[] = {
        {"error page", reply(503, "<html>down</html>"),
         "decoding TillpodAutoRegisterResponse: body is not valid JSON (error at byte 1) (an answer of status 503)"},
        {"redirect, never followed",
         rawReply("HTTP/1.1 307 Temporary Redirect\r\nLocation: https://user:pw@elsewhere.example/api/tillpods\r\n"
                  "Content-Length: 0\r\n\r\n"),
         "decoding TillpodAutoRegisterResponse: empty body (an answer of status 307, a redirect to "
         "https://user:xxxxx@elsewhere.example/api/tillpods)"},
        {"redirect without a location", reply(302, ""),
         "decoding TillpodAutoRegisterResponse: empty body (an answer of status 302, a redirect without a location)"},
        {"a bad body of a good status says nothing more", reply(200, "<html>"),
         "decoding TillpodAutoRegisterResponse: body is not valid JSON (error at byte 1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestServer server([&](const RecordedRequest&) { return c.answer; });
        LogCapture log;
        auto answer = RegisterTillpod(configFor(server.url()));
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().message(), c.expected);
        EXPECT_EQ(log.messages(), std::vector<std::string>{c.expected});
    }
}

TEST_F(CloudOperationsTest, PollingReturnsTheConnectionString) {
    HttpTestServer server([](const RecordedRequest&) {
        return reply(200, R"({"connectionString":"amqp://till:pw@broker/%2f","tillpodId":57,"tillpodToken":"t"})");
    });
    LogCapture log;
    auto connection = PollingConnectionString(configFor(server.url("/api/")));
    ASSERT_TRUE(connection.has_value()) << connection.error().message();
    EXPECT_EQ(*connection, "amqp://till:pw@broker/%2f");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/tillpods/57");
    EXPECT_EQ(requests[0].body, R"({"deviceIdentifier":"dev-1"})");
    EXPECT_FALSE(requests[0].header("Authorization").has_value());
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(CloudOperationsTest, InvalidUtf8InAKeyTheRecordIgnoresDoesNotEndThePolling) {
    HttpTestServer server([](const RecordedRequest&) {
        return reply(200, "{\"storeName\":\"K\xf8" "benhavn\",\"connectionString\":\"amqp://till:pw@broker/%2f\"}");
    });
    LogCapture log;
    auto connection = PollingConnectionString(configFor(server.url("/api")));
    ASSERT_TRUE(connection.has_value()) << connection.error().message();
    EXPECT_EQ(*connection, "amqp://till:pw@broker/%2f");
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(CloudOperationsTest, PollingWithoutConnectionStringReportsAndGoesOn) {
    struct Case {
        int status;
        std::string body;
    };
    const Case cases[] = {
        {400, R"({"error":"authorization_pending"})"},
        {200, R"({"tillpodId":57,"tillpodToken":"t"})"},
        {200, R"({"connectionString":"","tillpodToken":"t"})"},
        {200, R"({"connectionString":null})"},
        {200, "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        HttpTestServer server([&](const RecordedRequest&) { return reply(c.status, c.body); });
        LogCapture log;
        auto connection = PollingConnectionString(configFor(server.url()));
        ASSERT_FALSE(connection.has_value());
        EXPECT_EQ(connection.error().message(), kPending);
        EXPECT_EQ(log.messages(), std::vector<std::string>{kPending});
    }
}

TEST_F(CloudOperationsTest, ACloudErrorCodeIsLoggedWhenItAppearsAndWhenItChanges) {
    struct Poll {
        std::string body;
        std::optional<std::string> logged;  // the error line this poll adds, if any
    };
    const Poll polls[] = {
        {R"({"error":"authorization_pending"})", std::nullopt},
        {R"({"error":"access_denied"})", "The cloud answered the poll with the error access_denied; polling goes on"},
        {R"({"error":"access_denied"})", std::nullopt},
        {R"({"error":"authorization_pending"})", std::nullopt},
        {R"({"error":"access_denied"})", "The cloud answered the poll with the error access_denied; polling goes on"},
        {R"({"error":"expired_token"})", "The cloud answered the poll with the error expired_token; polling goes on"},
        {R"({"error":{"code":7}})", std::nullopt},
        {"{\"error\":\"bad\\ncode\"}", "The cloud answered the poll with the error bad?code; polling goes on"},
        {R"({"tillpodToken":"t"})", std::nullopt},
        {R"({"error":"slow_down"})", "The cloud answered the poll with the error slow_down; polling goes on"},
        // A server error that still answers with an object: said once, polling goes on.
        {"500 {}", "The cloud answered the poll with status 500; polling goes on"},
        {"500 {}", std::nullopt},
        {R"(503 {"error":"maintenance"})",
         "The cloud answered the poll with status 503 and the error maintenance; polling goes on"},
        {R"({"error":"authorization_pending"})", std::nullopt},
        {"500 {}", "The cloud answered the poll with status 500; polling goes on"},
    };
    std::size_t next = 0;
    // "STATUS BODY" for an answer of another status than 400.
    HttpTestServer server([&](const RecordedRequest&) {
        const std::string& body = polls[next].body;
        if (body.front() == '{') return reply(400, body);
        return reply(std::stoi(body.substr(0, 3)), body.substr(4));
    });
    PollErrorLog errors;
    for (; next < std::size(polls); ++next) {
        SCOPED_TRACE(polls[next].body);
        LogCapture log;
        auto connection = PollingConnectionString(configFor(server.url()), errors);
        ASSERT_FALSE(connection.has_value());
        std::vector<std::string> expected;
        if (polls[next].logged) expected.push_back(*polls[next].logged);
        expected.push_back(kPending);
        EXPECT_EQ(log.messages(), expected);
    }
}

struct FatalCase {
    const char* name;
    int status;  // 0: nothing listens
    const char* body;
    const char* logged;  // a regular expression for standard error
};

const FatalCase kFatalTokenAnswers[] = {
    {"refused", 0, "", "Post \"http://127.0.0.1:[0-9]+/api/tillpods/57\": "},
    {"404 with nothing in it", 404, "", "decoding TillpodTokenResponse: empty body \\(an answer of status 404\\)"},
    {"error page", 502, "<html>Bad Gateway</html>", "body is not valid JSON \\(error at byte 1\\) \\(an answer of status 502\\)"},
    {"not JSON", 200, "amqp://x", "body is not valid JSON"},
    {"wrong type", 200, R"({"connectionString":["amqp://x"]})", "\"connectionString\" must be a string, not array"},
    {"not an object", 200, R"(["amqp://x"])", "body must be a JSON object, not array"},
};

// Answers a poll waits out: none at all, or an error page of a server that is
// down for now. Polling goes on; each cause is logged when it first appears.
TEST_F(CloudOperationsTest, APollWithoutAnAnswerOrWithAServerErrorPageIsLoggedOnceAndPollingGoesOn) {
    struct Poll {
        const char* name;
        int status;         // 0: nothing listens; -1: the transfer is cut short
        const char* body;
        const char* logged;  // a regular expression for the one line this poll logs; empty for none
    };
    const Poll polls[] = {
        {"refused", 0, "", "^Post \"http://127\\.0\\.0\\.1:[0-9]+/api/tillpods/57\": .*; polling goes on$"},
        {"refused again", 0, "", ""},
        {"bad gateway page", 502, "<html>Bad Gateway</html>",
         "^decoding TillpodTokenResponse: body is not valid JSON \\(error at byte 1\\) \\(an answer of status 502\\); "
         "polling goes on$"},
        {"bad gateway again", 502, "<html>Bad Gateway</html>", ""},
        {"unavailable, empty", 503, "", "an answer of status 503\\); polling goes on$"},
        {"cut short", -1, "", "transfer closed with [0-9]+ bytes remaining to read; polling goes on$"},
        {"pending", 400, R"({"error":"authorization_pending"})", "^no connection string found, continuing polling$"},
        {"bad gateway after a proper answer", 502, "<html>Bad Gateway</html>", "an answer of status 502\\); polling goes on$"},
    };
    std::size_t next = 0;
    HttpTestServer server([&](const RecordedRequest&) {
        if (polls[next].status == -1) {
            CannedReply cut;
            cut.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"conn";
            cut.close = true;
            return cut;
        }
        return reply(polls[next].status, polls[next].body);
    });
    ClosedPort closed;
    PollErrorLog errors;
    for (; next < std::size(polls); ++next) {
        const Poll& poll = polls[next];
        SCOPED_TRACE(poll.name);
        LogCapture log;
        auto connection =
            PollingConnectionString(configFor(poll.status == 0 ? closed.url("/api") : server.url("/api")), errors);
        ASSERT_FALSE(connection.has_value());
        const auto messages = log.messages();
        if (*poll.logged == '\0') {
            EXPECT_TRUE(messages.empty()) << ::testing::PrintToString(messages);
        } else {
            ASSERT_EQ(messages.size(), 1u) << ::testing::PrintToString(messages);
            EXPECT_TRUE(std::regex_search(messages[0], std::regex(poll.logged))) << messages[0];
        }
    }
}

// What the poll cannot wait out: an answer that is not one of the cloud's.
const FatalCase kFatalPollAnswers[] = {
    {"404 with nothing in it", 404, "", "decoding TillpodTokenResponse: empty body \\(an answer of status 404\\)"},
    {"redirect", 307, "", "decoding TillpodTokenResponse: empty body \\(an answer of status 307"},
    {"not JSON", 200, "amqp://x", "body is not valid JSON"},
    {"wrong type", 200, R"({"connectionString":["amqp://x"]})", "\"connectionString\" must be a string, not array"},
    {"not an object", 200, R"(["amqp://x"])", "body must be a JSON object, not array"},
};

TEST_F(CloudOperationsTest, PollingEndsTheProcessWhenTheAnswerIsMalformed) {
    for (const auto& c : kFatalPollAnswers) {
        SCOPED_TRACE(c.name);
        HttpTestServer server([&](const RecordedRequest&) { return reply(c.status, c.body); });
        ClosedPort closed;
        const Config config = configFor(c.status == 0 ? closed.url("/api") : server.url("/api"));
        EXPECT_EXIT((void)PollingConnectionString(config), ::testing::ExitedWithCode(1), c.logged);
    }
}

TEST_F(CloudOperationsTest, TillpodTokenReturnsTheTokenAsItCame) {
    struct Case {
        int status;
        std::string body;
        std::string token;
    };
    const Case cases[] = {
        {200, R"({"connectionString":"amqp://x","tillpodId":57,"tillpodToken":"secret-token"})", "secret-token"},
        {200, R"({"connectionString":"amqp://x","tillpodId":57})", ""},
        {400, R"({"error":"expired_token"})", ""},
        {500, R"({"message":"internal"})", ""},
        {503, R"({"tillpodToken":"t2"})", "t2"},
    };
    const std::map<int, std::string> logged = {
        {400, "The cloud answered the token request with status 400 and the error expired_token; the token stays "
              "empty until the next start"},
        {500, "The cloud answered the token request with status 500; the token stays empty until the next start"},
        {503, "The cloud answered the token request with status 503"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        HttpTestServer server([&](const RecordedRequest&) { return reply(c.status, c.body); });
        LogCapture log;
        EXPECT_EQ(TillpodToken(configFor(server.url("/api"))), c.token);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].target, "/api/tillpods/57");
        EXPECT_FALSE(requests[0].header("Authorization").has_value());
        if (const auto line = logged.find(c.status); line != logged.end()) {
            EXPECT_EQ(log.messages(), std::vector<std::string>{line->second});
        } else {
            EXPECT_TRUE(log.messages().empty());
        }
    }
}

TEST_F(CloudOperationsTest, TillpodTokenEndsTheProcessWhenTheAnswerIsUnusable) {
    for (const auto& c : kFatalTokenAnswers) {
        SCOPED_TRACE(c.name);
        HttpTestServer server([&](const RecordedRequest&) { return reply(c.status, c.body); });
        ClosedPort closed;
        const Config config = configFor(c.status == 0 ? closed.url("/api") : server.url("/api"));
        EXPECT_EXIT((void)TillpodToken(config), ::testing::ExitedWithCode(1), c.logged);
    }
}

TEST_F(CloudOperationsTest, SecretsNeverReachTheLog) {
    // Every path that logs, with a token configured and credentials in the URL
    // and in the answers.
    HttpTestServer broken([](const RecordedRequest&) { return reply(200, R"({"tillpodToken":"fresh-token"} <html>)"); });
    HttpTestServer pending([](const RecordedRequest&) { return reply(200, R"({"tillpodToken":"fresh-token"})"); });
    HttpTestServer attached([](const RecordedRequest&) {
        return reply(200, R"({"connectionString":"amqp://till:brokerpw@h","tillpodToken":"fresh-token"})");
    });
    ClosedPort closed;
    auto withPassword = [](std::uint16_t port) {
        return "http://user:urlpw@127.0.0.1:" + std::to_string(port) + "/api";
    };
    LogCapture log;
    (void)RegisterTillpod(configFor(withPassword(broken.port())));
    (void)RegisterTillpod(configFor(withPassword(closed.port())));
    (void)PollingConnectionString(configFor(withPassword(pending.port())));
    (void)PollingConnectionString(configFor(withPassword(closed.port())));
    (void)PollingConnectionString(configFor(withPassword(attached.port())));
    (void)TillpodToken(configFor(withPassword(attached.port())));
    EXPECT_EQ(log.messages().size(), 4u);
    for (const char* secret : {kToken, "urlpw", "brokerpw", "fresh-token"}) {
        EXPECT_FALSE(log.contains(secret)) << secret;
    }
}

}  // namespace
}  // namespace tillpod
