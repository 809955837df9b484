#pragma once

#include <optional>
#include <string>

#include "apispec/types.hpp"
#include "common/error.hpp"
#include "tillpod/config.hpp"

namespace tillpod {

// Self-registration. Failures are logged and returned.
Result<apispec::TillpodAutoRegisterResponse> RegisterTillpod(const Config& config);

// Remembers the status and error code of the last token answer over the polls
// of one wait, so that a code other than "authorization_pending"
// ("access_denied", "expired_token", ...) or a status other than 200 and 400
// (a server error, say) is logged when it first appears and whenever it
// changes, not at every poll.
//
// A poll that got no answer, or an error page with a status of 500 to 599, is
// logged the same way: the first time, and when its cause changes.
class PollErrorLog {
public:
    void note(int status, const std::optional<std::string>& code);
    void noteFailure(const Error& failure);

private:
    int lastStatus_ = 0;
    std::string last_;
};

// The broker connection string once the tillpod is attached. While it is not,
// logs "no connection string found, continuing polling" and returns that error;
// an error code in the answer goes through `errors` first. A poll that got no
// answer, or an answer of status 500 to 599 that does not decode, goes through
// `errors` too ("...; polling goes on") and returns its error. Ends the process
// with status 1 when the request cannot be made or another answer cannot be
// decoded.
Result<std::string> PollingConnectionString(const Config& config, PollErrorLog& errors);
// The same for a single poll: any error code but "authorization_pending" is logged.
Result<std::string> PollingConnectionString(const Config& config);

// The bearer token (possibly empty). Ends the process with status 1 when the
// request cannot be made or decoded; an answer of an error status is logged.
std::string TillpodToken(const Config& config);

}  // namespace tillpod
