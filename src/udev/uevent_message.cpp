/*
 * Decodes one binary message of the udev daemon into an event. The fixed header is checked first
 * for size, prefix and magic, then the property block's bounds, and only then is the block split
 * into pairs. Each step relies on the checks before it, so their order matters. The first problem
 * ends the decoding with an error, and no partly filled event is returned.
 */
#include "udev/uevent_message.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "common/quote.hpp"
#include "common/strprintf.hpp"

namespace tillpod::udev {

namespace {

constexpr std::string_view kPrefix{"libudev\0", 8};
constexpr std::size_t kMagicOffset = 8;
constexpr std::size_t kPropertiesOffsetOffset = 16;
constexpr std::size_t kPropertiesLengthOffset = 20;

// The caller makes sure that four bytes exist at the offset. They are copied because the buffer
// need not be aligned for a 32-bit read.
std::uint32_t readU32(std::span<const std::uint8_t> message, std::size_t offset) {
    std::uint32_t value = 0;
    std::memcpy(&value, message.data() + offset, sizeof value);
    return value;
}

std::string lowerAscii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return text;
}

}  // namespace

const std::string& UEvent::property(const std::string& name) const {
    // Static, so that the returned reference stays valid after the call.
    static const std::string kAbsent;
    const auto it = env.find(name);
    return it == env.end() ? kAbsent : it->second;
}

Result<UEvent> parseUeventMessage(std::span<const std::uint8_t> message) {
    if (message.size() < kUdevHeaderSize) {
        return fail(strprintf("message of %zu bytes is shorter than the %zu-byte header", message.size(),
                              kUdevHeaderSize));
    }
    if (std::memcmp(message.data(), kPrefix.data(), kPrefix.size()) != 0) return fail("message is not from libudev");
    const std::uint32_t magic = ntohl(readU32(message, kMagicOffset));
    if (magic != kUdevMagic) return fail(strprintf("wrong magic 0x%08x", magic));

    // In a 100-byte message, offset 40 allows a length of up to 60. Offset 100 with length 0 also
    // passes, but the empty block then fails for lack of an ACTION.
    const std::uint32_t offset = readU32(message, kPropertiesOffsetOffset);
    const std::uint32_t length = readU32(message, kPropertiesLengthOffset);
    // Compared without adding, so that no sum can wrap.
    if (offset < kUdevHeaderSize || offset > message.size() || length > message.size() - offset) {
        return fail(strprintf("properties at offset %u with length %u lie outside the %zu-byte message", offset,
                              length, message.size()));
    }

    UEvent event;
    bool hasAction = false;
    const std::string_view block(reinterpret_cast<const char*>(message.data()) + offset, length);
    std::size_t position = 0;
    while (position < block.size()) {
        std::size_t end = block.find('\0', position);
        // The last pair may lack its NUL; position then lands one past the block's size and the
        // loop ends.
        if (end == std::string_view::npos) end = block.size();
        const std::string_view pair = block.substr(position, end - position);
        position = end + 1;
        if (pair.empty()) continue;
        // Split at the first "=", so "A=b=c" gives the value "b=c", and "A=" gives an empty value.
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos || equals == 0) {
            return fail(strprintf("property %s is not NAME=VALUE", quoteText(std::string(pair)).c_str()));
        }
        std::string name(pair.substr(0, equals));
        std::string value(pair.substr(equals + 1));
        if (name == "ACTION") {
            // Only this field is lowered; env keeps the text as sent, so ACTION=ADD gives "add"
            // here and "ADD" there.
            event.action = lowerAscii(value);
            hasAction = true;
        } else if (name == "DEVPATH") {
            event.devpath = value;
        }
        // For a repeated name the last value wins, in env as in the two fields above. The strings
        // are moved away here, so this comes last.
        event.env.insert_or_assign(std::move(name), std::move(value));
    }
    if (!hasAction || event.action.empty()) return fail("message has no ACTION");
    return event;
}

}  // namespace tillpod::udev
