#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.hpp"

namespace tillpod::testing {

// A TCP relay between AMQP clients and a broker on 127.0.0.1 that records
// what the clients send, frame by frame: a test dials url() instead of the
// broker and then sees the order in which a client's methods went out on the
// wire, and when its heartbeats did. Bytes are passed on unchanged, in both
// directions. One thread relays every connection; the destructor ends it.
class AmqpFrameTap {
public:
    struct Frame {
        std::chrono::steady_clock::time_point at;
        int connection = 0;  // 1 for the first connection accepted, and so on
        std::uint8_t type = 0;  // 1 method, 2 header, 3 body, 8 heartbeat
        std::uint16_t channel = 0;
        std::uint16_t classId = 0;  // methods only
        std::uint16_t methodId = 0;

        bool is(std::uint16_t cls, std::uint16_t method) const {
            return type == 1 && classId == cls && methodId == method;
        }
    };

    explicit AmqpFrameTap(std::uint16_t brokerPort);
    ~AmqpFrameTap();
    AmqpFrameTap(const AmqpFrameTap&) = delete;
    AmqpFrameTap& operator=(const AmqpFrameTap&) = delete;

    std::uint16_t port() const { return port_; }
    // "amqp://guest:guest@127.0.0.1:PORT"
    std::string url() const;
    // Every frame the clients have sent so far, in the order sent.
    std::vector<Frame> sent() const;
    void clear();
    // While on, nothing the broker sends is passed on (it waits in the
    // sockets): the clients meet a broker gone silent.
    void holdBrokerBytes(bool hold) { holding_.store(hold); }
    // The next frame of method `classId`.`methodId` that the broker sends (on
    // any connection) is held back for `duration`, and with it every later
    // frame of that connection but the heartbeats: a broker slow to answer
    // one request, alive otherwise.
    void holdBrokerMethod(std::uint16_t classId, std::uint16_t methodId, std::chrono::milliseconds duration);
    // Closes every relayed connection at once, both ways: a lost network.
    void cutConnections() { cutting_.store(true); }

private:
    struct Link;
    void relay();

    std::uint16_t brokerPort_;
    std::uint16_t port_ = 0;
    UniqueFd listener_;
    UniqueFd stop_;  // eventfd
    std::atomic<bool> holding_{false};
    std::atomic<bool> cutting_{false};
    mutable std::mutex mutex_;
    // The method to hold back once, and for how long; classId 0 when none.
    std::uint16_t holdClass_ = 0;
    std::uint16_t holdMethod_ = 0;
    std::chrono::milliseconds holdFor_{0};
    std::vector<Frame> frames_;
    std::thread thread_;
};

}  // namespace tillpod::testing
