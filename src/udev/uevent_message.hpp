#pragma once

#include <cstdint>
#include <span>

#include "common/error.hpp"
#include "udev/uevent.hpp"

namespace tillpod::udev {

// Layout of the udev daemon's netlink messages: "libudev" and a NUL, the magic
// FE ED CA FE (big-endian), then header size, property offset and property
// length as 32-bit numbers in host byte order, then filter hashes; the property
// block holds NUL-separated NAME=VALUE pairs.
inline constexpr std::size_t kUdevHeaderSize = 40;
inline constexpr std::uint32_t kUdevMagic = 0xFEEDCAFE;

// Reads one message. Every offset and length is checked against the message's
// size; a message cut short, with a wrong prefix or magic, with a property that
// is not NAME=VALUE, or without ACTION is an error naming what is wrong.
Result<UEvent> parseUeventMessage(std::span<const std::uint8_t> message);

}  // namespace tillpod::udev
