// Failing syncs of the state file's rewrite. This program is linked with
// -Wl,--wrap=fsync, so every fsync the code under test makes comes here first.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <regex>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tillpod/config_file.hpp"

namespace {

enum class FailingSync { None, RegularFiles, Directories };
std::atomic<FailingSync> failingSync{FailingSync::None};

}  // namespace

extern "C" int __real_fsync(int fd);

extern "C" int __wrap_fsync(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        const FailingSync failing = failingSync.load();
        if ((failing == FailingSync::RegularFiles && S_ISREG(st.st_mode)) ||
            (failing == FailingSync::Directories && S_ISDIR(st.st_mode))) {
            errno = EIO;
            return -1;
        }
    }
    return __real_fsync(fd);
}

namespace tillpod {
namespace {

const char* const kOldContent =
    "TILLPOD_IDENTIFIER=dev-1\nTILLPOD_ACTIVATION_CODE=A\nTILLPOD_TILLPOD_ID=5\n"
    "TILLPOD_CONNECTION_STRING=\nTILLPOD_PERIPHERALS=\nTILLPOD_TOKEN=\n";
const char* const kNewContent =
    "TILLPOD_IDENTIFIER=dev-1\nTILLPOD_ACTIVATION_CODE=A\nTILLPOD_TILLPOD_ID=5\n"
    "TILLPOD_CONNECTION_STRING=amqp://u:p@h/v\nTILLPOD_PERIPHERALS=\nTILLPOD_TOKEN=tok\n";

class ConfigFileSyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        paths_.configFile = dir_.file("tillpod.conf");
        dir_.write("tillpod.conf", kOldContent, 0600);
    }
    void TearDown() override { failingSync = FailingSync::None; }

    Status write() { return WriteConfig("dev-1", "A", "5", "amqp://u:p@h/v", {}, "tok", paths_); }

    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path())) names.push_back(e.path().filename());
        return names;
    }

    testing::TempDir dir_;
    ConfigPaths paths_;
    testing::LogCapture log_;
};

TEST_F(ConfigFileSyncTest, TheNewFileFailingToSyncIsAnErrorAndTheOldFileStays) {
    failingSync = FailingSync::RegularFiles;
    auto written = write();
    ASSERT_FALSE(written.has_value());
    const std::regex expected("sync " + dir_.file("tillpod.conf") + R"(\.tmp-\w{6}: Input/output error)");
    EXPECT_TRUE(std::regex_match(written.error().message(), expected)) << written.error().message();
    EXPECT_EQ(dir_.read("tillpod.conf"), kOldContent);
    EXPECT_EQ(files(), std::vector<std::string>{"tillpod.conf"});
    EXPECT_EQ(log_.messages(), std::vector<std::string>{written.error().message()});
}

TEST_F(ConfigFileSyncTest, TheDirectoryFailingToSyncAfterTheRenameIsLoggedAndTheRewriteStands) {
    failingSync = FailingSync::Directories;
    auto written = write();
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(dir_.read("tillpod.conf"), kNewContent);
    EXPECT_EQ(files(), std::vector<std::string>{"tillpod.conf"});
    EXPECT_EQ(log_.messages(), std::vector<std::string>{"sync directory " + dir_.path() + ": Input/output error (" +
                                                        dir_.file("tillpod.conf") +
                                                        " has its new content, but a power loss may undo that)"});
}

}  // namespace
}  // namespace tillpod
