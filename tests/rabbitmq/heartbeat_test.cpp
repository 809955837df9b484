#include "rabbitmq/heartbeat.hpp"

#include <gtest/gtest.h>

namespace tillpod::rabbitmq {
namespace {

using namespace std::chrono_literals;
using Clock = HeartbeatClock::Clock;

// An idle connection that wakes exactly when untilNextCheck says, as the I/O
// thread does, and sends whenever a heartbeat is due: the broker never waits
// longer than the interval for a frame, and the silent broker is given up
// three intervals after it last sent anything.
TEST(HeartbeatClock, AnIdleConnectionSendsWithinEachIntervalAndGivesASilentBrokerUpAfterThree) {
    for (const auto interval : {1s, 2s, 10s, 60s}) {
        SCOPED_TRACE(interval.count());
        const Clock::time_point start{};
        HeartbeatClock clock(interval, start);
        Clock::time_point now = start;
        Clock::time_point lastBeat = start;
        Clock::duration longestGap{};
        int wakes = 0;
        while (!clock.lost(now)) {
            ASSERT_LT(++wakes, 100) << "no busy loop";
            if (clock.heartbeatDue(now)) {
                longestGap = std::max(longestGap, now - lastBeat);
                lastBeat = now;
                clock.sent(now);
            }
            const auto wait = clock.untilNextCheck(now);
            ASSERT_TRUE(wait.has_value());
            now += *wait;
        }
        EXPECT_LE(longestGap, Clock::duration(interval));
        EXPECT_EQ(now - start, Clock::duration(interval * 3));
    }
}

TEST(HeartbeatClock, TrafficPostponesBothDeadlines) {
    const Clock::time_point start{};
    HeartbeatClock clock(10s, start);
    EXPECT_FALSE(clock.heartbeatDue(start + 4s));
    EXPECT_TRUE(clock.heartbeatDue(start + 5s));
    clock.sent(start + 4s);
    EXPECT_FALSE(clock.heartbeatDue(start + 8s));
    EXPECT_TRUE(clock.heartbeatDue(start + 9s));

    EXPECT_TRUE(clock.lost(start + 30s));
    clock.received(start + 25s);
    EXPECT_FALSE(clock.lost(start + 54s));
    EXPECT_TRUE(clock.lost(start + 55s));
    EXPECT_EQ(clock.untilNextCheck(start + 9s), Clock::duration::zero()) << "a heartbeat is overdue";
}

TEST(HeartbeatClock, NoIntervalMeansNoHeartbeatsAndNoTimeLimit) {
    const Clock::time_point start{};
    HeartbeatClock clock(0s, start);
    EXPECT_FALSE(clock.heartbeatDue(start + 24h));
    EXPECT_FALSE(clock.lost(start + 24h));
    EXPECT_FALSE(clock.untilNextCheck(start).has_value());
}

}  // namespace
}  // namespace tillpod::rabbitmq
