#include "apispec/cloud_simulator_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "common/unique_fd.hpp"

namespace tillpod::testing {

namespace {

std::string simulatorScript() {
    // $TILLPOD_SOURCE_DIR when set, else the source tree this was built from.
    const char* source = std::getenv("TILLPOD_SOURCE_DIR");
    return std::string(source != nullptr && *source != '\0' ? source : TILLPOD_SOURCE_TREE) +
           "/tools/cloud_simulator/cloud_simulator.py";
}

// Reads the child's output up to a line that starts with `prefix`, waiting at most `limit`.
std::string readReadyLine(int fd, const std::string& prefix, std::chrono::milliseconds limit) {
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        for (std::size_t start = 0, end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
            if (output.compare(start, prefix.size(), prefix) == 0) return output.substr(start, end - start);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("a background program did not become ready in time");
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) throw std::runtime_error("a background program ended before it was ready");
        output.append(buffer, static_cast<std::size_t>(n));
    }
}

std::vector<std::string> simulatorArgs(std::vector<std::string> extraArgs) {
    std::vector<std::string> args = {"/usr/bin/python3", simulatorScript(), "--port", "0"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    return args;
}

}  // namespace

BackgroundProcess::BackgroundProcess(std::vector<std::string> argv, const std::string& readyPrefix) {
    std::vector<char*> argp;
    for (auto& arg : argv) argp.push_back(arg.data());
    argp.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    UniqueFd readEnd(out[0]);
    UniqueFd writeEnd(out[1]);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        ::dup2(writeEnd.get(), STDOUT_FILENO);
        const int devNull = ::open("/dev/null", O_RDWR);
        if (devNull >= 0) {
            ::dup2(devNull, STDIN_FILENO);
            ::dup2(devNull, STDERR_FILENO);
        }
        ::execv(argp[0], argp.data());
        ::_exit(127);
    }
    writeEnd.reset();
    try {
        readyLine_ = readReadyLine(readEnd.get(), readyPrefix, std::chrono::seconds(20));
    } catch (...) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        throw;
    }
    // The read end stays open so that later output does not kill the child
    // with SIGPIPE; the programs used here print little after becoming ready.
    output_ = std::move(readEnd);
}

BackgroundProcess::~BackgroundProcess() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

CloudSimulator::CloudSimulator(std::vector<std::string> extraArgs)
    : process_(simulatorArgs(std::move(extraArgs)), "listening on ") {
    // "listening on URL", or with HTTPS "listening on URL (plain http://HOST:PORT for the operator side)".
    const std::string rest = process_.readyLine().substr(std::string("listening on ").size());
    baseUrl_ = rest.substr(0, rest.find(' '));
    const std::string plain = " (plain http://";
    const std::size_t operatorSide = rest.find(plain);
    const std::string portOf = operatorSide == std::string::npos ? baseUrl_ : rest.substr(operatorSide);
    const std::size_t colon = portOf.find(':', portOf.find("//") + 2);
    port_ = std::atoi(portOf.c_str() + colon + 1);
}

std::string CloudSimulator::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

nlohmann::json CloudSimulator::requests() const {
    return nlohmann::json::parse(plainHttp(port_, "GET", "/operator/requests").body);
}

nlohmann::json CloudSimulator::tillpods() const {
    return nlohmann::json::parse(plainHttp(port_, "GET", "/operator/tillpods").body);
}

bool CloudSimulator::attach(const std::string& activationCode) const {
    const nlohmann::json body = {{"activationCode", activationCode}};
    return plainHttp(port_, "POST", "/operator/attach", body.dump()).status == 200;
}

PlainAnswer plainHttp(int port, const std::string& method, const std::string& path, const std::string& body) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot connect to the cloud simulator");
    }
    const std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body;
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        throw std::runtime_error("cannot send to the cloud simulator");
    }
    std::string answer;
    char buffer[65536];
    while (true) {
        pollfd pfd{fd.get(), POLLIN, 0};
        if (::poll(&pfd, 1, 10000) <= 0) throw std::runtime_error("the cloud simulator did not answer");
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    PlainAnswer result;
    if (answer.size() > 12) result.status = std::atoi(answer.c_str() + 9);
    const std::size_t headEnd = answer.find("\r\n\r\n");
    if (headEnd != std::string::npos) result.body = answer.substr(headEnd + 4);
    return result;
}

}  // namespace tillpod::testing
