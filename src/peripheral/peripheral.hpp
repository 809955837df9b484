#pragma once

#include <string>

#include "apispec/types.hpp"
#include "common/action.hpp"
#include "common/error.hpp"
#include "tillpod/config.hpp"

namespace tillpod {

// One USB peripheral: which tillpod it belongs to, its USB ids as the device
// event or configuration gave them, and its kind. Filled once on the main task,
// then only read. The empty record stands for "no peripheral".
struct Peripheral {
    tillpod::TillpodId TillpodId = 0;
    std::string VendorId;
    std::string ProductId;
    std::string TypeIndicator;
    std::string Name;
    bool CanPrint = false;
    bool IsCashDrawer = false;

    friend bool operator==(const Peripheral&, const Peripheral&) = default;

    // "<tillpod id>-<vendor>-<product>": the queue name on the broker and the
    // identifier in the cloud.
    std::string GetQueue() const;

    // Cash drawer over HID (cash_drawer.cpp).
    Status SetDeviceHID(tillpod::TillpodId tillpodId, const std::string& vendorId, const std::string& productId,
                        const std::string& name);
    ActionReply CashDrawerOpen(const std::string& arg) const;
    ActionReply CashDrawerStatus(const std::string& arg) const;

    // Receipt printing through the spooler (printer.cpp).
    void SetDeviceLP(tillpod::TillpodId tillpodId, const std::string& vendorId, const std::string& productId,
                     const std::string& name);
    // Print submits one job; the others submit one job per command and report
    // the first failure of their jobs, which callers are free to drop.
    ActionReply Print(const std::string& payload) const;
    Status Println(const std::string& payload) const;
    Status InitPrint() const;
    Status Feed(int n) const;
    Status SetFontSize(int size) const;
    Status CutPaper() const;
    // The ten jobs of the activation receipt, each submitted whatever became of
    // the ones before; the first failure is returned.
    Status PrintActivationCode(const std::string& code) const;

    // Command dispatch (dispatch.cpp).
    ActionReply Action(const std::string& arg) const;

    // Registration with the cloud (registration.cpp).
    Result<apispec::TillpodPeripheralResponse> RegisterDevice(const Config& config) const;
};

}  // namespace tillpod
