#pragma once

// Dialling a broker: the URI, the socket (TCP or TLS), the login and the
// tuning. Runs on the caller's thread and starts none.

#include <amqp.h>

#include <chrono>
#include <memory>
#include <string_view>
#include <type_traits>

#include "common/error.hpp"
#include "rabbitmq/amqp_client.hpp"

namespace tillpod::rabbitmq::detail {

struct StateDeleter {
    void operator()(amqp_connection_state_t state) const { amqp_destroy_connection(state); }
};
using OwnedState = std::unique_ptr<std::remove_pointer_t<amqp_connection_state_t>, StateDeleter>;

// A connection that is logged in and tuned, and that no thread serves yet.
struct DialedConnection {
    OwnedState state;
    std::chrono::seconds heartbeat{0};  // as agreed with the broker
};

Result<DialedConnection> dial(std::string_view uri, const ConnectionSettings& settings);

}  // namespace tillpod::rabbitmq::detail
