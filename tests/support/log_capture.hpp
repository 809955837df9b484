#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/logger.hpp"

namespace tillpod::testing {

// Collects every log entry while it lives (the process logger's sink is put back
// afterwards). Messages are kept without the date and time.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> messages() const;
    void clear();
    // True when any entry contains `text`.
    bool contains(std::string_view text) const;
    // How many entries contain `text`.
    std::size_t count(std::string_view text) const;

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<LogSink> previous_;
};

}  // namespace tillpod::testing
