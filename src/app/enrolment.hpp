#pragma once

#include <string>

#include "peripheral/peripheral.hpp"
#include "tillpod/config.hpp"

namespace tillpod {

// Device type indicators of the device events.
inline constexpr const char* kCashDrawerType = "HID";
inline constexpr const char* kReceiptPrinterType = "LP";

// "MANUFACTURER - PRODUCT": what the cloud is told a peripheral is called.
std::string displayName(const std::string& manufacturer, const std::string& product);

// The peripheral's entry in the configuration's list: vendor id then product id.
std::string peripheralListEntry(const Peripheral& peripheral);

// Handles one device arrival on the main task: fills a record, hands a receipt
// printer to provisioning while the tillpod is not attached, enrols the device
// with the cloud and records it the first time, and serves its queue (once the
// cloud answers, when it does not now and the device is listed already). A
// cash drawer whose queue is served as a printer (listed, absent at start)
// gives that server the drawer's handler.
void addDevice(const std::string& vendorId, const std::string& productId, const std::string& name,
               const std::string& deviceType);

// Re-attaches the peripherals listed in `config`, in list order: a cash drawer
// when a HID device has the entry's ids, else a receipt printer.
void addRegisteredPeripherals();

// True when the peripheral's list entry is in `config`'s list.
bool isRegistered(const Peripheral& peripheral, const Config& config);

// Appends the peripheral's list entry, rewrites the configuration file and
// reloads `config` from it.
void addPeripheralToConfig(const Peripheral& peripheral, const Config& config);

}  // namespace tillpod
