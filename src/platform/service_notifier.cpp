#include "platform/service_notifier.hpp"

#include <systemd/sd-daemon.h>

#include <algorithm>

namespace tillpod {

namespace {

// One status line: a line feed would start another assignment.
std::string statusLine(std::string status) {
    std::replace(status.begin(), status.end(), '\n', ' ');
    return "STATUS=" + status;
}

void send(const std::string& message) {
    // Keeps NOTIFY_SOCKET in the environment: later calls need it.
    (void)sd_notify(0, message.c_str());
}

}  // namespace

void notifyReady(const std::string& status) { send("READY=1\n" + statusLine(status)); }

void notifyStatus(const std::string& status) { send(statusLine(status)); }

}  // namespace tillpod
