#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tillpod::ctl {

// What one run of tillpodctl is asked to do.
struct CtlOptions {
    std::string brokerUri;               // holds the broker's password: never print it
    std::string queue;
    std::optional<std::string> command;  // the request body given on the command line
    std::string bodyFile;                // otherwise the body comes from this file; "-" is standard input
    std::chrono::milliseconds timeout{10'000};
};

struct ParsedCtlOptions {
    enum class Outcome { Run, Help, Error };
    Outcome outcome = Outcome::Run;
    CtlOptions options;
    std::string error;  // for Outcome::Error: one line saying what is wrong
};

// Parses the arguments after the program name:
//   [--broker URI] [--timeout SECONDS] [--file FILE] QUEUE [COMMAND]
// Options also take the --name=value form and may come in any order before
// QUEUE. Without --broker the URI comes from `environmentBrokerUri` (the
// TILLPOD_CONNECTION_STRING variable). A COMMAND and --file exclude each
// other; with neither the body is read from standard input.
ParsedCtlOptions parseCtlOptions(const std::vector<std::string>& args,
                                 const std::optional<std::string>& environmentBrokerUri);

// The usage text, ending in a line feed.
std::string ctlUsageText();

// Exit statuses: each failure kind has its own, so that scripts can tell them apart.
inline constexpr int kExitReplied = 0;
inline constexpr int kExitNoReply = 1;             // nothing came back within the time limit
inline constexpr int kExitUsage = 2;               // bad command line, unreadable body file
inline constexpr int kExitBrokerUnavailable = 3;   // broker unreachable, login or access refused, connection lost
inline constexpr int kExitNoSuchQueue = 4;         // the broker has no queue of that name

}  // namespace tillpod::ctl
