#pragma once

// The inside of a client connection: the state its I/O thread owns, the
// consumers' buffers, the calls waiting for the broker's answer and the
// channels' close signals. Its functions live in one file per concern:
// io_loop.cpp (poll, posted work, heartbeats, time limits, the end),
// inbound.cpp (what the broker sends) and outbound.cpp (what the I/O thread
// sends). Only the files of this folder use this header.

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
#include <stop_token>
#include <string>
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

// Told once, on the I/O thread, how a request to the broker ended: with the
// answer (valid only during the call) or with the error that ended the wait.
using Answer = std::function<void(Result<const amqp_method_t*>)>;

// A request sent to the broker whose answer has not come yet. The broker
// answers the requests of one channel in the order sent.
struct PendingCall {
    amqp_method_number_t answer = 0;
    HeartbeatClock::Clock::time_point deadline;
    Answer done;
};

// Fails every call in `calls` with `error`; the list is empty afterwards.
void failCalls(std::deque<PendingCall>& calls, const Error& error);

struct ChannelState {
    explicit ChannelState(amqp_channel_t channelId) : id(channelId) {}
    const amqp_channel_t id;
    CloseSignal closed;
    // The client object of this channel; set once when it is opened.
    std::weak_ptr<ClientChannel> handle;
    // Touched by the I/O thread only.
    std::map<std::string, std::shared_ptr<Consumer>> consumers;
    std::optional<IncomingContent> content;
    std::deque<PendingCall> pending;
    bool closing = false;  // channel.close sent: what still comes for it is dropped

    void end(CloseReason reason) {
        // The consumers first: the broker requeues what the lost channel left
        // unacknowledged, and whoever reacts to the close must find them ended.
        // The calls last: a caller that hears its call failed finds the
        // channel closed.
        content.reset();
        for (auto& [tag, consumer] : std::exchange(consumers, {})) (void)consumer->end();
        const Error error = reason ? *reason : notOpenError();
        closed.close(std::move(reason));
        failCalls(pending, error);
    }
};

// Everything a connection's I/O thread owns, shared with the ClientConnection
// and ClientChannel objects that send it requests.
struct ConnectionCore {
    amqp_connection_state_t state = nullptr;  // I/O thread only, once it runs; null once ended
    UniqueFd wake;                            // eventfd: a request is waiting
    CloseSignal closed;
    std::chrono::seconds heartbeat{0};  // as agreed with the broker; fixed once open
    // How long the broker has to answer a request.
    std::chrono::milliseconds rpcTimeout{30'000};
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
    std::deque<PendingCall> pending;  // on channel 0: connection.close
    bool closing = false;             // connection.close sent
    HeartbeatClock heartbeats;
    bool blocked = false;              // the broker sent connection.blocked and not yet unblocked
    amqp_channel_t lastChannelId = 0;  // the number handed out last
    std::thread thread;

    ~ConnectionCore() {
        if (state != nullptr) amqp_destroy_connection(state);
    }

    bool onIoThread() const { return ioThread.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
    // The loop runs while the state lives; requests are taken until close is sent.
    bool alive() const { return state != nullptr; }
    bool open() const { return state != nullptr && !closing; }

    // Hands `work` to the I/O thread without waiting; false when the connection
    // has ended and takes no more requests.
    bool post(std::function<void()> work);

    // Starts a request on the I/O thread and waits for its answer: `start`
    // gets the function that completes the call, which the I/O thread calls
    // once, at once or when the broker's answer arrives. Fails at once when
    // the connection has ended. A caller waits at most callLimit; then the
    // connection is given up.
    template <class T>
    Result<T> ask(std::function<void(std::function<void(Result<T>)>)> start);
    // Runs `work` on the I/O thread and returns its result; on the I/O thread
    // itself it runs at once.
    template <class T>
    Result<T> call(std::function<Result<T>()> work) {
        if (onIoThread()) return work();
        return ask<T>([work = std::move(work)](std::function<void(Result<T>)> done) { done(work()); });
    }

    void abandonSocket() {
        std::lock_guard lock(socketMutex);
        if (socketFd >= 0) (void)::shutdown(socketFd, SHUT_RDWR);
    }
    // I/O thread: the state is about to be destroyed, and its socket closed.
    void forgetSocket() {
        std::lock_guard lock(socketMutex);
        socketFd = -1;
    }

    // ---- io_loop.cpp: the I/O thread ----
    void run();
    void loop();
    void ioThreadFailed(const char* what);
    void runRequests();
    // Handles at most `budget` frames: those rabbitmq-c holds already and, with
    // `readSocket`, what reads from the socket bring. True while the
    // connection lives.
    bool readFrames(int& budget, bool readSocket);
    bool nextFrame(amqp_frame_t& frame, bool& got);
    bool framesBuffered() const;
    // Sends a heartbeat when one is due and ends a connection on which the
    // broker has gone silent; false once the connection has ended.
    bool keepAlive();
    // Ends the connection when a request has waited past its time limit.
    bool checkDeadlines();
    int pollTimeoutMs() const;
    // The end of the connection: with an error, the state is destroyed without
    // the close handshake (the socket is gone or cannot be trusted).
    void failConnection(const Error& error);
    void endCleanly();
    void endChannels(const CloseReason& reason);

    // ---- inbound.cpp: what the broker sends ----
    void handleFrame(const amqp_frame_t& frame);
    void handleMethod(const amqp_frame_t& frame);
    void handleContentHeader(const amqp_frame_t& frame);
    void handleContentBody(const amqp_frame_t& frame);
    void startContent(amqp_channel_t channel, IncomingContent content);
    void finishContent(ChannelState& channel);
    void dispatch(ChannelState& channel, Delivery delivery);
    void consumerCancelled(amqp_channel_t channel, const std::string& tag);
    void serverClosedChannel(amqp_channel_t channel, const Error& error);
    void serverClosedConnection(const Error& error);
    // An answer to a request: completes the oldest call waiting on its channel.
    void answer(amqp_channel_t channel, const amqp_method_t& method);

    // ---- outbound.cpp: what the I/O thread sends ----
    // The one test of whether a client channel may still be used: its state
    // is the live one under its number, on a connection that is open.
    bool live(const ChannelState& channel) const;
    void openChannel(std::function<void(Result<std::shared_ptr<ChannelState>>)> done);
    void declareQueue(const std::shared_ptr<ChannelState>& channel, const QueueDeclaration& declaration,
                      std::function<void(Result<std::string>)> done);
    void qos(const std::shared_ptr<ChannelState>& channel, std::uint32_t prefetchSize, std::uint16_t prefetchCount,
             bool global, std::function<void(Status)> done);
    void consume(const std::shared_ptr<ChannelState>& channel, const ConsumeArguments& arguments,
                 std::shared_ptr<Consumer> consumer, std::function<void(Status)> done);
    Status publish(const ChannelState& channel, const std::string& exchange, const std::string& routingKey,
                   bool mandatory, bool immediate, const Publishing& message);
    Status ack(const ChannelState& channel, std::uint64_t deliveryTag, bool multiple);
    // basic.reject with requeue: the delivery goes back to its queue at once.
    bool giveBack(amqp_channel_t channel, std::uint64_t deliveryTag);
    void closeChannel(const std::shared_ptr<ChannelState>& channel, std::function<void(Status)> done);
    void closeConnection(std::function<void(Status)> done);
    Status sendHeartbeat();
    Status sendMethod(amqp_channel_t channel, amqp_method_number_t method, void* decoded);
    // Sends a request and waits (without blocking) for `answer` on its channel.
    void request(amqp_channel_t channel, amqp_method_number_t method, void* decoded, amqp_method_number_t answer,
                 Answer done);
    // Counts what went out, and ends the connection when the socket failed.
    Status judgeStatus(int status);
    Result<amqp_channel_t> freeChannelId();

    std::shared_ptr<ChannelState> channel(amqp_channel_t id) const {
        const auto found = channels.find(id);
        return found == channels.end() ? nullptr : found->second;
    }
    std::deque<PendingCall>* callsOn(amqp_channel_t id) {
        if (id == 0) return &pending;
        const auto found = channels.find(id);
        return found == channels.end() ? nullptr : &found->second->pending;
    }
};

template <class T>
Result<T> ConnectionCore::ask(std::function<void(std::function<void(Result<T>)>)> start) {
    if (onIoThread()) return tillpod::fail("a request that waits for the broker was made on the connection's own thread");
    struct Waiter {
        std::promise<Result<T>> promise;
        bool settled = false;  // I/O thread only
    };
    auto waiter = std::make_shared<Waiter>();
    auto answer = waiter->promise.get_future();
    std::function<void(Result<T>)> done = [waiter](Result<T> result) {
        if (std::exchange(waiter->settled, true)) return;
        waiter->promise.set_value(std::move(result));
    };
    const bool posted = post([start = std::move(start), done] {
        try {
            start(done);
        } catch (const std::exception& thrown) {
            done(tillpod::fail(std::string("error on the connection's I/O thread: ") + thrown.what()));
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
    } catch (const std::future_error&) {  // dropped without an answer
        return tillpod::fail(notOpenError());
    }
}

}  // namespace tillpod::rabbitmq::detail
