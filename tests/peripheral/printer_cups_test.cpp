// Printing through a real, private CUPS scheduler to raw queues whose printer is
// a TCP listener of the test: the bytes a printer would receive are checked.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/environment.hpp"
#include "common/logger.hpp"
#include "peripheral/peripheral.hpp"
#include "support/cups_server.hpp"
#include "support/temp_dir.hpp"

namespace tillpod {
namespace {

using testing::CupsServer;
using testing::SocketPrinter;
using testing::TempDir;

// Copies each entry, since the view need not outlive the call, and locks because printing may run
// on several threads. entries() returns a copy too, so a test can look through it without holding
// the lock.
class RecordingSink final : public LogSink {
public:
    void write(std::string_view entry) override {
        std::lock_guard lock(mutex_);
        entries_.emplace_back(entry);
    }
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

// Vendor and product joined by a hyphen give the queue name: "0fe6" and "811e" print to
// "0fe6-811e". A test therefore has to add a queue with just that name.
Peripheral receiptPrinter(const std::string& vendor, const std::string& product) {
    Peripheral printer;
    printer.SetDeviceLP(12, vendor, product, "receipt printer");
    return printer;
}

class PrinterCupsTest : public ::testing::Test {
protected:
    void SetUp() override {
        cups_.publishToEnvironment();
        // Job files go to a directory that belongs to this test alone, which is what lets TearDown
        // demand that it is empty. The fixed PATH looks for commands in the system's directories.
        processEnvironment().set({{"TMPDIR", jobDir_.path()}, {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
        previousSink_ = logSink();
        setLogSink(log_);
    }

    void TearDown() override {
        // The earlier sink goes back first, so the recording one is out of use when its entries
        // are checked.
        setLogSink(previousSink_);
        // After every job, whatever its outcome, no job file is left and nothing was logged.
        EXPECT_TRUE(std::filesystem::is_empty(jobDir_.path()));
        EXPECT_TRUE(log_->entries().empty());
    }

    // Waits until the scheduler has finished every job, then returns all the
    // jobs the printer received: extra jobs would show here.
    std::vector<std::string> settledJobs(const SocketPrinter& printer) {
        EXPECT_TRUE(cups_.waitUntilIdle()) << cups_.errorLog();
        return printer.jobs();
    }

    CupsServer cups_;
    TempDir jobDir_;
    std::shared_ptr<LogSink> previousSink_;
    std::shared_ptr<RecordingSink> log_ = std::make_shared<RecordingSink>();
};

std::string allByteValues() {
    std::string bytes;
    // The counter is an int because an 8-bit one would wrap from 255 to 0 and never end the loop.
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    return bytes;
}

// The fixed seed gives the same bytes on each run. The size must be at least 1, since the first
// byte is overwritten.
std::string pseudoRandomBytes(std::size_t size) {
    std::mt19937 generator(20240611);
    // The distribution is not defined for char types, so int values are drawn and narrowed.
    std::uniform_int_distribution<int> byte(0, 255);
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(byte(generator));
    // A payload that starts like gzip would be unpacked by the scheduler.
    bytes[0] = 'R';
    return bytes;
}

TEST_F(PrinterCupsTest, PayloadsReachThePrinterByteForByte) {
    struct Case {
        const char* name;
        std::string payload;
    };
    // The row with zero bytes gives its length, 6, because a string made from the bare literal
    // would end at the first zero and be empty.
    const std::vector<Case> cases = {
        {"text without line end", "Total 42,00"},
        {"zero bytes", std::string("\0a\0\0b\0", 6)},
        {"bytes above 127", "\x80\xc3\xa6\xc3\xb8\xff\xfe"},
        {"every byte value", allByteValues()},
        {"carriage return and line feed", "line\r\n"},
        {"larger than a socket buffer", pseudoRandomBytes(300 * 1024)},
    };
    auto& printer = cups_.addRawQueue("0fe6-811e");
    const Peripheral record = receiptPrinter("0fe6", "811e");

    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(record.Print(cases[i].payload), (ActionReply{"OK", std::nullopt}));
        // "OK" means that the job was accepted, and the bytes arrive later, so the test has to
        // wait. The printer keeps the jobs of earlier cases, which is why case i waits for i + 1
        // jobs and looks at index i.
        const auto jobs = printer.waitForJobs(i + 1);
        ASSERT_EQ(jobs.size(), i + 1) << cups_.errorLog();
        // A plain comparison with a size message keeps up to 300 KiB of binary data out of the
        // failure text.
        EXPECT_TRUE(jobs[i] == cases[i].payload) << "received " << jobs[i].size() << " bytes";
    }
    EXPECT_EQ(settledJobs(printer).size(), cases.size());
}

// Feed sends its count as one byte, so 0 to 255 fit while -1 and 256 send no job at all. Font
// sizes 2 and 3 give 0x20 and 0x30, and the other sizes tried give 0x10. Println makes two jobs,
// the text and then a feed of one line.
TEST_F(PrinterCupsTest, CommandHelpersSendTheirBytesAsOneJobEach) {
    struct Case {
        const char* name;
        std::function<void(const Peripheral&)> call;
        std::vector<std::string> jobs;
    };
    const std::vector<Case> cases = {
        {"InitPrint", [](const Peripheral& p) { p.InitPrint(); }, {"\x1b\x40"}},
        {"Feed 1", [](const Peripheral& p) { p.Feed(1); }, {"\x1b\x64\x01"}},
        {"Feed 5", [](const Peripheral& p) { p.Feed(5); }, {"\x1b\x64\x05"}},
        {"Feed 8", [](const Peripheral& p) { p.Feed(8); }, {"\x1b\x64\x08"}},
        {"Feed 0", [](const Peripheral& p) { p.Feed(0); }, {std::string("\x1b\x64\x00", 3)}},
        {"Feed 10", [](const Peripheral& p) { p.Feed(10); }, {"\x1b\x64\x0a"}},
        {"Feed 255", [](const Peripheral& p) { p.Feed(255); }, {"\x1b\x64\xff"}},
        {"Feed -1 sends nothing", [](const Peripheral& p) { p.Feed(-1); }, {}},
        {"Feed 256 sends nothing", [](const Peripheral& p) { p.Feed(256); }, {}},
        {"SetFontSize 0", [](const Peripheral& p) { p.SetFontSize(0); }, {"\x1d\x21\x10"}},
        {"SetFontSize 1", [](const Peripheral& p) { p.SetFontSize(1); }, {"\x1d\x21\x10"}},
        {"SetFontSize 7", [](const Peripheral& p) { p.SetFontSize(7); }, {"\x1d\x21\x10"}},
        {"SetFontSize 2", [](const Peripheral& p) { p.SetFontSize(2); }, {"\x1d\x21\x20"}},
        {"SetFontSize 3", [](const Peripheral& p) { p.SetFontSize(3); }, {"\x1d\x21\x30"}},
        {"CutPaper", [](const Peripheral& p) { p.CutPaper(); }, {"\x0a\x1b\x69"}},
        {"Println abc", [](const Peripheral& p) { p.Println("abc"); }, {"abc", "\x1b\x64\x01"}},
    };
    auto& printer = cups_.addRawQueue("0fe6-811e");
    const Peripheral record = receiptPrinter("0fe6", "811e");

    // Grows over the whole table, as the printer's list does, so each comparison also covers the
    // jobs of earlier cases.
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.call(record);
        expected.insert(expected.end(), c.jobs.begin(), c.jobs.end());
        // Each case's jobs have arrived before the next case starts, so a job
        // in the wrong place shows which case sent it.
        const auto jobs = printer.waitForJobs(expected.size());
        ASSERT_EQ(jobs.size(), expected.size()) << cups_.errorLog();
        EXPECT_EQ(jobs, expected);
    }
    // A case that sends nothing asks the loop for a count already reached, so a stray late job
    // might not show there. It shows here, once the scheduler is idle.
    EXPECT_EQ(settledJobs(printer), expected);
}

// The ten jobs are start, feed, size, title and its feed, size, code and its feed, feed and cut.
// They are separate jobs, so the receipt is right only if the queue keeps their order.
TEST_F(PrinterCupsTest, TheActivationReceiptIsTenJobsInOrder) {
    auto& printer = cups_.addRawQueue("04b8-0e15");
    // The bytes C3 86 are one UTF-8 character. They must arrive unchanged, not converted to a
    // printer character set.
    const std::string code = "Q7\xc3\x86-19";

    EXPECT_TRUE(receiptPrinter("04b8", "0e15").PrintActivationCode(code).has_value());

    const std::vector<std::string> expected = {
        "\x1b\x40",      "\x1b\x64\x05", "\x1d\x21\x10", "Aktiveringskode", "\x1b\x64\x01",
        "\x1d\x21\x30", code,           "\x1b\x64\x01", "\x1b\x64\x08",    "\x0a\x1b\x69",
    };
    EXPECT_EQ(printer.waitForJobs(expected.size()), expected) << cups_.errorLog();
    EXPECT_EQ(settledJobs(printer), expected);
}

TEST_F(PrinterCupsTest, JobsTheSpoolerRefusesAreErrors) {
    struct Case {
        const char* name;
        const char* vendor;
        std::string payload;
    };
    // An empty job file is refused by the scheduler ("No file in print request").
    const Case cases[] = {
        {"no queue of that vendor and product", "1234", "abc"},
        {"empty payload", "0fe6", ""},
    };
    // This queue exists in both cases, so the first fails because of its name, "1234-811e", and
    // the second because of its payload alone.
    auto& printer = cups_.addRawQueue("0fe6-811e");

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ActionReply reply = receiptPrinter(c.vendor, "811e").Print(c.payload);
        EXPECT_EQ(reply.text, "ERROR");
        ASSERT_TRUE(reply.error.has_value());
        EXPECT_EQ(reply.error->message(), "lpr: exit status 1");
    }
    EXPECT_TRUE(settledJobs(printer).empty());
}

TEST_F(PrinterCupsTest, AQueueNameStartingWithAHyphenIsStillAQueueName) {
    // The vendor text comes from a device event; "-o" must not become an lpr option.
    auto& printer = cups_.addRawQueue("-o-raw");

    // Vendor "-o" and product "raw" join to "-o-raw", the queue added above.
    EXPECT_EQ(receiptPrinter("-o", "raw").Print("hyphen"), (ActionReply{"OK", std::nullopt}));

    EXPECT_EQ(printer.waitForJobs(1), std::vector<std::string>{"hyphen"}) << cups_.errorLog();
}

TEST_F(PrinterCupsTest, TwoPrintersPrintingAtTheSameMomentKeepTheirJobsApart) {
    constexpr int kJobsEach = 6;
    auto& first = cups_.addRawQueue("0fe6-811e");
    auto& second = cups_.addRawQueue("04b8-0e15");
    const Peripheral firstRecord = receiptPrinter("0fe6", "811e");
    const Peripheral secondRecord = receiptPrinter("04b8", "0e15");

    // Job 0 has 2000 letters and the digit 0, 2001 bytes in all, and job 5 has 2006. Jobs thus
    // differ in length and last digit, and the letter shows which printer they were meant for.
    auto payloads = [](char tag) {
        std::vector<std::string> result;
        for (int i = 0; i < kJobsEach; ++i) result.push_back(std::string(2000 + i, tag) + std::to_string(i));
        return result;
    };
    const auto firstPayloads = payloads('a');
    const auto secondPayloads = payloads('b');
    // Each thread appends to its own vector, and the vectors are read after the joins, so no lock
    // is needed.
    std::vector<ActionReply> firstReplies, secondReplies;

    // Neither thread prints before both have arrived, so that starting the threads does not put
    // one ahead.
    std::latch start(2);
    auto printAll = [&start](const Peripheral& record, const std::vector<std::string>& jobs,
                             std::vector<ActionReply>& replies) {
        start.arrive_and_wait();
        for (const auto& job : jobs) replies.push_back(record.Print(job));
    };
    std::thread one(printAll, std::cref(firstRecord), std::cref(firstPayloads), std::ref(firstReplies));
    std::thread two(printAll, std::cref(secondRecord), std::cref(secondPayloads), std::ref(secondReplies));
    one.join();
    two.join();

    for (const auto* replies : {&firstReplies, &secondReplies}) {
        EXPECT_EQ(*replies, std::vector<ActionReply>(kJobsEach, ActionReply{"OK", std::nullopt}));
    }
    // Whole lists are compared, so a job at the wrong printer, a mixed job or a changed order
    // would fail here.
    EXPECT_EQ(first.waitForJobs(kJobsEach), firstPayloads) << cups_.errorLog();
    EXPECT_EQ(second.waitForJobs(kJobsEach), secondPayloads) << cups_.errorLog();
}

}  // namespace
}  // namespace tillpod
