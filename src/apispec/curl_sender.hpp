#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "apispec/http.hpp"
#include "common/environment.hpp"

namespace tillpod::apispec {

struct CurlSenderSettings {
    // Name resolution, TCP connect and the TLS handshake together.
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
    // The whole request, connection included: a server that accepts and never
    // answers must not hold the caller for ever.
    std::chrono::milliseconds requestTimeout{std::chrono::seconds(60)};
    // An answer body beyond this is not read further; decoding it fails.
    std::size_t maxBodyBytes = std::size_t{1} << 20;
    // How long an idle connection stays in the pool for reuse.
    std::chrono::seconds maxIdle{90};
};

// The default sender, over libcurl (loaded for each transfer unless a client
// holds it already: see curl_library.hpp). While libcurl stays loaded, every
// instance shares one pool of connections, DNS results and TLS sessions. Server certificates are verified
// against the system's trusted roots. Proxies come from HTTP_PROXY / HTTPS_PROXY /
// NO_PROXY (or their lower-case forms) in the program's environment table, read
// at every request. Redirects are not followed: a 3xx is an answer like any other.
class CurlSender final : public HttpRequestDoer {
public:
    explicit CurlSender(CurlSenderSettings settings = {});
    Result<Response> Do(const Request& request) override;

private:
    CurlSenderSettings settings_;
};

// The proxy for one request and the hosts that bypass it; an empty proxy means
// a direct connection.
struct ProxySettings {
    std::string proxy;
    std::string noProxy;

    friend bool operator==(const ProxySettings&, const ProxySettings&) = default;
};

// https URLs use HTTPS_PROXY, others HTTP_PROXY; the upper-case name wins over
// the lower-case one, and an empty value counts as unset. NO_PROXY / no_proxy
// is passed on for libcurl to match against the host (a comma-separated list of
// host names, domain suffixes or addresses, "*" for all).
ProxySettings proxyFromEnvironment(const EnvMap& env, std::string_view scheme);

}  // namespace tillpod::apispec
