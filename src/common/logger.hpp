#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.hpp"

namespace tillpod {

// Where formatted log entries go. write() receives one whole entry
// ("YYYY/MM/DD HH:MM:SS message\n") and is always called under the logger's lock.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(std::string_view entry) = 0;
};

// Writes entries to a file descriptor the sink does not own (standard output or error).
class FdLogSink final : public LogSink {
public:
    explicit FdLogSink(int fd) : fd_(fd) {}
    void write(std::string_view entry) override;

private:
    int fd_;
};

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
