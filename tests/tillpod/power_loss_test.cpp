// Kills a process that rewrites tillpod.conf in a loop (config_rewriter, over
// the real WriteConfig) at random moments. After every kill the file must hold
// the whole old or the whole new content, owner-only, and at most one new file
// of an unfinished rewrite may lie beside it, which the next rewrite removes.
// TILLPOD_POWER_LOSS_KILLS sets the number of kills (100 by default).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <thread>

#include "config_generation.hpp"
#include "support/temp_dir.hpp"
#include "tillpod/config_file.hpp"
#include "tillpod/dotenv.hpp"

namespace tillpod {
namespace {

using Clock = std::chrono::steady_clock;
using testing::ConfigGeneration;

// One run of config_rewriter, its standard output on a pipe.
class Rewriter {
public:
    // Its log lines are appended to `log`.
    Rewriter(const std::string& file, const std::string& log, std::uint32_t first, unsigned count = 0) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        const std::string firstText = std::to_string(first);
        const std::string countText = std::to_string(count);
        std::vector<char*> argv = {const_cast<char*>(TILLPOD_CONFIG_REWRITER), const_cast<char*>(file.c_str()),
                                   const_cast<char*>(firstText.c_str())};
        if (count > 0) argv.push_back(const_cast<char*>(countText.c_str()));
        argv.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, TILLPOD_CONFIG_REWRITER, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
        if (rc != 0) {
            pid_ = -1;
            ADD_FAILURE() << "cannot start " << TILLPOD_CONFIG_REWRITER << ": " << std::strerror(rc);
        }
    }
    Rewriter(const Rewriter&) = delete;
    Rewriter& operator=(const Rewriter&) = delete;
    ~Rewriter() {
        if (pid_ > 0) killAndReap();
        if (out_ >= 0) ::close(out_);
    }

    // The next step it reports done; nothing once its output has ended.
    std::optional<std::uint32_t> nextStep() {
        for (;;) {
            if (const auto lf = buffer_.find('\n'); lf != std::string::npos) {
                const auto step = static_cast<std::uint32_t>(std::stoul(buffer_.substr(0, lf)));
                buffer_.erase(0, lf + 1);
                return step;
            }
            if (out_ < 0) return std::nullopt;
            char chunk[256];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Kills it and returns the last step it reported (or `none`).
    std::uint32_t killAndReap(std::uint32_t none = 0) {
        if (pid_ <= 0) return none;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        std::uint32_t last = none;
        while (const auto step = nextStep()) last = *step;
        return last;
    }

    int wait() {
        if (pid_ <= 0) return -1;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

unsigned killsWanted() {
    const char* text = std::getenv("TILLPOD_POWER_LOSS_KILLS");
    return text != nullptr && *text != '\0' ? static_cast<unsigned>(std::stoul(text)) : 100;
}

class PowerLossTest : public ::testing::Test {
protected:
    void SetUp() override {
        file_ = dir_.file("tillpod.conf");
        log_ = logDir_.file("rewriter.log");
        ConfigPaths paths;
        paths.configFile = file_;
        ASSERT_TRUE(CreateConfig(paths).has_value());
        const auto g = ConfigGeneration::number(0);
        ASSERT_TRUE(
            WriteConfig(g.identifier, g.activationCode, g.tillpodId, g.connectionString, g.peripherals, g.token, paths)
                .has_value());
    }

    // The step whose content the file holds whole; a failure otherwise.
    std::uint32_t stepInFile() {
        const std::string content = testing::readFile(file_);
        EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 6) << content;
        EXPECT_TRUE(content.ends_with('\n')) << content;
        auto pairs = parseDotenv(content);
        if (!pairs || !pairs->contains("TILLPOD_TILLPOD_ID")) {
            ADD_FAILURE() << "unreadable state file:\n" << content;
            return 0;
        }
        const auto step = static_cast<std::uint32_t>(std::stoul(pairs->at("TILLPOD_TILLPOD_ID")));
        EXPECT_EQ(*pairs, ConfigGeneration::number(step).pairs()) << "mixed content:\n" << content;
        struct stat st {};
        EXPECT_EQ(::stat(file_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        return step;
    }

    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
            const std::string name = entry.path().filename();
            if (name != "tillpod.conf") names.push_back(name);
        }
        return names;
    }

    testing::TempDir dir_;
    testing::TempDir logDir_;
    std::string file_;
    std::string log_;
};

TEST_F(PowerLossTest, EveryKillLeavesTheWholeOldOrNewContent) {
    // How long one rewrite takes here, so that the kills spread over rewrites.
    std::chrono::nanoseconds perRewrite;
    {
        constexpr unsigned kCalibration = 40;
        Rewriter calibration(file_, log_, stepInFile(), kCalibration + 1);
        ASSERT_TRUE(calibration.nextStep().has_value());
        const auto start = Clock::now();
        unsigned done = 0;
        while (calibration.nextStep()) ++done;
        ASSERT_EQ(done, kCalibration);
        ASSERT_EQ(calibration.wait(), 0);
        perRewrite = (Clock::now() - start) / kCalibration;
    }

    const unsigned kills = killsWanted();
    std::mt19937 random(std::random_device{}());
    // Half the kills anywhere in the next two rewrites, half in the first
    // moments of the next one, where a rewrite writes (its syncs take longer).
    std::uniform_int_distribution<std::int64_t> anywhere(0, 2 * perRewrite.count());
    std::uniform_int_distribution<std::int64_t> early(0, 300'000);
    const auto delay = [&](std::mt19937& r) { return r() % 2 == 0 ? anywhere(r) : early(r); };
    unsigned oldContent = 0;
    unsigned newContent = 0;
    unsigned leftBehind = 0;
    for (unsigned round = 0; round < kills && !HasFailure(); ++round) {
        const std::uint32_t before = stepInFile();
        Rewriter rewriter(file_, log_, before);
        // Once it has finished one rewrite, somewhere within the next two.
        const auto first = rewriter.nextStep();
        ASSERT_EQ(first, before + 1) << "config_rewriter stopped on its own";
        std::this_thread::sleep_for(std::chrono::nanoseconds(delay(random)));
        const std::uint32_t reported = rewriter.killAndReap(*first);

        const std::uint32_t inFile = stepInFile();
        ASSERT_TRUE(inFile == reported || inFile == reported + 1)
            << "kill " << round << ": the file holds step " << inFile << ", the last reported was " << reported;
        (inFile == reported ? oldContent : newContent)++;
        const auto names = leftovers();
        ASSERT_LE(names.size(), 1u) << "new files of unfinished rewrites pile up";
        if (!names.empty()) {
            ++leftBehind;
            EXPECT_TRUE(names[0].starts_with("tillpod.conf.tmp-")) << names[0];
        }
    }

    // The next rewrite removes what the last kill left behind.
    Rewriter last(file_, log_, stepInFile(), 1);
    EXPECT_EQ(last.wait(), 0);
    stepInFile();
    EXPECT_TRUE(leftovers().empty());
    // Each removal was logged, and nothing else was.
    const std::string log = logDir_.exists("rewriter.log") ? testing::readFile(log_) : "";
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), leftBehind) << log;
    for (std::size_t start = 0; start < log.size();) {
        const std::size_t end = log.find('\n', start);
        const std::string line = log.substr(start, end - start);
        EXPECT_NE(line.find(" removed " + file_ + ".tmp-"), std::string::npos) << line;
        EXPECT_TRUE(line.ends_with(" left by a rewrite of " + file_ + " that did not finish")) << line;
        start = end + 1;
    }

    std::printf("%u kills (one rewrite took %.2f ms): %u left the old content, %u the new one; "
                "%u left a new file behind, each removed by the next rewrite\n",
                kills, std::chrono::duration<double, std::milli>(perRewrite).count(), oldContent, newContent,
                leftBehind);
}

}  // namespace
}  // namespace tillpod
