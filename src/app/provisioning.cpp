#include "app/provisioning.hpp"

#include <thread>

#include "apispec/curl_library.hpp"
#include "app/app_state.hpp"
#include "common/logger.hpp"
#include "common/strprintf.hpp"
#include "platform/service_notifier.hpp"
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

// Prints the activation receipt on `lineprint`; false, logged, when a job of it failed.
bool printActivationReceipt() {
    const Status printed = lineprint.PrintActivationCode(config.ActivationCode);
    if (printed) return true;
    logPrintf("Failed to print the activation code: %s; it is printed again at the next poll",
              printed.error().message().c_str());
    return false;
}

// Waits until the cloud answers the reachability probe. A URL without a host
// gives the probe nothing to reach: that is said once, not at every pass.
void waitForTheCloud() {
    bool noHostReported = false;
    bool offlineReported = false;
    while (!isOnline()) {
        const std::string host = reachabilityHost(config);
        if (!offlineReported) {
            notifyStatus(host.empty() ? strprintf("Offline: %s has no host", kKeyCoreApiUrl)
                                      : strprintf("Offline: no answer from %s", host.c_str()));
            offlineReported = true;
        }
        if (!host.empty()) {
            logPrint("No internet connection");
        } else if (!noHostReported) {
            logPrintf("%s has no host, so the cloud cannot be reached: it must have the form scheme://host/path",
                      kKeyCoreApiUrl);
            noHostReported = true;
        }
        std::this_thread::sleep_for(pauses.offline);
    }
}

// Where provisioning stopped, for the service manager's status line. Once
// attached, the queue servers report what they serve.
void reportProvisioningState() {
    if (!isActivated()) {
        notifyStatus("Not registered with the cloud (see the log); tried again when a receipt printer arrives");
    } else if (!isConnected()) {
        notifyStatus(strprintf("Registered as tillpod %d, activation code %s; waiting for a receipt printer to "
                               "print it on",
                               config.TillpodId, config.ActivationCode.c_str()));
    } else {
        notifyStatus("Attached");
    }
}

}  // namespace

void setProvisioningPauses(ProvisioningPauses newPauses) { pauses = newPauses; }

std::function<void()> untilTheCloudAnswers(const std::string& queue) {
    return [host = reachabilityHost(config), queue, pause = pauses.offline] {
        logPrintf("The cloud does not answer; queue %s is served once it does", queue.c_str());
        do {
            std::this_thread::sleep_for(pause);
        } while (!probeHost(host));
    };
}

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
    // libcurl is loaded only while a cloud call needs it; the polls keep it
    // loaded between them, so that they share one connection.
    const auto keepLoaded = apispec::loadCurl();
    PollErrorLog cloudErrors;
    notifyStatus(strprintf("Registered as tillpod %d; waiting for the attachment, activation code %s",
                           config.TillpodId, config.ActivationCode.c_str()));
    // Until one whole receipt has been printed, every poll is preceded by a new one.
    bool receiptPrinted = !lineprint.CanPrint;
    for (;;) {
        loadEnvConfig();
        if (!receiptPrinted) receiptPrinted = printActivationReceipt();
        auto connectionString = PollingConnectionString(config, cloudErrors);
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
    waitForTheCloud();
    if (isOnline() && !isActivated()) activateTillpod();
    // awaitConnection prints the activation receipt before its first poll.
    if (isOnline() && isActivated() && !isConnected() && lineprint.CanPrint) awaitConnection();
    if (isOnline() && isActivated() && isConnected() && !isAuthed()) fetchToken();
    reportProvisioningState();
}

}  // namespace tillpod
