#include <curl/curl.h>
#include <gtest/gtest.h>

#include "apispec/client.hpp"
#include "apispec/cloud_simulator_process.hpp"
#include "common/environment.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace tillpod::apispec {
namespace {

// A real TLS server (openssl s_server) whose certificate no trusted root signed:
// the request must fail on verification, never go through.
TEST(CurlSenderTls, ServerCertificatesAreVerified) {
    processEnvironment().set({{"HTTPS_PROXY", ""}, {"https_proxy", ""}});
    testing::TempDir dir;
    ProcessSpec keygen;
    keygen.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                   "-keyout", dir.file("key.pem"), "-out", dir.file("cert.pem"), "-days", "1",
                   "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"};
    keygen.timeout = std::chrono::seconds(30);
    auto made = runProcess(keygen);
    ASSERT_TRUE(made.has_value() && made->succeeded()) << "openssl req failed";

    testing::BackgroundProcess server({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                                       dir.file("cert.pem"), "-key", dir.file("key.pem"), "-www"},
                                      "ACCEPT ");
    const std::string address = server.readyLine().substr(std::string("ACCEPT ").size());

    auto client = NewClient("https://" + address + "/api");
    ASSERT_TRUE(client.has_value());
    auto response = client->PostTillpods(Background(), {});
    ASSERT_FALSE(response.has_value()) << "a certificate from nowhere was accepted";
    EXPECT_EQ(response.error().code(), CURLE_PEER_FAILED_VERIFICATION) << response.error().message();
}

}  // namespace
}  // namespace tillpod::apispec
