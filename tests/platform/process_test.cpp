#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "support/temp_dir.hpp"

namespace tillpod {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<const EnvMap> envWith(EnvMap extra = {}) {
    EnvMap env{{"PATH", "/usr/bin:/bin"}};
    for (auto& [k, v] : extra) env[k] = v;
    return std::make_shared<const EnvMap>(env);
}

Result<ProcessOutcome> run(std::vector<std::string> argv, std::shared_ptr<const EnvMap> env = envWith(),
                           std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    ProcessSpec spec;
    spec.argv = std::move(argv);
    spec.env = std::move(env);
    spec.stdoutMode = StdoutMode::Capture;
    spec.timeout = timeout;
    return runProcess(spec);
}

TEST(RunProcess, ArgumentsArePassedUninterpretedWithoutAShell) {
    auto outcome = run({"printf", "%s|", "-c 1", "$HOME; echo hi", "a b"});
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_TRUE(outcome->succeeded());
    EXPECT_EQ(outcome->output, "-c 1|$HOME; echo hi|a b|");
}

TEST(RunProcess, ReportsExitStatusAndSignal) {
    auto exited = run({"sh", "-c", "exit 3"});
    ASSERT_TRUE(exited.has_value());
    EXPECT_FALSE(exited->succeeded());
    EXPECT_TRUE(exited->exited);
    EXPECT_EQ(exited->exitStatus, 3);
    EXPECT_EQ(exited->describe(), "exit status 3");

    auto killed = run({"sh", "-c", "kill -TERM $$"});
    ASSERT_TRUE(killed.has_value());
    EXPECT_FALSE(killed->exited);
    EXPECT_EQ(killed->signal, SIGTERM);
    EXPECT_EQ(killed->describe(), "signal: TERM");
}

TEST(RunProcess, ChildSeesOnlyTheGivenEnvironmentAndReadsNothing) {
    auto outcome = run({"sh", "-c", "echo \"$ONLY_HERE\"; cat; echo end"}, envWith({{"ONLY_HERE", "x y"}}));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->output, "x y\nend\n");
}

TEST(RunProcess, LooksTheProgramUpInPathOfTheGivenEnvironment) {
    testing::TempDir dir;
    dir.write("hello-tillpod", "#!/bin/sh\necho from-script\n", 0755);
    auto found = run({"hello-tillpod"}, envWith({{"PATH", dir.path() + ":/usr/bin:/bin"}}));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->output, "from-script\n");

    auto missing = run({"hello-tillpod"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "exec: \"hello-tillpod\": executable file not found in $PATH");
}

TEST(RunProcess, KillsAChildThatOutlivesItsTimeLimit) {
    const auto start = std::chrono::steady_clock::now();
    auto outcome = run({"sleep", "30"}, envWith(), 200ms);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->timedOut);
    EXPECT_FALSE(outcome->succeeded());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(RunProcess, DiscardedOutputIsNotCollected) {
    ProcessSpec spec;
    spec.argv = {"echo", "hidden"};
    spec.env = envWith();
    auto outcome = runProcess(spec);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->succeeded());
    EXPECT_EQ(outcome->output, "");
}

TEST(RunProcess, CapturedOutputIsCapped) {
    ProcessSpec spec;
    spec.argv = {"head", "-c", "100000", "/dev/zero"};
    spec.env = envWith();
    spec.stdoutMode = StdoutMode::Capture;
    spec.maxOutput = 1000;
    auto outcome = runProcess(spec);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->succeeded());
    EXPECT_EQ(outcome->output.size(), 1000u);
}

TEST(RunProcess, LeaksNoDescriptors) {
    auto countFds = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
    };
    const auto before = countFds();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(run({"true"}).has_value());
    ASSERT_FALSE(run({"no-such-program-anywhere"}).has_value());
    EXPECT_EQ(countFds(), before);
}

}  // namespace
}  // namespace tillpod
