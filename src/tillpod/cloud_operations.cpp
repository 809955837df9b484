#include "tillpod/cloud_operations.hpp"

#include "apispec/client.hpp"
#include "apispec/json_codec.hpp"
#include "common/logger.hpp"
#include "common/process_exit.hpp"

namespace tillpod {

namespace {

constexpr const char* kNoConnectionString = "no connection string found, continuing polling";

// The token call, shared by the poll and the token fetch. Every failure to send
// or decode ends the process: provisioning cannot go on without an answer.
apispec::TillpodTokenResponse requestTokenOrExit(const Config& config) {
    auto client = apispec::NewClient(config.CoreApiUrl);
    if (!client) fatal(client.error().message());
    apispec::PostTillpodsTokenJSONRequestBody body;
    body.DeviceIdentifier = config.Identifier;
    auto response = client->PostTillpodsToken(apispec::Background(), config.TillpodId, body);
    if (!response) fatal(response.error().message());
    auto decoded = apispec::decodeTillpodTokenResponse(*response);
    if (!decoded) fatal(decoded.error().message());
    return std::move(*decoded);
}

}  // namespace

Result<apispec::TillpodAutoRegisterResponse> RegisterTillpod(const Config& config) {
    auto client = apispec::NewClient(config.CoreApiUrl);
    if (!client) {
        logPrintln(client.error());
        return fail(client.error());
    }
    // An empty, present object: the body is exactly "{}".
    auto response = client->PostTillpods(apispec::Background(), apispec::PostTillpodsJSONRequestBody{});
    if (!response) {
        logPrintln(response.error());
        return fail(response.error());
    }
    auto decoded = apispec::decodeTillpodAutoRegisterResponse(*response);
    if (!decoded) {
        logPrintln(decoded.error());
        return fail(decoded.error());
    }
    return decoded;
}

Result<std::string> PollingConnectionString(const Config& config) {
    const apispec::TillpodTokenResponse answer = requestTokenOrExit(config);
    if (!answer.ConnectionString.empty()) return answer.ConnectionString;
    logPrint(kNoConnectionString);
    return fail(kNoConnectionString);
}

std::string TillpodToken(const Config& config) { return requestTokenOrExit(config).TillpodToken; }

}  // namespace tillpod
