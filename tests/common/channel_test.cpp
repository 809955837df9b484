/*
 * Checks a channel that hands a value from a sending thread to a receiving one without storing it
 * in between. A send waits until a receiver takes the value, or gives false once the channel is
 * closed; a receive waits for a value and gives nullopt after a close. One side runs in a
 * std::jthread, whose destructor joins it.
 */
#include "common/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace tillpod {
namespace {

using namespace std::chrono_literals;

TEST(UnbufferedChannel, SendReturnsOnlyOnceTheValueIsTaken) {
    UnbufferedChannel<int> channel;
    std::atomic<bool> sent{false};
    std::jthread sender([&] {
        EXPECT_TRUE(channel.send(7));
        sent = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(sent.load()) << "an unbuffered send must wait for a receiver";
    EXPECT_EQ(channel.receive(), 7);
    // The receiver can return before the sender has set the flag, so the join must come before the
    // last check.
    sender.join();
    EXPECT_TRUE(sent.load());
}

TEST(UnbufferedChannel, ValuesFromOneSenderArriveInOrder) {
    UnbufferedChannel<int> channel;
    std::jthread sender([&] {
        for (int i = 0; i < 100; ++i) channel.send(i);
        // The last send has returned by now, so 99 has been taken and the close only ends the
        // receiving loop.
        channel.close();
    });
    std::vector<int> received;
    while (auto value = channel.receive()) received.push_back(*value);
    ASSERT_EQ(received.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(received[i], i);
}

TEST(UnbufferedChannel, CloseReleasesAWaitingSenderWithoutDelivering) {
    UnbufferedChannel<int> channel;
    // -1 stands for a send that has not returned, apart from 0 for false and 1 for true.
    std::atomic<int> result{-1};
    std::jthread sender([&] { result = channel.send(1) ? 1 : 0; });
    std::this_thread::sleep_for(30ms);
    channel.close();
    sender.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(channel.receive(), std::nullopt);
    EXPECT_FALSE(channel.send(2));
}

TEST(UnbufferedChannel, CloseReleasesAWaitingReceiver) {
    UnbufferedChannel<int> channel;
    std::jthread receiver([&] { EXPECT_EQ(channel.receive(), std::nullopt); });
    std::this_thread::sleep_for(30ms);
    channel.close();
}

TEST(UnbufferedChannel, ReceiveForTimesOutWhenNothingIsOffered) {
    UnbufferedChannel<int> channel;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(channel.receiveFor(50ms), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_FALSE(channel.closed());
}

TEST(UnbufferedChannel, ManySendersEachValueDeliveredOnce) {
    UnbufferedChannel<int> channel;
    std::vector<std::jthread> senders;
    for (int s = 0; s < 4; ++s) {
        senders.emplace_back([&, s] {
            // The senders use 0 to 24, 100 to 124 and so on up to 324, so equal values can only
            // come from a double delivery.
            for (int i = 0; i < 25; ++i) EXPECT_TRUE(channel.send(s * 100 + i));
        });
    }
    std::vector<int> seen;
    for (int i = 0; i < 100; ++i) seen.push_back(*channel.receive());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
}

}  // namespace
}  // namespace tillpod
