// The device filter on events of any content: the input is a message's property
// block (NAME=VALUE texts separated by NUL bytes) behind a well-formed header, so
// that the fuzzer spends its time on the properties. The filter admits exactly
// the events whose action contains "add" and whose DEVICETYPE contains "HID" or
// "LP" (its patterns are searched for, not anchored).
#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "fuzz_check.hpp"
#include "udev/uevent_message.hpp"
#include "uevent_device_rules.hpp"

using namespace tillpod;

namespace {

std::vector<std::uint8_t> messageWith(const std::uint8_t* block, std::size_t size) {
    std::vector<std::uint8_t> message(udev::kUdevHeaderSize + size, 0);
    std::memcpy(message.data(), "libudev", 8);
    const auto put = [&](std::size_t at, std::uint32_t value) { std::memcpy(message.data() + at, &value, 4); };
    put(8, htonl(udev::kUdevMagic));
    put(12, static_cast<std::uint32_t>(udev::kUdevHeaderSize));
    put(16, static_cast<std::uint32_t>(udev::kUdevHeaderSize));
    put(20, static_cast<std::uint32_t>(size));
    if (size > 0) std::memcpy(message.data() + udev::kUdevHeaderSize, block, size);
    return message;
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto message = messageWith(data, size);
    auto event = udev::parseUeventMessage(message);
    if (!event) return 0;
    const bool admitted = fuzz::deviceMatcher().admits(*event);
    const auto type = event->env.find("DEVICETYPE");
    const bool expected = contains(event->action, "add") && type != event->env.end() &&
                          (contains(type->second, "HID") || contains(type->second, "LP"));
    FUZZ_CHECK(admitted == expected);
    return 0;
}
