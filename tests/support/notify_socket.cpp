#include "support/notify_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <stdexcept>

namespace tillpod::testing {

NotifySocket::NotifySocket() : path_(dir_.file("notify")) {
    socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket_) throw std::runtime_error("notify socket: " + std::string(std::strerror(errno)));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path_.size() >= sizeof(address.sun_path)) throw std::runtime_error("notify socket: path too long");
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        throw std::runtime_error("notify socket: bind: " + std::string(std::strerror(errno)));
    }
}

std::optional<std::string> NotifySocket::receive(std::chrono::milliseconds timeout) {
    pollfd waiting{socket_.get(), POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t got = ::recv(socket_.get(), buffer, sizeof(buffer), 0);
    if (got < 0) return std::nullopt;
    received_.emplace_back(buffer, static_cast<std::size_t>(got));
    return received_.back();
}

bool NotifySocket::waitFor(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (const auto& message : received_) {
        if (message.find(text) != std::string::npos) return true;
    }
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        const auto message = receive(left);
        if (!message) return false;
        if (message->find(text) != std::string::npos) return true;
    }
}

std::vector<std::string> NotifySocket::statuses() const {
    std::vector<std::string> found;
    for (const auto& message : received_) {
        std::size_t start = 0;
        while (start <= message.size()) {
            const std::size_t end = std::min(message.find('\n', start), message.size());
            const std::string line = message.substr(start, end - start);
            if (line.starts_with("STATUS=")) found.push_back(line.substr(7));
            start = end + 1;
        }
    }
    return found;
}

}  // namespace tillpod::testing
