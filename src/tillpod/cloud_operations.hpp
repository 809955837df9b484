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
class PollErrorLog {
public:
    void note(int status, const std::optional<std::string>& code);

private:
    int lastStatus_ = 0;
    std::string last_;
};

// The broker connection string once the tillpod is attached. While it is not,
// logs "no connection string found, continuing polling" and returns that error;
// an error code in the answer goes through `errors` first. Ends the process with
// status 1 when the request cannot be made or decoded.
Result<std::string> PollingConnectionString(const Config& config, PollErrorLog& errors);
// The same for a single poll: any error code but "authorization_pending" is logged.
Result<std::string> PollingConnectionString(const Config& config);

// The bearer token (possibly empty). Ends the process with status 1 when the
// request cannot be made or decoded; an answer of an error status is logged.
std::string TillpodToken(const Config& config);

}  // namespace tillpod
