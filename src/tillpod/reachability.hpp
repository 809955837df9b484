#pragma once

#include <string>

#include "tillpod/config.hpp"

namespace tillpod {

// Text that the summary of a successful single-echo iputils ping contains.
inline constexpr const char* kPingAnswered = "1 packets transmitted, 1 received";

// Runs `ping HOST "-c 1" "-w 3"` and reports whether its standard output says the
// echo was answered. A ping that cannot be started counts as unreachable, and so
// does a host text starting with "-", which ping is never given.
bool probeHost(const std::string& host);

// The reachability probe: probeHost() on the configured reachability host.
bool CanPhoneHome(const Config& config);

}  // namespace tillpod
