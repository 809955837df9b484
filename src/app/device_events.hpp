#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "udev/present_devices.hpp"
#include "udev/uevent_matcher.hpp"

namespace tillpod {

// The device events the tillpod acts on: arrivals of cash drawers and receipt
// printers, as the system's udev rules describe them.
inline constexpr const char* kUdevRules =
    R"({"rules": [{"action": "add","env": {"DEVICETYPE": "HID"}},{"action": "add","env": {"DEVICETYPE": "LP"}}]})";

// The filter built from a rule text (the program's own by default); "wrong udev
// rule syntax, err: ..." with the parser's error when the text cannot be parsed.
Result<udev::UeventMatcher> getUdevMatcher(std::string_view rules = kUdevRules);

// Monitors device events, starts the signal watcher, hands the devices present
// already to addDevice as arrivals (those the filter admits), then every arrival,
// one at a time, for the rest of the process's life. When an arrival brings the
// attachment, the present devices are handed over again. Ends the process with
// status 1 when the event socket cannot be opened.
[[noreturn]] void listenUdev(udev::UeventMatcher matcher);

// Where listenUdev learns of the devices present (udev::listPresentDevices).
using PresentDeviceLister = std::function<Result<std::vector<udev::PresentDevice>>()>;
// For tests, before listenUdev runs.
void replacePresentDeviceListerForTests(PresentDeviceLister lister);

}  // namespace tillpod
