#include "app/main_sequence.hpp"

#include <future>

#include "app/provisioning.hpp"
#include "app/tillpod_server.hpp"

namespace tillpod {

void runMainSequence() {
    checkState();
    addTillpod();
    // Device events are not handled in this build: the main task only keeps the
    // process, and with it any queue server, alive.
    std::promise<void> never;
    never.get_future().wait();
}

}  // namespace tillpod
