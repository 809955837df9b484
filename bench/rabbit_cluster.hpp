#pragma once

// Three private RabbitMQ nodes clustered on this machine, behind a TCP load
// balancer (haproxy) whose address is what clients dial.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "support/background_binary.hpp"
#include "support/rabbitmq_broker.hpp"
#include "support/temp_dir.hpp"

namespace tillpod::bench {

class RabbitCluster {
public:
    static constexpr int kNodes = 3;

    // Starts the nodes (the second and third join the first) and haproxy;
    // returns once a login through haproxy succeeds. Throws when that fails.
    RabbitCluster();
    // Stops haproxy, then the joined nodes, then the first (its epmd serves all).
    ~RabbitCluster();
    RabbitCluster(const RabbitCluster&) = delete;
    RabbitCluster& operator=(const RabbitCluster&) = delete;

    testing::RabbitBroker& node(int index) { return *nodes_.at(static_cast<std::size_t>(index)); }
    // "amqp://guest:guest@127.0.0.1:PORT" of haproxy.
    std::string url() const;
    std::uint16_t balancerPort() const { return balancerPort_; }

private:
    std::array<std::unique_ptr<testing::RabbitBroker>, kNodes> nodes_;
    testing::TempDir dir_;
    std::uint16_t balancerPort_ = 0;
    std::unique_ptr<testing::BackgroundBinary> balancer_;
};

}  // namespace tillpod::bench
