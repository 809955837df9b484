#pragma once

#include <string>

namespace tillpod {

// Tells the service manager how the service is doing (a unit of Type=notify):
// readiness, and a one-line status that `systemctl status` shows. Each call
// does nothing when the process was not started with NOTIFY_SOCKET, and a
// failed send is ignored: the service works the same without a manager.
void notifyReady(const std::string& status);
void notifyStatus(const std::string& status);

}  // namespace tillpod
