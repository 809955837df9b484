#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/amqp_test_client.hpp"

namespace tillpod::testing {

// A steady stream of requests on several queues, as the cloud would send them,
// over a client that connects again after a broker restart or a forced close.
// Each request carries a correlation id of its own; one that stays unanswered
// for a while is published again with the same id (its reply may have been in
// a reply queue that the broker lost). Drive it from one thread.
class RequestStream {
public:
    struct Target {
        std::string queue;
        std::chrono::milliseconds interval;
        // The body of the n-th request, and whether a reply is right for it.
        std::function<std::string(std::uint64_t n)> body;
        std::function<bool(const std::string& body, const std::string& reply)> rightReply;
    };

    struct Figures {
        std::uint64_t sent = 0;         // requests, each counted once
        std::uint64_t resent = 0;       // publications again of unanswered ones
        std::uint64_t replies = 0;      // every reply received
        std::uint64_t answered = 0;     // requests with at least one reply
        std::uint64_t duplicates = 0;   // replies beyond one per publication
        std::uint64_t wrong = 0;        // replies that are not right for their request
        std::uint64_t unanswered = 0;   // requests without any reply
        std::uint64_t reconnects = 0;   // connections made after a lost one
    };

    RequestStream(std::uint16_t brokerPort, std::vector<Target> targets,
                  std::chrono::seconds resendAfter = std::chrono::seconds(45));
    ~RequestStream();

    // Until `until`: publishes what is due (when `sending`), takes replies and
    // publishes again what went unanswered for too long.
    void run(std::chrono::steady_clock::time_point until, bool sending);
    // Takes replies (publishing nothing new) until every request has one or the time is up.
    void drain(std::chrono::steady_clock::time_point until);

    Figures figures() const;
    std::map<std::string, Figures> figuresByQueue() const;

private:
    struct Pending {
        std::size_t target = 0;
        std::string body;
        std::chrono::steady_clock::time_point lastSent;
        std::uint32_t publications = 0;
        std::uint32_t replies = 0;
    };

    bool ensureConnected();
    void publish(const std::string& id, Pending& request);
    void takeReplies(std::chrono::milliseconds wait);
    void resendOverdue();
    void connectionLost();

    std::uint16_t port_;
    std::vector<Target> targets_;
    std::chrono::seconds resendAfter_;
    std::vector<std::chrono::steady_clock::time_point> nextDue_;
    std::vector<std::uint64_t> counts_;
    std::map<std::string, Pending> requests_;
    std::unique_ptr<AmqpTestClient> client_;
    std::chrono::steady_clock::time_point nextConnect_{};
    std::uint64_t extraReplies_ = 0;
    std::uint64_t wrongReplies_ = 0;
    std::map<std::size_t, std::uint64_t> wrongByTarget_;
    std::uint64_t resent_ = 0;
    std::uint64_t reconnects_ = 0;
    bool everConnected_ = false;
};

}  // namespace tillpod::testing
