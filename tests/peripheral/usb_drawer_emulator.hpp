#pragma once

// USB HID cash drawers emulated under umockdev, for tests that run the real
// hidapi-libusb and libusb code. The test program must run under
// umockdev-wrapper (libumockdev-preload), and the emulator must exist before
// hidapi is first used in the process: libusb learns the device list when it
// starts.
//
// Each drawer is a USB device (sysfs attributes with its descriptors, node
// /dev/bus/usb/001/NNN) whose usbfs ioctls are answered here: capabilities,
// driver query (none bound), claiming and releasing the interface, control
// transfers (string, device, configuration and report descriptors, SET_REPORT,
// GET_REPORT, SET_IDLE; everything else stalls), interrupt transfers (OUT is
// recorded, IN is held until an input report is queued), reaping and discarding.

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace tillpod::testing {

struct EmulatedDrawer {
    std::string sysName;  // "1-1": bus 1, port 1, so hidapi's path is "1-1:1.0"
    int devnum = 2;       // the node is /dev/bus/usb/001/<devnum>
    std::uint16_t vendorId = 0x0fe6;
    std::uint16_t productId = 0x811e;
    // With an interrupt OUT endpoint hidapi writes there; without one it sends
    // output reports as SET_REPORT requests on the control endpoint.
    bool outEndpoint = true;
    std::u16string manufacturer;
    std::u16string product;
    std::u16string serialNumber;  // empty: the device has no serial number string
};

// What a drawer received as a SET_REPORT request.
struct SetReport {
    std::uint16_t value = 0;  // report type << 8 | report number
    std::uint16_t index = 0;  // interface
    std::vector<std::uint8_t> data;

    friend bool operator==(const SetReport&, const SetReport&) = default;
};

// How a test failure shows it.
void PrintTo(const SetReport& report, std::ostream* out);

class UsbDrawerEmulator {
public:
    // Null, with the reason in `why`, when the emulation cannot be set up (for
    // instance when the program does not run under umockdev-wrapper).
    static std::unique_ptr<UsbDrawerEmulator> create(const std::vector<EmulatedDrawer>& drawers, std::string& why);
    ~UsbDrawerEmulator();
    UsbDrawerEmulator(const UsbDrawerEmulator&) = delete;
    UsbDrawerEmulator& operator=(const UsbDrawerEmulator&) = delete;

    static std::string nodeOf(const EmulatedDrawer& drawer);

    // Input reports the drawer sends, in order, one per IN transfer, from now on.
    void queueInputReports(const std::string& node, const std::vector<std::vector<std::uint8_t>>& reports);
    // Faults: claiming the interface fails with EBUSY (another program has it),
    // and output reports stall (on the OUT endpoint or as SET_REPORT).
    void setFaults(const std::string& node, bool claimBusy, bool stallOutput);
    // Sets what is recorded below back to nothing, drops reports not sent yet and
    // clears the faults.
    void clearRecords();

    // Data of every interrupt OUT transfer the drawer received.
    std::vector<std::vector<std::uint8_t>> interruptOut(const std::string& node) const;
    std::vector<SetReport> setReports(const std::string& node) const;
    // How often the HID interface was claimed and released.
    int claims(const std::string& node) const;
    int releases(const std::string& node) const;
    // Input reports queued but not sent (yet).
    std::size_t reportsPending(const std::string& node) const;
    // Requests the emulation did not expect ("ioctl 0x..." and the like).
    std::vector<std::string> unexpected() const;

    struct Impl;

private:
    explicit UsbDrawerEmulator(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tillpod::testing
