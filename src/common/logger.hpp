#pragma once

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.hpp"

namespace tillpod {

// Where formatted log entries go. write() and tryWrite() receive one whole
// entry ("YYYY/MM/DD HH:MM:SS message\n") and are always called under the
// logger's lock.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(std::string_view entry) = 0;
    // Writes the entry whole only when that cannot wait for the destination (a
    // full pipe, a busy log daemon, a terminal); false when it was not written.
    virtual bool tryWrite(std::string_view entry) {
        (void)entry;
        return false;
    }
};

// Writes entries to a file descriptor the sink does not own (standard output or error).
class FdLogSink final : public LogSink {
public:
    explicit FdLogSink(int fd) : fd_(fd) {}
    void write(std::string_view entry) override;
    // A regular file or /dev/null takes the entry at once; a pipe when it has
    // room for it (entries up to PIPE_BUF bytes go in whole); a datagram socket
    // when its queue does. Terminals and stream sockets are left to the writer
    // task.
    bool tryWrite(std::string_view entry) override;

private:
    enum class Kind { Unknown, Direct, Pipe, Datagram, Deferred };
    int fd_;
    Kind kind_ = Kind::Unknown;  // found at the first tryWrite
};

// While it lives, the calling thread's log entries never wait: not for the
// logger's lock, nor for the destination. An entry that cannot be written at
// once (the lock is busy, or the sink's tryWrite says no) goes to a queue that
// a writer task empties; a thread's entries keep their order. For a
// connection's I/O thread, whose stall would stall the broker traffic.
class NonBlockingLogScope {
public:
    NonBlockingLogScope();
    ~NonBlockingLogScope();
    NonBlockingLogScope(const NonBlockingLogScope&) = delete;
    NonBlockingLogScope& operator=(const NonBlockingLogScope&) = delete;

private:
    bool previous_;
};

// Waits, at most `timeout`, until the entries queued for the writer task have
// been written: before the process ends, and for tests that read the log.
void flushLog(std::chrono::milliseconds timeout = std::chrono::seconds(2));

// "YYYY/MM/DD HH:MM:SS message" in local time, with a line feed added unless the
// message already ends with one.
std::string formatLogEntry(std::time_t when, std::string_view message);

// The process-wide logger. Starts on standard error; start-up may redirect it once.
void setLogSink(std::shared_ptr<LogSink> sink);
std::shared_ptr<LogSink> logSink();

void logPrint(std::string_view message);
void logPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

namespace detail {
inline std::string logOperand(std::string_view text) { return std::string(text); }
inline std::string logOperand(const std::string& text) { return text; }
inline std::string logOperand(const char* text) { return text; }
inline std::string logOperand(const Error& error) { return error.message(); }
template <class T>
    requires std::is_arithmetic_v<T>
std::string logOperand(T value) {
    return std::to_string(value);
}
}  // namespace detail

// One entry made of several operands separated by blanks; an error prints as its text.
template <class... Operands>
void logPrintln(const Operands&... operands) {
    std::string message;
    bool first = true;
    ((message += (first ? "" : " "), message += detail::logOperand(operands), first = false), ...);
    logPrint(message);
}

}  // namespace tillpod
