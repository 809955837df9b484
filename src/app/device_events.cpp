#include "app/device_events.hpp"

#include <memory>
#include <variant>

#include "app/app_state.hpp"
#include "app/enrolment.hpp"
#include "app/signal_watcher.hpp"
#include "common/logger.hpp"
#include "common/process_exit.hpp"
#include "common/wait_forever.hpp"
#include "platform/resident_memory.hpp"
#include "udev/uevent_monitor.hpp"

namespace tillpod {

namespace {

PresentDeviceLister& presentDeviceLister() {
    static PresentDeviceLister lister = udev::listPresentDevices;
    return lister;
}

void handleEvent(const udev::UEvent& event) {
    const std::string name = displayName(event.property("MANUFACTURER"), event.property("PRODUCT"));
    if (event.action != "add") return;
    addDevice(event.property("VENDORID"), event.property("PRODUCTID"), name, event.property("DEVICETYPE"));
}

bool attached() { return !config.ConnectionString.empty(); }

void announcePresentDevices(const udev::UeventMatcher& matcher, const std::string& handledAlready = {});

// One arrival. When it brought the attachment (a receipt printer carried the
// activation code), the other devices present are announced again: a drawer
// that was there before the attachment was dropped then and is enrolled now.
// True when that happened.
bool handleArrival(const udev::UEvent& event, const udev::UeventMatcher& matcher) {
    const bool attachedBefore = attached();
    handleEvent(event);
    if (attachedBefore || !attached()) return false;
    announcePresentDevices(matcher, event.devpath);
    return true;
}

// Devices plugged in before the tillpod listened (at boot, udev announced them
// before the service started): each is handed over as its arrival would have
// been, but the one at `handledAlready`. A device whose queue is served
// already starts nothing new.
void announcePresentDevices(const udev::UeventMatcher& matcher, const std::string& handledAlready) {
    auto devices = presentDeviceLister()();
    if (!devices) {
        logPrintln("Unable to list the devices present:", devices.error());
        return;
    }
    for (const udev::UEvent& arrival : udev::arrivalsOf(*devices, matcher)) {
        if (!handledAlready.empty() && arrival.devpath == handledAlready) continue;
        // Announced again in full once the attachment came: nothing left to do here.
        if (handleArrival(arrival, matcher)) return;
    }
}

void logReceiveBuffer(int obtained) {
    const int asked = udev::kDefaultReceiveBuffer;
    if (obtained >= asked) {
        logPrintf("Device events are kept in a receive buffer of %d KiB", obtained / 1024);
    } else {
        logPrintf("Device events are kept in a receive buffer of %d KiB of the %d KiB asked for (the kernel's "
                  "limit net.core.rmem_max; events that arrive while tillpod is busy may be lost)",
                  obtained / 1024, asked / 1024);
    }
}

}  // namespace

Result<udev::UeventMatcher> getUdevMatcher(std::string_view rules) {
    auto matcher = udev::UeventMatcher::parse(rules);
    if (!matcher) return fail(matcher.error().wrap("wrong udev rule syntax, err"));
    return matcher;
}

void replacePresentDeviceListerForTests(PresentDeviceLister lister) { presentDeviceLister() = std::move(lister); }

void listenUdev(udev::UeventMatcher matcher) {
    logPrint("Monitoring UEvent kernel message to user-space...");
    auto connection = udev::UeventConnection::connect();
    if (!connection) fatal("Unable to connect to Netlink Kobject UEvent socket");
    logReceiveBuffer(connection->receiveBufferBytes());

    const udev::UeventMatcher presentFilter = matcher;
    auto monitorOutput = std::make_shared<udev::MonitorChannel>();
    // Lives as long as the process: this function never returns.
    static udev::UeventMonitor* monitor =
        new udev::UeventMonitor(std::move(*connection), monitorOutput, std::move(matcher));
    startSignalWatcher(monitor->stopHandle());

    // The socket listens already: a device that arrives from now on is in the
    // list, or its event waits in the socket, or both.
    announcePresentDevices(presentFilter);
    // Start-up is over (the queue servers do the same after their set-up).
    releaseStartUpMemory();
    while (auto output = monitorOutput->receive()) {
        if (const auto* error = std::get_if<Error>(&*output)) {
            logPrintln("UEvent monitor reported an error:", *error);
        } else {
            handleArrival(std::get<udev::UEvent>(*output), presentFilter);
        }
    }
    // Monitoring has ended for good; the queue servers go on serving.
    waitForever();
}

}  // namespace tillpod
