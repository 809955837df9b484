#pragma once

#include "support/rabbitmq_broker.hpp"

namespace tillpod::testing {

// One private broker (with its TLS listener) for the whole test program: started
// on first use, stopped when the program ends. Broker tests run as one CTest
// entry per program, so the few seconds a start costs are paid once.
inline RabbitBroker& sharedBroker() {
    static RabbitBroker broker(RabbitBroker::Options{.tls = true});
    return broker;
}

}  // namespace tillpod::testing
