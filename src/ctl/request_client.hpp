#pragma once

#include <chrono>
#include <string>

#include "common/error.hpp"
#include "rabbitmq/broker_uri.hpp"

namespace tillpod::ctl {

// Why a request got no reply.
enum class RequestFailure {
    NoReply,            // the time limit passed first
    BrokerUnavailable,  // not reachable, login or access refused, or the connection broke
    NoSuchQueue,        // the broker could route the request to no queue
};

struct RequestError {
    RequestFailure failure;
    Error error;  // what happened, without the broker's password
};

// Sends `body` to `queue` through the broker's default exchange, with a
// reply-to queue of its own and a fresh correlation id, and waits for the
// reply with that id. Everything, from connecting to the reply, happens within
// `timeout`; the request carries that time as its expiration, so that a
// request nobody took in time leaves the queue instead of acting later.
std::expected<std::string, RequestError> sendRequest(const rabbitmq::BrokerUri& broker, const std::string& queue,
                                                     const std::string& body, std::chrono::milliseconds timeout);

}  // namespace tillpod::ctl
