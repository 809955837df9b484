#include "apispec/curl_sender.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "apispec/client.hpp"
#include "apispec/curl_library.hpp"
#include "apispec/http_test_server.hpp"
#include "apispec/json_codec.hpp"
#include "common/environment.hpp"

namespace tillpod::apispec {
namespace {

using testing::CannedReply;
using testing::ClosedPort;
using testing::HttpTestServer;
using testing::RecordedRequest;

const char* const kProxyKeys[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"};

// Every test starts with no proxy in the environment table, whatever the
// machine's environment holds.
class CurlSenderTest : public ::testing::Test {
protected:
    void SetUp() override { clearProxies(); }
    void TearDown() override { clearProxies(); }

    static void clearProxies() {
        EnvMap cleared;
        for (const char* key : kProxyKeys) cleared[key] = "";
        processEnvironment().set(cleared);
    }

    static Client clientOf(const std::string& server, std::vector<ClientOption> opts = {}) {
        auto client = NewClient(server, std::move(opts));
        EXPECT_TRUE(client.has_value());
        return std::move(*client);
    }
};

std::set<std::string> namesOf(const RecordedRequest& request) {
    const auto names = request.headerNames();
    return {names.begin(), names.end()};
}

TEST_F(CurlSenderTest, ExactRequestsOfTheThreeOperations) {
    const std::set<std::string> defaults = {"Host", "User-Agent", "Accept", "Accept-Encoding", "Content-Type",
                                            "Content-Length"};
    for (const std::string prefix : {"", "/api", "/api/"}) {
        SCOPED_TRACE("prefix " + prefix);
        HttpTestServer server;
        const std::string base = prefix.empty() ? "" : "/api";
        auto client = clientOf(server.url(prefix));
        auto peripheralClient = clientOf(server.url(prefix), {WithRequestEditorFn(BearerTokenEditor("tok-1"))});
        ASSERT_TRUE(client.PostTillpods(Background(), {}).has_value());
        ASSERT_TRUE(client.PostTillpodsToken(Background(), 42, {"dev-9"}).has_value());
        ASSERT_TRUE(peripheralClient.PostTillpodsPeripherals(Background(), -7, {"-7-0fe6-811e", "", "CASH_DRAWER"})
                        .has_value());

        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 3u);
        struct Expected {
            std::string target;
            std::string body;
            bool authorized;
        };
        const Expected expected[] = {
            {base + "/tillpods", "{}", false},
            {base + "/tillpods/42", R"({"deviceIdentifier":"dev-9"})", false},
            {base + "/tillpods/-7/peripherals", R"({"identifier":"-7-0fe6-811e","name":"","type":"CASH_DRAWER"})", true},
        };
        for (std::size_t i = 0; i < 3; ++i) {
            const RecordedRequest& r = requests[i];
            EXPECT_TRUE(r.raw.starts_with("POST " + expected[i].target + " HTTP/1.1\r\n")) << r.raw;
            EXPECT_TRUE(r.raw.ends_with("\r\n\r\n" + expected[i].body)) << r.raw;
            EXPECT_EQ(r.body, expected[i].body);
            EXPECT_EQ(r.header("Content-Type"), "application/json");
            EXPECT_EQ(r.header("Content-Length"), std::to_string(expected[i].body.size()));
            EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
            auto names = defaults;
            if (expected[i].authorized) names.insert("Authorization");
            EXPECT_EQ(namesOf(r), names) << r.raw;
            if (expected[i].authorized) {
                EXPECT_EQ(r.header("Authorization"), "Bearer tok-1");
            }
        }
    }
}

TEST_F(CurlSenderTest, LargeBodiesGoWithContentLengthNeitherChunkedNorWaitingForContinue) {
    HttpTestServer server;
    const std::string body(2 * 1024 * 1024, 'x');
    auto client = clientOf(server.url("/api"));
    auto request = NewPostTillpodsRequestWithBody(client.Server, "application/octet-stream", body);
    ASSERT_TRUE(request.has_value());
    auto response = client.Client->Do(*request);
    ASSERT_TRUE(response.has_value()) << response.error().message();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Content-Length"), std::to_string(body.size()));
    EXPECT_FALSE(requests[0].header("Transfer-Encoding").has_value());
    EXPECT_FALSE(requests[0].header("Expect").has_value());
    EXPECT_EQ(requests[0].body, body);
}

TEST_F(CurlSenderTest, ErrorStatusesComeBackAsResponses) {
    struct Case {
        int status;
        std::string body;
        std::string contentType;
    };
    const Case cases[] = {
        {400, R"({"error":"authorization_pending"})", "application/json"},
        {404, "", ""},
        {500, "<html>oops</html>", "text/html"},
        {302, "", ""},  // redirects are not followed
    };
    for (const auto& c : cases) {
        HttpTestServer server([&](const RecordedRequest&) {
            CannedReply reply = CannedReply::status(c.status, c.body, c.contentType);
            if (c.status == 302) reply.raw.insert(reply.raw.find("\r\n") + 2, "Location: /elsewhere\r\n");
            return reply;
        });
        auto response = clientOf(server.url()).PostTillpodsToken(Background(), 1, {"d"});
        ASSERT_TRUE(response.has_value()) << c.status << ": " << response.error().message();
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->body, c.body);
        EXPECT_EQ(response->headers.get("Content-Type"), c.contentType.empty() ? std::nullopt : std::optional(c.contentType));
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST_F(CurlSenderTest, TransportFailureIsAnErrorNamingTheRequestWithoutPassword) {
    ClosedPort closed;
    auto response = clientOf("http://user:hunter2@127.0.0.1:" + std::to_string(closed.port()) + "/api")
                        .PostTillpods(Background(), {});
    ASSERT_FALSE(response.has_value());
    const std::string& text = response.error().message();
    EXPECT_TRUE(text.starts_with("Post \"http://user:xxxxx@127.0.0.1:" + std::to_string(closed.port()) +
                                 "/api/tillpods\": "))
        << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(response.error().code(), CURLE_COULDNT_CONNECT);
}

TEST_F(CurlSenderTest, AHeaderValueThatWouldSplitTheHeadIsRefusedBeforeSending) {
    HttpTestServer server;
    auto client = clientOf(server.url(), {WithRequestEditorFn(BearerTokenEditor("s3cret\r\nX-Injected: yes"))});
    auto response = client.PostTillpodsPeripherals(Background(), 1, {"1-a-b", "", "CASH_DRAWER"});
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().message().find("s3cret"), std::string::npos) << response.error().message();
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(CurlSenderTest, AServerThatNeverAnswersIsCutOffByTheRequestBound) {
    HttpTestServer server([](const RecordedRequest&) { return CannedReply::never(); });
    CurlSenderSettings settings;
    settings.requestTimeout = std::chrono::milliseconds(300);
    auto client = clientOf(server.url(), {WithHTTPClient(std::make_shared<CurlSender>(settings))});
    auto response = client.PostTillpods(Background(), {});
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().code(), CURLE_OPERATION_TIMEDOUT) << response.error().message();
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(CurlSenderTest, BodiesOverOneMebibyteFailToDecodeWithoutBeingKept) {
    constexpr std::size_t kLimit = 1024 * 1024;
    struct Case {
        std::size_t size;
        bool decodes;
    };
    for (const Case c : {Case{kLimit, true}, Case{kLimit + 1, false}, Case{8 * kLimit, false}}) {
        // A valid object padded with blanks to the wanted size.
        std::string body = R"({"tillpodToken":"t"})";
        body.append(c.size - body.size(), ' ');
        HttpTestServer server([&](const RecordedRequest&) { return CannedReply::status(200, body); });
        auto response = clientOf(server.url()).PostTillpodsToken(Background(), 1, {"d"});
        ASSERT_TRUE(response.has_value()) << c.size << ": " << response.error().message();
        EXPECT_EQ(response->status, 200);
        EXPECT_LE(response->body.size(), kLimit);
        const auto decoded = decodeTillpodTokenResponse(*response);
        EXPECT_EQ(decoded.has_value(), c.decodes) << c.size;
        if (!c.decodes) {
            EXPECT_EQ(decoded.error().message(), "Post \"" + server.url() +
                                                     "/tillpods/1\": response body is larger than the limit of "
                                                     "1048576 bytes");
        } else {
            EXPECT_EQ(decoded->TillpodToken, "t");
        }
    }
}

TEST_F(CurlSenderTest, ConnectionsAreReusedAcrossClientsWhileLibcurlStaysLoaded) {
    HttpTestServer server;
    const auto held = loadCurl();  // as the provisioning's polling loop holds it
    ASSERT_TRUE(held.has_value()) << held.error().message();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(clientOf(server.url()).PostTillpods(Background(), {}).has_value());
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].connection, requests[0].connection);
    EXPECT_EQ(requests[2].connection, requests[0].connection);
}

// The libraries of this process that only libcurl brings in. p11-kit (under
// GnuTLS) is left out: it is built to stay once loaded (DF_1_NODELETE).
std::set<std::string> mappedCurlTree() {
    std::set<std::string> found;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        for (const char* name : {"libcurl.so", "libnghttp2", "librtmp", "libssh2", "libldap", "libgssapi_krb5",
                                 "libkrb5.so", "libgnutls", "libpsl", "libidn2"}) {
            if (line.find(name) != std::string::npos) found.insert(name);
        }
    }
    return found;
}

TEST_F(CurlSenderTest, LibcurlAndItsLibrariesAreMappedOnlyWhileAClientLives) {
    HttpTestServer server;
    EXPECT_FALSE(curlLoaded()) << "the program does not link libcurl";
    EXPECT_EQ(mappedCurlTree(), std::set<std::string>{});
    for (int round = 0; round < 2; ++round) {
        {
            auto client = clientOf(server.url());
            ASSERT_TRUE(client.PostTillpods(Background(), {}).has_value()) << "round " << round;
            EXPECT_TRUE(curlLoaded());
            EXPECT_TRUE(mappedCurlTree().contains("libcurl.so"));
        }
        EXPECT_FALSE(curlLoaded()) << "round " << round;
        EXPECT_EQ(mappedCurlTree(), std::set<std::string>{}) << "round " << round;
    }
    EXPECT_EQ(server.requests().size(), 2u) << "loaded again for the second client";
}

std::string substitute(std::string text, const std::map<std::string, std::string>& values) {
    for (const auto& [key, value] : values) {
        for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    }
    return text;
}

TEST_F(CurlSenderTest, ProxyComesFromTheEnvironmentTable) {
    auto proxyHandler = [](const RecordedRequest& r) {
        if (r.method == "CONNECT") {
            CannedReply refused = CannedReply::status(403, "", "");
            refused.close = true;
            return refused;
        }
        return CannedReply::status(200, "{}");
    };
    HttpTestServer proxy1(proxyHandler);
    HttpTestServer proxy2(proxyHandler);
    HttpTestServer direct;
    ClosedPort closed;
    const std::map<std::string, std::string> ports = {
        {"{P1}", proxy1.url()}, {"{P2}", proxy2.url()}, {"{D}", direct.url()}, {"{C}", closed.url()}};

    struct Case {
        EnvMap env;
        std::string server;
        std::string receiver;  // "P1", "P2", "D" or "" (nobody)
        std::string target;    // request target the receiver sees
    };
    const Case cases[] = {
        {{{"HTTP_PROXY", "{P1}"}}, "http://cloud.invalid/api", "P1", "http://cloud.invalid/api/tillpods"},
        {{{"http_proxy", "{P1}"}}, "http://cloud.invalid/api", "P1", "http://cloud.invalid/api/tillpods"},
        {{{"HTTP_PROXY", "{P1}"}, {"http_proxy", "{P2}"}}, "http://cloud.invalid/", "P1", "http://cloud.invalid/tillpods"},
        {{{"HTTP_PROXY", ""}, {"http_proxy", "{P2}"}}, "http://cloud.invalid/", "P2", "http://cloud.invalid/tillpods"},
        {{{"HTTPS_PROXY", "{P1}"}}, "{D}/api", "D", "/api/tillpods"},
        {{{"HTTP_PROXY", "{P1}"}, {"NO_PROXY", "127.0.0.1"}}, "{D}/api", "D", "/api/tillpods"},
        {{{"HTTP_PROXY", "{P1}"}, {"no_proxy", "example.com,127.0.0.1"}}, "{D}/api", "D", "/api/tillpods"},
        {{{"HTTP_PROXY", "{P1}"}, {"NO_PROXY", "*"}}, "{D}/api", "D", "/api/tillpods"},
        {{{"HTTP_PROXY", "{P1}"}, {"NO_PROXY", "example.com"}}, "{D}/api", "P1", "{D}/api/tillpods"},
        {{{"HTTPS_PROXY", "{P1}"}}, "https://cloud.invalid/api", "P1", "cloud.invalid:443"},
        {{{"https_proxy", "{P2}"}}, "https://cloud.invalid/api", "P2", "cloud.invalid:443"},
        {{{"HTTP_PROXY", "{P1}"}}, "https://127.0.0.1:{CP}/api", "", ""},
    };
    for (const auto& c : cases) {
        clearProxies();
        EnvMap env;
        std::string description;
        for (const auto& [key, value] : c.env) {
            env[key] = substitute(value, ports);
            description += key + "=" + env[key] + " ";
        }
        processEnvironment().set(env);
        const std::string server = substitute(substitute(c.server, ports), {{"{CP}", std::to_string(closed.port())}});
        SCOPED_TRACE(description + server);

        const std::size_t before1 = proxy1.requests().size(), before2 = proxy2.requests().size(),
                          beforeD = direct.requests().size();
        (void)clientOf(server).PostTillpods(Background(), {});
        const std::size_t got1 = proxy1.requests().size() - before1, got2 = proxy2.requests().size() - before2,
                          gotD = direct.requests().size() - beforeD;
        EXPECT_EQ(got1, c.receiver == "P1" ? 1u : 0u);
        EXPECT_EQ(got2, c.receiver == "P2" ? 1u : 0u);
        EXPECT_EQ(gotD, c.receiver == "D" ? 1u : 0u);
        const HttpTestServer* receiver = c.receiver == "P1" ? &proxy1 : c.receiver == "P2" ? &proxy2
                                       : c.receiver == "D"  ? &direct : nullptr;
        if (receiver != nullptr && !receiver->requests().empty()) {
            EXPECT_EQ(receiver->requests().back().target, substitute(c.target, ports));
        }
    }
}

TEST_F(CurlSenderTest, TheRealProcessEnvironmentIsNotConsultedForProxies) {
    HttpTestServer proxy;
    HttpTestServer direct;
    (void)processEnvironment();  // the table is taken before the variables below appear
    struct Case {
        const char* realKey;
        std::string realValue;
        EnvMap table;
        bool viaProxy;
    };
    const Case cases[] = {
        {"http_proxy", proxy.url(), {}, false},
        {"no_proxy", "*", {{"HTTP_PROXY", proxy.url()}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.realKey) + "=" + c.realValue);
        clearProxies();
        processEnvironment().set(c.table);
        ::setenv(c.realKey, c.realValue.c_str(), 1);
        const std::size_t viaProxy = proxy.requests().size(), viaDirect = direct.requests().size();
        auto response = clientOf(direct.url()).PostTillpods(Background(), {});
        ::unsetenv(c.realKey);
        ASSERT_TRUE(response.has_value()) << response.error().message();
        EXPECT_EQ(proxy.requests().size() - viaProxy, c.viaProxy ? 1u : 0u);
        EXPECT_EQ(direct.requests().size() - viaDirect, c.viaProxy ? 0u : 1u);
    }
}

TEST(ProxyFromEnvironment, ChoosesByScheme) {
    const EnvMap env = {{"HTTP_PROXY", "http://p1:3128"}, {"https_proxy", "http://p2:3128"}, {"no_proxy", "a,b"}};
    EXPECT_EQ(proxyFromEnvironment(env, "http"), (ProxySettings{"http://p1:3128", "a,b"}));
    EXPECT_EQ(proxyFromEnvironment(env, "https"), (ProxySettings{"http://p2:3128", "a,b"}));
    EXPECT_EQ(proxyFromEnvironment({}, "https"), (ProxySettings{"", ""}));
}

}  // namespace
}  // namespace tillpod::apispec
