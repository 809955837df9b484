#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace tillpod {

// An unbuffered hand-over point between tasks, with close.
//
// send() returns only once a receiver has taken the value (true) or the channel
// has been closed (false: the value was not delivered). receive() waits for a
// value and returns nullopt once the channel is closed and no sender is waiting.
// Any number of senders and receivers may use one channel.
template <class T>
class UnbufferedChannel {
public:
    UnbufferedChannel() = default;
    UnbufferedChannel(const UnbufferedChannel&) = delete;
    UnbufferedChannel& operator=(const UnbufferedChannel&) = delete;

    bool send(T value) {
        std::unique_lock lock(mutex_);
        // One offer at a time: later senders queue up behind the current one.
        senderSlot_.wait(lock, [&] { return closed_ || !offer_.has_value(); });
        if (closed_) return false;
        offer_.emplace(std::move(value));
        const unsigned long ticket = ++offered_;
        valueOffered_.notify_one();
        valueTaken_.wait(lock, [&] { return closed_ || taken_ >= ticket; });
        if (taken_ >= ticket) return true;
        // Closed before anyone took it: withdraw the offer.
        offer_.reset();
        senderSlot_.notify_one();
        return false;
    }

    std::optional<T> receive() {
        std::unique_lock lock(mutex_);
        valueOffered_.wait(lock, [&] { return closed_ || offer_.has_value(); });
        return takeLocked();
    }

    // Waits at most `timeout`; nullopt on time-out or close (see closed()).
    template <class Rep, class Period>
    std::optional<T> receiveFor(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(mutex_);
        valueOffered_.wait_for(lock, timeout, [&] { return closed_ || offer_.has_value(); });
        return takeLocked();
    }

    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        valueOffered_.notify_all();
        valueTaken_.notify_all();
        senderSlot_.notify_all();
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    std::optional<T> takeLocked() {
        if (!offer_.has_value() || closed_) return std::nullopt;
        std::optional<T> value = std::move(offer_);
        offer_.reset();
        ++taken_;
        valueTaken_.notify_all();
        senderSlot_.notify_one();
        return value;
    }

    mutable std::mutex mutex_;
    std::condition_variable valueOffered_;
    std::condition_variable valueTaken_;
    std::condition_variable senderSlot_;
    std::optional<T> offer_;
    unsigned long offered_ = 0;
    unsigned long taken_ = 0;
    bool closed_ = false;
};

}  // namespace tillpod
