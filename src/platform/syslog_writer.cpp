/*
 * Delivers log entries to the local syslog daemon over a Unix socket, formatting each with
 * priority, local time, tag and pid. Connecting tries the given paths and remembers whether the
 * socket found is a datagram one, which decides if tryWrite may use it. write may block and makes
 * a new connection after a failed send; tryWrite makes one attempt on the present socket and
 * reports the result.
 */
#include "platform/syslog_writer.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/strprintf.hpp"

namespace tillpod {

namespace {

// The path must leave room for its terminating NUL, which the copy includes; a longer one is
// refused rather than cut, as a cut path would name another socket.
Result<UniqueFd> dialUnix(int type, const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return fail("socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    if (!fd) return failErrno(errno, "socket");
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return failErrno(errno, "connect " + path);
    }
    return fd;
}

bool isDatagram(int fd) {
    int type = 0;
    socklen_t length = sizeof type;
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_DGRAM;
}

// The type is the outer loop, so a datagram socket on the last path wins over a stream socket on
// the first.
Result<UniqueFd> dialAny(const std::vector<std::string>& paths) {
    for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
        for (const auto& path : paths) {
            if (auto fd = dialUnix(type, path)) return std::move(*fd);
        }
    }
    return fail("Unix syslog delivery error");
}

}  // namespace

std::vector<std::string> defaultSyslogPaths() { return {"/dev/log", "/var/run/syslog", "/var/run/log"}; }

// Priority 14, tag "till", pid 412 and entry "up" on 5 March give "<14>Mar  5 09:07:02 till[412]:
// up" and a line feed; the day is padded with a space. Month names come from the table so that the
// locale cannot change them.
std::string formatSyslogMessage(int priority, std::time_t when, std::string_view tag, pid_t pid,
                                std::string_view entry) {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm local{};
    localtime_r(&when, &local);
    std::string message = strprintf("<%d>%s %2d %02d:%02d:%02d %.*s[%d]: ", priority, kMonths[local.tm_mon],
                                    local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                                    static_cast<int>(tag.size()), tag.data(), static_cast<int>(pid));
    message.append(entry);
    if (entry.empty() || entry.back() != '\n') message.push_back('\n');
    return message;
}

Result<std::unique_ptr<SyslogWriter>> SyslogWriter::connect(std::vector<std::string> paths, std::string tag,
                                                            int priority) {
    auto socket = dialAny(paths);
    if (!socket) return fail(socket.error());
    return std::unique_ptr<SyslogWriter>(
        new SyslogWriter(std::move(paths), std::move(tag), priority, std::move(*socket)));
}

// datagram_ is computed from socket_, so socket_ must stay declared before it in the class.
SyslogWriter::SyslogWriter(std::vector<std::string> paths, std::string tag, int priority, UniqueFd socket)
    : paths_(std::move(paths)),
      tag_(std::move(tag)),
      priority_(priority),
      socket_(std::move(socket)),
      datagram_(isDatagram(socket_.get())) {}

// When no path answers, socket_ stays empty: send then fails at once, and the next write tries to
// connect again.
Status SyslogWriter::reconnect() {
    socket_.reset();
    auto socket = dialAny(paths_);
    if (!socket) return fail(socket.error());
    socket_ = std::move(*socket);
    datagram_ = isDatagram(socket_.get());
    return {};
}

// A stream socket may take only part of a message, so the loop sends the rest. MSG_NOSIGNAL turns
// a vanished daemon into an error instead of a SIGPIPE that could end the process.
bool SyslogWriter::send(const std::string& message) {
    if (!socket_) return false;
    std::string_view rest(message);
    while (!rest.empty()) {
        const ssize_t n = ::send(socket_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// False also covers a full daemon queue, where a blocking send would wait. It never reconnects,
// because connecting could block too.
bool SyslogWriter::tryWrite(std::string_view entry) {
    if (!socket_ || !datagram_) return false;
    const std::string message = formatSyslogMessage(priority_, std::time(nullptr), tag_, ::getpid(), entry);
    return ::send(socket_.get(), message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0;
}

void SyslogWriter::write(std::string_view entry) {
    const std::string message = formatSyslogMessage(priority_, std::time(nullptr), tag_, ::getpid(), entry);
    if (send(message)) return;
    if (reconnect()) send(message);
}

}  // namespace tillpod
