#include "app/enrolment.hpp"

#include <algorithm>
#include <set>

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

namespace {

// Queues of listed peripherals that are served as receipt printers because no
// HID device had their ids at start. A cash drawer that arrives for one of them
// takes its server over. Main task only.
std::set<std::string> printerFallbackQueues;

// addDevice, told whether the device type is the fallback of a listed entry.
void attachDevice(const std::string& vendorId, const std::string& productId, const std::string& name,
                  const std::string& deviceType, bool printerFallback) {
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

    if (config.Identifier.empty() || config.ConnectionString.empty()) return;
    const bool online = CanPhoneHome(config);
    if (!isRegistered(peripheral, config)) {
        // Enrolment needs the cloud; the device's next arrival tries again.
        if (!online) return;
        if (auto registered = peripheral.RegisterDevice(config); !registered) {
            logPrintln(registered.error());
            return;
        }
        addPeripheralToConfig(peripheral, config);
    }

    const std::string queue = peripheral.GetQueue();
    const bool isDrawer = peripheral.IsCashDrawer;
    ActionHandler action = [peripheral = std::move(peripheral)](const std::string& request) {
        return peripheral.Action(request);
    };
    if (isDrawer && printerFallbackQueues.erase(queue) > 0 && servedQueues().replaceAction(queue, action)) {
        logPrintf("Queue %s serves the cash drawer from now on", queue.c_str());
        return;
    }
    // Serving a listed peripheral needs no cloud call: when the cloud does not
    // answer now, the queue is served once it does.
    BeforeServing before = online ? BeforeServing() : untilTheCloudAnswers(queue);
    // A drawer read or a print job takes its time: on the server's own task.
    const bool started = servedQueues().serve(config.ConnectionString, queue, std::move(action),
                                              HandlerPlacement::ServingTask, std::move(before));
    if (started && printerFallback) printerFallbackQueues.insert(queue);
}

}  // namespace

void addDevice(const std::string& vendorId, const std::string& productId, const std::string& name,
               const std::string& deviceType) {
    attachDevice(vendorId, productId, name, deviceType, false);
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
        const bool drawerPresent = FindDeviceInfo(vendorId, productId).has_value();
        attachDevice(vendorId, productId, "", drawerPresent ? kCashDrawerType : kReceiptPrinterType, !drawerPresent);
    }
}

}  // namespace tillpod
