#include "app/provisioning.hpp"

#include <thread>

#include "app/app_state.hpp"
#include "common/logger.hpp"
#include "tillpod/cloud_operations.hpp"
#include "tillpod/config_file.hpp"
#include "tillpod/reachability.hpp"

namespace tillpod {

namespace {

ProvisioningPauses pauses;

// Probed anew at every use: each guard starts with a probe of its own.
bool isOnline() { return CanPhoneHome(config); }
bool isActivated() { return !config.Identifier.empty(); }
bool isConnected() { return !config.ConnectionString.empty(); }
bool isAuthed() { return !config.Token.empty(); }

std::string idText(TillpodId id) { return std::to_string(id); }

}  // namespace

void setProvisioningPauses(ProvisioningPauses newPauses) { pauses = newPauses; }

void activateTillpod() {
    if (!isOnline()) return;
    auto registration = RegisterTillpod(config);
    if (!registration) return;  // already logged
    if (registration->ActivationCode.empty()) return;
    // A new registration starts without a connection string; peripherals and the
    // token stay as they were.
    if (WriteConfig(registration->DeviceIdentifier, registration->ActivationCode, idText(registration->TillpodId),
                    "", config.Peripherals, config.Token)) {
        loadEnvConfig();
    }
}

void awaitConnection() {
    for (;;) {
        loadEnvConfig();
        auto connectionString = PollingConnectionString(config);
        if (!connectionString) {
            std::this_thread::sleep_for(pauses.poll);
            continue;
        }
        if (!WriteConfig(config.Identifier, config.ActivationCode, idText(config.TillpodId), *connectionString,
                         config.Peripherals, config.Token)) {
            // The file could not be written (logged): poll again after the usual
            // pause rather than hammering the cloud from a tillpod with a bad disk.
            std::this_thread::sleep_for(pauses.poll);
            continue;
        }
        loadEnvConfig();
        return;
    }
}

void fetchToken() {
    const std::string token = TillpodToken(config);
    if (WriteConfig(config.Identifier, config.ActivationCode, idText(config.TillpodId), config.ConnectionString,
                    config.Peripherals, token)) {
        loadEnvConfig();
    }
}

void checkState() {
    while (!isOnline()) {
        logPrint("No internet connection");
        std::this_thread::sleep_for(pauses.offline);
    }
    if (isOnline() && !isActivated()) activateTillpod();
    if (isOnline() && isActivated() && !isConnected() && lineprint.CanPrint) {
        lineprint.PrintActivationCode(config.ActivationCode);
        awaitConnection();
    }
    if (isOnline() && isActivated() && isConnected() && !isAuthed()) fetchToken();
}

}  // namespace tillpod
