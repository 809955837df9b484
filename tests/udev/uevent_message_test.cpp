// Reading the udev daemon's netlink messages: what a real message gives, and
// every way a damaged one is refused without reading outside it.
#include "udev/uevent_message.hpp"

#include <gtest/gtest.h>

#include "udev/uevent_builder.hpp"

namespace tillpod::udev {
namespace {

using testing::UdevMessage;

// Messages are built with UdevMessage, turned into bytes and passed to parseUeventMessage, which
// gives either an event or an error. The accepting tests check the action, the device path and the
// property map, including property blocks that end exactly where the datagram ends. The refusing
// test starts from one good message and spoils a single aspect per case, so that each error can be
// traced to its cause. Header offsets and lengths are set by hand where the bounds checks are the
// subject.
TEST(UeventMessage, ReadsActionDevicePathAndEveryProperty) {
    const auto bytes = testing::printerAdd().bytes();
    auto event = parseUeventMessage(bytes);
    ASSERT_TRUE(event.has_value()) << event.error().message();
    EXPECT_EQ(event->action, "add");
    EXPECT_EQ(event->devpath, "/devices/virtual/mem/full");
    EXPECT_EQ(event->property("DEVICETYPE"), "LP");
    EXPECT_EQ(event->property("MANUFACTURER"), "ACME Corp");
    // A missing property reads as empty text, so property() alone can't tell it from one sent with
    // an empty value.
    EXPECT_EQ(event->property("NOSUCH"), "");
    // The count catches properties that were dropped or invented, which the lookups above would
    // not notice.
    EXPECT_EQ(event->env.size(), 10u);
}

TEST(UeventMessage, ValuesAreTakenAsTheyAre) {
    const struct {
        const char* name;
        std::vector<std::string> properties;
        std::string action;
        // The whole map is compared, so ACTION has to be listed too, and with its original
        // spelling: ACTION=ADD gives the action "add" but stays "ADD" here.
        std::map<std::string, std::string> expected;
    } cases[] = {
        {"action in capitals is lowered", {"ACTION=ADD"}, "add", {{"ACTION", "ADD"}}},
        {"empty value", {"ACTION=add", "PRODUCT="}, "add", {{"ACTION", "add"}, {"PRODUCT", ""}}},
        {"equals sign inside a value", {"ACTION=add", "A=b=c"}, "add", {{"ACTION", "add"}, {"A", "b=c"}}},
        {"later duplicate wins", {"ACTION=add", "A=1", "A=2"}, "add", {{"ACTION", "add"}, {"A", "2"}}},
        {"empty entries are skipped", {"", "ACTION=remove", ""}, "remove", {{"ACTION", "remove"}}},
    };
    for (const auto& c : cases) {
        auto event = parseUeventMessage(UdevMessage{c.properties}.bytes());
        ASSERT_TRUE(event.has_value()) << c.name << ": " << event.error().message();
        EXPECT_EQ(event->action, c.action) << c.name;
        EXPECT_EQ(event->env, c.expected) << c.name;
        // None of the cases sends DEVPATH, and its absence is not an error: the path is just
        // empty.
        EXPECT_EQ(event->devpath, "") << c.name;
    }
}

TEST(UeventMessage, LastPropertyWithoutTerminatorEndsAtTheBlock) {
    auto message = UdevMessage{{"ACTION=add", "PRODUCT=Receipt"}};
    auto bytes = message.bytes();
    bytes.pop_back();  // the final NUL
    // The length now covers the block without its last NUL: 11 bytes for ACTION=add with its
    // terminator plus 15 for PRODUCT=Receipt, 26 in all.
    message.propertiesLength = static_cast<std::int64_t>(bytes.size()) - 40;
    // The length is part of the header, so the message has to be built again after changing it;
    // the builder adds the final NUL again, and it is removed once more.
    auto withLength = message.bytes();
    withLength.pop_back();
    auto event = parseUeventMessage(withLength);
    ASSERT_TRUE(event.has_value()) << event.error().message();
    EXPECT_EQ(event->property("PRODUCT"), "Receipt");
}

TEST(UeventMessage, APropertyBlockEndingExactlyAtTheDatagramsEndIsRead) {
    const auto good = testing::printerAdd();
    const auto fullSize = static_cast<std::int64_t>(good.bytes().size());
    for (const std::int64_t offset : {40, 41}) {
        SCOPED_TRACE(offset);
        UdevMessage message = good;
        message.propertiesOffset = offset;
        // Offset plus length equals the datagram size for both offsets, the largest block that
        // must still be accepted. At 41 the block starts one byte later, so its length shrinks by
        // one as well.
        message.propertiesLength = fullSize - offset;
        auto event = parseUeventMessage(message.bytes());
        ASSERT_TRUE(event.has_value()) << event.error().message();
        EXPECT_EQ(event->action, "add");
        EXPECT_EQ(event->property("PRODUCT"), "Receipt 80");
    }
}

TEST(UeventMessage, DamagedMessagesAreRefused) {
    const auto good = testing::printerAdd();
    // Each call changes its own copy, so no damage carries over from one case to the next.
    auto with = [&](auto change) {
        UdevMessage message = good;
        change(message);
        return message.bytes();
    };
    const auto goodBytes = good.bytes();
    const auto fullSize = static_cast<std::int64_t>(goodBytes.size());
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* error;
    } cases[] = {
        {"empty", {}, "shorter than the 40-byte header"},
        {"cut inside the header", std::vector<std::uint8_t>(goodBytes.begin(), goodBytes.begin() + 39),
         "shorter than the 40-byte header"},
        {"kernel's own format", with([](UdevMessage& m) { m.prefix = std::string("add@/dev", 8); }),
         "not from libudev"},
        {"wrong magic", with([](UdevMessage& m) { m.magic = 0xCAFEFEED; }), "wrong magic 0xcafefeed"},
        {"offset past the end", with([&](UdevMessage& m) { m.propertiesOffset = fullSize + 1; }), "outside"},
        {"offset inside the header", with([](UdevMessage& m) { m.propertiesOffset = 8; }), "outside"},
        {"length past the end", with([&](UdevMessage& m) { m.propertiesLength = fullSize; }), "outside"},
        {"length one byte past the end", with([&](UdevMessage& m) { m.propertiesLength = fullSize - 40 + 1; }),
         "outside"},
        {"later offset, length one byte past the end", with([&](UdevMessage& m) {
             m.propertiesOffset = 41;
             // The block would end at 41 + fullSize - 41 + 1, one byte too far. A check that
             // compared the length with the space after the header, and ignored the offset, would
             // let a later offset slip through.
             m.propertiesLength = fullSize - 41 + 1;
         }),
         "outside"},
        {"offset and length that wrap", with([](UdevMessage& m) {
             // In 32 bits 0xFFFFFFF0 + 0x20 wraps to 0x10, which lies well inside the message, so
             // a bounds check on a wrapped sum would accept it.
             m.propertiesOffset = 0xFFFFFFF0;
             m.propertiesLength = 0x20;
         }),
         "outside"},
        {"no ACTION", with([](UdevMessage& m) { m.properties = {"DEVPATH=/x", "DEVICETYPE=LP"}; }),
         "no ACTION"},
        {"empty ACTION", with([](UdevMessage& m) { m.properties = {"ACTION="}; }), "no ACTION"},
        {"ACTION only beyond the given length", with([](UdevMessage& m) {
             m.properties = {"DEVPATH=/x", "ACTION=add"};
             // DEVPATH=/x and its NUL take 10 + 1 = 11 bytes, so the block stops just before
             // ACTION=add even though those bytes are in the datagram.
             m.propertiesLength = 11;
         }),
         "no ACTION"},
        {"property without equals sign", with([](UdevMessage& m) { m.properties = {"ACTION=add", "BROKEN"}; }),
         "\"BROKEN\" is not NAME=VALUE"},
        {"property without a name", with([](UdevMessage& m) { m.properties = {"ACTION=add", "=x"}; }),
         "is not NAME=VALUE"},
        {"control bytes are quoted", with([](UdevMessage& m) { m.properties = {"ACTION=add", "A\nB"}; }),
         "\"A\\x0aB\""},
    };
    for (const auto& c : cases) {
        auto event = parseUeventMessage(c.bytes);
        // Must stop the test here, since error() is only meaningful when there is no event.
        ASSERT_FALSE(event.has_value()) << c.name;
        EXPECT_NE(event.error().message().find(c.error), std::string::npos)
            << c.name << ": " << event.error().message();
    }
}

}  // namespace
}  // namespace tillpod::udev
