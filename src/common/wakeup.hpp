#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

namespace tillpod {

// Wakes one task that sleeps until something happened or a time has come.
// notify() never waits and may be called from any thread; a notification that
// arrives while the task is busy is kept, so the next wait returns at once.
class Wakeup {
public:
    using Clock = std::chrono::steady_clock;

    void notify() {
        {
            std::lock_guard lock(mutex_);
            pending_ = true;
        }
        changed_.notify_all();
    }

    // Returns once notify() was called since the last wait, `deadline` (when
    // given) has come, or `stop` is requested.
    void waitUntil(std::optional<Clock::time_point> deadline, std::stop_token stop) {
        std::unique_lock lock(mutex_);
        if (deadline) {
            changed_.wait_until(lock, stop, *deadline, [&] { return pending_; });
        } else {
            changed_.wait(lock, stop, [&] { return pending_; });
        }
        pending_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    bool pending_ = false;
};

}  // namespace tillpod
