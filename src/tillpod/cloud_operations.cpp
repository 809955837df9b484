#include "tillpod/cloud_operations.hpp"

#include "apispec/client.hpp"
#include "apispec/json_codec.hpp"
#include "common/logger.hpp"
#include "common/process_exit.hpp"

namespace tillpod {

namespace {

constexpr const char* kNoConnectionString = "no connection string found, continuing polling";
constexpr const char* kAuthorizationPending = "authorization_pending";
constexpr std::size_t kMaxLoggedCodeLength = 64;

// The cloud's error code kept to one short log line of printable ASCII.
std::string printableCode(const std::string& code) {
    std::string printable;
    for (const char c : code.substr(0, kMaxLoggedCodeLength)) printable.push_back(c >= 0x20 && c < 0x7f ? c : '?');
    if (code.size() > kMaxLoggedCodeLength) printable += "...";
    return printable;
}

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

void PollErrorLog::note(const std::optional<std::string>& code) {
    const std::string current = code.value_or("");
    if (!current.empty() && current != kAuthorizationPending && current != last_) {
        logPrintf("The cloud answered the poll with the error %s; polling goes on", printableCode(current).c_str());
    }
    last_ = current;
}

Result<std::string> PollingConnectionString(const Config& config, PollErrorLog& errors) {
    const apispec::TillpodTokenResponse answer = requestTokenOrExit(config);
    if (!answer.ConnectionString.empty()) return answer.ConnectionString;
    errors.note(answer.Error);
    logPrint(kNoConnectionString);
    return fail(kNoConnectionString);
}

Result<std::string> PollingConnectionString(const Config& config) {
    PollErrorLog errors;
    return PollingConnectionString(config, errors);
}

std::string TillpodToken(const Config& config) { return requestTokenOrExit(config).TillpodToken; }

}  // namespace tillpod
