#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/environment.hpp"
#include "common/error.hpp"

namespace tillpod {

using TillpodId = std::int32_t;

// Everything the tillpod knows about itself, bound from the TILLPOD_ variables.
struct Config {
    std::string ConnectionString;
    tillpod::TillpodId TillpodId = 0;
    std::string Identifier;
    std::string ActivationCode;
    std::vector<std::string> Peripherals;
    std::string Token;
    std::string CoreApiUrl;
    // Optional: the host the reachability probe pings. Empty means the host of
    // CoreApiUrl. Never written to tillpod.conf.
    std::string ReachabilityHost;

    friend bool operator==(const Config&, const Config&) = default;
};

inline constexpr const char* kKeyConnectionString = "TILLPOD_CONNECTION_STRING";
inline constexpr const char* kKeyTillpodId = "TILLPOD_TILLPOD_ID";
inline constexpr const char* kKeyIdentifier = "TILLPOD_IDENTIFIER";
inline constexpr const char* kKeyActivationCode = "TILLPOD_ACTIVATION_CODE";
inline constexpr const char* kKeyPeripherals = "TILLPOD_PERIPHERALS";
inline constexpr const char* kKeyToken = "TILLPOD_TOKEN";
inline constexpr const char* kKeyCoreApiUrl = "TILLPOD_CORE_API_URL";
inline constexpr const char* kKeyReachabilityHost = "TILLPOD_REACHABILITY_HOST";

// Binds the environment to a Config, visiting the required keys in field order:
// the first key missing, or the first value that does not convert, fails binding.
Result<Config> bindConfig(const EnvMap& env);

// An optional sign and digits, with a 0x/0o/0b or bare-0 base prefix and single
// underscores between digits; the value must fit a signed 32-bit integer.
Result<TillpodId> parseTillpodId(const std::string& text);

// Empty or white-space-only text gives no entries; otherwise every "," cuts,
// entries are not trimmed and empty entries remain.
std::vector<std::string> splitPeripherals(const std::string& text);

// The host the reachability probe pings: ReachabilityHost when set, else the host
// part of CoreApiUrl (empty when that has none).
std::string reachabilityHost(const Config& config);

// The host part of an absolute URL ("https://user@[::1]:8443/api" gives "::1").
std::string hostOfUrl(const std::string& url);

}  // namespace tillpod
