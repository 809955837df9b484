#include "app/main_sequence.hpp"

#include "app/provisioning.hpp"
#include "common/logger.hpp"

namespace tillpod {

void runMainSequence() {
    checkState();
    // Serving and device events are not part of this build yet.
    logPrint("Provisioning done; nothing further to run in this build");
}

}  // namespace tillpod
