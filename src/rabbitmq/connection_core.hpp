#pragma once

// The inside of a client connection: the state its I/O thread owns, the
// consumers' buffers and the channels' close signals. Only amqp_client.cpp and
// connection_core.cpp use this header.

#include <amqp.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "common/error.hpp"
#include "common/unique_fd.hpp"
#include "rabbitmq/amqp_client.hpp"
#include "rabbitmq/close_signal.hpp"
#include "rabbitmq/heartbeat.hpp"

namespace tillpod::rabbitmq::detail {

// Deliveries of one consumer, filled by the I/O thread (which never waits on a
// reader) and emptied by the consumer's reader. With a prefetch count on the
// channel the broker never sends more than that many unacknowledged, so this
// buffer holds at most that many.
struct ConsumerQueue {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::deque<Delivery> items;  // `channel` is filled in by the reader
    bool ended = false;

    void push(Delivery delivery) {
        std::lock_guard lock(mutex);
        if (ended) return;
        items.push_back(std::move(delivery));
        changed.notify_all();
    }
    // Ends the stream and hands back what the reader has not taken: once a
    // channel has ended, the broker gives its unacknowledged deliveries to the
    // next consumer, so these must never reach a reader.
    std::deque<Delivery> end() {
        std::lock_guard lock(mutex);
        ended = true;
        changed.notify_all();
        return std::exchange(items, {});
    }
    std::optional<Delivery> pop(std::stop_token stop) {
        std::unique_lock lock(mutex);
        changed.wait(lock, stop, [&] { return ended || !items.empty(); });
        if (ended || items.empty()) return std::nullopt;
        Delivery delivery = std::move(items.front());
        items.pop_front();
        return delivery;
    }
};

struct ChannelState {
    explicit ChannelState(amqp_channel_t channelId) : id(channelId) {}
    const amqp_channel_t id;
    CloseSignal closed;
    // Touched by the I/O thread only.
    std::map<std::string, std::shared_ptr<ConsumerQueue>> consumers;

    void end(CloseReason reason) {
        // The broker requeues what the lost channel left unacknowledged.
        for (auto& [tag, queue] : consumers) (void)queue->end();
        consumers.clear();
        closed.close(std::move(reason));
    }
};

// Everything a connection's I/O thread owns, shared with the ClientConnection
// and ClientChannel objects that send it requests.
struct ConnectionCore {
    amqp_connection_state_t state = nullptr;  // I/O thread only, once it runs; null once ended
    UniqueFd wake;                            // eventfd: a request is waiting
    CloseSignal closed;
    std::chrono::seconds heartbeat{0};  // as agreed with the broker; fixed once open

    std::mutex requestsMutex;
    std::deque<std::function<void()>> requests;
    bool accepting = true;  // false once the I/O thread has ended

    // I/O thread only.
    std::map<amqp_channel_t, std::shared_ptr<ChannelState>> channels;
    HeartbeatClock heartbeats;
    std::thread thread;

    ~ConnectionCore() {
        if (state != nullptr) amqp_destroy_connection(state);
    }

    // Runs `work` on the I/O thread and returns its result; fails at once when
    // the connection has ended.
    template <class T>
    Result<T> call(std::function<Result<T>()> work) {
        auto promise = std::make_shared<std::promise<Result<T>>>();
        auto answer = promise->get_future();
        {
            std::lock_guard lock(requestsMutex);
            if (!accepting) return tillpod::fail(notOpenError());
            requests.emplace_back([promise, work = std::move(work)] { promise->set_value(work()); });
        }
        const std::uint64_t one = 1;
        (void)!::write(wake.get(), &one, sizeof one);
        return answer.get();
    }

    bool alive() const { return state != nullptr; }

    void run();
    void runRequests();
    bool readFrames(bool untilIdle);
    // Sends a heartbeat when one is due and ends a connection on which the
    // broker has gone silent; false once the connection has ended.
    bool keepAlive();
    int pollTimeoutMs() const;
    void handleFrame(const amqp_frame_t& frame);
    void handleDelivery(const amqp_frame_t& frame);
    // basic.reject with requeue: the delivery goes back to its queue at once.
    bool giveBack(amqp_channel_t channel, std::uint64_t deliveryTag);

    // The end of the connection: with an error, the state is destroyed without
    // the close handshake (the socket is gone or cannot be trusted).
    void failConnection(const Error& error);
    void endCleanly();
    void endChannels(const CloseReason& reason);

    // Turns an RPC result into a Status, ending the channel or the connection
    // when the broker or the socket did.
    Status judge(const amqp_rpc_reply_t& reply, amqp_channel_t channel);
    Status judgeStatus(int status);
    void serverClosedChannel(amqp_channel_t channel, const Error& error);

    std::shared_ptr<ChannelState> channel(amqp_channel_t id) const {
        const auto found = channels.find(id);
        return found == channels.end() ? nullptr : found->second;
    }
    Result<amqp_channel_t> freeChannelId() const;
};

}  // namespace tillpod::rabbitmq::detail
