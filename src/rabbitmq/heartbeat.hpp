#pragma once

#include <chrono>
#include <optional>

namespace tillpod::rabbitmq {

// When a connection sends heartbeats and when it gives a silent broker up.
//
// A heartbeat goes out once nothing has been sent for half the agreed interval,
// so the broker never waits longer than one interval between two frames, even
// when the check runs a little late. A connection that is awake anyway (the
// broker's own heartbeat came in, on the same rhythm) sends one that falls due
// within the next twentieth of the interval at once instead of waking again
// moments later for it. A connection on which nothing has arrived for three
// intervals is lost. An interval of zero switches both off.
class HeartbeatClock {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr int kMissedIntervals = 3;

    HeartbeatClock() = default;
    HeartbeatClock(std::chrono::milliseconds interval, Clock::time_point now)
        : interval_(interval), lastSent_(now), lastReceived_(now) {}

    std::chrono::milliseconds interval() const { return interval_; }

    // Something went out to the broker, or came in from it, at `now`.
    void sent(Clock::time_point now) { lastSent_ = now; }
    void received(Clock::time_point now) { lastReceived_ = now; }

    bool heartbeatDue(Clock::time_point now) const { return enabled() && now >= nextHeartbeat() - interval_ / 20; }
    bool lost(Clock::time_point now) const { return enabled() && now >= lossDeadline(); }

    // How long the connection may sleep from `now` before it has to send a
    // heartbeat or check for loss; nullopt without heartbeats.
    std::optional<Clock::duration> untilNextCheck(Clock::time_point now) const {
        if (!enabled()) return std::nullopt;
        const auto next = std::min(nextHeartbeat(), lossDeadline());
        return next > now ? next - now : Clock::duration::zero();
    }

private:
    bool enabled() const { return interval_.count() > 0; }
    Clock::time_point nextHeartbeat() const { return lastSent_ + interval_ / 2; }
    Clock::time_point lossDeadline() const { return lastReceived_ + interval_ * kMissedIntervals; }

    std::chrono::milliseconds interval_{0};
    Clock::time_point lastSent_{};
    Clock::time_point lastReceived_{};
};

}  // namespace tillpod::rabbitmq
