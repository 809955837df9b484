#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace tillpod::testing {

// Stands in for systemd's notification socket: a datagram socket bound in a
// directory of its own, whose path goes into NOTIFY_SOCKET of the program
// under test. Each datagram is one notification ("READY=1\nSTATUS=...").
class NotifySocket {
public:
    NotifySocket();

    const std::string& path() const { return path_; }

    // The next notification, or nullopt when none came within `timeout`.
    std::optional<std::string> receive(std::chrono::milliseconds timeout);
    // Notifications until one contains `text` (that one included), or until
    // the time is up; everything read is kept for `received()`.
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout);
    const std::vector<std::string>& received() const { return received_; }
    // The STATUS= values among the notifications received so far, in order.
    std::vector<std::string> statuses() const;

private:
    TempDir dir_;
    std::string path_;
    UniqueFd socket_;
    std::vector<std::string> received_;
};

}  // namespace tillpod::testing
