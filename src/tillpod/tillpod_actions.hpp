#pragma once

#include <string>

#include "common/action.hpp"
#include "tillpod/config.hpp"

namespace tillpod {

// The reply to "version": the text v0.1.1 and a line feed.
inline constexpr const char* kVersion = "v0.1.1\n";

// The tillpod's own action handler: logs the request (see loggableText) and answers "version"
// (exact bytes only) with kVersion, anything else with "unknown action".
ActionReply Action(const std::string& arg);

// The tillpod's own queue: "<TillpodId>-main".
std::string GetQueue(const Config& config);

}  // namespace tillpod
