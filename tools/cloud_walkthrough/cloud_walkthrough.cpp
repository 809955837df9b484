// Holds the cloud conversation of a first start, through tillpod's own cloud
// operations, against the cloud configured in the working directory's .env and
// tillpod.conf: registration, polling until the tillpod is attached, the token
// and the registration of one example receipt printer. It stores nothing; the
// demo uses it to show the cloud client at work against the simulator.
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "apispec/http.hpp"
#include "common/environment.hpp"
#include "common/logger.hpp"
#include "peripheral/peripheral.hpp"
#include "tillpod/cloud_operations.hpp"
#include "tillpod/config_file.hpp"

int main() {
    using namespace tillpod;
    setLogSink(std::make_shared<FdLogSink>(STDOUT_FILENO));

    auto loaded = loadConfigFiles(processEnvironment());
    if (!loaded) {
        logPrintln("cannot load the configuration:", loaded.error());
        return 1;
    }
    Config config = *loaded;
    logPrintf("walkthrough: registering with %s", apispec::redactUrl(config.CoreApiUrl).c_str());
    auto registration = RegisterTillpod(config);
    if (!registration) return 1;
    logPrintf("walkthrough: tillpod id %d, device identifier %s, activation code %s",
              static_cast<int>(registration->TillpodId), registration->DeviceIdentifier.c_str(),
              registration->ActivationCode.c_str());
    config.TillpodId = registration->TillpodId;
    config.Identifier = registration->DeviceIdentifier;
    config.ActivationCode = registration->ActivationCode;

    logPrint("walkthrough: waiting for an operator to attach the tillpod (polling every 2 s)");
    constexpr int kPolls = 30;
    for (int poll = 1;; ++poll) {
        auto connection = PollingConnectionString(config);
        if (connection) {
            config.ConnectionString = *connection;
            break;
        }
        if (poll == kPolls) {
            logPrint("walkthrough: not attached; giving up");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    logPrintf("walkthrough: attached; broker %s", apispec::redactUrl(config.ConnectionString).c_str());

    config.Token = TillpodToken(config);
    logPrintf("walkthrough: bearer token received (%zu characters)", config.Token.size());

    Peripheral printer;
    printer.TillpodId = config.TillpodId;
    printer.VendorId = "0fe6";
    printer.ProductId = "811e";
    printer.TypeIndicator = "receipt_printer";
    printer.Name = "Example receipt printer";
    printer.CanPrint = true;
    auto enrolled = printer.RegisterDevice(config);
    if (!enrolled) {
        logPrintln(enrolled.error());
        return 1;
    }
    logPrintf("walkthrough: peripheral %s registered as %s, status %s", enrolled->Identifier.c_str(),
              enrolled->Type.c_str(), enrolled->Status.c_str());
    return 0;
}
