/*
 * Starts a program directly with posix_spawn, collects its standard output when asked, and reaps
 * it before returning. runProcess uses one environment table for both the PATH lookup in
 * findExecutable and the child's own variables, then sets up descriptors and signal state and
 * spawns. A single deadline, fixed just after the spawn, covers reading the pipe and waiting for
 * the exit. When it passes, the child is killed and still reaped, so the outcome is filled from a
 * real wait status.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/strprintf.hpp"
#include "common/unique_fd.hpp"

namespace tillpod {

namespace {

using Clock = std::chrono::steady_clock;

// glibc's default search path when PATH is unset.
constexpr const char* kDefaultPath = "/bin:/usr/bin";

// Directories can carry the execute bit too, so the regular-file test keeps a directory of the
// same name from ending a PATH search.
bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Ties the action list to a scope, so early returns release it. Copying is disabled because two
// destructors would destroy the same list.
class SpawnFileActions {
public:
    SpawnFileActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() { posix_spawnattr_init(&attr_); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

// Time left in the form poll expects: -1 waits without limit when there is no deadline, and a
// deadline already passed gives 0, since a negative number would mean waiting for ever. Fractions
// are cut off, so 0.7 ms left becomes 0.
int remainingMs(std::optional<Clock::time_point> deadline) {
    if (!deadline) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits for the child to end, up to the deadline. A pidfd lets us wait with a
// time limit without polling; without one the wait has no limit.
bool waitForExit(pid_t pid, std::optional<Clock::time_point> deadline) {
    // True means "go on to waitpid", not that the child has ended: with no deadline the blocking
    // waitpid in runProcess does all the waiting.
    if (!deadline) return true;
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) return true;
    pollfd pfd{pidfd.get(), POLLIN, 0};
    for (;;) {
        const int rc = ::poll(&pfd, 1, remainingMs(deadline));
        if (rc > 0) return true;
        if (rc == 0) return false;
        if (errno != EINTR) return true;
    }
}

}  // namespace

std::string ProcessOutcome::describe() const {
    // Tested first because a child killed at the deadline also carries a signal and would
    // otherwise read as "signal: KILL".
    if (timedOut) return "process killed after its time limit";
    if (exited) return strprintf("exit status %d", exitStatus);
    const char* name = ::sigabbrev_np(signal);
    return strprintf("signal: %s", name != nullptr ? name : std::to_string(signal).c_str());
}

Result<std::string> findExecutable(const std::string& name, const EnvMap& env) {
    if (name.empty()) return fail("exec: no command");
    if (name.find('/') != std::string::npos) {
        if (isExecutableFile(name)) return name;
        return fail(strprintf("exec: \"%s\": not an executable file", name.c_str()));
    }
    const auto it = env.find("PATH");
    const std::string path = it != env.end() ? it->second : kDefaultPath;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find(':', start);
        // An empty element stands for the current directory: "/bin::/opt" tries /bin, then ".",
        // then /opt. A PATH that is set but empty is one empty element, while an unset one takes
        // the default.
        const std::string_view dir = std::string_view(path).substr(
            start, end == std::string::npos ? std::string_view::npos : end - start);
        std::string candidate(dir.empty() ? std::string_view(".") : dir);
        candidate.push_back('/');
        candidate.append(name);
        if (isExecutableFile(candidate)) return candidate;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return fail(strprintf("exec: \"%s\": executable file not found in $PATH", name.c_str()));
}

Result<ProcessOutcome> runProcess(const ProcessSpec& spec) {
    // Held until the function returns, so lookup and child see the same table even if the process
    // environment changes meanwhile.
    const std::shared_ptr<const EnvMap> env = spec.env ? spec.env : processEnvironment().snapshot();
    if (spec.argv.empty()) return fail("exec: no command");
    auto path = findExecutable(spec.argv[0], *env);
    if (!path) return fail(path.error());

    UniqueFd readEnd, writeEnd;
    if (spec.stdoutMode == StdoutMode::Capture) {
        int fds[2];
        // Close-on-exec from the start: a program spawned by another thread at this moment would
        // otherwise inherit the write end and hold back the end of file.
        if (::pipe2(fds, O_CLOEXEC) != 0) return failErrno(errno, "pipe");
        readEnd.reset(fds[0]);
        writeEnd.reset(fds[1]);
    }

    SpawnFileActions actions;
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (writeEnd) {
        // The copy on descriptor 1 loses close-on-exec and survives into the program; the original
        // pipe ends do not.
        posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    // The child starts with no blocked signals and default dispositions, whatever
    // our threads have blocked or ignored.
    SpawnAttributes attributes;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(attributes.get(), &none);
    posix_spawnattr_setsigdefault(attributes.get(), &all);
    posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // posix_spawn wants writable char pointers, so they point into this copy, which must stay
    // unchanged until the spawn.
    std::vector<std::string> args = spec.argv;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EnvBlock envBlock(*env);

    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, path->c_str(), actions.get(), attributes.get(), argv.data(),
                                 envBlock.data());
    // posix_spawn returns the error number instead of setting errno.
    if (rc != 0) return failErrno(rc, strprintf("exec: \"%s\"", spec.argv[0].c_str()));
    // The parent's write end must go before the loop below, or read would never see the end of the
    // output.
    writeEnd.reset();

    std::optional<Clock::time_point> deadline;
    if (spec.timeout) deadline = Clock::now() + *spec.timeout;

    ProcessOutcome outcome;
    bool timedOut = false;
    if (readEnd) {
        char buffer[4096];
        pollfd pfd{readEnd.get(), POLLIN, 0};
        for (;;) {
            const int ready = ::poll(&pfd, 1, remainingMs(deadline));
            if (ready == 0) {
                timedOut = true;
                break;
            }
            if (ready < 0) {
                if (errno == EINTR) continue;
                break;
            }
            const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            // Reading goes on past the limit so the child never blocks on a full pipe. With
            // maxOutput 10 and 8 bytes held, a read of 5 has room for 2 and drops 3; once full,
            // room is 0.
            const std::size_t room = spec.maxOutput - std::min(spec.maxOutput, outcome.output.size());
            outcome.output.append(buffer, std::min(room, static_cast<std::size_t>(n)));
        }
        readEnd.reset();
    }
    // The end of the output is not the end of the child, which may close its output and run on, so
    // the exit is awaited separately within the same deadline.
    if (!timedOut && !waitForExit(pid, deadline)) timedOut = true;
    // The child has not been reaped yet, so its pid cannot have passed to another process.
    if (timedOut) ::kill(pid, SIGKILL);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return failErrno(errno, "waitpid");
    }
    outcome.timedOut = timedOut;
    if (WIFEXITED(status)) {
        outcome.exited = true;
        outcome.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        outcome.signal = WTERMSIG(status);
    }
    return outcome;
}

}  // namespace tillpod
