/*
 * Checks the cash drawer code against a fake HID library: parsing of hexadecimal USB ids, filling
 * a peripheral's record, looking up an interface, and opening a drawer or reading its status. The
 * fake holds the attached interfaces, the scripted results and the list of calls made, so a test
 * arranges it, runs one operation and compares the reply, the calls and the log. The table of id
 * texts serves both the parser and SetDeviceHID, and the table of failures serves both drawer
 * commands. Loops over a table of drawer cases reset the fake in each round and compare only the
 * log entries added since.
 */
#include "peripheral/cash_drawer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fake_hidapi.hpp"
#include "hid_fixture.hpp"
#include "peripheral/peripheral.hpp"

namespace tillpod {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using fakehid::ReadStep;
using testing::drawerInterface;

// The complaint matters only for a refused text; accepted rows leave it empty.
struct UsbIdCase {
    std::string text;
    std::optional<std::uint16_t> value;  // nullopt: refused
    const char* complaint = "";          // part of the error when refused
};

const std::vector<UsbIdCase>& usbIdCases() {
    // Leading zeros are accepted in any number, so the value and not the length decides: 10000 is
    // 65536, one above ffff. The longest refused text ends in 0001, so a parser that let the
    // number wrap would take it for 1. The text with a zero byte needs its length given, or it
    // would end after "1a" and be valid.
    static const std::vector<UsbIdCase> cases = {
        {"0fe6", 0x0fe6},
        {"0FE6", 0x0fe6},
        {"811e", 0x811e},
        {"ffff", 0xffff},
        {"FFFF", 0xffff},
        {"0", 0},
        {"0000", 0},
        {"00001", 1},
        {"000000000000000000001a2B", 0x1a2b},
        {"", std::nullopt, "malformed"},
        {"0x1a2b", std::nullopt, "malformed"},
        {"0X1A2B", std::nullopt, "malformed"},
        {"+1a2b", std::nullopt, "malformed"},
        {"-1", std::nullopt, "malformed"},
        {" 1a2b", std::nullopt, "malformed"},
        {"1a2b\n", std::nullopt, "malformed"},
        {"1a_2b", std::nullopt, "malformed"},
        {"g", std::nullopt, "malformed"},
        {std::string("1a\0b", 4), std::nullopt, "malformed"},
        {"10000", std::nullopt, "out of range"},
        {"12345", std::nullopt, "out of range"},
        {"ffffffffffffffffffff", std::nullopt, "out of range"},
        {"100000000000000000000000000000001", std::nullopt, "out of range"},
    };
    return cases;
}

TEST(ParseUsbId, AcceptsSixteenBitHexadecimalOnly) {
    for (const auto& c : usbIdCases()) {
        const auto parsed = parseUsbId(c.text);
        if (c.value) {
            // Has to be an ASSERT, because the next line reads the value, which is there only on
            // success.
            ASSERT_TRUE(parsed.has_value()) << quoteText(c.text) << ": " << parsed.error().message();
            EXPECT_EQ(*parsed, *c.value) << quoteText(c.text);
        } else {
            ASSERT_FALSE(parsed.has_value()) << quoteText(c.text);
            // The error quotes the offending text and says what is wrong with it.
            EXPECT_THAT(parsed.error().message(), HasSubstr(quoteText(c.text)));
            EXPECT_THAT(parsed.error().message(), HasSubstr(c.complaint)) << quoteText(c.text);
        }
    }
}

using SetDeviceHID = testing::HidFixture;

TEST_F(SetDeviceHID, RefusesIdsThatAreNotSixteenBitHexadecimal) {
    // A device is present, so a refusal below can come only from the text and not from an empty
    // list of devices.
    fakehid::addInterface(drawerInterface());
    for (const auto& c : usbIdCases()) {
        if (c.value) continue;
        Peripheral asVendor;
        const auto vendorStatus = asVendor.SetDeviceHID(12, c.text, "811e", "Drawer");
        ASSERT_FALSE(vendorStatus.has_value()) << quoteText(c.text);
        EXPECT_THAT(vendorStatus.error().message(), HasSubstr(quoteText(c.text)));
        EXPECT_THAT(vendorStatus.error().message(), HasSubstr(c.complaint));
        // A refused call must leave the record as it was, with nothing filled in before the check
        // failed.
        EXPECT_EQ(asVendor, Peripheral{});

        Peripheral asProduct;
        // The vendor is valid this time, which shows that the product text is checked as well.
        const auto productStatus = asProduct.SetDeviceHID(12, "0fe6", c.text, "Drawer");
        ASSERT_FALSE(productStatus.has_value()) << quoteText(c.text);
        EXPECT_THAT(productStatus.error().message(), HasSubstr(quoteText(c.text)));
        EXPECT_EQ(asProduct, Peripheral{});
    }
    // Nothing is enumerated for a text that does not validate.
    EXPECT_THAT(fakehid::calls(), IsEmpty());
    EXPECT_THAT(logged(), IsEmpty());
}

TEST_F(SetDeviceHID, FillsTheRecordWhenAnyHidDeviceIsPresent) {
    // No device of vendor 1A2B is attached: the numbers only have to be valid.
    fakehid::addInterface(drawerInterface("1-1:1.0", 0x0fe6, 0x811e));
    fakehid::addInterface(drawerInterface("1-2:1.0", 0x046d, 0xc52b));
    Peripheral record;

    const auto status = record.SetDeviceHID(12, "1A2B", "00001", "Drawer");

    ASSERT_TRUE(status.has_value()) << status.error().message();
    // The id texts are kept as given: "1A2B" stays in upper case and "00001" keeps its zeros,
    // though both were parsed to check them.
    Peripheral expected;
    expected.TillpodId = 12;
    expected.VendorId = "1A2B";
    expected.ProductId = "00001";
    expected.Name = "Drawer";
    expected.TypeIndicator = "cash_drawer";
    expected.IsCashDrawer = true;
    expected.CanPrint = false;
    EXPECT_EQ(record, expected);
    // The ids do not narrow the search: 0000 0000 asks for any device. The list is also given
    // back, as the "free" shows.
    EXPECT_THAT(fakehid::calls(), ElementsAre("enumerate 0000 0000", "free"));
    // Every device found, as one entry.
    const auto entries = logged();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_THAT(entries[0], StartsWith("HID devices: [{path=\"1-1:1.0\" vendor_id=0fe6 product_id=811e"));
    EXPECT_THAT(entries[0], HasSubstr("{path=\"1-2:1.0\" vendor_id=046d product_id=c52b"));
    EXPECT_THAT(entries[0], HasSubstr("manufacturer=\"ACME\" product=\"Cash Drawer\""));
}

TEST_F(SetDeviceHID, NoHidDeviceAtAllLeavesTheRecordEmpty) {
    Peripheral record;
    const auto status = record.SetDeviceHID(12, "0fe6", "811e", "Drawer");
    ASSERT_FALSE(status.has_value());
    // The empty list is logged even though the call fails.
    EXPECT_EQ(status.error().message(), "device not found");
    EXPECT_EQ(record, Peripheral{});
    EXPECT_THAT(logged(), ElementsAre("HID devices: []"));
}

using FindDeviceInfoTest = testing::HidFixture;

TEST_F(FindDeviceInfoTest, GivesTheFirstInterfaceOfThatVendorAndProduct) {
    // Shares only the product id and comes first, so a lookup that ignored the vendor would return
    // this one.
    fakehid::addInterface(drawerInterface("1-1:1.0", 0x1a2b, 0x811e));
    fakehid::addInterface(drawerInterface("1-2:1.0", 0x0fe6, 0x811e));
    fakehid::addInterface(drawerInterface("1-2:1.1", 0x0fe6, 0x811e));

    const auto found = FindDeviceInfo("0FE6", "811E");
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_EQ(found->path, "1-2:1.0");
    // The search is by number, which is why the upper-case texts find the device.
    EXPECT_THAT(fakehid::calls(), ElementsAre("enumerate 0fe6 811e", "free"));
}

TEST_F(FindDeviceInfoTest, ZeroMatchesAnyVendorOrProduct) {
    fakehid::addInterface(drawerInterface("1-1:1.0", 0x1a2b, 0x0001));
    fakehid::addInterface(drawerInterface("1-2:1.0", 0x0fe6, 0x811e));

    // "0000" and "0" both parse to zero, which hidapi's enumeration takes as a wildcard. The two
    // devices differ in both ids, so one given id settles the match.
    const auto anyVendor = FindDeviceInfo("0000", "811e");
    ASSERT_TRUE(anyVendor.has_value());
    EXPECT_EQ(anyVendor->path, "1-2:1.0");
    const auto anyProduct = FindDeviceInfo("1a2b", "0");
    ASSERT_TRUE(anyProduct.has_value());
    EXPECT_EQ(anyProduct->path, "1-1:1.0");
}

TEST_F(FindDeviceInfoTest, ErrorsNameTheOffendingText) {
    fakehid::addInterface(drawerInterface("1-1:1.0", 0x0fe6, 0x811e));

    const auto absent = FindDeviceInfo("0FE6", "0001");
    ASSERT_FALSE(absent.has_value());
    // The message repeats the vendor's text as the caller wrote it, in upper case, and leaves the
    // product out even when that is what did not match.
    EXPECT_EQ(absent.error().message(), "can't find hid. vendor id: 0FE6");

    const auto badVendor = FindDeviceInfo("0x0fe6", "811e");
    ASSERT_FALSE(badVendor.has_value());
    EXPECT_THAT(badVendor.error().message(), HasSubstr("\"0x0fe6\""));

    const auto badProduct = FindDeviceInfo("0fe6", "811e0");
    ASSERT_FALSE(badProduct.has_value());
    EXPECT_THAT(badProduct.error().message(), HasSubstr("\"811e0\""));
    // The one entry comes from the first lookup. Nothing was found, so there was no list to free,
    // and the two malformed ids failed before the library was called.
    EXPECT_THAT(fakehid::calls(), ElementsAre("enumerate 0fe6 0001"));
}

// Builds the record directly, without SetDeviceHID and its checks, so that a test can also put in
// ids that do not parse.
Peripheral drawerRecord(std::string vendor = "0fe6", std::string product = "811e") {
    Peripheral record;
    record.TillpodId = 12;
    record.VendorId = std::move(vendor);
    record.ProductId = std::move(product);
    record.TypeIndicator = "cash_drawer";
    record.IsCashDrawer = true;
    return record;
}

using CashDrawerOpen = testing::HidFixture;

TEST_F(CashDrawerOpen, WritesExactlyTheByte01AndClosesTheDrawer) {
    fakehid::addInterface(drawerInterface("1-1:1.0"));
    fakehid::addInterface(drawerInterface("1-1:1.1"));  // a second interface of the drawer

    const ActionReply reply = drawerRecord().CashDrawerOpen("open");

    EXPECT_EQ(reply, (ActionReply{"OK", std::nullopt}));
    EXPECT_THAT(fakehid::writes("1-1:1.0"), ElementsAre(std::vector<std::uint8_t>{0x01}));
    // The list is freed before the device is opened, so the path used for opening must be a copy
    // that outlives the list. Of the drawer's two interfaces only the first is touched.
    EXPECT_THAT(fakehid::calls(),
                ElementsAre("enumerate 0fe6 811e", "free", "open 1-1:1.0", "write 1-1:1.0 01", "close 1-1:1.0"));
    EXPECT_THAT(logged(), ElementsAre("Written 1 bytes"));
}

TEST_F(CashDrawerOpen, LogsTheCountHidapiReports) {
    fakehid::addInterface(drawerInterface("1-1:1.0"));
    // A count of 0 is not a failure: the reply is still "OK", and only the log shows that nothing
    // was written. The test with -1 covers the failing case.
    fakehid::setWriteResult("1-1:1.0", 0);
    EXPECT_EQ(drawerRecord().CashDrawerOpen("open"), (ActionReply{"OK", std::nullopt}));
    EXPECT_THAT(logged(), ElementsAre("Written 0 bytes"));
}

// arrange runs after the fake is reset and sets up the situation; calls is the complete list
// expected, so an extra call fails the case too.
struct FailureCase {
    const char* name;
    std::function<void()> arrange;
    Peripheral record;
    std::string error;
    std::string log;
    std::vector<std::string> calls;
};

// The cases stop at different points: bad texts make no call at all, an unplugged drawer ends
// after the search, and a claimed one gets as far as the open. That one has no "close", since no
// handle was obtained.
std::vector<FailureCase> commandFailures() {
    return {
        {"unplugged", [] { fakehid::addInterface(drawerInterface("1-1:1.0", 0x0fe6, 0x0001)); }, drawerRecord(),
         "can't find hid. vendor id: 0fe6", "Finding HID error:  can't find hid. vendor id: 0fe6",
         {"enumerate 0fe6 811e"}},
        {"vendor text not hexadecimal", [] { fakehid::addInterface(drawerInterface()); }, drawerRecord("0x0fe6"),
         "parsing \"0x0fe6\": malformed hexadecimal number",
         "Finding HID error:  parsing \"0x0fe6\": malformed hexadecimal number", {}},
        {"product text out of range", [] { fakehid::addInterface(drawerInterface()); },
         drawerRecord("0fe6", "1811e"), "parsing \"1811e\": value out of range",
         "Finding HID error:  parsing \"1811e\": value out of range", {}},
        {"claimed by another program",
         [] {
             fakehid::addInterface(drawerInterface());
             fakehid::failOpen("1-1:1.0");
         },
         drawerRecord(), "hidapi: failed to open device", "Open error:  hidapi: failed to open device",
         {"enumerate 0fe6 811e", "free", "open 1-1:1.0"}},
    };
}

TEST_F(CashDrawerOpen, LookupAndOpenFailuresAnswerEmptyAndOpenNothing) {
    for (const auto& c : commandFailures()) {
        // Forgets the devices and calls of the case before, and therefore has to come before
        // arrange.
        fakehid::reset();
        c.arrange();
        // The log's length is taken before the command, so that the check below counts only what
        // this case adds.
        const auto before = logged().size();

        const ActionReply reply = c.record.CashDrawerOpen("open");

        EXPECT_EQ(reply, (ActionReply{"", Error(c.error)})) << c.name;
        EXPECT_THAT(fakehid::calls(), ::testing::ElementsAreArray(c.calls)) << c.name;
        const auto entries = logged();
        ASSERT_EQ(entries.size(), before + 1) << c.name;
        EXPECT_EQ(entries.back(), c.log) << c.name;
    }
}

TEST_F(CashDrawerOpen, WriteFailureIsLoggedAndTheDrawerClosed) {
    fakehid::addInterface(drawerInterface("1-1:1.0"));
    fakehid::setWriteResult("1-1:1.0", -1);
    // A wide string, as hidapi reports its errors in that form; the reply and the log carry it
    // with "hidapi: " in front.
    fakehid::setErrorText("1-1:1.0", L"hid_error is not implemented yet");

    const ActionReply reply = drawerRecord().CashDrawerOpen("open");

    EXPECT_EQ(reply, (ActionReply{"", Error("hidapi: hid_error is not implemented yet")}));
    EXPECT_THAT(logged(), ElementsAre("Write failed: hidapi: hid_error is not implemented yet"));
    // The handle has to be given back after a failed write as well.
    EXPECT_EQ(fakehid::calls().back(), "close 1-1:1.0");
}

using CashDrawerStatus = testing::HidFixture;

// The steps in reads are used up in order, one for each read that the command makes.
struct StatusCase {
    const char* name;
    std::vector<ReadStep> reads;
    ActionReply reply;
    std::vector<std::string> log;
};

TEST_F(CashDrawerStatus, JudgesTheFirstByteOfTheLastReportRead) {
    const std::optional<Error> none;
    const Error unknown("unknown status");
    // A first byte of 80 means open and 00 closed; another value, or no report at all, is unknown.
    // A failed read leaves the earlier report standing: 00 followed by a failure answers "closed"
    // without an error, though the failure is logged. A first read that fails is not logged, which
    // is why two failures give one entry.
    const std::vector<StatusCase> cases = {
        {"second report open", {ReadStep::bytes({0x00}), ReadStep::bytes({0x80})}, {"open", none}, {}},
        {"second report closed", {ReadStep::bytes({0x80}), ReadStep::bytes({0x00})}, {"closed", none}, {}},
        {"second report 01", {ReadStep::bytes({0x00}), ReadStep::bytes({0x01})}, {"", unknown}, {}},
        {"second report ff", {ReadStep::bytes({0x80}), ReadStep::bytes({0xff})}, {"", unknown}, {}},
        {"only the first byte counts", {ReadStep::bytes({0x00, 0x00}), ReadStep::bytes({0x80, 0x00, 0x00})},
         {"open", none}, {}},
        {"first ok, second failed", {ReadStep::bytes({0x00}), ReadStep::failure()}, {"closed", none},
         {"Unable to read status:  hidapi: device error"}},
        {"first failed, second ok", {ReadStep::failure(), ReadStep::bytes({0x80})}, {"open", none}, {}},
        {"both failed", {ReadStep::failure(), ReadStep::failure()}, {"", unknown},
         {"Unable to read status:  hidapi: device error"}},
        {"first ok, second timed out", {ReadStep::bytes({0x80}), ReadStep::timeout()}, {"open", none},
         {"Unable to read status:  hidapi: read timed out"}},
        {"no report at all", {ReadStep::timeout(), ReadStep::timeout()}, {"", unknown},
         {"Unable to read status:  hidapi: read timed out"}},
    };
    for (const auto& c : cases) {
        fakehid::reset();
        fakehid::addInterface(drawerInterface("1-1:1.0"));
        fakehid::setReads("1-1:1.0", c.reads);
        const auto before = logged().size();

        const ActionReply reply = drawerRecord().CashDrawerStatus("status");

        EXPECT_EQ(reply, c.reply) << c.name;
        std::vector<std::string> entries = logged();
        // Removes the entries of earlier cases, leaving those of this one, which may be none.
        entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_EQ(entries, c.log) << c.name;
        // Two reads, each bounded, then the drawer is closed.
        std::vector<std::string> calls = fakehid::calls();
        // Asking for the error text happens only in some cases, so those calls are taken out and
        // one expected list fits the whole table.
        std::erase(calls, "error 1-1:1.0");
        // Both reads are made whatever the first one gives. The limit is 2000 milliseconds for
        // each, so a silent drawer holds the caller for about four seconds.
        EXPECT_THAT(calls, ElementsAre("enumerate 0fe6 811e", "free", "open 1-1:1.0", "read_timeout 1-1:1.0 2000",
                                       "read_timeout 1-1:1.0 2000", "close 1-1:1.0"))
            << c.name;
        // Counts the handles still open, which must be none after failed reads too.
        EXPECT_EQ(fakehid::openDevices(), 0) << c.name;
    }
}

TEST_F(CashDrawerStatus, LookupAndOpenFailuresAnswerEmptyAndReadNothing) {
    for (const auto& c : commandFailures()) {
        fakehid::reset();
        c.arrange();
        const auto before = logged().size();

        const ActionReply reply = c.record.CashDrawerStatus("status");

        // The error is the one from the lookup or the open, not "unknown status", so a caller can
        // tell a drawer that could not be reached from one that gave no usable report.
        EXPECT_EQ(reply, (ActionReply{"", Error(c.error)})) << c.name;
        EXPECT_THAT(fakehid::calls(), ::testing::ElementsAreArray(c.calls)) << c.name;
        const auto entries = logged();
        ASSERT_EQ(entries.size(), before + 1) << c.name;
        EXPECT_EQ(entries.back(), c.log) << c.name;
    }
}

}  // namespace
}  // namespace tillpod
