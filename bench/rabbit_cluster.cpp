#include "rabbit_cluster.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <stdexcept>
#include <thread>

#include "bench_support.hpp"
#include "common/unique_fd.hpp"

namespace tillpod::bench {

namespace {

using namespace std::chrono_literals;

std::uint16_t freeLoopbackPort() {
    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (!s || ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        throw std::runtime_error("no free port for haproxy");
    }
    return ntohs(a.sin_port);
}

std::string randomCookie() {
    std::random_device random;
    std::string cookie;
    for (int i = 0; i < 20; ++i) cookie += static_cast<char>('A' + random() % 26);
    return cookie;
}

}  // namespace

RabbitCluster::RabbitCluster() {
    testing::RabbitBrokerOptions options;
    options.cookie = randomCookie();
    nodes_[0] = std::make_unique<testing::RabbitBroker>(options);
    options.epmdPort = nodes_[0]->epmdPort();
    for (std::size_t i = 1; i < nodes_.size(); ++i) {
        nodes_[i] = std::make_unique<testing::RabbitBroker>(options);
        nodes_[i]->ctl({"stop_app"});
        nodes_[i]->ctl({"join_cluster", nodes_[0]->nodeName()});
        nodes_[i]->ctl({"start_app"});
    }

    balancerPort_ = freeLoopbackPort();
    // Plain TCP balancing; a node that stops taking connections leaves the
    // rotation after two failed checks a second apart, and a connect that
    // fails is tried on another node. Idle timeouts far above the clients'
    // heartbeat, which keeps their connections busy.
    std::string config =
        "global\n"
        "  maxconn 5000\n"
        "defaults\n"
        "  mode tcp\n"
        "  timeout connect 5s\n"
        "  timeout client 10m\n"
        "  timeout server 10m\n"
        "  retries 3\n"
        "  option redispatch\n"
        "listen amqp\n"
        "  bind 127.0.0.1:" + std::to_string(balancerPort_) + "\n"
        "  balance roundrobin\n";
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) about a
        // chain of "literal" + temporary on 32-bit ARM.
        config.append("  server node").append(std::to_string(i));
        config.append(" 127.0.0.1:").append(std::to_string(nodes_[i]->port()));
        config.append(" check inter 1s fall 2 rise 2\n");
    }
    dir_.write("haproxy.cfg", config);
    balancer_ = std::make_unique<testing::BackgroundBinary>(
        std::vector<std::string>{"/usr/sbin/haproxy", "-db", "-f", dir_.file("haproxy.cfg")}, dir_.path(),
        std::map<std::string, std::string>{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
    const auto deadline = Clock::now() + 20s;
    for (;;) {
        try {
            Requester probe(balancerPort_);
            break;
        } catch (const std::exception&) {
            if (Clock::now() >= deadline || !balancer_->running()) {
                throw std::runtime_error("haproxy did not pass a login within 20 s:\n" + balancer_->output());
            }
            std::this_thread::sleep_for(200ms);
        }
    }
}

RabbitCluster::~RabbitCluster() {
    balancer_.reset();
    for (std::size_t i = nodes_.size(); i-- > 0;) nodes_[i].reset();
}

std::string RabbitCluster::url() const { return "amqp://guest:guest@127.0.0.1:" + std::to_string(balancerPort_); }

}  // namespace tillpod::bench
