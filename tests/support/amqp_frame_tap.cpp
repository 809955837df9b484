#include "support/amqp_frame_tap.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace tillpod::testing {

namespace {

std::uint16_t be16(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<std::uint8_t>(bytes[at]) << 8) |
                                      static_cast<std::uint8_t>(bytes[at + 1]));
}

std::uint32_t be32(const std::string& bytes, std::size_t at) {
    return (std::uint32_t{be16(bytes, at)} << 16) | be16(bytes, at + 2);
}

UniqueFd dialBroker(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    return fd;
}

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::send(fd, data, size, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

struct AmqpFrameTap::Link {
    int number = 0;
    UniqueFd client;
    UniqueFd broker;
    std::string pending;  // client bytes not yet parsed into whole frames
    bool headerSeen = false;
    bool done = false;
    std::string fromBroker;  // broker bytes not yet parsed into whole frames
    std::string held;        // broker frames held back, in order
    std::chrono::steady_clock::time_point releaseAt;
};

AmqpFrameTap::AmqpFrameTap(std::uint16_t brokerPort) : brokerPort_(brokerPort) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 16) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error(std::string("frame tap: cannot listen: ") + std::strerror(errno));
    }
    port_ = ntohs(address.sin_port);
    stop_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    thread_ = std::thread([this] { relay(); });
}

AmqpFrameTap::~AmqpFrameTap() {
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    thread_.join();
}

std::string AmqpFrameTap::url() const { return "amqp://guest:guest@127.0.0.1:" + std::to_string(port_); }

std::vector<AmqpFrameTap::Frame> AmqpFrameTap::sent() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

void AmqpFrameTap::clear() {
    std::lock_guard lock(mutex_);
    frames_.clear();
}

void AmqpFrameTap::holdBrokerMethod(std::uint16_t classId, std::uint16_t methodId,
                                    std::chrono::milliseconds duration) {
    std::lock_guard lock(mutex_);
    holdClass_ = classId;
    holdMethod_ = methodId;
    holdFor_ = duration;
}

void AmqpFrameTap::relay() {
    std::vector<std::unique_ptr<Link>> links;
    int accepted = 0;
    char buffer[65536];
    for (;;) {
        std::vector<pollfd> waiting{{stop_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
        for (const auto& link : links) {
            waiting.push_back({link->client.get(), POLLIN, 0});
            // A negative descriptor is skipped by poll(): held bytes stay put.
            waiting.push_back({holding_.load() ? -1 : link->broker.get(), POLLIN, 0});
        }
        // Woken now and then to notice a change of holdBrokerBytes().
        if (::poll(waiting.data(), waiting.size(), 50) < 0 && errno != EINTR) return;
        if (waiting[0].revents != 0) return;
        if (cutting_.exchange(false)) links.clear();
        if (waiting[1].revents != 0) {
            UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            UniqueFd broker = dialBroker(brokerPort_);
            if (client && broker) {
                auto link = std::make_unique<Link>();
                link->number = ++accepted;
                link->client = std::move(client);
                link->broker = std::move(broker);
                links.push_back(std::move(link));
            }
        }
        for (std::size_t i = 0; i < links.size() && 2 + 2 * i + 1 < waiting.size(); ++i) {
            Link& link = *links[i];
            const pollfd& fromClient = waiting[2 + 2 * i];
            const pollfd& fromBroker = waiting[2 + 2 * i + 1];
            if (fromClient.revents != 0) {
                const ssize_t got = ::recv(link.client.get(), buffer, sizeof buffer, 0);
                if (got <= 0 || !writeAll(link.broker.get(), buffer, static_cast<std::size_t>(got))) {
                    link.done = true;
                } else {
                    const auto now = std::chrono::steady_clock::now();
                    link.pending.append(buffer, static_cast<std::size_t>(got));
                    if (!link.headerSeen && link.pending.size() >= 8) {
                        link.pending.erase(0, 8);  // "AMQP" 0 0 9 1
                        link.headerSeen = true;
                    }
                    while (link.headerSeen && link.pending.size() >= 7) {
                        const std::uint32_t size = be32(link.pending, 3);
                        if (link.pending.size() < 7 + std::size_t{size} + 1) break;
                        Frame frame;
                        frame.at = now;
                        frame.connection = link.number;
                        frame.type = static_cast<std::uint8_t>(link.pending[0]);
                        frame.channel = be16(link.pending, 1);
                        if (frame.type == 1 && size >= 4) {
                            frame.classId = be16(link.pending, 7);
                            frame.methodId = be16(link.pending, 9);
                        }
                        {
                            std::lock_guard lock(mutex_);
                            frames_.push_back(frame);
                        }
                        link.pending.erase(0, 7 + std::size_t{size} + 1);
                    }
                }
            }
            if (fromBroker.revents != 0) {
                const ssize_t got = ::recv(link.broker.get(), buffer, sizeof buffer, 0);
                if (got <= 0) {
                    link.done = true;
                } else {
                    link.fromBroker.append(buffer, static_cast<std::size_t>(got));
                    std::string passed;
                    while (link.fromBroker.size() >= 7) {
                        const std::size_t size = 7 + std::size_t{be32(link.fromBroker, 3)} + 1;
                        if (link.fromBroker.size() < size) break;
                        const auto type = static_cast<std::uint8_t>(link.fromBroker[0]);
                        bool hold = !link.held.empty() && type != 8;
                        if (!hold && type == 1 && size >= 12) {
                            std::lock_guard lock(mutex_);
                            if (holdClass_ != 0 && be16(link.fromBroker, 7) == holdClass_ &&
                                be16(link.fromBroker, 9) == holdMethod_) {
                                hold = true;
                                link.releaseAt = std::chrono::steady_clock::now() + holdFor_;
                                holdClass_ = 0;
                            }
                        }
                        (hold ? link.held : passed).append(link.fromBroker, 0, size);
                        link.fromBroker.erase(0, size);
                    }
                    if (!writeAll(link.client.get(), passed.data(), passed.size())) link.done = true;
                }
            }
            if (!link.held.empty() && std::chrono::steady_clock::now() >= link.releaseAt) {
                if (!writeAll(link.client.get(), link.held.data(), link.held.size())) link.done = true;
                link.held.clear();
            }
        }
        std::erase_if(links, [](const auto& link) { return link->done; });
    }
}

}  // namespace tillpod::testing
