#pragma once

#include "udev/uevent_monitor.hpp"

namespace tillpod {

// From now on SIGINT, SIGTERM and SIGQUIT, whichever thread they land on, make
// a task of its own log "Shutting down Tillpod...", stop the device-event
// monitor and end the process with status 0. Until this is called the three
// signals keep their default action. Called once.
void startSignalWatcher(udev::MonitorStopHandle monitor);

}  // namespace tillpod
