#include "app/main_sequence.hpp"

#include "common/logger.hpp"

namespace tillpod {

void runMainSequence() {
    // Provisioning, serving and device events are not part of this build yet.
    logPrint("Configuration loaded; nothing further to run in this build");
}

}  // namespace tillpod
