/*
 * Rebinds the shared configuration in one move after the binding succeeded, so values from before
 * and after never mix.
 */
#include "app/app_state.hpp"

#include "common/environment.hpp"
#include "common/process_exit.hpp"

namespace tillpod {

Config config;
Peripheral lineprint;

void loadEnvConfig() {
    auto bound = loadConfigFiles(processEnvironment());
    if (!bound) fatalf("Failed to load environment variable: %s\n", bound.error().message().c_str());
    config = std::move(*bound);
}

}  // namespace tillpod
