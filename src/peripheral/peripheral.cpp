/*
 * Joins a peripheral's stored ids into one queue name.
 */
#include "peripheral/peripheral.hpp"

#include "common/strprintf.hpp"

namespace tillpod {

std::string Peripheral::GetQueue() const {
    // USB ids keep their spelling: "04b8" and "4B8" give different names.
    return strprintf("%d-%s-%s", static_cast<int>(TillpodId), VendorId.c_str(), ProductId.c_str());
}

}  // namespace tillpod
