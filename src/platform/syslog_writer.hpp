#pragma once

#include <sys/types.h>

#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/logger.hpp"
#include "common/unique_fd.hpp"

namespace tillpod {

// The local system log's sockets, in the order they are tried.
std::vector<std::string> defaultSyslogPaths();

// "<PRI>Mmm dd hh:mm:ss TAG[PID]: ENTRY" with a line feed added when missing:
// the local form of the BSD syslog protocol (no host name).
std::string formatSyslogMessage(int priority, std::time_t when, std::string_view tag, pid_t pid,
                                std::string_view entry);

// A log sink that sends each entry to the local system log as one message.
class SyslogWriter final : public LogSink {
public:
    // Tries datagram sockets on every path first, then stream sockets.
    static Result<std::unique_ptr<SyslogWriter>> connect(std::vector<std::string> paths,
                                                         std::string tag, int priority);

    // A failed send reconnects once and sends again; after that the entry is dropped.
    void write(std::string_view entry) override;
    // Over a datagram socket, a send that does not wait for the daemon.
    bool tryWrite(std::string_view entry) override;

private:
    SyslogWriter(std::vector<std::string> paths, std::string tag, int priority, UniqueFd socket);
    Status reconnect();
    bool send(const std::string& message);

    std::vector<std::string> paths_;
    std::string tag_;
    int priority_;
    UniqueFd socket_;
    bool datagram_ = false;
};

}  // namespace tillpod
