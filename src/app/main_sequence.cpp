/*
 * Settles provisioning first, since re-attaching listed peripherals needs the connection string,
 * then gives the main task to listenUdev, which never returns.
 */
#include "app/main_sequence.hpp"

#include "app/device_events.hpp"
#include "app/enrolment.hpp"
#include "app/provisioning.hpp"
#include "app/tillpod_server.hpp"
#include "common/process_exit.hpp"

namespace tillpod {

void runMainSequence() {
    checkState();
    auto matcher = getUdevMatcher();
    if (!matcher) fatal(matcher.error().message());
    addTillpod();
    addRegisteredPeripherals();
    listenUdev(std::move(*matcher));
}

}  // namespace tillpod
