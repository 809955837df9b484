#pragma once

#include "peripheral/peripheral.hpp"
#include "tillpod/config.hpp"
#include "tillpod/config_file.hpp"

namespace tillpod {

// Process-wide state owned by the main task. No other task reads or writes these;
// tasks started from the main task receive copies of what they need.

// The bound configuration; refilled by every loadEnvConfig().
extern Config config;

// The receipt printer that the activation code is printed on; the empty record
// until a receipt printer arrives.
extern Peripheral lineprint;

// Loads `.env` and `tillpod.conf` into the process environment table and binds it
// to `config`. Ends the process with status 1 when binding fails.
void loadEnvConfig();

}  // namespace tillpod
