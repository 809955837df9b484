#include "support/log_capture.hpp"

namespace tillpod::testing {

class LogCapture::Sink final : public LogSink {
public:
    void write(std::string_view entry) override {
        std::lock_guard lock(mutex_);
        // "YYYY/MM/DD HH:MM:SS " is 20 characters; the line feed goes too.
        std::string message(entry.size() > 20 ? entry.substr(20) : entry);
        if (!message.empty() && message.back() == '\n') message.pop_back();
        messages_.push_back(std::move(message));
    }
    bool tryWrite(std::string_view entry) override {
        write(entry);
        return true;
    }
    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        messages_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), previous_(logSink()) { setLogSink(sink_); }

LogCapture::~LogCapture() { setLogSink(previous_); }

std::vector<std::string> LogCapture::messages() const {
    // Entries that an I/O thread could not write at once are written by then.
    flushLog();
    return sink_->messages();
}

void LogCapture::clear() { sink_->clear(); }

bool LogCapture::contains(std::string_view text) const { return count(text) > 0; }

std::size_t LogCapture::count(std::string_view text) const {
    std::size_t found = 0;
    for (const auto& message : messages()) {
        if (message.find(text) != std::string::npos) ++found;
    }
    return found;
}

}  // namespace tillpod::testing
