#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace tillpod {

// Waits for `duration` unless a stop is requested first; true when the whole
// time passed. Retry loops pause with this so that their owner can end them.
template <class Rep, class Period>
bool sleepUnlessStopped(std::stop_token stop, std::chrono::duration<Rep, Period> duration) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    return !never.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
}

}  // namespace tillpod
