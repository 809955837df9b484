#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tillpod::rabbitmq {

// The parts of a broker URI ("amqp://user:password@host:port/vhost") that a
// connection needs. The password is a secret: never log this record.
struct BrokerUri {
    bool tls = false;  // "amqps"
    std::string host;
    std::uint16_t port = 0;
    std::string user;
    std::string password;
    std::string vhost;

    friend bool operator==(const BrokerUri&, const BrokerUri&) = default;
};

inline constexpr std::uint16_t kAmqpPort = 5672;
inline constexpr std::uint16_t kAmqpsPort = 5671;

// Reads a broker URI. The scheme is "amqp" (port 5672) or "amqps" (port 5671);
// a port, when given, must be a decimal number; user, password and virtual host
// are percent-decoded; an empty path or "/" selects the virtual host "/". A URI
// holding a blank is refused. Error texts never repeat the URI, which carries
// the password.
Result<BrokerUri> parseBrokerUri(std::string_view uri);

}  // namespace tillpod::rabbitmq
