/*
 * Runs each queue's server on its own thread and remembers, per queue name, the thread, an "ended"
 * flag and a swappable handler. When the serve function returns, its thread sets the flag and
 * lowers the running count, but the map entry stays until the next serve() for that name joins and
 * replaces it. The map has no lock, so its callers must share one thread; only the flag, the
 * handler pointer and the locked count cross threads.
 */
#include "app/served_queues.hpp"

#include <utility>

#include "common/logger.hpp"
#include "common/strprintf.hpp"
#include "platform/service_notifier.hpp"
#include "tillpod/queue_server.hpp"

namespace tillpod {

namespace {

// Returns the pointer by reference so that replaceServedQueuesForTests can swap the object; no
// destructor joins the servers at exit.
ServedQueues*& processQueues() {
    static ServedQueues* queues = new ServedQueues(Serve);
    return queues;
}

}  // namespace

void ServedQueues::RunningCount::change(int delta) {
    // Under the lock, so that the last status sent is the current count.
    const std::lock_guard guard(lock);
    servers += delta;
    notifyStatus(strprintf("Serving %d %s", servers, servers == 1 ? "queue" : "queues"));
}

ServedQueues::ServedQueues(ServeFunction serve) : serve_(std::move(serve)) {}

ServedQueues::~ServedQueues() {
    for (auto& [queue, server] : servers_) {
        if (server.task.joinable()) server.task.join();
    }
}

bool ServedQueues::isServed(const std::string& queue) const {
    const auto it = servers_.find(queue);
    return it != servers_.end() && !it->second.ended->load();
}

bool ServedQueues::serve(const std::string& host, const std::string& queue, ActionHandler action,
                         HandlerPlacement placement, BeforeServing before) {
    if (isServed(queue)) {
        logPrintf("Queue %s is served already", queue.c_str());
        return false;
    }
    if (const auto old = servers_.find(queue); old != servers_.end()) {
        // Its set-up failed and its task has returned (or is about to).
        old->second.task.join();
        // Must follow the join: destroying a joinable std::thread terminates the process. The
        // emplace below would also leave an existing key untouched.
        servers_.erase(old);
    }
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<CurrentAction> current;
    ActionHandler dispatch;
    if (action) {
        current = std::make_shared<CurrentAction>(std::make_shared<const ActionHandler>(std::move(action)));
        // Loads the handler anew for each request; the temporary shared_ptr keeps it alive until
        // the call returns, even if replaceAction swaps it meanwhile.
        dispatch = [current](const std::string& request) { return (*current->load())(request); };
    }
    // Counted before the thread exists, so a server that ends at once cannot take the count below
    // zero.
    running_->change(+1);
    std::thread task([serve = serve_, host, queue, dispatch = std::move(dispatch), placement, ended,
                      before = std::move(before), running = running_] {
        if (before) before();
        serve(host, queue, dispatch, placement);
        ended->store(true);
        running->change(-1);
    });
    servers_.emplace(queue, Server{std::move(task), std::move(ended), std::move(current)});
    return true;
}

bool ServedQueues::replaceAction(const std::string& queue, ActionHandler action) {
    const auto it = servers_.find(queue);
    if (it == servers_.end() || it->second.ended->load() || !it->second.action || !action) return false;
    it->second.action->store(std::make_shared<const ActionHandler>(std::move(action)));
    return true;
}

ServedQueues& servedQueues() { return *processQueues(); }

void replaceServedQueuesForTests(ServeFunction serve) {
    ServedQueues*& queues = processQueues();
    delete queues;  // before any server started: nothing to wait for
    queues = new ServedQueues(std::move(serve));
}

}  // namespace tillpod
