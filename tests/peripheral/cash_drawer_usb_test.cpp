// The cash drawer commands through the real hidapi-libusb and libusb, against
// drawers emulated at the usbfs level under umockdev. Run under umockdev-wrapper.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hid_fixture.hpp"
#include "peripheral/cash_drawer.hpp"
#include "peripheral/hid_device.hpp"
#include "peripheral/peripheral.hpp"
#include "usb_drawer_emulator.hpp"

namespace tillpod {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::EmulatedDrawer;
using testing::SetReport;
using testing::UsbDrawerEmulator;

// Writes its output report to an interrupt OUT endpoint.
EmulatedDrawer drawerWithOutEndpoint() {
    EmulatedDrawer d;
    // The interface path the tests expect is built on this name: "1-1" shows up as "1-1:1.0" in
    // the enumeration results.
    d.sysName = "1-1";
    d.devnum = 2;
    d.vendorId = 0x0fe6;
    d.productId = 0x811e;
    d.outEndpoint = true;
    d.manufacturer = u"ACME Kassen";
    // Letters outside ASCII on purpose: the enumeration test checks that these UTF-16 units come
    // back as UTF-8.
    d.product = u"Geldlade \u00d8 \u20ac";
    d.serialNumber = u"SN-0042";
    return d;
}

// Has only the IN endpoint: output reports go as SET_REPORT requests.
EmulatedDrawer drawerWithoutOutEndpoint() {
    EmulatedDrawer d;
    d.sysName = "1-2";
    // Bus name, device number and product id differ from the first drawer's because both are
    // plugged in at once. The vendor id is the same, so a lookup has to tell them apart by
    // product.
    d.devnum = 3;
    d.vendorId = 0x0fe6;
    d.productId = 0x811f;
    d.outEndpoint = false;
    d.manufacturer = u"ACME";
    // The serial number stays unset, and enumeration is expected to report it as an empty string.
    d.product = u"Cash Drawer";
    return d;
}

// One emulation for the whole program: libusb reads the device list once, when
// hidapi first initialises it.
UsbDrawerEmulator* emulator = nullptr;

// Owns the emulation from before the first test until after the last and lends it to the tests
// through the plain pointer `emulator`. If creation fails, the fatal assertion here keeps
// googletest from running the tests at all.
class EmulatorEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        std::string why;
        owned_ = UsbDrawerEmulator::create({drawerWithOutEndpoint(), drawerWithoutOutEndpoint()}, why);
        ASSERT_NE(owned_, nullptr) << why;
        emulator = owned_.get();
    }
    void TearDown() override {
        // Cleared before the owner lets go, so the global never points at a destroyed emulator.
        emulator = nullptr;
        owned_.reset();
    }

private:
    std::unique_ptr<UsbDrawerEmulator> owned_;
};

// Keys for asking the emulator about one drawer. They are computed before main runs, when no
// emulator exists yet, which works because nodeOf is static and needs only the description.
const std::string kFirstNode = UsbDrawerEmulator::nodeOf(drawerWithOutEndpoint());
const std::string kSecondNode = UsbDrawerEmulator::nodeOf(drawerWithoutOutEndpoint());

// Fills the fields directly instead of calling SetDeviceHID, which writes a log entry and would
// upset the tests that compare the whole log.
Peripheral drawerRecord(const std::string& vendor, const std::string& product) {
    Peripheral record;
    record.TillpodId = 12;
    record.VendorId = vendor;
    record.ProductId = product;
    record.TypeIndicator = "cash_drawer";
    record.IsCashDrawer = true;
    return record;
}

// Shared by all tests here. The emulator outlives each test while the log capture is new for each
// one, so only the emulator's records need clearing by hand.
class UsbDrawer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(emulator, nullptr);
        // Tests compare absolute counts, such as one claim after one command, so nothing recorded
        // by an earlier test may remain.
        emulator->clearRecords();
    }
    void TearDown() override {
        // Requests the emulator did not expect fail the test here, even when the command under
        // test returned the right reply.
        EXPECT_THAT(emulator->unexpected(), IsEmpty());
        // Every device a command opened was released again.
        for (const auto& node : {kFirstNode, kSecondNode}) {
            EXPECT_EQ(emulator->claims(node), emulator->releases(node)) << node;
        }
    }
    std::vector<std::string> logged() const { return log_.messages(); }

private:
    testing::LogCapture log_;
};

// Finds a device by path so that tests need not assume an enumeration order. The pointer refers
// into `devices` and is valid only as long as that vector; an unknown path gives nullptr.
const HidDeviceInfo* withPath(const std::vector<HidDeviceInfo>& devices, const std::string& path) {
    for (const auto& d : devices) {
        if (d.path == path) return &d;
    }
    return nullptr;
}

TEST_F(UsbDrawer, EnumerationDescribesEveryHidInterface) {
    const auto devices = hidEnumerate(0, 0);
    ASSERT_EQ(devices.size(), 2u);

    const HidDeviceInfo* first = withPath(devices, "1-1:1.0");
    ASSERT_NE(first, nullptr);
    // U+00D8 becomes the bytes C3 98 and U+20AC becomes E2 82 AC. The comparison covers the whole
    // struct, so a new field in HidDeviceInfo has to be added here too.
    EXPECT_EQ(*first, (HidDeviceInfo{"1-1:1.0", 0x0fe6, 0x811e, 0x0100, "SN-0042", "ACME Kassen",
                                     "Geldlade \xC3\x98 \xE2\x82\xAC", 0, 0, 0}));
    const HidDeviceInfo* second = withPath(devices, "1-2:1.0");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(*second, (HidDeviceInfo{"1-2:1.0", 0x0fe6, 0x811f, 0x0100, "", "ACME", "Cash Drawer", 0, 0, 0}));

    // Enumeration opens nothing for good.
    EXPECT_EQ(emulator->claims(kFirstNode), 0);
}

TEST_F(UsbDrawer, LookupMatchesVendorAndProductWithZeroAsAny) {
    // Ids are hexadecimal text and their case does not matter: "0FE6" finds vendor 0x0fe6. Both
    // drawers match that vendor, so the product decides.
    const auto exact = FindDeviceInfo("0FE6", "811f");
    ASSERT_TRUE(exact.has_value()) << exact.error().message();
    EXPECT_EQ(exact->path, "1-2:1.0");

    const auto anyVendor = FindDeviceInfo("0000", "811e");
    ASSERT_TRUE(anyVendor.has_value()) << anyVendor.error().message();
    EXPECT_EQ(anyVendor->path, "1-1:1.0");

    // Product 811e is present, so the vendor alone makes this lookup fail. The message names only
    // the vendor id, as it was passed in.
    const auto absent = FindDeviceInfo("1a2b", "811e");
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error().message(), "can't find hid. vendor id: 1a2b");
}

// The ids given match neither drawer, yet the call succeeds and logs both. The listing is
// therefore not filtered by the record's ids, and it is one entry rather than one per device.
TEST_F(UsbDrawer, SetDeviceHidLogsEveryDeviceAsOneEntry) {
    Peripheral record;
    ASSERT_TRUE(record.SetDeviceHID(12, "1A2B", "0001", "Drawer").has_value());
    EXPECT_TRUE(record.IsCashDrawer);
    const auto entries = logged();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_THAT(entries[0], HasSubstr("path=\"1-1:1.0\" vendor_id=0fe6 product_id=811e"));
    EXPECT_THAT(entries[0], HasSubstr("path=\"1-2:1.0\" vendor_id=0fe6 product_id=811f"));
}

// hidapi takes the first byte of a write as the report number and drops it only when it is 0. The
// byte 01 therefore reaches the endpoint, and the count logged is 1.
TEST_F(UsbDrawer, OpenSendsTheSingleByte01OnTheOutEndpoint) {
    const ActionReply reply = drawerRecord("0fe6", "811e").CashDrawerOpen("open");

    EXPECT_EQ(reply, (ActionReply{"OK", std::nullopt}));
    EXPECT_THAT(emulator->interruptOut(kFirstNode), ElementsAre(std::vector<std::uint8_t>{0x01}));
    EXPECT_THAT(emulator->setReports(kFirstNode), IsEmpty());
    EXPECT_THAT(logged(), ElementsAre("Written 1 bytes"));
    EXPECT_EQ(emulator->claims(kFirstNode), 1);
    EXPECT_EQ(emulator->releases(kFirstNode), 1);
}

// With no OUT endpoint hidapi turns the same write into a control request. Its value holds the
// report type in the high byte and the number in the low byte: 2 and 1 give 0x0201.
TEST_F(UsbDrawer, OpenSendsOutputReport1AsSetReportWithoutAnOutEndpoint) {
    const ActionReply reply = drawerRecord("0fe6", "811f").CashDrawerOpen("open");

    EXPECT_EQ(reply, (ActionReply{"OK", std::nullopt}));
    // Output report (2) number 1 to interface 0, holding the byte 01.
    EXPECT_THAT(emulator->setReports(kSecondNode), ElementsAre(SetReport{0x0201, 0, {0x01}}));
    EXPECT_THAT(emulator->interruptOut(kSecondNode), IsEmpty());
    EXPECT_THAT(logged(), ElementsAre("Written 1 bytes"));
    EXPECT_EQ(emulator->releases(kSecondNode), 1);
}

// The vendor exists but product 0001 does not, so the command ends at the lookup. Zero claims on
// both nodes show that no other drawer of that vendor is opened instead.
TEST_F(UsbDrawer, OpenOfAnUnpluggedDrawerTouchesNoDevice) {
    const ActionReply reply = drawerRecord("0fe6", "0001").CashDrawerOpen("open");

    EXPECT_EQ(reply, (ActionReply{"", Error("can't find hid. vendor id: 0fe6")}));
    EXPECT_THAT(logged(), ElementsAre("Finding HID error:  can't find hid. vendor id: 0fe6"));
    EXPECT_EQ(emulator->claims(kFirstNode), 0);
    EXPECT_EQ(emulator->claims(kSecondNode), 0);
}

// Claiming the interface fails as busy, so both commands stop at opening and send nothing. Two
// drawers with two commands each make the four log entries.
TEST_F(UsbDrawer, DrawerHeldByAnotherProgramIsNotOpened) {
    for (const auto& [node, product] : {std::pair{kFirstNode, "811e"}, std::pair{kSecondNode, "811f"}}) {
        emulator->setFaults(node, /*claimBusy=*/true, /*stallOutput=*/false);
        EXPECT_EQ(drawerRecord("0fe6", product).CashDrawerOpen("open"),
                  (ActionReply{"", Error("hidapi: failed to open device")}));
        EXPECT_EQ(drawerRecord("0fe6", product).CashDrawerStatus("status"),
                  (ActionReply{"", Error("hidapi: failed to open device")}));
        EXPECT_THAT(emulator->interruptOut(node), IsEmpty());
        EXPECT_THAT(emulator->setReports(node), IsEmpty());
    }
    EXPECT_THAT(logged(), ElementsAre("Open error:  hidapi: failed to open device", "Open error:  hidapi: failed to open device",
                                      "Open error:  hidapi: failed to open device", "Open error:  hidapi: failed to open device"));
}

TEST_F(UsbDrawer, RefusedOutputReportIsAWriteFailure) {
    for (const auto& [node, product] : {std::pair{kFirstNode, "811e"}, std::pair{kSecondNode, "811f"}}) {
        emulator->setFaults(node, /*claimBusy=*/false, /*stallOutput=*/true);
        // hidapi-libusb 0.13 has no error texts of its own yet.
        EXPECT_EQ(drawerRecord("0fe6", product).CashDrawerOpen("open"),
                  (ActionReply{"", Error("hidapi: hid_error is not implemented yet")}))
            << node;
        // The device was opened before the write failed, so the error path has to close it as
        // well.
        EXPECT_EQ(emulator->releases(node), 1) << node;
    }
    EXPECT_THAT(logged(), ElementsAre("Write failed: hidapi: hid_error is not implemented yet",
                                      "Write failed: hidapi: hid_error is not implemented yet"));
}

// One row of the status table: reports queued in order and the reply they must lead to. `name`
// appears only in failure messages.
struct StatusCase {
    const char* name;
    std::vector<std::vector<std::uint8_t>> reports;
    ActionReply reply;
};

// The first byte of the second report decides: 0x80 is open, 0x00 is closed, anything else is an
// unknown status. In "longer reports" the trailing 0xff is ignored and the reply is "closed".
TEST_F(UsbDrawer, StatusJudgesTheSecondReportAfterOpening) {
    const std::vector<StatusCase> cases = {
        {"closed then open", {{0x00}, {0x80}}, {"open", std::nullopt}},
        {"open then closed", {{0x80}, {0x00}}, {"closed", std::nullopt}},
        {"longer reports", {{0x80, 0x00, 0x00}, {0x00, 0xff}}, {"closed", std::nullopt}},
        {"meaningless byte", {{0x00}, {0x01}}, {"", Error("unknown status")}},
    };
    for (const auto& node : {kFirstNode, kSecondNode}) {
        const std::string product = node == kFirstNode ? "811e" : "811f";
        for (const auto& c : cases) {
            emulator->queueInputReports(node, c.reports);
            EXPECT_EQ(drawerRecord("0fe6", product).CashDrawerStatus("status"), c.reply) << c.name << " on " << node;
            // Both reports must be used up, or a leftover would be read as the first report of the
            // next case.
            EXPECT_EQ(emulator->reportsPending(node), 0u) << c.name;
        }
        // Records are cleared per test, not per case, so the counts add up to one open and one
        // close for each of the four cases.
        EXPECT_EQ(emulator->claims(node), static_cast<int>(cases.size()));
        EXPECT_EQ(emulator->releases(node), static_cast<int>(cases.size()));
    }
    EXPECT_THAT(logged(), IsEmpty());
}

TEST_F(UsbDrawer, StatusOfASilentDrawerGivesUpAndClosesIt) {
    // One report only: the second read runs out of time, the first one's byte counts.
    emulator->queueInputReports(kFirstNode, {{0x80}});
    EXPECT_EQ(drawerRecord("0fe6", "811e").CashDrawerStatus("status"), (ActionReply{"open", std::nullopt}));
    // Compared before the second command runs, because the capture goes on collecting.
    EXPECT_THAT(logged(), ElementsAre("Unable to read status:  hidapi: read timed out"));

    // No report at all.
    EXPECT_EQ(drawerRecord("0fe6", "811e").CashDrawerStatus("status"), (ActionReply{"", Error("unknown status")}));
    EXPECT_EQ(emulator->releases(kFirstNode), 2);
}

}  // namespace
}  // namespace tillpod

// googletest takes ownership of the environment and deletes it, so it must be created with new and
// not freed here. It has to be registered before RUN_ALL_TESTS.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new tillpod::EmulatorEnvironment);
    return RUN_ALL_TESTS();
}
