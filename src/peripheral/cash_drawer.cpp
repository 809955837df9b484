#include "peripheral/cash_drawer.hpp"

#include <array>
#include <vector>

#include "common/hex_digit.hpp"
#include "common/logger.hpp"
#include "common/strprintf.hpp"
#include "peripheral/peripheral.hpp"

namespace tillpod {

namespace {

// Looks the record's drawer up and opens it, logging what went wrong.
Result<HidDevice> openDrawer(const Peripheral& drawer) {
    auto info = FindDeviceInfo(drawer.VendorId, drawer.ProductId);
    if (!info) {
        logPrintln("Finding HID error: ", info.error());
        return fail(info.error());
    }
    auto device = hidOpen(*info);
    if (!device) {
        logPrintln("Open error: ", device.error());
        return fail(device.error());
    }
    return device;
}

ActionReply failedReply(Error error) { return ActionReply{"", std::move(error)}; }

}  // namespace

Result<std::uint16_t> parseUsbId(const std::string& text) {
    if (text.empty()) return fail(strprintf("parsing %s: malformed hexadecimal number", quoteText(text).c_str()));
    for (const char ch : text) {
        if (hexDigit(ch) < 0) {
            return fail(strprintf("parsing %s: malformed hexadecimal number", quoteText(text).c_str()));
        }
    }
    std::uint32_t value = 0;
    for (const char ch : text) {
        value = value * 16 + static_cast<std::uint32_t>(hexDigit(ch));
        if (value > 0xFFFF) return fail(strprintf("parsing %s: value out of range", quoteText(text).c_str()));
    }
    return static_cast<std::uint16_t>(value);
}

Result<HidDeviceInfo> FindDeviceInfo(const std::string& vendorId, const std::string& productId) {
    const auto vendor = parseUsbId(vendorId);
    if (!vendor) return fail(vendor.error());
    const auto product = parseUsbId(productId);
    if (!product) return fail(product.error());
    auto devices = hidEnumerate(*vendor, *product);
    if (devices.empty()) return fail(strprintf("can't find hid. vendor id: %s", vendorId.c_str()));
    return std::move(devices.front());
}

Status Peripheral::SetDeviceHID(tillpod::TillpodId tillpodId, const std::string& vendorId,
                                const std::string& productId, const std::string& name) {
    if (auto vendor = parseUsbId(vendorId); !vendor) return fail(vendor.error());
    if (auto product = parseUsbId(productId); !product) return fail(product.error());

    // Every HID device present, whatever its vendor and product: the drawer itself
    // is looked up afresh by each command.
    const std::vector<HidDeviceInfo> devices = hidEnumerate(0, 0);
    logPrintln("HID devices:", describeHidDevices(devices));
    if (devices.empty()) return fail("device not found");

    TillpodId = tillpodId;
    VendorId = vendorId;
    ProductId = productId;
    Name = name;
    TypeIndicator = "cash_drawer";
    IsCashDrawer = true;
    CanPrint = false;
    return {};
}

ActionReply Peripheral::CashDrawerOpen(const std::string& /*arg*/) const {
    auto device = openDrawer(*this);
    if (!device) return failedReply(device.error());

    // The first byte is non-zero, so hidapi takes it as the report number and
    // sends the buffer unchanged: the drawer receives exactly the byte 01.
    const std::array<std::uint8_t, 1> command{kDrawerOpenCommand};
    const auto written = device->write(command);
    if (!written) {
        logPrintln("Write failed:", written.error());
        return failedReply(written.error());
    }
    logPrintf("Written %d bytes\n", static_cast<int>(*written));
    return ActionReply{"OK", std::nullopt};
}

ActionReply Peripheral::CashDrawerStatus(const std::string& /*arg*/) const {
    auto device = openDrawer(*this);
    if (!device) return failedReply(device.error());

    // Preset to a value that means neither open nor closed: when no read gets a
    // report, the answer is "unknown status".
    std::array<std::uint8_t, 1> state{0x01};
    // The first read's outcome is not looked at: its byte counts only when the
    // second read gets no report.
    (void)device->read(state, kStatusReadTimeout);
    if (const auto second = device->read(state, kStatusReadTimeout); !second) {
        logPrintln("Unable to read status: ", second.error());
    }
    device->close();

    switch (state[0]) {
        case kDrawerClosed:
            return ActionReply{"closed", std::nullopt};
        case kDrawerOpen:
            return ActionReply{"open", std::nullopt};
        default:
            return failedReply(Error("unknown status"));
    }
}

}  // namespace tillpod
