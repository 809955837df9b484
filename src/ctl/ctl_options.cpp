#include "ctl/ctl_options.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace tillpod::ctl {

namespace {

constexpr double kMaxTimeoutSeconds = 3600;

// A positive number of seconds, fractions allowed, at most an hour.
std::optional<std::chrono::milliseconds> parseTimeout(const std::string& text) {
    // Digits first: no sign, no blank, no "nan" or "inf".
    if (text.empty() || (std::isdigit(static_cast<unsigned char>(text[0])) == 0 && text[0] != '.')) {
        return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    const double seconds = std::strtod(text.c_str(), &end);
    if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(seconds)) return std::nullopt;
    if (seconds <= 0 || seconds > kMaxTimeoutSeconds) return std::nullopt;
    const auto ms = static_cast<long long>(std::llround(seconds * 1000));
    if (ms < 1) return std::nullopt;
    return std::chrono::milliseconds(ms);
}

ParsedCtlOptions usageError(std::string error) {
    ParsedCtlOptions parsed;
    parsed.outcome = ParsedCtlOptions::Outcome::Error;
    parsed.error = std::move(error);
    return parsed;
}

}  // namespace

ParsedCtlOptions parseCtlOptions(const std::vector<std::string>& args,
                                 const std::optional<std::string>& environmentBrokerUri) {
    ParsedCtlOptions parsed;
    CtlOptions& options = parsed.options;
    std::optional<std::string> broker;
    std::optional<std::string> file;
    std::vector<std::string> operands;

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!operands.empty() || arg == "-" || !arg.starts_with("-")) {
            operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            operands.insert(operands.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
        if (arg == "-h" || arg == "--help") {
            parsed.outcome = ParsedCtlOptions::Outcome::Help;
            return parsed;
        }
        const std::size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        if (name != "--broker" && name != "--timeout" && name != "--file") {
            return usageError("unknown option " + name);
        }
        std::string value;
        if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            return usageError(name + " needs a value");
        }
        if (name == "--broker") {
            broker = value;
        } else if (name == "--file") {
            if (value.empty()) return usageError("--file needs a file name (or - for standard input)");
            file = value;
        } else {
            const auto timeout = parseTimeout(value);
            if (!timeout) return usageError("--timeout takes a number of seconds above 0 and at most 3600");
            options.timeout = *timeout;
        }
    }

    if (operands.empty()) return usageError("no queue given");
    if (operands.size() > 2) return usageError("too many arguments: give the command as one argument (quote it)");
    options.queue = operands[0];
    if (options.queue.empty()) return usageError("the queue name is empty");
    if (operands.size() == 2) {
        if (file) return usageError("give either a command or --file, not both");
        options.command = operands[1];
    } else {
        options.bodyFile = file.value_or("-");
    }

    if (broker) {
        options.brokerUri = *broker;
    } else if (environmentBrokerUri && !environmentBrokerUri->empty()) {
        options.brokerUri = *environmentBrokerUri;
    } else {
        return usageError("no broker: give --broker URI or set TILLPOD_CONNECTION_STRING");
    }
    return parsed;
}

std::string ctlUsageText() {
    return "Usage: tillpodctl [--broker URI] [--timeout SECONDS] [--file FILE] QUEUE [COMMAND]\n"
           "\n"
           "Sends one request to a tillpod's queue and prints the reply.\n"
           "\n"
           "  QUEUE              <tillpod id>-main, or <tillpod id>-<vendor>-<product> for a peripheral\n"
           "  COMMAND            the request, e.g. version, open, status; without it the request\n"
           "                     is read from --file, or from standard input (raw print data)\n"
           "  --broker URI       amqp://user:password@host:port/vhost or amqps://...; without it,\n"
           "                     $TILLPOD_CONNECTION_STRING (keeps the password off the command line)\n"
           "  --timeout SECONDS  how long to wait for everything, the reply included (default 10);\n"
           "                     a request still unanswered then is withdrawn from the queue\n"
           "  --file FILE        the request's body from FILE (- for standard input)\n"
           "\n"
           "Exit status: 0 reply printed, 1 no reply in time, 2 usage, 3 broker unreachable\n"
           "or refused, 4 no such queue.\n";
}

}  // namespace tillpod::ctl
