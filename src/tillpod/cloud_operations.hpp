#pragma once

#include <string>

#include "apispec/types.hpp"
#include "common/error.hpp"
#include "tillpod/config.hpp"

namespace tillpod {

// Self-registration. Failures are logged and returned.
Result<apispec::TillpodAutoRegisterResponse> RegisterTillpod(const Config& config);

// The broker connection string once the tillpod is attached. While it is not,
// logs "no connection string found, continuing polling" and returns that error.
// Ends the process with status 1 when the request cannot be made or decoded.
Result<std::string> PollingConnectionString(const Config& config);

// The bearer token (possibly empty). Ends the process with status 1 when the
// request cannot be made or decoded.
std::string TillpodToken(const Config& config);

}  // namespace tillpod
