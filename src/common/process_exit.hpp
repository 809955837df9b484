#pragma once

#include <string_view>

namespace tillpod {

// Ends the process at once with the given status. Other tasks are not stopped or
// joined and static objects are not destroyed (they may still be in use by those
// tasks); stdio buffers are flushed.
[[noreturn]] void endProcess(int status);

// Logs the message as one entry and ends the process with status 1. Only the few
// places that decide that a failure cannot be worked around call this.
[[noreturn]] void fatal(std::string_view message);
[[noreturn]] void fatalf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tillpod
