#include "app/enrolment.hpp"

#include <algorithm>

#include "app/app_state.hpp"
#include "app/provisioning.hpp"
#include "app/served_queues.hpp"
#include "common/hex_digit.hpp"
#include "common/logger.hpp"
#include "common/quote.hpp"
#include "common/strprintf.hpp"
#include "peripheral/cash_drawer.hpp"
#include "tillpod/config_file.hpp"
#include "tillpod/reachability.hpp"

namespace tillpod {

namespace {

constexpr std::size_t kUsbIdLength = 4;

// Exactly four hexadecimal digits: what list entries, the HID lookup and the
// print queue names are built from.
bool isUsbId(const std::string& id) {
    return id.size() == kUsbIdLength && std::all_of(id.begin(), id.end(), [](char c) { return hexDigit(c) >= 0; });
}

// Whether this arrival can become a peripheral at all; logs why not.
bool acceptable(const std::string& vendorId, const std::string& productId, const std::string& deviceType) {
    if (deviceType != kCashDrawerType && deviceType != kReceiptPrinterType) {
        logPrintf("Ignoring a device of type %s: only %s and %s are handled", quoteText(deviceType).c_str(),
                  kCashDrawerType, kReceiptPrinterType);
        return false;
    }
    if (!isUsbId(vendorId) || !isUsbId(productId)) {
        logPrintf("Ignoring a device with vendor id %s and product id %s: each must be four hexadecimal digits",
                  quoteText(vendorId).c_str(), quoteText(productId).c_str());
        return false;
    }
    return true;
}

}  // namespace

std::string displayName(const std::string& manufacturer, const std::string& product) {
    return strprintf("%s - %s", manufacturer.c_str(), product.c_str());
}

std::string peripheralListEntry(const Peripheral& peripheral) { return peripheral.VendorId + peripheral.ProductId; }

bool isRegistered(const Peripheral& peripheral, const Config& config) {
    const std::string entry = peripheralListEntry(peripheral);
    return std::find(config.Peripherals.begin(), config.Peripherals.end(), entry) != config.Peripherals.end();
}

void addPeripheralToConfig(const Peripheral& peripheral, const Config& config) {
    std::vector<std::string> peripherals = config.Peripherals;
    peripherals.push_back(peripheralListEntry(peripheral));
    if (WriteConfig(config.Identifier, config.ActivationCode, strprintf("%d", config.TillpodId),
                    config.ConnectionString, peripherals, config.Token)) {
        loadEnvConfig();
    }
}

void addDevice(const std::string& vendorId, const std::string& productId, const std::string& name,
               const std::string& deviceType) {
    if (!acceptable(vendorId, productId, deviceType)) return;

    Peripheral peripheral;
    if (deviceType == kCashDrawerType) {
        if (auto filled = peripheral.SetDeviceHID(config.TillpodId, vendorId, productId, name); !filled) {
            logPrintln(filled.error());
            return;
        }
    } else {
        peripheral.SetDeviceLP(config.TillpodId, vendorId, productId, name);
        if (config.ConnectionString.empty()) {
            lineprint = peripheral;
            checkState();
            // Provisioning may have registered the tillpod just now: the record
            // must carry the id it has from now on.
            peripheral.SetDeviceLP(config.TillpodId, vendorId, productId, name);
        }
    }

    if (!CanPhoneHome(config) || config.Identifier.empty() || config.ConnectionString.empty()) return;

    if (!isRegistered(peripheral, config)) {
        if (auto registered = peripheral.RegisterDevice(config); !registered) {
            logPrintln(registered.error());
            return;
        }
        addPeripheralToConfig(peripheral, config);
    }

    const std::string queue = peripheral.GetQueue();
    // A drawer read or a print job takes its time: on the server's own task.
    servedQueues().serve(
        config.ConnectionString, queue,
        [peripheral = std::move(peripheral)](const std::string& request) { return peripheral.Action(request); },
        HandlerPlacement::ServingTask);
}

void addRegisteredPeripherals() {
    const std::vector<std::string> entries = config.Peripherals;
    for (const std::string& entry : entries) {
        if (entry.size() < 2 * kUsbIdLength) {
            logPrintf("Skipping the peripheral list entry %s: it must hold a 4-digit vendor id and a 4-digit "
                      "product id",
                      quoteText(entry).c_str());
            continue;
        }
        const std::string vendorId = entry.substr(0, kUsbIdLength);
        const std::string productId = entry.substr(kUsbIdLength, kUsbIdLength);
        const char* type = FindDeviceInfo(vendorId, productId) ? kCashDrawerType : kReceiptPrinterType;
        addDevice(vendorId, productId, "", type);
    }
}

}  // namespace tillpod
