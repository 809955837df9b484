/*
 * Checks how a peripheral registers itself over HTTP, using servers on the loopback address in
 * place of the real service. Most tests take the record from drawer() and the settings from
 * configFor(), call RegisterDevice and compare the recorded request and the returned answer or
 * error with fixed values. A missing device identifier ends the process, so that case runs in a
 * forked child. The last test drives the client from NewClient directly.
 */
#include "peripheral/registration.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "apispec/http_test_server.hpp"
#include "support/log_capture.hpp"
#include "common/environment.hpp"
#include "common/unique_fd.hpp"
#include "peripheral/peripheral.hpp"

namespace tillpod {
namespace {

using testing::CannedReply;
using testing::ClosedPort;
using testing::HttpTestServer;
using testing::RecordedRequest;

// The identifier is the one drawer() leads to: 12, 0fe6 and 811e joined by hyphens. The failure
// table sends the same body with status 500, which shows that a well-formed answer does not
// outweigh the status.
constexpr const char* kPeripheralAnswer =
    R"({"error":null,"tillpodPeripheralId":8,"identifier":"12-0fe6-811e","name":"Drawer","status":"AVAILABLE","type":"CASH_DRAWER"})";

// The id 12 differs from the 57 in configFor(), so swapping the two shows up in either the request
// path or the identifier.
Peripheral drawer() {
    Peripheral p;
    p.TillpodId = 12;
    p.VendorId = "0fe6";
    p.ProductId = "811e";
    p.TypeIndicator = "cash_drawer";
    p.Name = "Drawer";
    p.IsCashDrawer = true;
    return p;
}

// The token is a distinctive string because the failure test searches error messages for it.
Config configFor(const std::string& url) {
    Config config;
    config.CoreApiUrl = url;
    config.Identifier = "dev-1";
    config.TillpodId = 57;
    config.Token = "tok-5ecret";
    return config;
}

class RegistrationTest : public ::testing::Test {
protected:
    // Runs before each test of the fixture. A proxy setting inherited from the shell could
    // otherwise draw the loopback requests away from the test server.
    void SetUp() override { processEnvironment().set({{"HTTP_PROXY", ""}, {"http_proxy", ""}}); }
};

TEST(GetPeripheralType, MapsKnownIndicatorsExactly) {
    struct Case {
        const char* indicator;
        const char* type;
    };
    const Case cases[] = {
        {"cash_drawer", "CASH_DRAWER"},       {"barcode_printer", "BARCODE_PRINTER"},
        {"receipt_printer", "RECEIPT_PRINTER"}, {"regular_printer", "REGULAR_PRINTER"},
        {"CASH_DRAWER", "unknown_type"},      {"Cash_Drawer", "unknown_type"},
        {"cash_drawer ", "unknown_type"},     {"", "unknown_type"},
        {"scanner", "unknown_type"},
    };
    // Matching is by exact text: a change of case or a trailing space already gives unknown_type.
    for (const auto& c : cases) EXPECT_EQ(getPeripheralType(c.indicator), c.type) << c.indicator;
}

TEST_F(RegistrationTest, SendsTheIdentifierNameAndTypeWithTheBearerToken) {
    struct Case {
        std::string name;
        std::string typeIndicator;
        std::string body;
    };
    // An empty name is still sent as "", quotes in a name are escaped, and an unmapped indicator
    // is registered as unknown_type instead of being refused.
    const Case cases[] = {
        {"Drawer", "cash_drawer", R"({"identifier":"12-0fe6-811e","name":"Drawer","type":"CASH_DRAWER"})"},
        {"", "receipt_printer", R"({"identifier":"12-0fe6-811e","name":"","type":"RECEIPT_PRINTER"})"},
        {"Odd \"one\"", "Cash_Drawer", R"({"identifier":"12-0fe6-811e","name":"Odd \"one\"","type":"unknown_type"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // A new server for each row keeps the request count below down to that row's own request.
        HttpTestServer server([](const RecordedRequest&) { return CannedReply::status(200, kPeripheralAnswer); });
        Peripheral p = drawer();
        p.Name = c.name;
        p.TypeIndicator = c.typeIndicator;
        testing::LogCapture log;
        auto answer = p.RegisterDevice(configFor(server.url("/api")));
        ASSERT_TRUE(answer.has_value()) << answer.error().message();
        // The id 8 occurs only in the server's answer, so it cannot have been copied from the
        // record or the configuration.
        EXPECT_EQ(answer->TillpodPeripheralId, 8);
        EXPECT_FALSE(answer->Error.has_value());

        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        // The path carries the configuration's id, the identifier the record's.
        EXPECT_EQ(requests[0].target, "/api/tillpods/57/peripherals");
        // The body is compared as text, which also fixes the key order and the lack of spaces.
        EXPECT_EQ(requests[0].body, c.body);
        EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-5ecret");
        EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
        EXPECT_TRUE(log.messages().empty());
    }
}

TEST_F(RegistrationTest, FailuresAreReturnedWithoutLogging) {
    struct Case {
        const char* name;
        int status;  // 0: nothing listens
        std::string body;
        // Looked for anywhere in the message. The "refused" row stops before the port, which is
        // not known in advance.
        std::string expected;
    };
    const Case cases[] = {
        {"refused", 0, "", "Post \"http://127.0.0.1:"},
        {"empty body", 200, "", "empty body"},
        {"not JSON", 200, "OK", "not valid JSON"},
        {"wrong type", 200, R"({"tillpodPeripheralId":"8"})", "\"tillpodPeripheralId\" must be a number"},
        // Refusals: the caller would otherwise record the peripheral as registered for good.
        {"unauthorized", 401, R"({"message":"invalid bearer token"})", "refused with status 401"},
        {"server error", 500, kPeripheralAnswer, "refused with status 500"},
        {"not found", 404, "", "refused with status 404"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestServer server([&](const RecordedRequest&) { return CannedReply::status(c.status, c.body); });
        ClosedPort closed;
        testing::LogCapture log;
        // Status 0 selects the closed port; the server made for that row then goes unused.
        auto answer = drawer().RegisterDevice(configFor(c.status == 0 ? closed.url() : server.url()));
        ASSERT_FALSE(answer.has_value());
        EXPECT_NE(answer.error().message().find(c.expected), std::string::npos) << answer.error().message();
        // The error text may end up in front of users or in logs, so the token must not appear in
        // it.
        EXPECT_EQ(answer.error().message().find("tok-5ecret"), std::string::npos);
        EXPECT_TRUE(log.messages().empty());
    }
}

// The body has neither an id nor an error field, and 201 counts just as 200 does.
TEST_F(RegistrationTest, AnyTwoHundredWithAnObjectRegisters) {
    for (const int status : {200, 201}) {
        HttpTestServer server([&](const RecordedRequest&) { return CannedReply::status(status, R"({"status":"AVAILABLE"})"); });
        auto answer = drawer().RegisterDevice(configFor(server.url()));
        ASSERT_TRUE(answer.has_value()) << status << ": " << answer.error().message();
        EXPECT_EQ(answer->Status, "AVAILABLE");
    }
}

TEST_F(RegistrationTest, WithoutDeviceIdentifierTheProcessEndsBeforeAnyRequest) {
    // Forked straight from this process, so the listener below is the one the
    // child would have reached.
    GTEST_FLAG_SET(death_test_style, "fast");
    // Non-blocking, so that accept4() below returns at once when nobody has connected. A blocking
    // socket would hang the test in exactly the case it wants to see.
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, so the kernel picks a free one and getsockname() reads it back.
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The kernel completes connections into the backlog without an accept, so an attempt by the
    // child would still be waiting here after the child has gone.
    ASSERT_EQ(::listen(listener.get(), 8), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);

    Config config = configFor("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
    config.Identifier = "";
    // The call runs in the child, which must exit with code 1 and print the message on stderr.
    EXPECT_EXIT((void)drawer().RegisterDevice(config), ::testing::ExitedWithCode(1), "No device identifier found\\.");
    UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_FALSE(connection.valid()) << "the child connected to the cloud";
}

// Uses no fixture, so it has to blank the proxy variables itself.
TEST(PeripheralNewClient, EveryRequestCarriesTheToken) {
    processEnvironment().set({{"HTTP_PROXY", ""}, {"http_proxy", ""}});
    HttpTestServer server;
    auto client = NewClient(server.url("/api"), "abc");
    ASSERT_TRUE(client.has_value());
    // The base address gains a trailing slash: "/api" is stored as "/api/".
    EXPECT_EQ(client->Server, server.url("/api/"));
    ASSERT_TRUE(client->PostTillpods(apispec::Background(), {}).has_value());
    ASSERT_TRUE(client->PostTillpodsToken(apispec::Background(), 1, {"d"}).has_value());
    for (const auto& request : server.requests()) EXPECT_EQ(request.header("Authorization"), "Bearer abc");
}

}  // namespace
}  // namespace tillpod
