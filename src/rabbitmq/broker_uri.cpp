#include "rabbitmq/broker_uri.hpp"

#include <algorithm>
#include <cctype>

#include "common/hex_digit.hpp"

namespace tillpod::rabbitmq {

namespace {

Result<std::string> percentDecode(std::string_view text, std::string_view what) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        const int high = i + 2 < text.size() ? hexDigit(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? hexDigit(text[i + 2]) : -1;
        if (high < 0 || low < 0) return fail("invalid broker URI: bad percent-encoding in the " + std::string(what));
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

Result<BrokerUri> parseBrokerUri(std::string_view uri) {
    if (std::any_of(uri.begin(), uri.end(), isBlank)) return fail("invalid broker URI: it contains a blank");

    const auto schemeEnd = uri.find("://");
    if (schemeEnd == std::string_view::npos) return fail("invalid broker URI: no scheme");
    std::string scheme(uri.substr(0, schemeEnd));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    BrokerUri result;
    if (scheme == "amqp") {
        result.port = kAmqpPort;
    } else if (scheme == "amqps") {
        result.tls = true;
        result.port = kAmqpsPort;
    } else {
        return fail("invalid broker URI: the scheme must be amqp or amqps");
    }

    std::string_view rest = uri.substr(schemeEnd + 3);
    rest = rest.substr(0, rest.find_first_of("?#"));  // query and fragment carry nothing we use

    const auto pathStart = rest.find('/');
    const std::string_view authority = rest.substr(0, pathStart);
    const std::string_view path = pathStart == std::string_view::npos ? std::string_view{} : rest.substr(pathStart);

    std::string_view hostPort = authority;
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view userInfo = authority.substr(0, at);
        hostPort = authority.substr(at + 1);
        const auto colon = userInfo.find(':');
        auto user = percentDecode(userInfo.substr(0, colon), "user name");
        if (!user) return fail(user.error());
        result.user = std::move(*user);
        if (colon != std::string_view::npos) {
            auto password = percentDecode(userInfo.substr(colon + 1), "password");
            if (!password) return fail(password.error());
            result.password = std::move(*password);
        }
    } else {
        // No user-info: the broker's customary default account.
        result.user = "guest";
        result.password = "guest";
    }

    std::string_view host = hostPort;
    std::string_view port;
    bool hasPort = false;
    if (hostPort.starts_with('[')) {
        const auto close = hostPort.find(']');
        if (close == std::string_view::npos) return fail("invalid broker URI: unterminated IPv6 address");
        host = hostPort.substr(1, close - 1);
        const std::string_view after = hostPort.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return fail("invalid broker URI: bad host");
            port = after.substr(1);
            hasPort = true;
        }
    } else if (const auto colon = hostPort.rfind(':'); colon != std::string_view::npos) {
        host = hostPort.substr(0, colon);
        port = hostPort.substr(colon + 1);
        hasPort = true;
    }
    if (host.empty()) return fail("invalid broker URI: no host");
    result.host = std::string(host);

    if (hasPort) {
        if (port.empty() || port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return fail("invalid broker URI: the port must be a decimal number");
        }
        const unsigned long value = std::stoul(std::string(port));
        if (value > 65535) return fail("invalid broker URI: the port is out of range");
        result.port = static_cast<std::uint16_t>(value);
    }

    if (path.empty() || path == "/") {
        result.vhost = "/";
    } else {
        auto vhost = percentDecode(path.substr(1), "virtual host");
        if (!vhost) return fail(vhost.error());
        result.vhost = std::move(*vhost);
    }
    return result;
}

}  // namespace tillpod::rabbitmq
