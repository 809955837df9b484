#pragma once

// What the tests of the client layer share: opening, declaring, subscribing
// and waiting for a delivery with a time limit.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "common/stoppable_sleep.hpp"
#include "rabbitmq/amqp_client.hpp"

namespace tillpod::rabbitmq {

inline std::shared_ptr<ClientConnection> openOrFail(const std::string& url, const ConnectionSettings& settings = {}) {
    auto connection = ClientConnection::open(url, settings);
    if (!connection) ADD_FAILURE() << url << ": " << connection.error().message();
    return connection ? *connection : nullptr;
}

// What waiting at most `timeout` for the next delivery of a client stream gave.
struct NextDelivery {
    std::optional<Delivery> delivery;
    bool timedOut = false;  // otherwise the stream ended or delivered
};

inline NextDelivery waitNext(DeliveryStream& stream, std::chrono::milliseconds timeout) {
    std::stop_source stop;
    std::jthread timer([&](std::stop_token finished) {
        if (sleepUnlessStopped(finished, timeout)) stop.request_stop();
    });
    NextDelivery next;
    next.delivery = stream.next(stop.get_token());
    next.timedOut = !next.delivery && stop.stop_requested();
    return next;
}

// The next delivery of a client stream, waiting at most `timeout`.
inline std::optional<Delivery> nextWithin(DeliveryStream& stream, std::chrono::milliseconds timeout) {
    return waitNext(stream, timeout).delivery;
}

inline QueueDeclaration queueNamed(const std::string& name, bool durable, bool autoDelete = false, bool passive = false,
                            FieldTable arguments = {}) {
    QueueDeclaration declaration;
    declaration.name = name;
    declaration.durable = durable;
    declaration.autoDelete = autoDelete;
    declaration.passive = passive;
    declaration.arguments = std::move(arguments);
    return declaration;
}

inline ConsumeArguments consumerOf(const std::string& queue, const std::string& tag = {}) {
    ConsumeArguments arguments;
    arguments.queue = queue;
    arguments.consumer = tag;
    return arguments;
}

}  // namespace tillpod::rabbitmq
