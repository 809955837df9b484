// The cloud operations against the project's cloud simulator: the whole
// provisioning conversation as the real cloud holds it.
#include <gtest/gtest.h>

#include "apispec/cloud_simulator_process.hpp"
#include "support/log_capture.hpp"
#include "common/environment.hpp"
#include "peripheral/peripheral.hpp"
#include "tillpod/cloud_operations.hpp"

namespace tillpod {
namespace {

using testing::CloudSimulator;

constexpr const char* kBroker = "amqp://till:brokerpw@127.0.0.1:5672/%2f";

class CloudSimulatorTest : public ::testing::Test {
protected:
    void SetUp() override { processEnvironment().set({{"HTTP_PROXY", ""}, {"http_proxy", ""}}); }
};

TEST_F(CloudSimulatorTest, RegisterAwaitAttachmentFetchTokenAndRegisterAPeripheral) {
    CloudSimulator cloud({"--connection-string", kBroker});
    testing::LogCapture log;
    Config config;
    config.CoreApiUrl = cloud.baseUrl();

    auto registration = RegisterTillpod(config);
    ASSERT_TRUE(registration.has_value()) << registration.error().message();
    EXPECT_FALSE(registration->ActivationCode.empty());
    EXPECT_FALSE(registration->DeviceIdentifier.empty());
    EXPECT_GT(registration->TillpodId, 0);
    config.Identifier = registration->DeviceIdentifier;
    config.ActivationCode = registration->ActivationCode;
    config.TillpodId = registration->TillpodId;

    auto pending = PollingConnectionString(config);
    ASSERT_FALSE(pending.has_value());
    EXPECT_EQ(pending.error().message(), "no connection string found, continuing polling");

    EXPECT_FALSE(cloud.attach("NOT-A-CODE"));
    ASSERT_TRUE(cloud.attach(config.ActivationCode));

    auto connection = PollingConnectionString(config);
    ASSERT_TRUE(connection.has_value()) << connection.error().message();
    EXPECT_EQ(*connection, kBroker);
    config.ConnectionString = *connection;
    config.Token = TillpodToken(config);
    ASSERT_FALSE(config.Token.empty());

    Peripheral printer;
    printer.TillpodId = config.TillpodId;
    printer.VendorId = "0fe6";
    printer.ProductId = "811e";
    printer.TypeIndicator = "receipt_printer";
    printer.Name = "ICS Advent POS-58";
    auto enrolled = printer.RegisterDevice(config);
    ASSERT_TRUE(enrolled.has_value()) << enrolled.error().message();
    EXPECT_EQ(enrolled->Identifier, printer.GetQueue());
    EXPECT_EQ(enrolled->Name, "ICS Advent POS-58");
    EXPECT_EQ(enrolled->Type, "RECEIPT_PRINTER");
    EXPECT_EQ(enrolled->Status, "AVAILABLE");
    EXPECT_FALSE(enrolled->Error.has_value());
    EXPECT_GT(enrolled->TillpodPeripheralId, 0);

    // The cloud refuses a wrong token; that must not count as registered.
    Config wrongToken = config;
    wrongToken.Token = "not-the-token";
    auto refused = printer.RegisterDevice(wrongToken);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message().find("401"), std::string::npos) << refused.error().message();

    // What went over the wire: only the peripheral registration carries the token.
    const auto requests = cloud.requests();
    ASSERT_EQ(requests.size(), 6u);
    const std::string prefix = "/api/tillpods/" + std::to_string(config.TillpodId);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const auto& request = requests[i];
        std::optional<std::string> authorization;
        for (const auto& header : request["headers"]) {
            if (header[0] == "Authorization") authorization = header[1].get<std::string>();
        }
        const std::string path = request["path"];
        if (i == 0) {
            EXPECT_EQ(path, "/api/tillpods");
            EXPECT_EQ(request["body"], "{}");
        } else if (i < 4) {
            EXPECT_EQ(path, prefix);
        } else {
            EXPECT_EQ(path, prefix + "/peripherals");
        }
        if (i == 4) {
            EXPECT_EQ(authorization, "Bearer " + config.Token);
        } else if (i == 5) {
            EXPECT_EQ(authorization, "Bearer not-the-token");
        } else {
            EXPECT_FALSE(authorization.has_value()) << path;
        }
    }
    for (const std::string& secret : {config.Token, std::string("brokerpw")}) {
        EXPECT_FALSE(log.contains(secret)) << secret;
    }
}

TEST_F(CloudSimulatorTest, AutoAttachmentWithoutPathPrefix) {
    CloudSimulator cloud({"--prefix", "", "--auto-attach-after", "0", "--connection-string", kBroker});
    EXPECT_EQ(cloud.baseUrl(), cloud.origin());
    Config config;
    config.CoreApiUrl = cloud.baseUrl();
    auto registration = RegisterTillpod(config);
    ASSERT_TRUE(registration.has_value()) << registration.error().message();
    config.Identifier = registration->DeviceIdentifier;
    config.TillpodId = registration->TillpodId;
    auto connection = PollingConnectionString(config);
    ASSERT_TRUE(connection.has_value()) << connection.error().message();
    EXPECT_EQ(*connection, kBroker);
    EXPECT_EQ(cloud.requests()[1]["path"], "/tillpods/" + std::to_string(config.TillpodId));
}

TEST_F(CloudSimulatorTest, AWrongDeviceIdentifierIsDeniedAndPollingGoesOn) {
    CloudSimulator cloud({"--auto-attach-after", "0"});
    Config config;
    config.CoreApiUrl = cloud.baseUrl();
    auto registration = RegisterTillpod(config);
    ASSERT_TRUE(registration.has_value());
    config.TillpodId = registration->TillpodId;
    config.Identifier = "someone-else";
    auto connection = PollingConnectionString(config);
    ASSERT_FALSE(connection.has_value());
    EXPECT_EQ(connection.error().message(), "no connection string found, continuing polling");
}

}  // namespace
}  // namespace tillpod
