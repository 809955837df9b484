// The program's device-event filter.
#include "app/device_events.hpp"
#include "app/enrolment.hpp"

#include <gtest/gtest.h>

namespace tillpod {
namespace {

using udev::UEvent;

UEvent event(const std::string& action, std::map<std::string, std::string> env) {
    return UEvent{action, "/devices/x", std::move(env)};
}

TEST(DeviceEvents, TheFilterAdmitsArrivalsOfDrawersAndPrinters) {
    auto matcher = getUdevMatcher();
    ASSERT_TRUE(matcher.has_value()) << matcher.error().message();
    const struct {
        const char* name;
        UEvent event;
        bool admitted;
    } cases[] = {
        {"drawer arrives", event("add", {{"DEVICETYPE", "HID"}}), true},
        {"printer arrives", event("add", {{"DEVICETYPE", "LP"}, {"VENDORID", "0fe6"}}), true},
        {"patterns are not anchored", event("add", {{"DEVICETYPE", "xHIDx"}}), true},
        {"contains LP", event("add", {{"DEVICETYPE", "HELP"}}), true},
        {"action pattern is not anchored either", event("xaddx", {{"DEVICETYPE", "LP"}}), true},
        {"letter case counts", event("add", {{"DEVICETYPE", "hid"}}), false},
        {"removal", event("remove", {{"DEVICETYPE", "LP"}}), false},
        {"change", event("change", {{"DEVICETYPE", "HID"}}), false},
        {"no DEVICETYPE", event("add", {{"VENDORID", "0fe6"}}), false},
        {"other type", event("add", {{"DEVICETYPE", "usb_device"}}), false},
        {"type under another name", event("add", {{"DEVTYPE", "HID"}}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(matcher->admits(c.event), c.admitted) << c.name;
}

TEST(DeviceEvents, ABadRuleTextIsReportedWithItsCause) {
    auto matcher = getUdevMatcher(R"({"rules": [{"action": 1}]})");
    ASSERT_FALSE(matcher.has_value());
    EXPECT_EQ(matcher.error().message(), "wrong udev rule syntax, err: \"action\" is not a text");
}

TEST(DeviceEvents, DisplayNameJoinsManufacturerAndProduct) {
    EXPECT_EQ(displayName("ACME Corp", "Receipt 80"), "ACME Corp - Receipt 80");
    EXPECT_EQ(displayName("", ""), " - ");
}

}  // namespace
}  // namespace tillpod
