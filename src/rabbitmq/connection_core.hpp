#pragma once

// The inside of a client connection: the state its I/O thread owns, the
// consumers' buffers and the channels' close signals. Only amqp_client.cpp and
// connection_core.cpp use this header.

#include <amqp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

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
struct ConsumerQueue final : Consumer {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::deque<Delivery> items;
    bool ended = false;

    void deliver(Delivery delivery) override {
        {
            std::lock_guard lock(mutex);
            if (ended) return;
            items.push_back(std::move(delivery));
        }
        changed.notify_all();
    }
    // Ends the stream and hands back what the reader has not taken: once a
    // channel has ended, the broker gives its unacknowledged deliveries to the
    // next consumer, so these must never reach a reader.
    std::vector<std::uint64_t> end() override {
        std::vector<std::uint64_t> untaken;
        {
            std::lock_guard lock(mutex);
            ended = true;
            for (const auto& delivery : items) untaken.push_back(delivery.deliveryTag);
            items.clear();
        }
        changed.notify_all();
        return untaken;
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

// A message whose content frames are still coming in on its channel.
struct IncomingContent {
    Delivery delivery;
    std::uint64_t bodySize = 0;
    std::uint64_t received = 0;
    bool headerSeen = false;
    bool returned = false;  // a basic.return: read off the wire and dropped
};

struct ChannelState {
    explicit ChannelState(amqp_channel_t channelId) : id(channelId) {}
    const amqp_channel_t id;
    CloseSignal closed;
    // The client object of this channel; set once when it is opened.
    std::weak_ptr<ClientChannel> handle;
    // Touched by the I/O thread only.
    std::map<std::string, std::shared_ptr<Consumer>> consumers;
    std::optional<IncomingContent> content;

    void end(CloseReason reason) {
        // The consumers first: the broker requeues what the lost channel left
        // unacknowledged, and whoever reacts to the close must find them ended.
        content.reset();
        for (auto& [tag, consumer] : std::exchange(consumers, {})) (void)consumer->end();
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
    // How long a caller waits for the I/O thread to run its request: the
    // request's own time limit with the broker, plus a margin.
    std::chrono::milliseconds callLimit{35'000};
    std::atomic<std::thread::id> ioThread{};

    std::mutex requestsMutex;
    std::vector<std::function<void()>> requests;
    std::vector<std::function<void()>> running;  // I/O thread only: the batch being run
    bool accepting = true;  // false once the I/O thread has ended

    // The socket, for a caller that gave up waiting to shut it down; -1 once
    // the state (and with it the socket) is gone.
    std::mutex socketMutex;
    int socketFd = -1;

    // I/O thread only.
    std::map<amqp_channel_t, std::shared_ptr<ChannelState>> channels;
    HeartbeatClock heartbeats;
    bool blocked = false;              // the broker sent connection.blocked and not yet unblocked
    amqp_channel_t lastChannelId = 0;  // the number handed out last
    std::thread thread;

    ~ConnectionCore() {
        if (state != nullptr) amqp_destroy_connection(state);
    }

    bool onIoThread() const { return ioThread.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

    // Hands `work` to the I/O thread without waiting; false when the connection
    // has ended and takes no more requests.
    bool post(std::function<void()> work) {
        bool wasIdle = false;
        {
            std::lock_guard lock(requestsMutex);
            if (!accepting) return false;
            wasIdle = requests.empty();
            requests.push_back(std::move(work));
        }
        // One wake-up per batch: the I/O thread takes the whole queue at once.
        if (wasIdle) {
            const std::uint64_t one = 1;
            (void)!::write(wake.get(), &one, sizeof one);
        }
        return true;
    }

    // Runs `work` on the I/O thread and returns its result; fails at once when
    // the connection has ended. On the I/O thread itself it runs at once.
    template <class T>
    Result<T> call(std::function<Result<T>()> work) {
        if (onIoThread()) return work();
        auto promise = std::make_shared<std::promise<Result<T>>>();
        auto answer = promise->get_future();
        const bool posted = post([promise, work = std::move(work)] {
            try {
                promise->set_value(work());
            } catch (const std::exception& thrown) {
                promise->set_value(tillpod::fail(std::string("error on the connection's I/O thread: ") + thrown.what()));
                throw;  // the connection ends: its state may be half-way through a frame
            }
        });
        if (!posted) return tillpod::fail(notOpenError());
        if (answer.wait_for(callLimit) == std::future_status::timeout) {
            // The I/O thread is stuck (say, in a send that a broker which stopped
            // reading never lets finish). Shutting the socket down ends that send
            // and makes the connection count as lost, so it is redialled.
            abandonSocket();
            return tillpod::fail(Error("no answer from the connection's I/O thread within " +
                                           std::to_string(callLimit.count()) + " ms",
                                       AMQP_STATUS_TIMEOUT));
        }
        try {
            return answer.get();
        } catch (const std::future_error&) {  // dropped unrun
            return tillpod::fail(notOpenError());
        }
    }

    bool alive() const { return state != nullptr; }

    void abandonSocket() {
        std::lock_guard lock(socketMutex);
        if (socketFd >= 0) (void)::shutdown(socketFd, SHUT_RDWR);
    }
    // I/O thread: the state is about to be destroyed, and its socket closed.
    void forgetSocket() {
        std::lock_guard lock(socketMutex);
        socketFd = -1;
    }

    void run();
    void loop();
    void ioThreadFailed(const char* what);
    void runRequests();
    // Handles the frames rabbitmq-c holds already, without touching the socket.
    bool handleBuffered();
    // One read from the socket, then everything it brought.
    bool readOnce();
    bool nextFrame(amqp_frame_t& frame, bool& got);
    // Sends a heartbeat when one is due and ends a connection on which the
    // broker has gone silent; false once the connection has ended.
    bool keepAlive();
    int pollTimeoutMs() const;
    void handleFrame(const amqp_frame_t& frame);
    void handleMethod(const amqp_frame_t& frame);
    void handleContentHeader(const amqp_frame_t& frame);
    void handleContentBody(const amqp_frame_t& frame);
    void startContent(amqp_channel_t channel, IncomingContent content);
    void finishContent(ChannelState& channel);
    void dispatch(ChannelState& channel, Delivery delivery);
    // basic.reject with requeue: the delivery goes back to its queue at once.
    bool giveBack(amqp_channel_t channel, std::uint64_t deliveryTag);

    // I/O thread only: the operations themselves.
    Status publishNow(amqp_channel_t channel, const std::string& exchange, const std::string& routingKey,
                      bool mandatory, bool immediate, const Publishing& message);
    Status ackNow(amqp_channel_t channel, std::uint64_t deliveryTag, bool multiple);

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
    Result<amqp_channel_t> freeChannelId();
};

}  // namespace tillpod::rabbitmq::detail
