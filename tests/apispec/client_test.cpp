/*
 * Checks how the API client is constructed, how it builds requests and how editors change them
 * before sending. No network is used: a recording sender stands in for the real one, keeps each
 * request it is given and returns a prepared response. Tests that send look at both the returned
 * result and the recorded list, since an empty list is what proves that a failure came before
 * sending. The builders and the bearer token editor are also called directly, without a client.
 */
#include "apispec/client.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

namespace tillpod::apispec {
namespace {

// Records what would have been sent and answers with a canned status.
class RecordingDoer final : public HttpRequestDoer {
public:
    Result<Response> Do(const Request& request) override {
        // Stored as a copy, after the editors have run, so tests see the final URL and headers.
        sent.push_back(request);
        Response response;
        // Status and body are read at each call, so a test can change them between requests on the
        // same client.
        response.status = status;
        response.body = body;
        return response;
    }
    std::vector<Request> sent;
    int status = 200;
    std::string body = "{}";
};

Client clientFor(const std::string& server, const std::shared_ptr<RecordingDoer>& doer,
                 std::vector<ClientOption> more = {}) {
    // The recording sender goes in front of the caller's options, so it is already set when they
    // run. Those options must succeed, because the client is taken out of the result.
    more.insert(more.begin(), WithHTTPClient(doer));
    auto client = NewClient(server, more);
    EXPECT_TRUE(client.has_value());
    return std::move(*client);
}

TEST(NewClient, ServerAlwaysEndsWithSlashAndKeepsItsPathPrefix) {
    struct Case {
        const char* given;
        const char* server;
    };
    // Each row pairs the text given with the Server expected: the path prefix stays, the query and
    // fragment go, and exactly one slash ends the result. The row with a single slash after
    // "https:" expects the usual two. Empty text is accepted here and becomes "/"; it fails only
    // when a request is built.
    const Case cases[] = {
        {"https://cloud.example/api", "https://cloud.example/api/"},
        {"https://cloud.example/api/", "https://cloud.example/api/"},
        {"https://cloud.example", "https://cloud.example/"},
        // a query or fragment would otherwise swallow the "/" and lose the prefix
        {"https://cloud.example/api?key=1", "https://cloud.example/api/"},
        {"https://cloud.example/api/#top", "https://cloud.example/api/"},
        // empty ones too (found by fuzzing: a bare "#" kept the operation out of the path)
        {"https://cloud.example/api#", "https://cloud.example/api/"},
        {"https://cloud.example/api/?#", "https://cloud.example/api/"},
        {"https:/cloud.example/api#", "https://cloud.example/api/"},
        {"", "/"},
    };
    for (const auto& c : cases) {
        auto client = NewClient(c.given);
        ASSERT_TRUE(client.has_value()) << c.given;
        EXPECT_EQ(client->Server, c.server) << c.given;
        // No sender option is passed, so construction itself has to supply one.
        EXPECT_NE(client->Client, nullptr) << "default sender for " << c.given;
    }
}

TEST(NewClient, OptionsRunInOrderAndTheFirstFailureEndsConstruction) {
    std::vector<std::string> ran;
    // Makes an option that notes its name before it succeeds or fails, so the list also shows the
    // option that failed.
    auto record = [&](std::string name, bool ok) -> ClientOption {
        return [&ran, name, ok](Client&) -> Status {
            ran.push_back(name);
            if (!ok) return fail("option " + name + " failed");
            return {};
        };
    };
    // Option b fails, so c must not run: the list ends as a, b, and b's own message is the error
    // returned.
    auto client = NewClient("http://h", {record("a", true), record("b", false), record("c", true)});
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().message(), "option b failed");
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
}

TEST(Builders, PathsResolveAgainstTheServerUrl) {
    struct Case {
        const char* server;
        TillpodId id;
        const char* tillpods;
        const char* token;
        const char* peripherals;
    };
    // The ids cover zero, a negative number and the smallest 32-bit value, which must appear in
    // the path with sign and all digits. The row with user, port, query and fragment expects the
    // first two to be kept and the last two dropped.
    const Case cases[] = {
        {"http://h/api/", 42, "http://h/api/tillpods", "http://h/api/tillpods/42", "http://h/api/tillpods/42/peripherals"},
        {"http://h/", 0, "http://h/tillpods", "http://h/tillpods/0", "http://h/tillpods/0/peripherals"},
        {"https://u:p@h:8443/v1/api/?q=1#f", -7, "https://u:p@h:8443/v1/api/tillpods",
         "https://u:p@h:8443/v1/api/tillpods/-7", "https://u:p@h:8443/v1/api/tillpods/-7/peripherals"},
        {"http://h/api/", INT32_MIN, "http://h/api/tillpods", "http://h/api/tillpods/-2147483648",
         "http://h/api/tillpods/-2147483648/peripherals"},
        // Called directly without the trailing "/", the last segment is replaced.
        {"http://h/api", 1, "http://h/tillpods", "http://h/tillpods/1", "http://h/tillpods/1/peripherals"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NewPostTillpodsRequest(c.server, {}).value().url, c.tillpods) << c.server;
        EXPECT_EQ(NewPostTillpodsTokenRequest(c.server, c.id, {"d"}).value().url, c.token) << c.server;
        EXPECT_EQ(NewPostTillpodsPeripheralsRequest(c.server, c.id, {"i", std::nullopt, "CASH_DRAWER"}).value().url,
                  c.peripherals)
            << c.server;
    }
}

TEST(Builders, RecordBuildersSendJsonWithItsContentType) {
    auto request = NewPostTillpodsTokenRequest("http://h/api/", 5, {"dev-1"});
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->method, "POST");
    // Compared as text, so the field name and the absence of spaces are fixed too.
    EXPECT_EQ(request->body, R"({"deviceIdentifier":"dev-1"})");
    // The whole header list is compared, so an additional header would fail the test as well.
    EXPECT_EQ(request->headers.fields(),
              (std::vector<Headers::Field>{{"Content-Type", "application/json"}}));

    // The variant with a ready body must pass on both the body and the content type as given,
    // without turning them into JSON.
    auto raw = NewPostTillpodsRequestWithBody("http://h/", "text/plain", "hello");
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->body, "hello");
    EXPECT_EQ(raw->headers.get("Content-Type"), "text/plain");
}

TEST(Builders, AServerThatIsNotAUrlIsAnErrorAndNothingIsSent) {
    auto doer = std::make_shared<RecordingDoer>();
    // Empty, without a scheme, with a space in the path, and with an unclosed IPv6 bracket.
    // Constructing a client succeeds for all four; the error must come from the call. They share
    // one sender, so the check after the loop covers every row.
    for (const char* server : {"", "cloud.example/api", "http://h/a b/", "http://[::1/"}) {
        auto client = clientFor(server, doer);
        auto response = client.PostTillpods(Background(), {});
        EXPECT_FALSE(response.has_value()) << server;
    }
    EXPECT_TRUE(doer->sent.empty());
}

TEST(Client, EditorsRunClientFirstThenPerCallInOrder) {
    auto doer = std::make_shared<RecordingDoer>();
    std::vector<std::string> order;
    auto editor = [&order](std::string name) -> RequestEditorFn {
        return [&order, name](const Context&, Request& request) -> Status {
            order.push_back(name);
            // Adding keeps earlier values of the same name, so the sent request carries the
            // running order as well as the local list does.
            request.headers.add("X-Editor", name);
            return {};
        };
    };
    auto client = clientFor("http://h/api", doer, {WithRequestEditorFn(editor("client1")), WithRequestEditorFn(editor("client2"))});
    ASSERT_EQ(client.RequestEditors.size(), 2u);
    ASSERT_TRUE(client.PostTillpodsToken(Background(), 9, {"d"}, {editor("call")}).has_value());
    EXPECT_EQ(order, (std::vector<std::string>{"client1", "client2", "call"}));
    ASSERT_EQ(doer->sent.size(), 1u);
    EXPECT_EQ(doer->sent[0].headers.values("X-Editor"), (std::vector<std::string>{"client1", "client2", "call"}));
    // The server was given without a trailing slash; "api" survives in the URL because
    // construction added one.
    EXPECT_EQ(doer->sent[0].url, "http://h/api/tillpods/9");
}

TEST(Client, AFailingEditorStopsTheRestAndNothingIsSent) {
    auto doer = std::make_shared<RecordingDoer>();
    std::vector<std::string> order;
    auto editor = [&order](std::string name, bool ok) -> RequestEditorFn {
        return [&order, name, ok](const Context&, Request&) -> Status {
            order.push_back(name);
            if (!ok) return fail("editor " + name + " refused");
            return {};
        };
    };
    // The first of two client editors refuses, so neither the second nor the editor passed with
    // the call may run.
    auto client = clientFor("http://h/", doer, {WithRequestEditorFn(editor("first", false)),
                                                WithRequestEditorFn(editor("second", true))});
    auto response = client.PostTillpodsPeripherals(Background(), 1, {"i", "n", "t"}, {editor("call", true)});
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().message(), "editor first refused");
    EXPECT_EQ(order, std::vector<std::string>{"first"});
    EXPECT_TRUE(doer->sent.empty());
}

TEST(BearerTokenEditor, SetsExactlyOneAuthorizationWithTheTokenUnchanged) {
    struct Case {
        std::string token;
        std::string expected;
    };
    // The token goes in as it is: an empty one leaves "Bearer " with its trailing space, and inner
    // spaces are neither escaped nor refused.
    const Case cases[] = {{"abc.DEF/+=", "Bearer abc.DEF/+="}, {"", "Bearer "}, {"two words", "Bearer two words"}};
    for (const auto& c : cases) {
        Request request;
        // Two old values under differently cased names: both must be gone afterwards, which shows
        // that the editor replaces rather than adds and that case does not matter.
        request.headers.add("authorization", "Basic old");
        request.headers.add("Authorization", "Bearer older");
        ASSERT_TRUE(BearerTokenEditor(c.token)(Background(), request).has_value());
        EXPECT_EQ(request.headers.values("Authorization"), std::vector<std::string>{c.expected});
    }
}

TEST(Client, ErrorStatusesAreResponsesNotErrors) {
    auto doer = std::make_shared<RecordingDoer>();
    auto client = clientFor("http://h/", doer);
    for (const int status : {400, 404, 500}) {
        // The client shares this sender, so the new status takes effect without building another
        // client.
        doer->status = status;
        doer->body = R"({"error":"authorization_pending"})";
        auto response = client.PostTillpodsToken(Background(), 1, {"d"});
        // A result is present even for 400, 404 and 500, so callers have to look at the status
        // themselves; the body arrives unchanged for them to read.
        ASSERT_TRUE(response.has_value()) << status;
        EXPECT_EQ(response->status, status);
        EXPECT_EQ(response->body, doer->body);
    }
}

}  // namespace
}  // namespace tillpod::apispec
