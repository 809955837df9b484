// tillpodctl's command line.
#include "ctl/ctl_options.hpp"

#include <gtest/gtest.h>

namespace tillpod::ctl {
namespace {

using namespace std::chrono_literals;
using Outcome = ParsedCtlOptions::Outcome;

constexpr const char* kUri = "amqp://u:p@h:5672/v";

TEST(CtlOptions, WhatARunIsAskedToDo) {
    // The first two fields go into the parser and the rest is what it must give. An environment of
    // {} means the variable is unset.
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> environment;
        std::string broker;
        std::string queue;
        // Optional, because an empty command differs from none: "" is sent as the command, while
        // without one the body comes from a file.
        std::optional<std::string> command;
        // "-" is standard input, chosen by name or when neither a command nor --file is given;
        // with a command the field stays empty.
        std::string bodyFile;
        // Without --timeout it is 10 s. Fractions of a second are kept down to the millisecond:
        // "2.5" gives 2500 ms and "0.001" gives 1 ms.
        std::chrono::milliseconds timeout;
    } cases[] = {
        {{"--broker", kUri, "12-main", "version"}, {}, kUri, "12-main", "version", "", 10s},
        {{"--broker=" + std::string(kUri), "12-main", "version"}, {}, kUri, "12-main", "version", "", 10s},
        {{"--timeout", "2.5", "--broker", kUri, "12-main", "open"}, {}, kUri, "12-main", "open", "", 2500ms},
        {{"--timeout=0.001", "--broker", kUri, "q", "x"}, {}, kUri, "q", "x", "", 1ms},
        {{"--broker", kUri, "--file", "job.bin", "12-0fe6-811e"}, {}, kUri, "12-0fe6-811e", {}, "job.bin", 10s},
        {{"--broker", kUri, "12-0fe6-811e"}, {}, kUri, "12-0fe6-811e", {}, "-", 10s},
        {{"--broker", kUri, "--file", "-", "12-0fe6-811e"}, {}, kUri, "12-0fe6-811e", {}, "-", 10s},
        // Without --broker the environment names the broker; --broker wins over it.
        {{"12-main", "version"}, "amqp://env", "amqp://env", "12-main", "version", "", 10s},
        {{"--broker", kUri, "12-main", "version"}, "amqp://env", kUri, "12-main", "version", "", 10s},
        // A command that looks like an option, after "--" or after the queue.
        {{"--broker", kUri, "--", "12-main", "--help"}, {}, kUri, "12-main", "--help", "", 10s},
        {{"--broker", kUri, "12-main", "-h"}, {}, kUri, "12-main", "-h", "", 10s},
        {{"--broker", kUri, "12-main", ""}, {}, kUri, "12-main", "", "", 10s},
    };
    for (const auto& c : cases) {
        // The joined arguments name the row in a failure message.
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        const ParsedCtlOptions parsed = parseCtlOptions(c.args, c.environment);
        // The other fields matter only for a run, so a row that is refused stops the test here and
        // shows the parser's reason.
        ASSERT_EQ(parsed.outcome, Outcome::Run) << joined << parsed.error;
        EXPECT_EQ(parsed.options.brokerUri, c.broker) << joined;
        EXPECT_EQ(parsed.options.queue, c.queue) << joined;
        EXPECT_EQ(parsed.options.command, c.command) << joined;
        EXPECT_EQ(parsed.options.bodyFile, c.bodyFile) << joined;
        EXPECT_EQ(parsed.options.timeout, c.timeout) << joined;
    }
}

TEST(CtlOptions, UsageErrorsSayWhatIsWrong) {
    struct Case {
        std::vector<std::string> args;
        // An empty variable counts as unset, so {} and "" give the same error when there is no
        // --broker.
        std::optional<std::string> environment;
        // Compared in full, and used as the name of the row as well. The words "open" and "now"
        // are refused and not joined, so a command with blanks has to be quoted.
        std::string error;
    } cases[] = {
        {{}, {}, "no queue given"},
        {{"--broker", kUri}, {}, "no queue given"},
        {{"12-main", "version"}, {}, "no broker: give --broker URI or set TILLPOD_CONNECTION_STRING"},
        {{"12-main", "version"}, "", "no broker: give --broker URI or set TILLPOD_CONNECTION_STRING"},
        {{"--broker"}, {}, "--broker needs a value"},
        {{"--broker", kUri, "--verbose", "q"}, {}, "unknown option --verbose"},
        {{"--broker", kUri, "q", "open", "now"}, {}, "too many arguments: give the command as one argument (quote it)"},
        {{"--broker", kUri, "--file", "f", "q", "open"}, {}, "give either a command or --file, not both"},
        {{"--broker", kUri, "--file=", "q"}, {}, "--file needs a file name (or - for standard input)"},
        {{"--broker", kUri, ""}, {}, "the queue name is empty"},
    };
    for (const auto& c : cases) {
        const ParsedCtlOptions parsed = parseCtlOptions(c.args, c.environment);
        EXPECT_EQ(parsed.outcome, Outcome::Error) << c.error;
        EXPECT_EQ(parsed.error, c.error);
    }
}

TEST(CtlOptions, TheTimeLimitIsAPositiveNumberOfSecondsUpToAnHour) {
    // "1s" and " 1" show that the whole text must be a number. "nan" and "inf" can be read as
    // floating-point numbers, and nan fails every ordered comparison, so a range check must be
    // written to refuse it. "0.0001" is above zero but less than one millisecond.
    for (const std::string bad : {"0", "-1", "", "abc", "1s", "nan", "inf", "3600.5", "1e9", "0.0001", " 1"}) {
        const ParsedCtlOptions parsed = parseCtlOptions({"--timeout", bad, "--broker", kUri, "q", "x"}, {});
        EXPECT_EQ(parsed.outcome, Outcome::Error) << bad;
        EXPECT_EQ(parsed.error, "--timeout takes a number of seconds above 0 and at most 3600") << bad;
    }
    // The upper limit itself is allowed, while 3600.5 above is not.
    EXPECT_EQ(parseCtlOptions({"--timeout", "3600", "--broker", kUri, "q", "x"}, {}).options.timeout, 3600s);
}

TEST(CtlOptions, HelpIsAskedForBeforeTheQueue) {
    EXPECT_EQ(parseCtlOptions({"--help"}, {}).outcome, Outcome::Help);
    // Help needs no queue and may follow other options. After the queue name the same "-h" is the
    // command, as the first table shows.
    EXPECT_EQ(parseCtlOptions({"--broker", kUri, "-h"}, {}).outcome, Outcome::Help);
    // Only the beginning is fixed, so the rest of the text can change without touching this test.
    EXPECT_TRUE(ctlUsageText().starts_with("Usage: tillpodctl [--broker URI]"));
}

}  // namespace
}  // namespace tillpod::ctl
