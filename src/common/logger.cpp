#include "common/logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <mutex>

#include "common/strprintf.hpp"

namespace tillpod {

namespace {

std::mutex& logMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<LogSink>& currentSink() {
    static std::shared_ptr<LogSink> sink = std::make_shared<FdLogSink>(STDERR_FILENO);
    return sink;
}

}  // namespace

void FdLogSink::write(std::string_view entry) {
    while (!entry.empty()) {
        const ssize_t n = ::write(fd_, entry.data(), entry.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report a failing log destination
        }
        entry.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string formatLogEntry(std::time_t when, std::string_view message) {
    std::tm local{};
    localtime_r(&when, &local);
    std::string entry = strprintf("%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                  local.tm_sec);
    entry.append(message);
    if (message.empty() || message.back() != '\n') entry.push_back('\n');
    return entry;
}

void setLogSink(std::shared_ptr<LogSink> sink) {
    std::lock_guard lock(logMutex());
    currentSink() = std::move(sink);
}

std::shared_ptr<LogSink> logSink() {
    std::lock_guard lock(logMutex());
    return currentSink();
}

void logPrint(std::string_view message) {
    const std::string entry = formatLogEntry(std::time(nullptr), message);
    std::lock_guard lock(logMutex());
    if (currentSink()) currentSink()->write(entry);
}

void logPrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string message = vstrprintf(format, args);
    va_end(args);
    logPrint(message);
}

}  // namespace tillpod
