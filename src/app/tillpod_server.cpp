#include "app/tillpod_server.hpp"

#include "app/app_state.hpp"
#include "app/provisioning.hpp"
#include "app/served_queues.hpp"
#include "tillpod/reachability.hpp"
#include "tillpod/tillpod_actions.hpp"

namespace tillpod {

void addTillpod() {
    if (config.Identifier.empty()) return;
    if (config.ConnectionString.empty()) return;
    const std::string queue = GetQueue(config);
    // Serving needs no cloud call: when the cloud does not answer now (a busy
    // network at boot), the queue is served once it does.
    BeforeServing before = CanPhoneHome(config) ? BeforeServing() : untilTheCloudAnswers(queue);
    // Action answers at once and never blocks: it runs where the request is read.
    servedQueues().serve(config.ConnectionString, queue, Action, HandlerPlacement::IoThread, std::move(before));
}

}  // namespace tillpod
