/*
 * Checks how log calls become time-stamped entries and reach the sink that the whole process
 * shares. The sinks defined here either collect entries in memory or stall on demand, which shows
 * whether entries stay whole and whether a thread in a NonBlockingLogScope has to wait. Tests that
 * install a sink put the previous one back, since later tests log through the same setting.
 */
#include "common/logger.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

namespace tillpod {
namespace {

class CapturingSink : public LogSink {
public:
    void write(std::string_view entry) override {
        std::lock_guard lock(mutex_);
        // The view need not outlive the call, so the text is copied.
        entries.emplace_back(entry);
    }
    std::mutex mutex_;
    std::vector<std::string> entries;
};

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = logSink();
        setLogSink(sink_);
    }
    void TearDown() override { setLogSink(previous_); }

    // The test framework builds a new fixture object for each test, so the entry counts start at
    // zero.
    std::shared_ptr<CapturingSink> sink_ = std::make_shared<CapturingSink>();
    std::shared_ptr<LogSink> previous_;
};

TEST(FormatLogEntry, DateTimeThenMessageWithOneLineFeed) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const std::time_t when = 1765814405;  // 2025-12-15 16:00:05 UTC
    // A line feed is added only if the message does not end in one, so "two\n\n" keeps both of its
    // own and gets no third.
    struct Case {
        std::string message, expected;
    } cases[] = {
        {"Open queue: 42-main", "2025/12/15 16:00:05 Open queue: 42-main\n"},
        {"Failed to create config file: x\n", "2025/12/15 16:00:05 Failed to create config file: x\n"},
        {"", "2025/12/15 16:00:05 \n"},
        {"two\n\n", "2025/12/15 16:00:05 two\n\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatLogEntry(when, c.message), c.expected) << c.message;
}

TEST(FormatLogEntry, PadsSingleDigitFields) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The time is chosen so that month, day, hour, minute and second all have one digit.
    EXPECT_EQ(formatLogEntry(1041469445, "m"), "2003/01/02 01:04:05 m\n");
}

TEST_F(LoggerTest, OperandsAreSeparatedByBlanksAndErrorsPrintTheirText) {
    // The operand already ends in a blank and the separator adds another, hence two blanks in the
    // expected text.
    logPrintln("Finding HID error: ", Error("can't find hid. vendor id: 0fe6"));
    logPrintln("Write failed:", Error("hidapi: unknown failure"));
    logPrintln("count", 3);
    ASSERT_EQ(sink_->entries.size(), 3u);
    const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    for (const auto& e : sink_->entries) EXPECT_TRUE(std::regex_search(e, stamp)) << e;
    // The stamp takes 20 characters: 10 for the date, 8 for the time and a blank after each.
    EXPECT_EQ(sink_->entries[0].substr(20), "Finding HID error:  can't find hid. vendor id: 0fe6\n");
    EXPECT_EQ(sink_->entries[1].substr(20), "Write failed: hidapi: unknown failure\n");
    EXPECT_EQ(sink_->entries[2].substr(20), "count 3\n");
}

TEST_F(LoggerTest, PrintfFormatsOneEntry) {
    logPrintf("%s: %s", "Failed to declare a queue", "PRECONDITION_FAILED");
    ASSERT_EQ(sink_->entries.size(), 1u);
    EXPECT_EQ(sink_->entries[0].substr(20), "Failed to declare a queue: PRECONDITION_FAILED\n");
}

TEST_F(LoggerTest, EntriesFromManyThreadsStayWhole) {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) logPrintf("thread %d entry %d", t, i);
        });
    }
    // Destroying the threads joins them, so all 8 * 200 = 1600 entries are in and can be read
    // without the sink's lock.
    threads.clear();
    ASSERT_EQ(sink_->entries.size(), 1600u);
    // The match must cover the whole entry, so text of two threads mixed into one fails.
    const std::regex whole(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread \d entry \d+\n$)");
    for (const auto& e : sink_->entries) ASSERT_TRUE(std::regex_match(e, whole)) << e;
}

// A destination that holds the logger's lock while it waits to be released,
// as a full pipe or a stalled log daemon would.
class StallingSink : public LogSink {
public:
    void write(std::string_view entry) override {
        std::unique_lock lock(mutex_);
        entries.emplace_back(entry);
        if (entry.find("stall") != std::string_view::npos) {
            stalled = true;
            changed_.notify_all();
            // Waiting gives up this sink's mutex_, so release() and messages() can still enter;
            // the logger's own lock stays held around the call.
            changed_.wait(lock, [&] { return released; });
        }
    }
    bool tryWrite(std::string_view entry) override {
        std::lock_guard lock(mutex_);
        if (!acceptsAtOnce) return false;
        entries.emplace_back(entry);
        return true;
    }
    void waitStalled() {
        std::unique_lock lock(mutex_);
        // The predicate reads a flag set under the lock, so a stall that came before this call is
        // not missed.
        changed_.wait(lock, [&] { return stalled; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released = true;
        changed_.notify_all();
    }
    std::vector<std::string> messages() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        // Drops the 20 characters of the stamp and the final line feed: an entry of 25 characters
        // leaves 4, such as "io 0".
        for (const auto& entry : entries) out.push_back(entry.substr(20, entry.size() - 21));
        return out;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> entries;
    bool stalled = false;
    bool released = false;
    bool acceptsAtOnce = true;
};

TEST(NonBlockingLog, AThreadInTheScopeNeverWaitsForTheLogAndKeepsItsOrder) {
    const auto previous = logSink();
    for (const bool acceptsAtOnce : {true, false}) {
        SCOPED_TRACE(acceptsAtOnce ? "destination busy: the lock is held" : "destination refuses to take it at once");
        auto sink = std::make_shared<StallingSink>();
        sink->acceptsAtOnce = acceptsAtOnce;
        setLogSink(sink);
        // This call does not return until release(), so it needs a thread of its own.
        std::thread blocked([] { logPrint("stall"); });
        sink->waitStalled();  // the logger's lock is held from here on

        std::atomic<bool> returned{false};
        std::thread ioThread([&] {
            const NonBlockingLogScope nonBlocking;
            for (int i = 0; i < 3; ++i) logPrint("io " + std::to_string(i));
            returned = true;
        });
        // Polls for at most 500 * 10 ms = 5 s instead of joining, so a thread that does wait gives
        // a failed check and not a hang.
        for (int i = 0; i < 500 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(returned.load()) << "the thread waited for the stalled log";

        // Must come before the joins, because the stalled thread cannot end without it.
        sink->release();
        blocked.join();
        ioThread.join();
        // Entries held back for the other thread may still be unwritten when it ends, so they are
        // flushed before the order is compared.
        flushLog();
        EXPECT_EQ(sink->messages(), (std::vector<std::string>{"stall", "io 0", "io 1", "io 2"}));
    }
    setLogSink(previous);
}

TEST(NonBlockingLog, AnEntryThatAFullPipeCannotTakeIsNotWrittenThere) {
    int ends[2];
    // O_NONBLOCK lets the loops below end with an error on a full or an empty pipe, where they
    // would otherwise block.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    const std::string line = "2026/01/01 00:00:00 to the pipe\n";
    FdLogSink sink(ends[1]);
    EXPECT_TRUE(sink.tryWrite(line)) << "an empty pipe takes it";
    // A line this short goes into a pipe whole or not at all, so the loop stops when there is no
    // room for one more, the same size that tryWrite is offered next.
    while (::write(ends[1], line.data(), line.size()) > 0) {
    }
    EXPECT_FALSE(sink.tryWrite(line)) << "a full pipe would block";
    std::vector<char> drain(1 << 20);
    while (::read(ends[0], drain.data(), drain.size()) > 0) {
    }
    EXPECT_TRUE(sink.tryWrite(line));
    ::close(ends[0]);
    ::close(ends[1]);
}

}  // namespace
}  // namespace tillpod
