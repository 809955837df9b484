#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/error.hpp"
#include "peripheral/hid_device.hpp"

namespace tillpod {

// The output report that pops the drawer, and the first bytes of its input reports.
inline constexpr std::uint8_t kDrawerOpenCommand = 0x01;
inline constexpr std::uint8_t kDrawerClosed = 0x00;
inline constexpr std::uint8_t kDrawerOpen = 0x80;

// How long "status" waits for each input report. A drawer that sends none would
// otherwise hold its queue for ever; a read that runs out of time counts as failed.
inline constexpr std::chrono::milliseconds kStatusReadTimeout{2000};

// A USB vendor or product number written as hexadecimal: one or more of 0-9, a-f,
// A-F (leading zeros allowed), no prefix, no sign, value at most ffff.
Result<std::uint16_t> parseUsbId(const std::string& text);

// The first HID interface of that vendor and product; a number 0 matches any
// vendor or any product. Error "can't find hid. vendor id: <vendorId>" when none.
Result<HidDeviceInfo> FindDeviceInfo(const std::string& vendorId, const std::string& productId);

}  // namespace tillpod
