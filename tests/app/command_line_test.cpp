#include "app/command_line.hpp"

#include <gtest/gtest.h>

namespace tillpod {
namespace {

using Outcome = CommandLine::Outcome;

TEST(CommandLine, Table) {
    struct Case {
        std::vector<std::string> args;
        Outcome outcome;
        bool verbose;
    } cases[] = {
        {{}, Outcome::Run, false},
        {{"-v"}, Outcome::Run, true},
        {{"--v"}, Outcome::Run, true},
        {{"-v=true"}, Outcome::Run, true},
        {{"-v=1"}, Outcome::Run, true},
        {{"-v=T"}, Outcome::Run, true},
        {{"-v=false"}, Outcome::Run, false},
        {{"-v", "-v=false"}, Outcome::Run, false},
        {{"--v=FALSE"}, Outcome::Run, false},
        {{"extra", "-v"}, Outcome::Run, false},
        {{"--", "-v"}, Outcome::Run, false},
        {{"-", "-v"}, Outcome::Run, false},
        {{"-v", "extra", "-x"}, Outcome::Run, true},
        {{"-h"}, Outcome::Help, false},
        {{"-help"}, Outcome::Help, false},
        {{"--help"}, Outcome::Help, false},
        {{"-v", "-h"}, Outcome::Help, true},
        {{"-x"}, Outcome::Error, false},
        {{"-verbose"}, Outcome::Error, false},
        {{"-v=yes"}, Outcome::Error, false},
        {{"-v="}, Outcome::Error, false},
        {{"---v"}, Outcome::Error, false},
        {{"-=v"}, Outcome::Error, false},
        {{"-v", "-x"}, Outcome::Error, true},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        const CommandLine parsed = parseCommandLine(c.args);
        EXPECT_EQ(parsed.outcome, c.outcome) << joined;
        if (c.outcome == Outcome::Run) {
            EXPECT_EQ(parsed.verbose, c.verbose) << joined;
        }
        if (c.outcome == Outcome::Error) {
            EXPECT_FALSE(parsed.error.empty()) << joined;
        }
    }
}

TEST(CommandLine, ErrorTextsNameTheSwitch) {
    EXPECT_EQ(parseCommandLine({"-x"}).error, "flag provided but not defined: -x");
    EXPECT_EQ(parseCommandLine({"-v=maybe"}).error, "invalid boolean value \"maybe\" for -v: parse error");
    EXPECT_EQ(parseCommandLine({"---v"}).error, "bad flag syntax: ---v");
}

TEST(CommandLine, UsageDescribesTheSwitch) {
    EXPECT_EQ(usageText("tillpod"), "Usage of tillpod:\n  -v\toutput log to stdout\n");
}

}  // namespace
}  // namespace tillpod
