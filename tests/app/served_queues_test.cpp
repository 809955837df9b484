// One queue server per queue name, for as long as it runs.
#include "app/served_queues.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <set>
#include <thread>
#include <mutex>

#include "support/notify_socket.hpp"

namespace tillpod {
namespace {

// A serve function whose servers run until released, or end at once (a failed
// set-up) for the queues named in `failing`.
class FakeServers {
public:
    ServeFunction function() {
        return [this](const std::string& host, const std::string& queue, ActionHandler, HandlerPlacement) {
            std::unique_lock lock(mutex_);
            runs_.push_back(host + " " + queue);
            changed_.notify_all();
            if (failing_.contains(queue)) return;
            changed_.wait(lock, [&] { return released_; });
        };
    }
    void fail(const std::string& queue) { failing_.insert(queue); }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    std::vector<std::string> waitRuns(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(5), [&] { return runs_.size() >= count; });
        return runs_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> runs_;
    std::set<std::string> failing_;
    bool released_ = false;
};

TEST(ServedQueues, AQueueIsServedOnceWhileItsServerRuns) {
    FakeServers fake;
    {
        ServedQueues queues(fake.function());
        EXPECT_TRUE(queues.serve("amqp://a", "1-0fe6-811e", nullptr));
        EXPECT_TRUE(queues.serve("amqp://a", "1-main", nullptr));
        fake.waitRuns(2);
        EXPECT_FALSE(queues.serve("amqp://b", "1-0fe6-811e", nullptr));
        EXPECT_TRUE(queues.isServed("1-0fe6-811e"));
        EXPECT_FALSE(queues.isServed("1-04b8-0202"));
        fake.release();
    }
    auto runs = fake.waitRuns(2);
    std::sort(runs.begin(), runs.end());
    EXPECT_EQ(runs, (std::vector<std::string>{"amqp://a 1-0fe6-811e", "amqp://a 1-main"}));
}

TEST(ServedQueues, AServerWhoseSetUpFailedIsStartedAgainAtTheNextArrival) {
    FakeServers fake;
    fake.fail("1-0fe6-811e");
    ServedQueues queues(fake.function());
    EXPECT_TRUE(queues.serve("amqp://a", "1-0fe6-811e", nullptr));
    fake.waitRuns(1);
    for (int i = 0; i < 500 && queues.isServed("1-0fe6-811e"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(queues.isServed("1-0fe6-811e"));
    EXPECT_TRUE(queues.serve("amqp://a", "1-0fe6-811e", nullptr));
    EXPECT_EQ(fake.waitRuns(2).size(), 2u);
    fake.release();
}

TEST(ServedQueues, ARunningServerTakesANewHandlerWithoutASecondServer) {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<ActionHandler> handlers;  // what each server was started with
    bool released = false;
    {
        ServedQueues queues([&](const std::string&, const std::string&, ActionHandler action, HandlerPlacement) {
            std::unique_lock lock(mutex);
            handlers.push_back(std::move(action));
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        });
        const auto reply = [](const char* text) {
            return [text](const std::string& request) { return ActionReply{text + (":" + request), std::nullopt}; };
        };
        ASSERT_TRUE(queues.serve("amqp://a", "1-1a2b-0001", reply("printer")));
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return handlers.size() == 1; }));
        }
        EXPECT_EQ(handlers[0]("open").text, "printer:open");

        EXPECT_TRUE(queues.replaceAction("1-1a2b-0001", reply("drawer")));
        EXPECT_EQ(handlers[0]("open").text, "drawer:open") << "the running server's requests go to the new handler";
        EXPECT_FALSE(queues.replaceAction("1-04b8-0202", reply("other"))) << "no server runs for that queue";

        ASSERT_TRUE(queues.serve("amqp://a", "1-main", nullptr));
        EXPECT_FALSE(queues.replaceAction("1-main", reply("other"))) << "started without a handler";
        {
            std::lock_guard lock(mutex);
            released = true;
            changed.notify_all();
        }
    }
    EXPECT_EQ(handlers.size(), 2u);
}

TEST(ServedQueues, WhatRunsBeforeServingRunsOnTheServersTaskWhileTheQueueCountsAsServed) {
    FakeServers fake;
    std::mutex mutex;
    std::condition_variable changed;
    bool waiting = false;
    bool cloudAnswers = false;
    {
        ServedQueues queues(fake.function());
        ASSERT_TRUE(queues.serve("amqp://a", "1-main", nullptr, HandlerPlacement::IoThread, [&] {
            std::unique_lock lock(mutex);
            waiting = true;
            changed.notify_all();
            changed.wait(lock, [&] { return cloudAnswers; });
        }));
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return waiting; }));
        }
        EXPECT_TRUE(queues.isServed("1-main"));
        EXPECT_FALSE(queues.serve("amqp://a", "1-main", nullptr)) << "one server per queue, waiting or not";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(fake.waitRuns(0).empty()) << "no set-up before the wait is over";
        {
            std::lock_guard lock(mutex);
            cloudAnswers = true;
            changed.notify_all();
        }
        EXPECT_EQ(fake.waitRuns(1), std::vector<std::string>{"amqp://a 1-main"});
        fake.release();
    }
}

TEST(ServedQueues, TheServiceStatusCountsTheServersThatRun) {
    testing::NotifySocket socket;
    ::setenv("NOTIFY_SOCKET", socket.path().c_str(), 1);
    FakeServers fake;
    fake.fail("1-04b8-0202");
    {
        ServedQueues queues(fake.function());
        queues.serve("amqp://a", "1-main", nullptr);
        fake.waitRuns(1);
        queues.serve("amqp://a", "1-0fe6-811e", nullptr);
        fake.waitRuns(2);
        queues.serve("amqp://a", "1-04b8-0202", nullptr);  // its set-up fails
        while (socket.statuses().size() < 4 && socket.receive(std::chrono::seconds(5))) {
        }
        EXPECT_EQ(socket.statuses(), (std::vector<std::string>{"Serving 1 queue", "Serving 2 queues",
                                                               "Serving 3 queues", "Serving 2 queues"}));
        fake.release();
    }
    ::unsetenv("NOTIFY_SOCKET");
}

}  // namespace
}  // namespace tillpod
