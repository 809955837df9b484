#include "support/background_binary.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace tillpod::testing {

BackgroundBinary::BackgroundBinary(const std::vector<std::string>& argv, const std::string& workdir,
                                   const std::map<std::string, std::string>& env)
    : outputFile_(workdir + "/output.log") {
    ExecArrays exec(argv, env);

    const int out = ::open(outputFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) throw std::runtime_error("cannot create " + outputFile_);
    pid_ = ::fork();
    if (pid_ < 0) {
        ::close(out);
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        const int in = ::open("/dev/null", O_RDONLY);
        if (in >= 0) ::dup2(in, STDIN_FILENO);
        if (::chdir(workdir.c_str()) != 0) ::_exit(127);
        ::execve(exec.argv()[0], exec.argv(), exec.envp());
        ::_exit(127);
    }
    ::close(out);
}

BackgroundBinary::~BackgroundBinary() {
    if (pid_ > 0 && !reaped()) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

bool BackgroundBinary::reaped() const {
    if (status_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    status_ = status;
    return true;
}

void BackgroundBinary::signal(int signal) const {
    if (!reaped()) ::kill(pid_, signal);
}

std::optional<int> BackgroundBinary::waitForExit(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reaped()) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
}

std::string BackgroundBinary::output() const { return readFile(outputFile_); }

bool BackgroundBinary::running() const { return !reaped(); }

bool BackgroundBinary::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (output().find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

namespace {
int entriesIn(const char* directory) {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++count;
    return count;
}
}  // namespace

int threadCount() { return entriesIn("/proc/self/task"); }
int openDescriptorCount() { return entriesIn("/proc/self/fd"); }

}  // namespace tillpod::testing
