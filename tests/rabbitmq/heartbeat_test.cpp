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

// The broker sends its heartbeats on the same rhythm, a little ahead of ours:
// the connection, woken by each of them, sends its own then, so an idle
// connection wakes once per half interval rather than twice.
TEST(HeartbeatClock, AConnectionWokenByTheBrokersHeartbeatSendsItsOwnThen) {
    for (const auto lead : {std::chrono::milliseconds(6), std::chrono::milliseconds(400)}) {
        SCOPED_TRACE(lead.count());
        const Clock::time_point start{};
        HeartbeatClock clock(10s, start);
        Clock::time_point now = start;
        Clock::time_point nextFromBroker = start + 5s - lead;
        Clock::time_point lastBeat = start;
        Clock::duration longestGap{};
        int wakes = 0;
        while (now < start + 60s) {
            const auto wait = clock.untilNextCheck(now);
            ASSERT_TRUE(wait.has_value());
            now = std::min(now + *wait, nextFromBroker);
            if (now <= start + 60s) ++wakes;
            if (now == nextFromBroker) {
                clock.received(now);
                nextFromBroker += 5s;
            }
            ASSERT_FALSE(clock.lost(now));
            if (clock.heartbeatDue(now)) {
                longestGap = std::max(longestGap, now - lastBeat);
                lastBeat = now;
                clock.sent(now);
            }
        }
        EXPECT_EQ(wakes, 12);
        EXPECT_LE(longestGap, Clock::duration(5s));
    }
}

TEST(HeartbeatClock, AHeartbeatFarFromDueWaitsForItsTime) {
    const Clock::time_point start{};
    HeartbeatClock clock(10s, start);
    EXPECT_FALSE(clock.heartbeatDue(start + 4499ms));
    EXPECT_TRUE(clock.heartbeatDue(start + 4500ms));
    EXPECT_EQ(clock.untilNextCheck(start + 4500ms), Clock::duration(500ms)) << "an idle connection sleeps until due";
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
