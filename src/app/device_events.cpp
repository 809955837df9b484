#include "app/device_events.hpp"

#include <memory>
#include <variant>

#include "app/enrolment.hpp"
#include "app/signal_watcher.hpp"
#include "common/logger.hpp"
#include "common/process_exit.hpp"
#include "common/wait_forever.hpp"
#include "udev/uevent_monitor.hpp"

namespace tillpod {

namespace {

void handleEvent(const udev::UEvent& event) {
    const std::string name = displayName(event.property("MANUFACTURER"), event.property("PRODUCT"));
    if (event.action != "add") return;
    addDevice(event.property("VENDORID"), event.property("PRODUCTID"), name, event.property("DEVICETYPE"));
}

}  // namespace

Result<udev::UeventMatcher> getUdevMatcher(std::string_view rules) {
    auto matcher = udev::UeventMatcher::parse(rules);
    if (!matcher) return fail(matcher.error().wrap("wrong udev rule syntax, err"));
    return matcher;
}

void listenUdev(udev::UeventMatcher matcher) {
    logPrint("Monitoring UEvent kernel message to user-space...");
    auto connection = udev::UeventConnection::connect();
    if (!connection) fatal("Unable to connect to Netlink Kobject UEvent socket");

    auto monitorOutput = std::make_shared<udev::MonitorChannel>();
    // Lives as long as the process: this function never returns.
    static udev::UeventMonitor* monitor =
        new udev::UeventMonitor(std::move(*connection), monitorOutput, std::move(matcher));
    startSignalWatcher(monitor->stopHandle());

    while (auto output = monitorOutput->receive()) {
        if (const auto* error = std::get_if<Error>(&*output)) {
            logPrintln("UEvent monitor reported an error:", *error);
        } else {
            handleEvent(std::get<udev::UEvent>(*output));
        }
    }
    // Monitoring has ended for good; the queue servers go on serving.
    waitForever();
}

}  // namespace tillpod
