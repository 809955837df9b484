#include "app/tillpod_server.hpp"

#include <thread>

#include "app/app_state.hpp"
#include "tillpod/queue_server.hpp"
#include "tillpod/reachability.hpp"
#include "tillpod/tillpod_actions.hpp"

namespace tillpod {

void addTillpod() {
    if (!CanPhoneHome(config)) return;
    if (config.Identifier.empty()) return;
    if (config.ConnectionString.empty()) return;
    // The task gets copies: `config` belongs to the main task.
    std::string host = config.ConnectionString;
    std::string queue = GetQueue(config);
    // Owned by the process for its whole life by design: a server that has set
    // up never returns, and one whose set-up failed ends by itself.
    std::thread([host = std::move(host), queue = std::move(queue)] { Serve(host, queue, Action); }).detach();
}

}  // namespace tillpod
