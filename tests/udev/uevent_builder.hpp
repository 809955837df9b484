#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tillpod::testing {

// A message in the udev daemon's netlink format, with each header field
// settable so that tests can damage one at a time.
struct UdevMessage {
    std::vector<std::string> properties;  // "NAME=VALUE" texts, NUL-separated in the message
    std::string prefix = std::string("libudev\0", 8);
    std::uint32_t magic = 0xFEEDCAFE;
    std::uint32_t headerSize = 40;
    // Offset and length of the property block; defaults are the true values.
    std::int64_t propertiesOffset = -1;
    std::int64_t propertiesLength = -1;

    std::vector<std::uint8_t> bytes() const {
        std::string block;
        for (const auto& property : properties) {
            block += property;
            block.push_back('\0');
        }
        std::vector<std::uint8_t> out(40 + block.size(), 0);
        std::memcpy(out.data(), prefix.data(), std::min<std::size_t>(prefix.size(), 8));
        auto put = [&](std::size_t at, std::uint32_t value) { std::memcpy(out.data() + at, &value, 4); };
        put(8, htonl(magic));
        put(12, headerSize);
        put(16, propertiesOffset < 0 ? 40u : static_cast<std::uint32_t>(propertiesOffset));
        put(20, propertiesLength < 0 ? static_cast<std::uint32_t>(block.size())
                                     : static_cast<std::uint32_t>(propertiesLength));
        if (!block.empty()) std::memcpy(out.data() + 40, block.data(), block.size());
        return out;
    }
};

// A printer's "add" as the udev daemon sends it once the rules have run.
inline UdevMessage printerAdd(const std::string& action = "add") {
    return UdevMessage{{"UDEV_DATABASE_VERSION=1", "ACTION=" + action, "DEVPATH=/devices/virtual/mem/full",
                        "SUBSYSTEM=mem", "SEQNUM=873", "DEVICETYPE=LP", "VENDORID=0fe6", "PRODUCTID=811e",
                        "MANUFACTURER=ACME Corp", "PRODUCT=Receipt 80"}};
}

}  // namespace tillpod::testing
