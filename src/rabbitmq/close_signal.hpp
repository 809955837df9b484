#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

#include "common/error.hpp"

namespace tillpod::rabbitmq {

// How a client connection or channel ended: with an error, or cleanly (nullopt).
using CloseReason = std::optional<Error>;

// One-shot close notification of a client object. The first close() wins; every
// waiter, including one that arrives after the close, learns how it ended. An
// object that is already closed when someone starts waiting therefore reports
// its real reason, so a watcher never mistakes a lost connection for a clean one.
class CloseSignal {
public:
    // Returns false when it was closed already.
    bool close(CloseReason reason) {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        closed_ = true;
        reason_ = std::move(reason);
        changed_.notify_all();
        return true;
    }

    bool isClosed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    // Waits for the close; nullopt when `stop` is requested first.
    std::optional<CloseReason> wait(std::stop_token stop) const {
        std::unique_lock lock(mutex_);
        if (!changed_.wait(lock, stop, [&] { return closed_; })) return std::nullopt;
        return reason_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;
    bool closed_ = false;
    CloseReason reason_;
};

}  // namespace tillpod::rabbitmq
