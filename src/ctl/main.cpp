// tillpodctl: sends one request to a tillpod's queue and prints the reply.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ctl/ctl_options.hpp"
#include "ctl/request_client.hpp"

namespace {

using namespace tillpod::ctl;

// Overwrites the broker's password in the process's own argument list, which
// other users of the machine can read from /proc while the program waits.
void hidePasswordArgument(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        char* uri = nullptr;
        if (std::strcmp(argv[i], "--broker") == 0 && i + 1 < argc) {
            uri = argv[i + 1];
        } else if (std::strncmp(argv[i], "--broker=", 9) == 0) {
            uri = argv[i] + 9;
        }
        if (uri == nullptr) continue;
        char* authority = std::strstr(uri, "://");
        if (authority == nullptr) continue;
        authority += 3;
        // Split as the URI reader splits: the authority ends at the path, the
        // user information at its last '@', the user name at the first ':'.
        const std::size_t authorityLength = std::strcspn(authority, "/?#");
        char* at = nullptr;
        for (char* c = authority; c < authority + authorityLength; ++c) {
            if (*c == '@') at = c;
        }
        if (at == nullptr) continue;
        char* colon = static_cast<char*>(std::memchr(authority, ':', static_cast<std::size_t>(at - authority)));
        if (colon == nullptr) continue;
        std::memset(colon + 1, '*', static_cast<std::size_t>(at - colon - 1));
    }
}

std::optional<std::string> readBody(const std::string& file, std::string& error) {
    if (file == "-") {
        std::ostringstream body;
        body << std::cin.rdbuf();
        if (std::cin.bad()) {
            error = "reading the request from standard input failed";
            return std::nullopt;
        }
        return body.str();
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        error = "cannot open " + file + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = "reading " + file + " failed";
        return std::nullopt;
    }
    return body;
}

int exitStatus(RequestFailure failure) {
    switch (failure) {
        case RequestFailure::NoReply:
            return kExitNoReply;
        case RequestFailure::NoSuchQueue:
            return kExitNoSuchQueue;
        case RequestFailure::BrokerUnavailable:
            break;
    }
    return kExitBrokerUnavailable;
}

int usageError(const std::string& message) {
    std::cerr << "tillpodctl: " << message << "\n" << ctlUsageText();
    return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    hidePasswordArgument(argc, argv);
    const char* environmentUri = std::getenv("TILLPOD_CONNECTION_STRING");
    const ParsedCtlOptions parsed =
        parseCtlOptions(args, environmentUri ? std::optional<std::string>(environmentUri) : std::nullopt);
    switch (parsed.outcome) {
        case ParsedCtlOptions::Outcome::Help:
            std::cout << ctlUsageText();
            return kExitReplied;
        case ParsedCtlOptions::Outcome::Error:
            return usageError(parsed.error);
        case ParsedCtlOptions::Outcome::Run:
            break;
    }
    const CtlOptions& options = parsed.options;

    // Error texts of the reader never repeat the URI, which holds the password.
    const auto broker = tillpod::rabbitmq::parseBrokerUri(options.brokerUri);
    if (!broker) return usageError(broker.error().message());

    std::string body;
    if (options.command) {
        body = *options.command;
    } else {
        std::string error;
        auto read = readBody(options.bodyFile, error);
        if (!read) return usageError(error);
        body = std::move(*read);
    }

    const auto reply = sendRequest(*broker, options.queue, body, options.timeout);
    if (!reply) {
        std::cerr << "tillpodctl: " << reply.error().error.message() << "\n";
        return exitStatus(reply.error().failure);
    }
    // The reply as it came, with a line feed when it has none of its own.
    std::cout << *reply;
    if (reply->empty() || reply->back() != '\n') std::cout << '\n';
    std::cout.flush();
    return kExitReplied;
}
