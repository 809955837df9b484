#pragma once

#include <string_view>

#include "common/error.hpp"
#include "udev/uevent_matcher.hpp"

namespace tillpod {

// The device events the tillpod acts on: arrivals of cash drawers and receipt
// printers, as the system's udev rules describe them.
inline constexpr const char* kUdevRules =
    R"({"rules": [{"action": "add","env": {"DEVICETYPE": "HID"}},{"action": "add","env": {"DEVICETYPE": "LP"}}]})";

// The filter built from a rule text (the program's own by default); "wrong udev
// rule syntax, err: ..." with the parser's error when the text cannot be parsed.
Result<udev::UeventMatcher> getUdevMatcher(std::string_view rules = kUdevRules);

// Monitors device events, starts the signal watcher and hands every arrival to
// addDevice, one at a time, for the rest of the process's life. Ends the
// process with status 1 when the event socket cannot be opened.
[[noreturn]] void listenUdev(udev::UeventMatcher matcher);

}  // namespace tillpod
