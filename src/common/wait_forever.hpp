#pragma once

#include <unistd.h>

namespace tillpod {

// Blocks the calling task until the process ends, sleeping in the kernel.
[[noreturn]] inline void waitForever() {
    for (;;) ::pause();
}

}  // namespace tillpod
