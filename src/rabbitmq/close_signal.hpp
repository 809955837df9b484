#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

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
    using Listener = std::function<void()>;

    // Returns false when it was closed already. Waiters and listeners are told
    // after the lock is released.
    bool close(CloseReason reason) {
        std::vector<Listener> listeners;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            closed_ = true;
            reason_ = std::move(reason);
            listeners.swap(listeners_);
        }
        changed_.notify_all();
        for (auto& listener : listeners) listener();
        return true;
    }

    bool isClosed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    // How it ended; nullopt (outer) while it is open.
    std::optional<CloseReason> reason() const {
        std::lock_guard lock(mutex_);
        if (!closed_) return std::nullopt;
        return reason_;
    }

    // Runs `listener` once, when the signal closes: on the closing thread, which
    // may be a connection's I/O thread, so it must not block. Runs it at once
    // when the signal is closed already.
    void onClose(Listener listener) {
        {
            std::lock_guard lock(mutex_);
            if (!closed_) {
                listeners_.push_back(std::move(listener));
                return;
            }
        }
        listener();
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
    std::vector<Listener> listeners_;
};

}  // namespace tillpod::rabbitmq
