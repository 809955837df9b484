#include "support/unprivileged.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>

#include "common/logger.hpp"
#include "common/unique_fd.hpp"

namespace tillpod::testing {

UnprivilegedRun runUnprivileged(const std::function<int()>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        readEnd.reset();
        setLogSink(std::make_shared<FdLogSink>(writeEnd.get()));
        if (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivilegedGid) != 0 || ::setuid(kUnprivilegedUid) != 0) {
            ::_exit(125);
        }
        ::_exit(body());
    }
    writeEnd.reset();
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = ::read(readEnd.get(), buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        output.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    UnprivilegedRun run;
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Each entry is "YYYY/MM/DD HH:MM:SS message\n".
    for (std::size_t start = 0, end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string entry = output.substr(start, end - start);
        run.messages.push_back(entry.size() > 20 ? entry.substr(20) : entry);
    }
    return run;
}

void giveToUnprivileged(const std::string& path, unsigned mode) {
    if (::chown(path.c_str(), kUnprivilegedUid, kUnprivilegedGid) != 0 || ::chmod(path.c_str(), mode) != 0) {
        throw std::runtime_error("cannot hand " + path + " to the unprivileged user");
    }
}

}  // namespace tillpod::testing
