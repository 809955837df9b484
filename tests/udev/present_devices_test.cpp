// The devices present at start, handed over as the arrivals they were.
#include "udev/present_devices.hpp"

#include <gtest/gtest.h>

namespace tillpod::udev {
namespace {

constexpr const char* kRules =
    R"({"rules": [{"action": "add","env": {"DEVICETYPE": "HID"}},{"action": "add","env": {"DEVICETYPE": "LP"}}]})";

TEST(PresentDevices, EachAdmittedDeviceBecomesTheAddEventItArrivedWithInListOrder) {
    auto filter = UeventMatcher::parse(kRules);
    ASSERT_TRUE(filter.has_value());
    const std::vector<PresentDevice> devices = {
        {"/devices/usb1/1-1/1-1:1.0", {{"DEVICETYPE", "LP"}, {"VENDORID", "0fe6"}, {"SUBSYSTEM", "usb"}}},
        {"/devices/virtual/mem/null", {{"SUBSYSTEM", "mem"}}},
        {"/devices/usb1/1-2/1-2:1.0", {{"DEVICETYPE", "HID"}, {"VENDORID", "1a2b"}}},
        // The database keeps the action of the device's last event: it was an
        // arrival all the same.
        {"/devices/usb1/1-3/1-3:1.0", {{"ACTION", "bind"}, {"DEVICETYPE", "LP"}, {"VENDORID", "04b8"}}},
        {"/devices/usb1/1-4", {{"DEVTYPE", "usb_device"}, {"VENDORID", "0fe6"}}},
    };
    const std::vector<UEvent> arrivals = arrivalsOf(devices, *filter);
    ASSERT_EQ(arrivals.size(), 3u);
    EXPECT_EQ(arrivals[0], (UEvent{"add", "/devices/usb1/1-1/1-1:1.0",
                                   {{"ACTION", "add"},
                                    {"DEVPATH", "/devices/usb1/1-1/1-1:1.0"},
                                    {"DEVICETYPE", "LP"},
                                    {"VENDORID", "0fe6"},
                                    {"SUBSYSTEM", "usb"}}}));
    EXPECT_EQ(arrivals[1].devpath, "/devices/usb1/1-2/1-2:1.0");
    EXPECT_EQ(arrivals[1].property("VENDORID"), "1a2b");
    EXPECT_EQ(arrivals[2].action, "add");
    EXPECT_EQ(arrivals[2].property("ACTION"), "add");
    EXPECT_EQ(arrivals[2].property("VENDORID"), "04b8");
}

TEST(PresentDevices, NothingIsHandedOverThatTheFilterRefuses) {
    auto none = UeventMatcher::parse(R"({"rules": []})");
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(arrivalsOf({{"/devices/x", {{"DEVICETYPE", "LP"}}}}, *none).empty());
    auto removals = UeventMatcher::parse(R"({"rules": [{"action": "remove"}]})");
    ASSERT_TRUE(removals.has_value());
    EXPECT_TRUE(arrivalsOf({{"/devices/x", {{"DEVICETYPE", "LP"}}}}, *removals).empty());
}

}  // namespace
}  // namespace tillpod::udev
