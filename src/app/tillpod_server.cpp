#include "app/tillpod_server.hpp"

#include "app/app_state.hpp"
#include "app/served_queues.hpp"
#include "tillpod/reachability.hpp"
#include "tillpod/tillpod_actions.hpp"

namespace tillpod {

void addTillpod() {
    if (!CanPhoneHome(config)) return;
    if (config.Identifier.empty()) return;
    if (config.ConnectionString.empty()) return;
    // Action answers at once and never blocks: it runs where the request is read.
    servedQueues().serve(config.ConnectionString, GetQueue(config), Action, HandlerPlacement::IoThread);
}

}  // namespace tillpod
