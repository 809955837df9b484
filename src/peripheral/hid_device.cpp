#include "peripheral/hid_device.hpp"

#include <hidapi/hidapi.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "common/quote.hpp"
#include "common/strprintf.hpp"

namespace tillpod {

namespace {

// hidapi's enumeration and opening walk libusb's device list and initialise the
// library on first use; neither is safe to run twice at once. One lock for the
// whole process serialises them.
std::mutex& hidLock() {
    static std::mutex lock;
    return lock;
}

struct EnumerationFree {
    void operator()(hid_device_info* list) const { hid_free_enumeration(list); }
};

void appendUtf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

HidDeviceInfo copyInfo(const hid_device_info& from) {
    HidDeviceInfo info;
    if (from.path != nullptr) info.path = from.path;
    info.vendorId = from.vendor_id;
    info.productId = from.product_id;
    info.releaseNumber = from.release_number;
    info.serialNumber = wideToUtf8(from.serial_number);
    info.manufacturer = wideToUtf8(from.manufacturer_string);
    info.product = wideToUtf8(from.product_string);
    info.usagePage = from.usage_page;
    info.usage = from.usage;
    info.interfaceNumber = from.interface_number;
    return info;
}

}  // namespace

std::string wideToUtf8(const wchar_t* text) {
    std::string out;
    if (text == nullptr) return out;
    for (const wchar_t* p = text; *p != L'\0'; ++p) {
        // wchar_t is signed on some targets: a negative value becomes huge here
        // and is refused with the other out-of-range values.
        const auto c = static_cast<std::uint32_t>(*p);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {};
        appendUtf8(out, c);
    }
    return out;
}

std::string describeHidDevices(const std::vector<HidDeviceInfo>& devices) {
    std::string out = "[";
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const HidDeviceInfo& d = devices[i];
        if (i > 0) out.append(", ");
        out.append("{path=");
        appendQuoted(out, d.path);
        out.append(strprintf(" vendor_id=%04x product_id=%04x release_number=%04x serial_number=",
                             static_cast<unsigned>(d.vendorId), static_cast<unsigned>(d.productId),
                             static_cast<unsigned>(d.releaseNumber)));
        appendQuoted(out, d.serialNumber);
        out.append(" manufacturer=");
        appendQuoted(out, d.manufacturer);
        out.append(" product=");
        appendQuoted(out, d.product);
        out.append(strprintf(" usage_page=%04x usage=%04x interface_number=%d}",
                             static_cast<unsigned>(d.usagePage), static_cast<unsigned>(d.usage),
                             d.interfaceNumber));
    }
    out.push_back(']');
    return out;
}

std::vector<HidDeviceInfo> hidEnumerate(std::uint16_t vendorId, std::uint16_t productId) {
    std::vector<HidDeviceInfo> devices;
    std::unique_ptr<hid_device_info, EnumerationFree> list;
    {
        std::lock_guard guard(hidLock());
        list.reset(hid_enumerate(vendorId, productId));
    }
    // The list is private to this call once hid_enumerate has returned; it is
    // copied and freed right here.
    for (const hid_device_info* d = list.get(); d != nullptr; d = d->next) devices.push_back(copyInfo(*d));
    return devices;
}

Result<HidDevice> hidOpen(const HidDeviceInfo& info) {
    hid_device* handle = nullptr;
    {
        std::lock_guard guard(hidLock());
        handle = hid_open_path(info.path.c_str());
    }
    if (handle == nullptr) return fail("hidapi: failed to open device");
    return HidDevice(handle);
}

HidDevice::HidDevice(HidDevice&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

HidDevice& HidDevice::operator=(HidDevice&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

HidDevice::~HidDevice() { close(); }

void HidDevice::close() {
    if (handle_ != nullptr) hid_close(std::exchange(handle_, nullptr));
}

Error HidDevice::lastError() const {
    const std::string text = wideToUtf8(handle_ != nullptr ? hid_error(handle_) : nullptr);
    std::string message = "hidapi: ";
    message.append(text.empty() ? "unknown failure" : text);
    return Error(std::move(message));
}

Result<std::size_t> HidDevice::write(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return 0;
    if (handle_ == nullptr) return fail("hidapi: device is closed");
    const int written = hid_write(handle_, bytes.data(), bytes.size());
    if (written < 0) return fail(lastError());
    return static_cast<std::size_t>(written);
}

Result<std::size_t> HidDevice::read(std::span<std::uint8_t> buffer) {
    if (buffer.empty()) return 0;
    if (handle_ == nullptr) return fail("hidapi: device is closed");
    const int count = hid_read(handle_, buffer.data(), buffer.size());
    if (count < 0) return fail(lastError());
    return static_cast<std::size_t>(count);
}

Result<std::size_t> HidDevice::read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) {
    if (buffer.empty()) return 0;
    if (handle_ == nullptr) return fail("hidapi: device is closed");
    // hidapi takes an int of milliseconds, where -1 would mean "no limit".
    const auto limit = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT_MAX));
    const int count = hid_read_timeout(handle_, buffer.data(), buffer.size(), limit);
    if (count < 0) return fail(lastError());
    // hidapi answers 0 when the time ran out with no report queued. A report of
    // length 0 gives 0 as well and cannot be told apart; it leaves the buffer
    // unchanged either way, so it is counted as a read that got nothing.
    if (count == 0) return fail("hidapi: read timed out");
    return static_cast<std::size_t>(count);
}

}  // namespace tillpod
