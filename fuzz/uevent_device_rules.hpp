#pragma once

#include "app/device_events.hpp"
#include "fuzz_check.hpp"
#include "udev/uevent_matcher.hpp"

namespace tillpod::fuzz {

// The filter the program builds from its own rule text.
inline const udev::UeventMatcher& deviceMatcher() {
    static const udev::UeventMatcher matcher = [] {
        auto parsed = udev::UeventMatcher::parse(kUdevRules);
        FUZZ_CHECK(parsed.has_value());
        return std::move(*parsed);
    }();
    return matcher;
}

}  // namespace tillpod::fuzz
