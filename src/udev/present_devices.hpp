#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "udev/uevent.hpp"
#include "udev/uevent_matcher.hpp"

namespace tillpod::udev {

// A device that the udev daemon has set up: its path and the properties of its
// entry in the daemon's database (the kernel's and those its rules added).
struct PresentDevice {
    std::string devpath;
    std::map<std::string, std::string> properties;
};

// The devices present now that the udev daemon has finished setting up, read
// through libudev from sysfs and the daemon's database under /run/udev. A device
// still being set up is left out: its "add" event is yet to come. An error when
// the list cannot be made.
Result<std::vector<PresentDevice>> listPresentDevices();

// The "add" events the present devices arrived with, as far as `filter` admits
// them, in the order of `devices`.
std::vector<UEvent> arrivalsOf(const std::vector<PresentDevice>& devices, const UeventMatcher& filter);

}  // namespace tillpod::udev
