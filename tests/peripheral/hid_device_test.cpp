/*
 * Checks the HID wrapper against a fake hidapi that keeps a text record of the calls it gets, so a
 * test can compare both the returned value and the exact sequence of library calls. Text
 * conversion, quoting and listing come first and need no device. Enumeration, opening, reading and
 * writing run on a fixture that resets the fake around each test and looks for leaks. The fake is
 * state shared by the whole process, so a test adds its interfaces and scripted reads before it
 * makes the calls that use them. The last tests hold one thread inside the fake to show which
 * operations wait for each other and which don't.
 */
#include "peripheral/hid_device.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_hidapi.hpp"
#include "hid_fixture.hpp"

namespace tillpod {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::drawerInterface;

// Leaves the other fields at their defaults, so the tests that open a device this way also show
// that the path alone selects it.
HidDeviceInfo atPath(std::string path) {
    HidDeviceInfo info;
    info.path = std::move(path);
    return info;
}

struct WideCase {
    const char* name;
    std::vector<wchar_t> text;  // without the terminating NUL
    std::string utf8;
};

// One bad value empties the whole result: 'a', 0xD800, 'b' gives "" and not "ab". The valid rows
// include both neighbours of the surrogate range and the highest code point. 0x1F600 fits in one
// element only where wchar_t has 32 bits, as on Linux.
TEST(WideToUtf8, ConvertsOrGivesEmptyText) {
    const std::vector<WideCase> cases = {
        {"empty", {}, ""},
        {"ascii", {L'A', L'C', L'M', L'E'}, "ACME"},
        {"two-byte", {L'K', 0xE4}, "K\xC3\xA4"},
        {"three-byte", {0x20AC}, "\xE2\x82\xAC"},
        {"last before surrogates", {0xD7FF}, "\xED\x9F\xBF"},
        {"first after surrogates", {0xE000}, "\xEE\x80\x80"},
        {"four-byte", {0x1F600}, "\xF0\x9F\x98\x80"},
        {"highest code point", {0x10FFFF}, "\xF4\x8F\xBF\xBF"},
        {"high surrogate", {L'a', 0xD800, L'b'}, ""},
        {"low surrogate", {0xDFFF}, ""},
        {"above Unicode", {L'a', 0x110000}, ""},
        {"negative value", {L'a', static_cast<wchar_t>(-1)}, ""},
    };
    for (const auto& c : cases) {
        // The table is const, so the terminator goes onto a copy. It also gives the "empty" row a
        // real one-element buffer, which keeps that case apart from the null pointer below.
        std::vector<wchar_t> text = c.text;
        text.push_back(L'\0');
        EXPECT_EQ(wideToUtf8(text.data()), c.utf8) << c.name;
    }
    EXPECT_EQ(wideToUtf8(nullptr), "");
}

// Control bytes and 0x7F become \x and two hex digits, while quotes and backslashes get a
// backslash in front. A newline thus turns into the four characters \x0a, and bytes above 0x7F
// pass through, so UTF-8 text stays readable.
TEST(QuoteText, KeepsDeviceTextsOnOneLine) {
    EXPECT_EQ(quoteText("0fe6"), "\"0fe6\"");
    EXPECT_EQ(quoteText("a\nb\r\tc\x7f"), "\"a\\x0ab\\x0d\\x09c\\x7f\"");
    EXPECT_EQ(quoteText("say \"hi\" \\"), "\"say \\\"hi\\\" \\\\\"");
    EXPECT_EQ(quoteText("K\xC3\xA4sse"), "\"K\xC3\xA4sse\"");
}

// Numbers are padded to four lower-case hex digits (6 becomes 0006), and empty texts are still
// printed as "", so each entry has the same fields in the same order.
TEST(DescribeHidDevices, ListsEveryFieldOnOneLine) {
    // The values are positional: they follow the member order of HidDeviceInfo and must move with
    // it.
    HidDeviceInfo first{"1-1:1.0", 0x0fe6, 0x811e, 0x0100, "", "ACME\nInc", "Drawer", 0x0001, 0x0006, 0};
    HidDeviceInfo second{"1-2:1.1", 0x1a2b, 0x0001, 0x0200, "SN1", "", "", 0, 0, 1};
    const std::string text = describeHidDevices({first, second});
    EXPECT_EQ(text,
              "[{path=\"1-1:1.0\" vendor_id=0fe6 product_id=811e release_number=0100 serial_number=\"\" "
              "manufacturer=\"ACME\\x0aInc\" product=\"Drawer\" usage_page=0001 usage=0006 interface_number=0}, "
              "{path=\"1-2:1.1\" vendor_id=1a2b product_id=0001 release_number=0200 serial_number=\"SN1\" "
              "manufacturer=\"\" product=\"\" usage_page=0000 usage=0000 interface_number=1}]");
    EXPECT_EQ(describeHidDevices({}), "[]");
}

using HidEnumerate = testing::HidFixture;

// The fields are compared after the list has been freed, so the results must own their texts and
// not point into hidapi's memory.
TEST_F(HidEnumerate, CopiesEveryFieldAndFreesTheListAtOnce) {
    fakehid::Interface in;
    in.path = "3-1.4:1.2";
    in.vendorId = 0x0fe6;
    in.productId = 0x811e;
    in.releaseNumber = 0x0213;
    in.serialNumber = L"A\u00e9";
    in.manufacturer = std::nullopt;                               // absent
    in.product = std::wstring{L'x', static_cast<wchar_t>(0xD800)};  // not a character
    in.usagePage = 0xFF00;
    in.usage = 0x0001;
    in.interfaceNumber = 2;
    fakehid::addInterface(in);

    const auto devices = hidEnumerate(0x0fe6, 0x811e);

    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0], (HidDeviceInfo{"3-1.4:1.2", 0x0fe6, 0x811e, 0x0213, "A\xC3\xA9", "", "", 0xFF00, 0x0001, 2}));
    EXPECT_THAT(fakehid::calls(), ElementsAre("enumerate 0fe6 811e", "free"));
}

// Zero goes to hidapi as it is, because hidapi itself takes 0 to mean any vendor or product. The
// wrapper adds no sorting: the paths come back in the order in which they were added.
TEST_F(HidEnumerate, KeepsHidapiOrderAndPassesZeroAsAnyNumber) {
    fakehid::addInterface(drawerInterface("1-1:1.0", 0x0fe6, 0x811e));
    fakehid::addInterface(drawerInterface("1-1:1.1", 0x0fe6, 0x811e));
    fakehid::addInterface(drawerInterface("1-2:1.0", 0x1a2b, 0x0001));

    const auto all = hidEnumerate(0, 0);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].path, "1-1:1.0");
    EXPECT_EQ(all[1].path, "1-1:1.1");
    EXPECT_EQ(all[2].path, "1-2:1.0");

    EXPECT_THAT(hidEnumerate(0x9999, 0), IsEmpty());
    // hidapi gives a null list when nothing matches: there is nothing to free.
    EXPECT_THAT(fakehid::calls(), ElementsAre("enumerate 0000 0000", "free", "enumerate 9999 0000"));
}

using HidOpen = testing::HidFixture;

// Of three attempts to close, two by hand and one by the destructor, only the first reaches
// hidapi. The call list is checked after the inner scope so that the destructor has already run.
TEST_F(HidOpen, OpensByPathAndClosesOnceHoweverOftenAsked) {
    fakehid::addInterface(drawerInterface("1-1:1.0"));
    {
        auto device = hidOpen(atPath("1-1:1.0"));
        ASSERT_TRUE(device.has_value()) << device.error().message();
        EXPECT_TRUE(device->isOpen());
        device->close();
        EXPECT_FALSE(device->isOpen());
        device->close();
    }  // and the destructor
    EXPECT_THAT(fakehid::calls(), ElementsAre("open 1-1:1.0", "close 1-1:1.0"));
}

// A move leaves its source closed, so the destructors of first and second have nothing to do. Move
// assignment must close the old handle before taking the new one, or 1-1:1.0 would never be
// closed; the check inside the scope sees that close before a destructor could have caused it.
TEST_F(HidOpen, MovedHandleIsClosedOnceByItsLastOwner) {
    fakehid::addInterface(drawerInterface("1-1:1.0"));
    fakehid::addInterface(drawerInterface("1-2:1.0"));
    {
        auto first = hidOpen(atPath("1-1:1.0"));
        ASSERT_TRUE(first.has_value());
        HidDevice owner = std::move(*first);
        EXPECT_FALSE(first->isOpen());
        auto second = hidOpen(atPath("1-2:1.0"));
        ASSERT_TRUE(second.has_value());
        owner = std::move(*second);  // closes the device it held
        EXPECT_THAT(fakehid::calls(), ElementsAre("open 1-1:1.0", "open 1-2:1.0", "close 1-1:1.0"));
    }
    EXPECT_THAT(fakehid::calls(), ElementsAre("open 1-1:1.0", "open 1-2:1.0", "close 1-1:1.0", "close 1-2:1.0"));
}

// A device that refuses to open and a path that was never added give the same message, so the text
// does not tell a busy device from a missing one.
TEST_F(HidOpen, FailureHasTheLayerText) {
    fakehid::addInterface(drawerInterface("1-1:1.0"));
    fakehid::failOpen("1-1:1.0");
    const auto busy = hidOpen(atPath("1-1:1.0"));
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().message(), "hidapi: failed to open device");

    const auto gone = hidOpen(atPath("9-9:1.0"));
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().message(), "hidapi: failed to open device");
}

class HidIo : public testing::HidFixture {
protected:
    void SetUp() override {
        // The base goes first: its reset leaves no device present and would drop an interface
        // added before it.
        HidFixture::SetUp();
        fakehid::addInterface(drawerInterface("1-1:1.0"));
    }
    // ASSERT_TRUE cannot be used here, since it returns without a value. After a failed open the
    // test gets a default HidDevice and goes on.
    HidDevice open() {
        auto device = hidOpen(atPath("1-1:1.0"));
        EXPECT_TRUE(device.has_value());
        return device ? std::move(*device) : HidDevice();
    }
};

// hidapi takes the first byte of a write as the report number, so the leading 0x00 is part of the
// data and is counted: the wrapper neither adds nor strips it.
TEST_F(HidIo, WriteSendsTheBytesUnchanged) {
    HidDevice device = open();
    const std::array<std::uint8_t, 3> bytes{0x00, 0x01, 0xFF};
    const auto written = device.write(bytes);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(*written, 3u);
    EXPECT_THAT(fakehid::writes("1-1:1.0"), ElementsAre(std::vector<std::uint8_t>{0x00, 0x01, 0xFF}));
}

// Empty buffers succeed with 0 at once. For the timed read this differs from the error given when
// no report arrives.
TEST_F(HidIo, EmptyWriteAndReadDoNotCallHidapi) {
    HidDevice device = open();
    std::vector<std::uint8_t> none;
    EXPECT_EQ(device.write(none), Result<std::size_t>(0));
    EXPECT_EQ(device.read(std::span<std::uint8_t>(none)), Result<std::size_t>(0));
    EXPECT_EQ(device.read(std::span<std::uint8_t>(none), std::chrono::milliseconds(2000)), Result<std::size_t>(0));
    EXPECT_THAT(fakehid::calls(), ElementsAre("open 1-1:1.0"));
}

struct ErrorTextCase {
    const char* name;
    std::optional<std::wstring> hidapiText;
    std::string message;
};

TEST_F(HidIo, FailuresCarryHidapisTextForTheDevice) {
    const std::vector<ErrorTextCase> cases = {
        {"hidapi's text", L"hid_error is not implemented yet", "hidapi: hid_error is not implemented yet"},
        {"no text", std::nullopt, "hidapi: unknown failure"},
        {"empty text", std::wstring{}, "hidapi: unknown failure"},
        {"text not convertible", std::wstring{static_cast<wchar_t>(0xDC00)}, "hidapi: unknown failure"},
    };
    for (const auto& c : cases) {
        fakehid::setErrorText("1-1:1.0", c.hidapiText);
        fakehid::setWriteResult("1-1:1.0", -1);
        // One failure is for the plain read and one for the timed read, so each round uses up
        // both.
        fakehid::setReads("1-1:1.0", {fakehid::ReadStep::failure(), fakehid::ReadStep::failure()});
        HidDevice device = open();
        std::array<std::uint8_t, 1> buffer{0x01};

        const auto written = device.write(buffer);
        ASSERT_FALSE(written.has_value()) << c.name;
        EXPECT_EQ(written.error().message(), c.message) << c.name;

        const auto read = device.read(buffer);
        ASSERT_FALSE(read.has_value()) << c.name;
        EXPECT_EQ(read.error().message(), c.message) << c.name;

        const auto timed = device.read(buffer, std::chrono::milliseconds(10));
        ASSERT_FALSE(timed.has_value()) << c.name;
        EXPECT_EQ(timed.error().message(), c.message) << c.name;
    }
}

// The first report has three bytes and the buffer two: 0x22 is lost, and the next read starts with
// the next report instead of the rest of this one.
TEST_F(HidIo, ReadCopiesAtMostTheBufferOfTheOldestReport) {
    fakehid::setReads("1-1:1.0", {fakehid::ReadStep::bytes({0x80, 0x11, 0x22}), fakehid::ReadStep::bytes({0x00}),
                                  fakehid::ReadStep::bytes({})});
    HidDevice device = open();
    std::array<std::uint8_t, 2> buffer{0xAA, 0xAA};

    EXPECT_EQ(device.read(buffer), Result<std::size_t>(2));
    EXPECT_EQ(buffer, (std::array<std::uint8_t, 2>{0x80, 0x11}));
    EXPECT_EQ(device.read(buffer), Result<std::size_t>(1));
    // Just one byte was copied. The 0x11 is left over from the first read, so only the returned
    // count says which bytes are new.
    EXPECT_EQ(buffer, (std::array<std::uint8_t, 2>{0x00, 0x11}));
    // A report of length 0 leaves the buffer as it was.
    EXPECT_EQ(device.read(buffer), Result<std::size_t>(0));
    EXPECT_EQ(buffer, (std::array<std::uint8_t, 2>{0x00, 0x11}));
    EXPECT_THAT(fakehid::calls(), ElementsAre("open 1-1:1.0", "read 1-1:1.0", "read 1-1:1.0", "read 1-1:1.0"));
}

// hidapi's timed read returns 0 when no report came in time, which the wrapper turns into an
// error; in the untimed read above, 0 is a valid length. Limits arrive in milliseconds, so 3
// seconds is recorded as 3000 and -5 as 0.
TEST_F(HidIo, TimedReadPassesTheLimitAndTreatsNoReportAsFailure) {
    fakehid::setReads("1-1:1.0", {fakehid::ReadStep::bytes({0x80}), fakehid::ReadStep::timeout()});
    HidDevice device = open();
    std::array<std::uint8_t, 1> buffer{0x01};

    EXPECT_EQ(device.read(buffer, std::chrono::milliseconds(2000)), Result<std::size_t>(1));
    EXPECT_EQ(buffer[0], 0x80);
    const auto timedOut = device.read(buffer, std::chrono::seconds(3));
    ASSERT_FALSE(timedOut.has_value());
    EXPECT_EQ(timedOut.error().message(), "hidapi: read timed out");
    EXPECT_EQ(buffer[0], 0x80);
    // A negative limit must not turn into hidapi's "wait for ever" (-1).
    (void)device.read(buffer, std::chrono::milliseconds(-5));
    EXPECT_THAT(fakehid::calls(), ElementsAre("open 1-1:1.0", "read_timeout 1-1:1.0 2000",
                                              "read_timeout 1-1:1.0 3000", "read_timeout 1-1:1.0 0"));
}

// All three calls fail in the wrapper itself: the call list ends with the close.
TEST_F(HidIo, ClosedDeviceIsNotHandedToHidapi) {
    HidDevice device = open();
    device.close();
    std::array<std::uint8_t, 1> buffer{0x01};
    EXPECT_FALSE(device.write(buffer).has_value());
    EXPECT_FALSE(device.read(buffer).has_value());
    EXPECT_FALSE(device.read(buffer, std::chrono::milliseconds(1)).has_value());
    EXPECT_THAT(fakehid::calls(), ElementsAre("open 1-1:1.0", "close 1-1:1.0"));
}

// Holds the first caller that enters hidapi (enumerate or open) until released, and
// counts how many callers have entered.
class EntryGate {
public:
    // The hook runs on the thread that entered hidapi. The first caller announces itself and then
    // waits, which gives up mutex_, so a second caller can still get in, be counted and pass
    // straight through.
    EntryGate() {
        fakehid::setEntryHook([this](std::string_view) {
            std::unique_lock lock(mutex_);
            const int me = ++entered_;
            changed_.notify_all();
            if (me == 1) changed_.wait(lock, [this] { return released_; });
        });
    }
    ~EntryGate() {
        // A caller held in the hook is let go before the hook, which uses this object, is taken
        // away.
        release();
        fakehid::setEntryHook(nullptr);
    }
    // Returns true as soon as the count is reached and false once the limit has passed. With a
    // limit of 0 it simply reads the present count.
    bool waitForEntered(int count, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return entered_ >= count; });
    }
    // The flag is never set back, so a gate holds one caller once and each case needs a new gate.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool released_ = false;
};

enum class Op { Enumerate, Open };

// Returns nothing so that it can be a thread's function: the gate's count is what the tests look
// at, not the result.
void runOp(Op op) {
    if (op == Op::Enumerate) {
        (void)hidEnumerate(0, 0);
    } else {
        (void)hidOpen(atPath("1-1:1.0"));  // closed again at once
    }
}

using HidLock = testing::HidFixture;

// Trying both operations in both orders shows that they share one lock instead of having one each.
TEST_F(HidLock, OneEnumerationOrOpenAtATimeInTheProcess) {
    fakehid::addInterface(drawerInterface("1-1:1.0"));
    const std::vector<std::pair<Op, Op>> cases = {
        {Op::Open, Op::Open},
        {Op::Enumerate, Op::Open},
        {Op::Open, Op::Enumerate},
        {Op::Enumerate, Op::Enumerate},
    };
    for (const auto& [firstOp, secondOp] : cases) {
        EntryGate gate;
        std::thread first(runOp, firstOp);
        ASSERT_TRUE(gate.waitForEntered(1, std::chrono::seconds(5)));
        std::thread second(runOp, secondOp);
        // While the first is held inside hidapi, the second must wait outside.
        EXPECT_FALSE(gate.waitForEntered(2, std::chrono::milliseconds(200)))
            << static_cast<int>(firstOp) << " then " << static_cast<int>(secondOp);
        // The release must come before the joins: the first thread waits for it, and the second
        // waits for the first.
        gate.release();
        first.join();
        second.join();
        // Both threads have ended, so no waiting is needed. The count of 2 shows that the second
        // operation did enter hidapi after its wait.
        EXPECT_TRUE(gate.waitForEntered(2, std::chrono::milliseconds(0)));
    }
}

TEST_F(HidLock, ReadsAndWritesDoNotWaitForAnOpen) {
    fakehid::addInterface(drawerInterface("1-1:1.0"));
    fakehid::addInterface(drawerInterface("1-2:1.0"));
    fakehid::setReads("1-2:1.0", {fakehid::ReadStep::bytes({0x80})});
    // Opened before the gate exists, because the gate stops the first caller to enter, which would
    // otherwise be this thread.
    auto other = hidOpen(atPath("1-2:1.0"));
    ASSERT_TRUE(other.has_value());

    EntryGate gate;
    std::thread opener(runOp, Op::Open);
    ASSERT_TRUE(gate.waitForEntered(1, std::chrono::seconds(5)));
    const std::array<std::uint8_t, 1> command{0x01};
    std::array<std::uint8_t, 1> state{0x01};
    // The opener is still held inside hidapi during these two calls. If either needed the lock for
    // opening, this thread would never get to the release.
    EXPECT_EQ(other->write(command), Result<std::size_t>(1));
    EXPECT_EQ(other->read(state, std::chrono::milliseconds(2000)), Result<std::size_t>(1));
    gate.release();
    opener.join();
    other->close();
}

}  // namespace
}  // namespace tillpod
