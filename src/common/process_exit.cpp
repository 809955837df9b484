#include "common/process_exit.hpp"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "common/logger.hpp"
#include "common/strprintf.hpp"

namespace tillpod {

void endProcess(int status) {
    // Entries that a connection's I/O thread queued get a moment to go out.
    flushLog(std::chrono::seconds(1));
    std::fflush(nullptr);
    ::_exit(status);
}

void fatal(std::string_view message) {
    logPrint(message);
    endProcess(1);
}

void fatalf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string message = vstrprintf(format, args);
    va_end(args);
    fatal(message);
}

}  // namespace tillpod
