/*
 * Checks how Peripheral::Action turns a request text into a drawer command, with the fake hidapi
 * in place of a device. The drawer fixture plugs in one interface with two scripted reads, and the
 * tests then compare the reply with the calls and writes the fake recorded. Records of neither
 * kind must answer with an empty reply and reach no device.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_hidapi.hpp"
#include "hid_fixture.hpp"
#include "peripheral/hid_device.hpp"
#include "peripheral/peripheral.hpp"

namespace tillpod {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using fakehid::ReadStep;
using testing::drawerInterface;

Peripheral drawerRecord() {
    Peripheral record;
    record.TillpodId = 12;
    record.VendorId = "0fe6";
    record.ProductId = "811e";
    record.TypeIndicator = "cash_drawer";
    record.IsCashDrawer = true;
    return record;
}

class DrawerDispatch : public testing::HidFixture {
protected:
    void SetUp() override {
        HidFixture::SetUp();
        fakehid::addInterface(drawerInterface("1-1:1.0"));
        // Status goes by the second report, so 0x00 followed by 0x80 reads as "open".
        fakehid::setReads("1-1:1.0", {ReadStep::bytes({0x00}), ReadStep::bytes({0x80})});
    }
};

TEST_F(DrawerDispatch, OpenRunsTheOpenCommand) {
    EXPECT_EQ(drawerRecord().Action("open"), (ActionReply{"OK", std::nullopt}));
    EXPECT_THAT(fakehid::writes("1-1:1.0"), ElementsAre(std::vector<std::uint8_t>{0x01}));
}

TEST_F(DrawerDispatch, StatusRunsTheStatusCommand) {
    EXPECT_EQ(drawerRecord().Action("status"), (ActionReply{"open", std::nullopt}));
    EXPECT_THAT(fakehid::writes("1-1:1.0"), IsEmpty());
}

TEST_F(DrawerDispatch, FailingCommandPassesItsEmptyReplyAndError) {
    // This also drops the interface added in SetUp, so the command fails at the lookup.
    fakehid::reset();  // the drawer is unplugged
    EXPECT_EQ(drawerRecord().Action("open"), (ActionReply{"", Error("can't find hid. vendor id: 0fe6")}));
}

// Requests are compared byte for byte, without trimming or case folding. The explicit length 5
// keeps the trailing NUL in one of them.
TEST_F(DrawerDispatch, AnythingButTheExactCommandsLeavesTheDrawerUntouched) {
    const std::vector<std::string> requests = {
        "OPEN", "Open", "open ", " open", "open\n", "open\r\n", std::string("open\0", 5), "ope", "openstatus",
        "STATUS", "status ", "status\n", "", "version", "\x01",
    };
    for (const auto& request : requests) {
        EXPECT_EQ(drawerRecord().Action(request), ActionReply{}) << quoteText(request);
    }
    // Not even an enumeration may happen for an unknown request.
    EXPECT_THAT(fakehid::calls(), IsEmpty());
    EXPECT_THAT(logged(), IsEmpty());
}

using EmptyRecordDispatch = testing::HidFixture;

TEST_F(EmptyRecordDispatch, AnswersEveryRequestEmpty) {
    fakehid::addInterface(drawerInterface("1-1:1.0"));
    // Filled ids and a type text are not enough: without the cash drawer flag, no command runs.
    Peripheral neither;  // a record of neither kind, ids filled
    neither.TillpodId = 12;
    neither.VendorId = "0fe6";
    neither.ProductId = "811e";
    neither.TypeIndicator = "barcode_printer";
    for (const Peripheral& record : {Peripheral{}, neither}) {
        for (const std::string request : {"open", "status", "", "hello"}) {
            EXPECT_EQ(record.Action(request), ActionReply{}) << request;
        }
    }
    EXPECT_THAT(fakehid::calls(), IsEmpty());
    EXPECT_THAT(logged(), IsEmpty());
}

}  // namespace
}  // namespace tillpod
