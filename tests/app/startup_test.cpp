// Runs of the real tillpod program in temporary working directories.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace tillpod {
namespace {

using testing::runBinary;
using testing::tillpodBinary;

const char* const kInitialContent =
    "TILLPOD_IDENTIFIER=\n"
    "TILLPOD_ACTIVATION_CODE=\n"
    "TILLPOD_TILLPOD_ID=0\n"
    "TILLPOD_CONNECTION_STRING=\n"
    "TILLPOD_PERIPHERALS=\n"
    "TILLPOD_TOKEN=\n";

const std::map<std::string, std::string> kBaseEnv{{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}};

TEST(Startup, UndefinedSwitchExitsWithStatusTwoBeforeAnythingElse) {
    testing::TempDir dir;
    auto run = runBinary({tillpodBinary(), "-x"}, dir.path(), kBaseEnv);
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("flag provided but not defined: -x"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("output log to stdout"), std::string::npos);
    EXPECT_FALSE(dir.exists("tillpod.conf")) << "nothing may happen before the command line is accepted";
}

TEST(Startup, HelpPrintsUsageAndExitsZero) {
    testing::TempDir dir;
    for (const char* flag : {"-h", "-help", "--help"}) {
        auto run = runBinary({tillpodBinary(), flag}, dir.path(), kBaseEnv);
        EXPECT_EQ(run.exitStatus, 0) << flag;
        EXPECT_NE(run.err.find("-v\toutput log to stdout"), std::string::npos) << flag;
        EXPECT_FALSE(dir.exists("tillpod.conf"));
    }
}

TEST(Startup, MissingEnvFileNamesTheFirstKeyAndExitsOne) {
    testing::TempDir dir;
    // No system log here, so entries go to standard error whether or not -v is given.
    for (const char* flag : {"-v=false", "-v"}) {
        auto run = runBinary({tillpodBinary(), flag}, dir.path(), kBaseEnv);
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.out, "");
        const std::regex line(
            R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Failed to load environment variable: required key TILLPOD_CONNECTION_STRING missing value\n$)");
        EXPECT_TRUE(std::regex_match(run.err, line)) << run.err;
    }
    // The state file was created before binding, with its six initial lines, owner-only.
    EXPECT_EQ(dir.read("tillpod.conf"), kInitialContent);
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("tillpod.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Startup, EnvWithoutApiUrlNamesThatKey) {
    testing::TempDir dir;
    dir.write(".env", "SOMETHING_ELSE=1\n");
    auto run = runBinary({tillpodBinary()}, dir.path(), kBaseEnv);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_NE(run.err.find("required key TILLPOD_CORE_API_URL missing value"), std::string::npos) << run.err;
}

TEST(Startup, AnExistingStateFileIsNotTouched) {
    testing::TempDir dir;
    const std::string content = "TILLPOD_IDENTIFIER=dev\nTILLPOD_TILLPOD_ID=x\n";
    dir.write("tillpod.conf", content, 0644);
    dir.write(".env", "TILLPOD_CORE_API_URL=http://127.0.0.1:1/\n");
    auto run = runBinary({tillpodBinary()}, dir.path(), kBaseEnv);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(dir.read("tillpod.conf"), content);
}

TEST(Startup, StateFileThatCannotBeCreatedExitsOne) {
    testing::TempDir dir;
    // A working directory that no longer exists cannot take a new file, even as root.
    const std::string gone = dir.file("gone");
    ASSERT_EQ(::mkdir(gone.c_str(), 0700), 0);
    std::map<std::string, std::string> env = kBaseEnv;
    auto run = runBinary({"/bin/sh", "-c", "cd \"$1\" && rmdir \"$1\" && exec \"$2\"", "sh", gone, tillpodBinary()},
                         dir.path(), env);
    EXPECT_EQ(run.exitStatus, 1);
    const std::regex lines(
        R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.+)\n\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Failed to create config file: (.+)\n$)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(run.err, match, lines)) << run.err;
    EXPECT_EQ(match[1], match[2]);
    EXPECT_NE(match.str(1).find("No such file or directory"), std::string::npos);
}

TEST(Startup, AStateFileCreatedInADirectoryThatCannotBeListedIsUsed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
    testing::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    const std::string work = dir.file("work");
    ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
    dir.write("work/.env", "TILLPOD_CORE_API_URL=http://127.0.0.1:9/\n", 0644);
    // The service may create files here but not list the directory, so the
    // directory cannot be opened to sync it after the new file is in place.
    testing::giveToUnprivileged(work, 0300);
    auto run = runBinary({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", tillpodBinary(), "-v"},
                         work, kBaseEnv, std::chrono::seconds(2));
    EXPECT_EQ(run.exitStatus, -1) << "still running when stopped\n" << run.err;
    EXPECT_EQ(dir.read("work/tillpod.conf"), kInitialContent);
    EXPECT_NE(run.err.find("sync directory " + std::string(".") + ": Permission denied"), std::string::npos) << run.err;
}

TEST(Startup, InheritedVariablesFillKeysTheFilesDoNotSet) {
    testing::TempDir dir;
    std::map<std::string, std::string> env = kBaseEnv;
    env["TILLPOD_CORE_API_URL"] = "http://127.0.0.1:9/";
    env["TILLPOD_TOKEN"] = "inherited-token";
    dir.write(".env", "# deployment values\n");
    dir.write("tillpod.conf", "TILLPOD_IDENTIFIER=\nTILLPOD_ACTIVATION_CODE=\nTILLPOD_TILLPOD_ID=banana\n"
                              "TILLPOD_CONNECTION_STRING=\nTILLPOD_PERIPHERALS=\n");
    auto run = runBinary({tillpodBinary()}, dir.path(), env);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_NE(run.err.find("Failed to load environment variable: assigning TILLPOD_TILLPOD_ID to TillpodId: "
                           "converting 'banana' to type int32"),
              std::string::npos)
        << run.err;
}

}  // namespace
}  // namespace tillpod
