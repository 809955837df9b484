#include "support/daemon_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "common/unique_fd.hpp"

namespace tillpod::testing {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::runtime_error systemError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

// Waits for the process behind `pidfd` to end, up to `timeout`; true when it has.
bool pollEnded(const UniqueFd& pidfd, milliseconds timeout) {
    pollfd ended{pidfd.get(), POLLIN, 0};
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        const int rc = ::poll(&ended, 1, static_cast<int>(std::max<milliseconds::rep>(0, left.count())));
        if (rc > 0) return true;
        if (rc == 0) return false;
        if (errno != EINTR) return false;
    }
}

void DaemonSession::start(const std::vector<std::string>& argv, const EnvMap& env,
                                  const std::string& outputFile, int input) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input >= 0) {
        posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // A session of its own: ending it reaches every process the daemon started
    // (a start script's VM, a scheduler's filters), and a terminal's signals never do.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    EnvBlock block(env);
    const int rc = ::posix_spawn(&pid_, argp[0], &actions, &attributes, argp.data(), block.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        errno = rc;
        throw systemError("starting " + argv[0]);
    }
    record(std::to_string(pid_));
}

void DaemonSession::record(const std::string& text) const {
    if (pidFile_.empty()) return;
    std::ofstream(pidFile_, std::ios::trunc) << text;
}

bool DaemonSession::running() const {
    if (pid_ < 0) return false;
    siginfo_t info{};
    // WNOWAIT: an ended leader stays a zombie until end() reaps it, so its id
    // (which is also the session's process group) cannot be reused meanwhile.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid != pid_;
}

bool DaemonSession::waitEnded(milliseconds timeout) const {
    if (!running()) return true;
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    if (!pidfd) return !running();
    return pollEnded(pidfd, timeout);
}

void DaemonSession::end() {
    if (pid_ < 0) return;
    // The leader is not reaped yet, so its id still names its group.
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    // Reaped: the id may be reused, so the watcher must no longer see it.
    record("");
}

DaemonSession::~DaemonSession() { end(); }

void DaemonSession::terminate(milliseconds grace) {
    if (pid_ < 0) return;
    ::kill(-pid_, SIGTERM);
    (void)waitEnded(grace);
    end();
}

}  // namespace tillpod::testing
