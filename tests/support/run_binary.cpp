#include "support/run_binary.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace tillpod::testing {

std::string tillpodBinary() {
    const char* path = std::getenv("TILLPOD_BINARY");
    if (path == nullptr) throw std::runtime_error("TILLPOD_BINARY is not set (run the tests through ctest)");
    return path;
}

ExecArrays::ExecArrays(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env)
    : args_(argv) {
    for (const auto& [key, value] : env) envStrings_.push_back(key + "=" + value);
    for (auto& entry : envStrings_) envp_.push_back(entry.data());
    envp_.push_back(nullptr);
    for (auto& arg : args_) argp_.push_back(arg.data());
    argp_.push_back(nullptr);
}

BinaryRun runBinary(const std::vector<std::string>& argv, const std::string& workdir,
                    const std::map<std::string, std::string>& env, std::chrono::milliseconds timeout) {
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    ExecArrays exec(argv, env);

    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::dup2(outPipe[1], STDOUT_FILENO);
        ::dup2(errPipe[1], STDERR_FILENO);
        if (::chdir(workdir.c_str()) != 0) ::_exit(127);
        ::execve(exec.argv()[0], exec.argv(), exec.envp());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);

    BinaryRun run;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    bool killed = false;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0) ::close(fd.fd);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exitStatus = (!killed && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace tillpod::testing
