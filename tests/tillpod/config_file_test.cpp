#include "tillpod/config_file.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tillpod/dotenv.hpp"

namespace tillpod {
namespace {

const char* const kInitialContent =
    "TILLPOD_IDENTIFIER=\n"
    "TILLPOD_ACTIVATION_CODE=\n"
    "TILLPOD_TILLPOD_ID=0\n"
    "TILLPOD_CONNECTION_STRING=\n"
    "TILLPOD_PERIPHERALS=\n"
    "TILLPOD_TOKEN=\n";


class ConfigFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        paths_.envFile = dir_.file(".env");
        paths_.configFile = dir_.file("tillpod.conf");
    }

    unsigned mode(const std::string& name) const {
        struct stat st {};
        ::stat(dir_.file(name).c_str(), &st);
        return st.st_mode & 07777;
    }
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path())) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    testing::TempDir dir_;
    ConfigPaths paths_;
    testing::LogCapture log_;
};

TEST_F(ConfigFileTest, CreateConfigWritesTheInitialSixLinesOwnerOnly) {
    ASSERT_TRUE(CreateConfig(paths_).has_value());
    EXPECT_EQ(dir_.read("tillpod.conf"), kInitialContent);
    EXPECT_EQ(mode("tillpod.conf"), 0600u);
    EXPECT_EQ(files(), (std::vector<std::string>{"tillpod.conf"}));
}

TEST_F(ConfigFileTest, CreateConfigInAMissingDirectoryLogsAndFails) {
    paths_.configFile = dir_.file("missing/tillpod.conf");
    auto created = CreateConfig(paths_);
    ASSERT_FALSE(created.has_value());
    EXPECT_NE(created.error().message().find("No such file or directory"), std::string::npos);
    ASSERT_EQ(log_.messages().size(), 1u);
    EXPECT_NE(log_.messages()[0].find(created.error().message()), std::string::npos);
}

TEST_F(ConfigFileTest, WriteConfigReplacesTheWholeContent) {
    dir_.write("tillpod.conf", std::string(kInitialContent) + "# a longer earlier content\nEXTRA=1\n", 0644);
    ASSERT_TRUE(WriteConfig("dev-1", "ABC123", "57", "amqp://u:p@h:5672/v", {"0fe6811e", "04b80202"}, "tok",
                            paths_)
                    .has_value());
    EXPECT_EQ(dir_.read("tillpod.conf"),
              "TILLPOD_IDENTIFIER=dev-1\n"
              "TILLPOD_ACTIVATION_CODE=ABC123\n"
              "TILLPOD_TILLPOD_ID=57\n"
              "TILLPOD_CONNECTION_STRING=amqp://u:p@h:5672/v\n"
              "TILLPOD_PERIPHERALS=0fe6811e,04b80202\n"
              "TILLPOD_TOKEN=tok\n");
    EXPECT_EQ(mode("tillpod.conf"), 0600u);
    EXPECT_EQ(files(), (std::vector<std::string>{"tillpod.conf"}));
}

TEST_F(ConfigFileTest, WriteConfigNeverCreatesTheFile) {
    auto written = WriteConfig("dev-1", "ABC", "1", "", {}, "", paths_);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message(), "open " + paths_.configFile + ": No such file or directory");
    EXPECT_TRUE(files().empty());
    ASSERT_EQ(log_.messages().size(), 1u);
}

TEST_F(ConfigFileTest, WriteConfigRefusesValuesThatWouldNotReadBack) {
    struct Case {
        std::string value;
        bool accepted;
    } cases[] = {
        {"amqp://user:p%40ss@broker:5672/vhost?heartbeat=10", true},
        {"a$b", true},
        {"$", true},
        {"price$", true},
        {"don't", true},
        {"'", true},
        {"a'b'", true},
        {"mid\rdle", true},
        {"line\nfeed", false},
        {"cr at end\r", false},
        {" leading", false},
        {"trailing ", false},
        {"has#hash", false},
        {"$HOME", false},
        {"${X}", false},
        {"$(X", false},
        {"a$_b", false},
        {"a$1", false},
        {"\\$x", false},
        {"'quoted'", false},
        {"\"quoted\"", false},
    };
    dir_.write("tillpod.conf", kInitialContent, 0600);
    for (const auto& c : cases) {
        log_.clear();
        auto written = WriteConfig("dev", "code", "1", "", {}, c.value, paths_);
        EXPECT_EQ(written.has_value(), c.accepted) << "'" << c.value << "'";
        if (c.accepted) {
            Environment env;
            env.set(*readDotenvFile(paths_.configFile));
            EXPECT_EQ(env.lookup("TILLPOD_TOKEN"), c.value);
        } else {
            EXPECT_EQ(written.error().message(),
                      "refusing to write TILLPOD_TOKEN: its value would not read back unchanged");
            EXPECT_EQ(log_.messages().size(), 1u);
        }
    }
    // A refused write leaves the file as it was.
    auto refused = WriteConfig("dev#1", "code", "1", "", {}, "", paths_);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message().find("TILLPOD_IDENTIFIER"), std::string::npos);
    EXPECT_NE(dir_.read("tillpod.conf").find("TILLPOD_TOKEN=mid\rdle\n"), std::string::npos);
}

TEST_F(ConfigFileTest, RefusedPeripheralEntriesNameTheirKey) {
    dir_.write("tillpod.conf", kInitialContent, 0600);
    auto written = WriteConfig("dev", "code", "1", "", {"0fe6811e", "bad#"}, "", paths_);
    ASSERT_FALSE(written.has_value());
    EXPECT_NE(written.error().message().find("TILLPOD_PERIPHERALS"), std::string::npos);
    EXPECT_EQ(dir_.read("tillpod.conf"), kInitialContent);
}

TEST_F(ConfigFileTest, AFailedWriteLeavesTheOldFileIntactAndNoLeftovers) {
    const std::string old = "TILLPOD_IDENTIFIER=dev-1\nTILLPOD_ACTIVATION_CODE=A\nTILLPOD_TILLPOD_ID=5\n"
                            "TILLPOD_CONNECTION_STRING=\nTILLPOD_PERIPHERALS=\nTILLPOD_TOKEN=\n";
    dir_.write("tillpod.conf", old, 0600);
    // A file size limit makes the write fail part-way, as a full disk would.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    ::getrlimit(RLIMIT_FSIZE, &previous);
    rlimit tiny = previous;
    tiny.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    auto written = WriteConfig("dev-1", "A", "5", "amqp://u:p@h/v", {}, "token", paths_);
    ::setrlimit(RLIMIT_FSIZE, &previous);
    ASSERT_FALSE(written.has_value());
    EXPECT_NE(written.error().message().find("File too large"), std::string::npos) << written.error().message();
    EXPECT_EQ(dir_.read("tillpod.conf"), old);
    EXPECT_EQ(files(), (std::vector<std::string>{"tillpod.conf"}));
    EXPECT_EQ(log_.messages().size(), 1u);
}

class LoadConfigFilesTest : public ConfigFileTest {
protected:
    Environment env_{EnvMap{{"TILLPOD_CORE_API_URL", "http://inherited"}, {"TILLPOD_TOKEN", "inherited"}}};
};

TEST_F(LoadConfigFilesTest, ConfWinsOverEnvWhichWinsOverInherited) {
    dir_.write(".env", "TILLPOD_CORE_API_URL=http://from-env\nTILLPOD_IDENTIFIER=env-id\nOTHER=1\n");
    dir_.write("tillpod.conf", "TILLPOD_IDENTIFIER=conf-id\nTILLPOD_ACTIVATION_CODE=\nTILLPOD_TILLPOD_ID=0x1F\n"
                               "TILLPOD_CONNECTION_STRING=\nTILLPOD_PERIPHERALS=\nTILLPOD_TOKEN=\n");
    auto config = loadConfigFiles(env_, paths_);
    ASSERT_TRUE(config.has_value()) << config.error().message();
    EXPECT_EQ(config->CoreApiUrl, "http://from-env");
    EXPECT_EQ(config->Identifier, "conf-id");
    EXPECT_EQ(config->Token, "");
    EXPECT_EQ(config->TillpodId, 31);
    // Every key of a file is loaded, not only the configuration's.
    EXPECT_EQ(env_.lookup("OTHER"), "1");
}

TEST_F(LoadConfigFilesTest, WithoutEnvFileTheStateFileIsNotLoaded) {
    dir_.write("tillpod.conf", kInitialContent);
    auto config = loadConfigFiles(env_, paths_);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message(), "required key TILLPOD_CONNECTION_STRING missing value");
}

TEST_F(LoadConfigFilesTest, ABadLineInEnvLoadsNeitherFile) {
    dir_.write(".env", "TILLPOD_CORE_API_URL=http://from-env\nGARBAGE\n");
    dir_.write("tillpod.conf", kInitialContent);
    auto config = loadConfigFiles(env_, paths_);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(env_.lookup("TILLPOD_CORE_API_URL"), "http://inherited");
}

TEST_F(LoadConfigFilesTest, AKeyRemovedByHandKeepsItsEarlierValue) {
    dir_.write(".env", "TILLPOD_CORE_API_URL=http://from-env\n");
    dir_.write("tillpod.conf", std::string(kInitialContent) + "TILLPOD_EXTRA=kept\n");
    ASSERT_TRUE(loadConfigFiles(env_, paths_).has_value());
    dir_.write("tillpod.conf", kInitialContent);
    ASSERT_TRUE(loadConfigFiles(env_, paths_).has_value());
    EXPECT_EQ(env_.lookup("TILLPOD_EXTRA"), "kept");
}

TEST_F(LoadConfigFilesTest, MissingApiUrlIsReportedEvenWithAFreshStateFile) {
    Environment bare;
    dir_.write(".env", "# nothing here\n");
    ASSERT_TRUE(CreateConfig(paths_).has_value());
    auto config = loadConfigFiles(bare, paths_);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message(), "required key TILLPOD_CORE_API_URL missing value");
}

}  // namespace
}  // namespace tillpod
