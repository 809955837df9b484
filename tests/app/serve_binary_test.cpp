// The tillpod program serves its own queue once attached, over amqp and amqps,
// against a private RabbitMQ.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/app_state.hpp"
#include "app/provisioning.hpp"
#include "app/tillpod_server.hpp"
#include "common/environment.hpp"
#include "support/amqp_test_client.hpp"
#include "support/background_binary.hpp"
#include "support/log_capture.hpp"
#include "support/run_binary.hpp"
#include "support/shared_broker.hpp"
#include "support/temp_dir.hpp"

namespace tillpod {
namespace {

using namespace std::chrono_literals;
using testing::AmqpTestClient;
using testing::sharedBroker;

constexpr const char* kPassword = "pa55-w0rd-for-tests";

// A tillpod that is registered, attached and holds a token, so that start-up
// goes straight to serving without the cloud.
std::unique_ptr<testing::BackgroundBinary> startAttachedTillpod(const testing::TempDir& dir,
                                                                const std::string& connectionString,
                                                                std::map<std::string, std::string> extraEnv = {}) {
    dir.write(".env", "");
    dir.write("tillpod.conf",
              "TILLPOD_CONNECTION_STRING=" + connectionString +
                  "\nTILLPOD_TILLPOD_ID=42\nTILLPOD_IDENTIFIER=device-1\nTILLPOD_ACTIVATION_CODE=ABCD\n"
                  "TILLPOD_PERIPHERALS=\nTILLPOD_TOKEN=token\n",
              0600);
    std::map<std::string, std::string> env = {
        {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
        {"TILLPOD_CORE_API_URL", "http://127.0.0.1:9/"},
        {"TILLPOD_REACHABILITY_HOST", "127.0.0.1"},
    };
    env.merge(extraEnv);
    return std::make_unique<testing::BackgroundBinary>(
        std::vector<std::string>{testing::tillpodBinary(), "-v"}, dir.path(), env);
}

class ServeBinary : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto& broker = sharedBroker();
        broker.ctl({"add_user", "till", kPassword});
        broker.ctl({"set_permissions", "-p", "/", "till", ".*", ".*", ".*"});
    }
    static std::string url() {
        return "amqp://till:" + std::string(kPassword) + "@127.0.0.1:" + std::to_string(sharedBroker().port());
    }
    static std::string tlsUrl() {
        return "amqps://till:" + std::string(kPassword) + "@localhost:" + std::to_string(sharedBroker().tlsPort());
    }
};

TEST_F(ServeBinary, AttachedTillpodAnswersVersionOnItsOwnQueue) {
    testing::TempDir dir;
    auto tillpod = startAttachedTillpod(dir, url());
    ASSERT_TRUE(tillpod->waitForOutput("Open queue: 42-main", 15s)) << tillpod->output();

    AmqpTestClient client(sharedBroker().port());
    auto reply = client.request("42-main", "version", "e2e", 10s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "v0.1.1\n");
    EXPECT_EQ(reply->contentType, "text/plain");
    EXPECT_EQ(reply->correlationId, "e2e");
    EXPECT_TRUE(tillpod->running()) << "the process keeps serving";
    EXPECT_EQ(tillpod->output().find(kPassword), std::string::npos);
}

TEST_F(ServeBinary, AmqpsTrustsOnlyTheConfiguredRoots) {
    {
        testing::TempDir dir;
        // OpenSSL's default trust store follows SSL_CERT_FILE.
        auto tillpod = startAttachedTillpod(dir, tlsUrl(), {{"SSL_CERT_FILE", sharedBroker().caFile()}});
        ASSERT_TRUE(tillpod->waitForOutput("Open queue: 42-main", 15s)) << tillpod->output();
        AmqpTestClient client(sharedBroker().port());
        auto reply = client.request("42-main", "version", "tls", 10s);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->body, "v0.1.1\n");
    }
    {
        testing::TempDir dir;
        auto tillpod = startAttachedTillpod(dir, tlsUrl(), {{"SSL_CERT_FILE", sharedBroker().wrongCaFile()}});
        ASSERT_TRUE(tillpod->waitForOutput("Failed to connect to RabbitMQ: ", 15s)) << tillpod->output();
        EXPECT_EQ(tillpod->output().find("Open queue"), std::string::npos);
        EXPECT_EQ(tillpod->output().find(kPassword), std::string::npos);
        EXPECT_TRUE(tillpod->running()) << "a failed server does not end the process";
    }
}

TEST_F(ServeBinary, NoServerWithoutAttachmentAndWithTheCloudSilentOneThatWaitsForIt) {
    const struct {
        const char* name;
        std::string identifier;
        std::string connectionString;
    } notAttached[] = {
        {"no identifier", "", url()},
        {"no connection string", "device-1", ""},
    };
    const int threads = testing::threadCount();
    for (const auto& [name, identifier, connection] : notAttached) {
        config = Config{};
        config.TillpodId = 43;
        config.ReachabilityHost = "127.0.0.1";
        config.CoreApiUrl = "http://127.0.0.1:9/";
        config.Identifier = identifier;
        config.ConnectionString = connection;
        addTillpod();
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(testing::threadCount(), threads) << name;
    }

    // Attached, and the reachability probe (a stand-in ping) not answered: the
    // server waits on its task, probing every pause, and serves once it is.
    testing::TempDir tools;
    tools.write("ping",
                "#!/bin/sh\nif [ -e '" + tools.file("answering") +
                    "' ]; then echo '1 packets transmitted, 1 received, 0% packet loss'; fi\n",
                0755);
    processEnvironment().set({{"PATH", tools.path()}});
    setProvisioningPauses({.offline = 200ms, .poll = 10s});
    config = Config{};
    config.TillpodId = 43;
    config.ReachabilityHost = "127.0.0.1";
    config.CoreApiUrl = "http://127.0.0.1:9/";
    config.Identifier = "device-1";
    config.ConnectionString = url();
    testing::LogCapture log;
    addTillpod();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(testing::threadCount(), threads + 1) << "one server, waiting";
    EXPECT_EQ(log.messages(), std::vector<std::string>{"The cloud does not answer; queue 43-main is served once it does"});
    AmqpTestClient client(sharedBroker().port());
    EXPECT_THROW(client.queueState("43-main"), testing::AmqpServerError) << "not declared while the cloud is silent";

    tools.write("answering", "");
    for (int i = 0; i < 150 && !log.contains("Open queue: 43-main"); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(log.contains("Open queue: 43-main")) << ::testing::PrintToString(log.messages());
    auto reply = client.request("43-main", "version", "later", 15s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "v0.1.1\n");
}

}  // namespace
}  // namespace tillpod
