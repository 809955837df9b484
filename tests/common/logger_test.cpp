#include "common/logger.hpp"

#include <gtest/gtest.h>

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

    std::shared_ptr<CapturingSink> sink_ = std::make_shared<CapturingSink>();
    std::shared_ptr<LogSink> previous_;
};

TEST(FormatLogEntry, DateTimeThenMessageWithOneLineFeed) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const std::time_t when = 1765814405;  // 2025-12-15 16:00:05 UTC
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
    EXPECT_EQ(formatLogEntry(1041469445, "m"), "2003/01/02 01:04:05 m\n");
}

TEST_F(LoggerTest, OperandsAreSeparatedByBlanksAndErrorsPrintTheirText) {
    logPrintln("Finding HID error: ", Error("can't find hid. vendor id: 0fe6"));
    logPrintln("Write failed:", Error("hidapi: unknown failure"));
    logPrintln("count", 3);
    ASSERT_EQ(sink_->entries.size(), 3u);
    const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    for (const auto& e : sink_->entries) EXPECT_TRUE(std::regex_search(e, stamp)) << e;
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
    threads.clear();
    ASSERT_EQ(sink_->entries.size(), 1600u);
    const std::regex whole(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread \d entry \d+\n$)");
    for (const auto& e : sink_->entries) ASSERT_TRUE(std::regex_match(e, whole)) << e;
}

}  // namespace
}  // namespace tillpod
