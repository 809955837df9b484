#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/action.hpp"
#include "tillpod/queue_server.hpp"

namespace tillpod {

// How one queue server runs on its task: returns only when its set-up failed.
using ServeFunction = std::function<void(const std::string& host, const std::string& queue, ActionHandler action,
                                         HandlerPlacement placement)>;

// What a server's task does before the set-up (wait until the cloud answers,
// say); the queue counts as served meanwhile.
using BeforeServing = std::function<void()>;

// The queue servers of the process, at most one per queue name: a device that
// arrives again while its queue is served starts nothing new. A server whose
// set-up failed has ended, and the next arrival starts another. A running
// server's action handler can be replaced (a listed cash drawer that was served
// as a printer because it was absent at start arrives). Used by the main task
// only. The service manager's status line says how many servers run.
class ServedQueues {
public:
    explicit ServedQueues(ServeFunction serve);
    // Servers run for the life of the process; tests that build their own
    // instance must make their serve function return before this runs.
    ~ServedQueues();
    ServedQueues(const ServedQueues&) = delete;
    ServedQueues& operator=(const ServedQueues&) = delete;

    // Starts a server for `queue` on a task of its own, with copies of the
    // arguments, unless one is running for that name. True when it started one.
    // `before`, when given, runs first on that task.
    bool serve(const std::string& host, const std::string& queue, ActionHandler action,
               HandlerPlacement placement = HandlerPlacement::ServingTask, BeforeServing before = {});
    bool isServed(const std::string& queue) const;

    // Hands the requests that the running server of `queue` takes from now on
    // to `action` instead (one that is being handled finishes with the old
    // one). False, and nothing changes, when no server runs for that name or it
    // was started without a handler.
    bool replaceAction(const std::string& queue, ActionHandler action);

private:
    // The handler a server calls, swapped whole while the server runs.
    using CurrentAction = std::atomic<std::shared_ptr<const ActionHandler>>;
    struct Server {
        std::thread task;
        std::shared_ptr<std::atomic<bool>> ended;
        std::shared_ptr<CurrentAction> action;  // null for a server without a handler
    };
    // Servers started and not ended; shared with their tasks, which count
    // themselves out when their set-up failed.
    struct RunningCount {
        std::mutex lock;
        int servers = 0;
        void change(int delta);
    };

    ServeFunction serve_;
    std::shared_ptr<RunningCount> running_ = std::make_shared<RunningCount>();
    std::map<std::string, Server> servers_;
};

// The process's servers, running `Serve`. Never destroyed: the servers it
// started run until the process ends.
ServedQueues& servedQueues();

// Makes the process's servers run `serve`; for tests, before any server started.
void replaceServedQueuesForTests(ServeFunction serve);

}  // namespace tillpod
