#include "peripheral/peripheral.hpp"

namespace tillpod {

// A request matches a command only byte for byte: no trimming, letter case counts.
ActionReply Peripheral::Action(const std::string& arg) const {
    if (IsCashDrawer) {
        if (arg == "open") return CashDrawerOpen(arg);
        if (arg == "status") return CashDrawerStatus(arg);
        return {};
    }
    if (CanPrint) return Print(arg);
    return {};
}

}  // namespace tillpod
