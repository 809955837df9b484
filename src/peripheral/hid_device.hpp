#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/quote.hpp"

// hidapi's opaque device type; its header stays out of the rest of the program.
struct hid_device_;

namespace tillpod {

// One HID interface found by an enumeration, copied out of hidapi's list.
struct HidDeviceInfo {
    // The backend's identification of the USB device and interface; what open uses.
    std::string path;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t releaseNumber = 0;
    std::string serialNumber;
    std::string manufacturer;
    std::string product;
    std::uint16_t usagePage = 0;
    std::uint16_t usage = 0;
    int interfaceNumber = 0;

    friend bool operator==(const HidDeviceInfo&, const HidDeviceInfo&) = default;
};

// UTF-8 form of a NUL-terminated wide string from hidapi. A null pointer, or a
// string holding anything that is not a Unicode scalar value, gives "".
std::string wideToUtf8(const wchar_t* text);


// A one-line, human-readable account of a list of descriptions, for the log.
// Texts from the device are quoted with control characters escaped, so the
// account always stays on one line.
std::string describeHidDevices(const std::vector<HidDeviceInfo>& devices);

// Every HID interface of every matching USB device, in hidapi's order; a number 0
// matches any vendor or any product. Empty when nothing matches.
std::vector<HidDeviceInfo> hidEnumerate(std::uint16_t vendorId, std::uint16_t productId);

// An open HID device. Closed on destruction; close() may be called any number of
// times. Reads and writes on different devices may run in parallel.
class HidDevice {
public:
    HidDevice() = default;
    HidDevice(HidDevice&& other) noexcept;
    HidDevice& operator=(HidDevice&& other) noexcept;
    HidDevice(const HidDevice&) = delete;
    HidDevice& operator=(const HidDevice&) = delete;
    ~HidDevice();

    bool isOpen() const { return handle_ != nullptr; }

    // Sends the bytes unchanged as one report (a non-zero first byte is the report
    // number). Returns the count hidapi reports as written. Nothing is sent for an
    // empty sequence.
    Result<std::size_t> write(std::span<const std::uint8_t> bytes);

    // Takes the oldest input report not read yet into the buffer (at most its
    // length), waiting for one without limit. An empty buffer reads nothing.
    Result<std::size_t> read(std::span<std::uint8_t> buffer);

    // As read(), but a report that does not arrive within `timeout` is an error.
    Result<std::size_t> read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout);

    void close();

private:
    friend Result<HidDevice> hidOpen(const HidDeviceInfo& info);
    explicit HidDevice(hid_device_* handle) : handle_(handle) {}

    Error lastError() const;

    hid_device_* handle_ = nullptr;
};

// Opens the interface that the description's path names.
// Error: "hidapi: failed to open device".
Result<HidDevice> hidOpen(const HidDeviceInfo& info);

}  // namespace tillpod
