#pragma once

#include <map>
#include <string>

namespace tillpod::udev {

// One device event as the udev daemon re-sends it after its rules have run.
struct UEvent {
    std::string action;   // lower case: add, remove, change, move, online, offline, bind, unbind
    std::string devpath;  // DEVPATH, empty when the message has none
    std::map<std::string, std::string> env;  // every NAME=VALUE property of the message

    // The value of a property; empty when the event does not have it.
    const std::string& property(const std::string& name) const;

    friend bool operator==(const UEvent&, const UEvent&) = default;
};

}  // namespace tillpod::udev
