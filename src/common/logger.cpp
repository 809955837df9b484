#include "common/logger.hpp"

#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <deque>
#include <mutex>
#include <thread>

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

thread_local bool nonBlockingThread = false;

// Entries queued by non-blocking threads and not yet written.
std::atomic<std::size_t> outstandingEntries{0};

// The queue of entries that a non-blocking thread could not write at once,
// and the task that writes them. Created on first use and owned for the life
// of the process by design, like the logger itself: it may be needed until the
// process ends.
class DeferredLog {
public:
    static DeferredLog& instance() {
        static DeferredLog* log = new DeferredLog();
        return *log;
    }

    void add(std::string entry) {
        {
            std::lock_guard lock(mutex_);
            if (entries_.size() >= kLimit) {
                ++dropped_;
                return;
            }
            entries_.push_back(std::move(entry));
            ++outstandingEntries;
            if (!writer_.joinable()) writer_ = std::thread([this] { run(); });
        }
        queued_.notify_one();
    }

    void flush(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        written_.wait_for(lock, timeout, [&] { return entries_.empty() && dropped_ == 0 && !writing_; });
    }

private:
    // A log that cannot keep up loses entries rather than memory.
    static constexpr std::size_t kLimit = 1024;

    void run() {
        for (;;) {
            std::deque<std::string> batch;
            std::size_t dropped = 0;
            {
                std::unique_lock lock(mutex_);
                queued_.wait(lock, [&] { return !entries_.empty() || dropped_ > 0; });
                batch.swap(entries_);
                dropped = std::exchange(dropped_, 0);
                writing_ = true;
            }
            {
                std::lock_guard lock(logMutex());
                const auto& sink = currentSink();
                for (const auto& entry : batch) {
                    if (sink) sink->write(entry);
                }
                if (dropped > 0 && sink) {
                    sink->write(formatLogEntry(std::time(nullptr),
                                               strprintf("%zu log entries were dropped: the log could not keep up",
                                                         dropped)));
                }
            }
            outstandingEntries -= batch.size();
            {
                std::lock_guard lock(mutex_);
                writing_ = false;
            }
            written_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable written_;
    std::deque<std::string> entries_;
    std::size_t dropped_ = 0;
    bool writing_ = false;
    std::thread writer_;  // never joined: see above
};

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

bool FdLogSink::tryWrite(std::string_view entry) {
    if (kind_ == Kind::Unknown) {
        struct stat st {};
        int type = 0;
        socklen_t length = sizeof type;
        if (::fstat(fd_, &st) != 0) {
            kind_ = Kind::Deferred;
        } else if (S_ISREG(st.st_mode) || (S_ISCHR(st.st_mode) && !::isatty(fd_))) {
            kind_ = Kind::Direct;
        } else if (S_ISFIFO(st.st_mode)) {
            kind_ = Kind::Pipe;
        } else if (S_ISSOCK(st.st_mode) && ::getsockopt(fd_, SOL_SOCKET, SO_TYPE, &type, &length) == 0 &&
                   type == SOCK_DGRAM) {
            kind_ = Kind::Datagram;
        } else {
            kind_ = Kind::Deferred;
        }
    }
    switch (kind_) {
        case Kind::Direct:
            write(entry);
            return true;
        case Kind::Pipe: {
            // With room for one more buffer a write of up to PIPE_BUF bytes
            // goes in whole without waiting.
            if (entry.size() > PIPE_BUF) return false;
            pollfd room{fd_, POLLOUT, 0};
            if (::poll(&room, 1, 0) != 1 || (room.revents & POLLOUT) == 0) return false;
            const ssize_t n = ::write(fd_, entry.data(), entry.size());
            return n >= 0 || errno != EAGAIN;  // other errors: the entry is lost, as write() would lose it
        }
        case Kind::Datagram: {
            const ssize_t n = ::send(fd_, entry.data(), entry.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            return n >= 0;
        }
        default:
            return false;
    }
}

NonBlockingLogScope::NonBlockingLogScope() : previous_(nonBlockingThread) { nonBlockingThread = true; }

NonBlockingLogScope::~NonBlockingLogScope() { nonBlockingThread = previous_; }

void flushLog(std::chrono::milliseconds timeout) {
    if (outstandingEntries.load() == 0) return;
    DeferredLog::instance().flush(timeout);
}

std::string formatLogEntry(std::time_t when, std::string_view message) {
    // The date and time change once a second; a busy thread formats them once.
    thread_local std::time_t formattedAt = -1;
    thread_local std::string prefix;
    if (when != formattedAt) {
        std::tm local{};
        localtime_r(&when, &local);
        prefix = strprintf("%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                           local.tm_hour, local.tm_min, local.tm_sec);
        formattedAt = when;
    }
    std::string entry;
    entry.reserve(prefix.size() + message.size() + 1);
    entry.append(prefix);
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
    std::string entry = formatLogEntry(std::time(nullptr), message);
    if (!nonBlockingThread) {
        std::lock_guard lock(logMutex());
        if (currentSink()) currentSink()->write(entry);
        return;
    }
    // Behind entries already queued, this one queues too: a thread's entries keep their order.
    if (outstandingEntries.load() == 0) {
        std::unique_lock lock(logMutex(), std::try_to_lock);
        if (lock.owns_lock() && (!currentSink() || currentSink()->tryWrite(entry))) return;
    }
    DeferredLog::instance().add(std::move(entry));
}

void logPrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string message = vstrprintf(format, args);
    va_end(args);
    logPrint(message);
}

}  // namespace tillpod
