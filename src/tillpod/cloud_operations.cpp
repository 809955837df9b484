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

struct TokenAnswer {
    int status = 0;
    apispec::TillpodTokenResponse record;
};

// The token call, shared by the poll and the token fetch: the answer of any
// status, or the transfer's error. A base URL the client cannot use ends the
// process.
Result<apispec::Response> sendTokenRequest(const Config& config) {
    auto client = apispec::NewClient(config.CoreApiUrl);
    if (!client) fatal(client.error().message());
    apispec::PostTillpodsTokenJSONRequestBody body;
    body.DeviceIdentifier = config.Identifier;
    return client->PostTillpodsToken(apispec::Background(), config.TillpodId, body);
}

// For the token fetch, every failure to send or decode ends the process:
// provisioning cannot go on without an answer.
TokenAnswer requestTokenOrExit(const Config& config) {
    auto response = sendTokenRequest(config);
    if (!response) fatal(response.error().message());
    auto decoded = apispec::decodeTillpodTokenResponse(*response);
    if (!decoded) fatal(decoded.error().message());
    return {response->status, std::move(*decoded)};
}

bool isServerError(int status) { return status >= 500 && status <= 599; }

// " and the error <code>" when the answer names one.
std::string errorPart(const std::optional<std::string>& code) {
    return code && !code->empty() ? " and the error " + printableCode(*code) : "";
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
    // The record goes to the caller as it is; an error status is worth a line,
    // since such an answer rarely holds an activation code and nothing else says why.
    if (apispec::isFailureStatus(response->status)) {
        logPrintf("The cloud answered the registration with %s", apispec::describeStatus(*response).c_str());
    }
    return decoded;
}

void PollErrorLog::note(int status, const std::optional<std::string>& code) {
    // While the tillpod waits, the cloud answers 400 "authorization_pending".
    const bool usualStatus = status == 200 || status == 400;
    const std::string current = code.value_or("");
    const bool usualCode = current.empty() || current == kAuthorizationPending;
    if ((!usualStatus || !usualCode) && (status != lastStatus_ || current != last_)) {
        if (usualStatus) {
            logPrintf("The cloud answered the poll with the error %s; polling goes on", printableCode(current).c_str());
        } else {
            logPrintf("The cloud answered the poll with status %d%s; polling goes on", status,
                      errorPart(code).c_str());
        }
    }
    lastStatus_ = status;
    last_ = current;
}

void PollErrorLog::noteFailure(const Error& failure) {
    // Transfer errors are told apart by their code; an error page by its status.
    const std::string kind = "failure " + std::to_string(failure.code());
    if (kind != last_ || lastStatus_ != -1) logPrintf("%s; polling goes on", failure.message().c_str());
    lastStatus_ = -1;
    last_ = kind;
}

Result<std::string> PollingConnectionString(const Config& config, PollErrorLog& errors) {
    auto response = sendTokenRequest(config);
    // No answer (a reset, a time-out, a transfer cut short, a certificate for
    // another name), or an error page of a server that is down for now: the
    // cloud may answer the next poll. Only an answer that is malformed ends
    // the process.
    if (!response) {
        errors.noteFailure(response.error());
        return fail(response.error());
    }
    auto decoded = apispec::decodeTillpodTokenResponse(*response);
    if (!decoded && isServerError(response->status)) {
        errors.noteFailure(Error(decoded.error().message(), response->status));
        return fail(decoded.error());
    }
    if (!decoded) fatal(decoded.error().message());
    if (!decoded->ConnectionString.empty()) return decoded->ConnectionString;
    errors.note(response->status, decoded->Error);
    logPrint(kNoConnectionString);
    return fail(kNoConnectionString);
}

Result<std::string> PollingConnectionString(const Config& config) {
    PollErrorLog errors;
    return PollingConnectionString(config, errors);
}

std::string TillpodToken(const Config& config) {
    const TokenAnswer answer = requestTokenOrExit(config);
    if (apispec::isFailureStatus(answer.status)) {
        logPrintf("The cloud answered the token request with status %d%s%s", answer.status,
                  errorPart(answer.record.Error).c_str(),
                  answer.record.TillpodToken.empty() ? "; the token stays empty until the next start" : "");
    }
    return answer.record.TillpodToken;
}

}  // namespace tillpod
