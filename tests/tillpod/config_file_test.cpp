#include "tillpod/config_file.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <optional>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"
#include "tillpod/dotenv.hpp"
#include "tillpod/file_rewrite.hpp"

namespace tillpod {
namespace {

const char* const kInitialContent =
    "TILLPOD_IDENTIFIER=\n"
    "TILLPOD_ACTIVATION_CODE=\n"
    "TILLPOD_TILLPOD_ID=0\n"
    "TILLPOD_CONNECTION_STRING=\n"
    "TILLPOD_PERIPHERALS=\n"
    "TILLPOD_TOKEN=\n";


Status writeNewContent(const ConfigPaths& paths) {
    return WriteConfig("dev-1", "A", "5", "amqp://u:p@h/v", {}, "tok", paths);
}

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

TEST_F(ConfigFileTest, ValuesAreWrittenBareOrInSingleQuotesSoThatTheyReadBack) {
    struct Case {
        std::string value;
        std::optional<std::string> written;  // what follows "TILLPOD_TOKEN="; nothing when refused
    } cases[] = {
        {"amqp://user:p%40ss@broker:5672/vhost?heartbeat=10", "amqp://user:p%40ss@broker:5672/vhost?heartbeat=10"},
        {"", ""},
        {"a$b", "a$b"},
        {"price$", "price$"},
        {"don't", "don't"},
        {"'", "'"},
        {"a'b'", "a'b'"},
        {"mid\rdle", "mid\rdle"},
        // A broker password may hold anything a URI allows.
        {"amqp://u:pa$Sw0rd@host/", "'amqp://u:pa$Sw0rd@host/'"},
        {"amqp://u:p#ss$X@host/v", "'amqp://u:p#ss$X@host/v'"},
        {"has#hash", "'has#hash'"},
        {" leading", "' leading'"},
        {"trailing ", "'trailing '"},
        {"cr at end\r", "'cr at end\r'"},
        {"$HOME", "'$HOME'"},
        {"${X}", "'${X}'"},
        {"$(X", "'$(X'"},
        {"\\$x", "'\\$x'"},
        {"\"quoted\"", "'\"quoted\"'"},
        // Neither way reads back.
        {"line\nfeed", std::nullopt},
        {"'quoted'", std::nullopt},
        {"it's $HOME", std::nullopt},
        {"don't ", std::nullopt},
        {"a#\"#x#c ", std::nullopt},
    };
    dir_.write("tillpod.conf", kInitialContent, 0600);
    for (const auto& c : cases) {
        SCOPED_TRACE("'" + c.value + "'");
        log_.clear();
        const std::string before = dir_.read("tillpod.conf");
        auto written = WriteConfig("dev", "code", "1", "", {}, c.value, paths_);
        EXPECT_EQ(written.has_value(), c.written.has_value());
        if (c.written) {
            EXPECT_EQ(dir_.read("tillpod.conf"),
                      "TILLPOD_IDENTIFIER=dev\nTILLPOD_ACTIVATION_CODE=code\nTILLPOD_TILLPOD_ID=1\n"
                      "TILLPOD_CONNECTION_STRING=\nTILLPOD_PERIPHERALS=\nTILLPOD_TOKEN=" + *c.written + "\n");
            Environment env;
            env.set(*readDotenvFile(paths_.configFile));
            EXPECT_EQ(env.lookup("TILLPOD_TOKEN"), c.value);
            EXPECT_TRUE(log_.messages().empty());
        } else {
            EXPECT_EQ(written.error().message(),
                      "refusing to write TILLPOD_TOKEN: its value cannot be written so that it reads back unchanged");
            EXPECT_EQ(log_.messages().size(), 1u);
            EXPECT_EQ(dir_.read("tillpod.conf"), before);
        }
    }
}

TEST_F(ConfigFileTest, ARefusedValueLeavesTheFileAsItWas) {
    dir_.write("tillpod.conf", kInitialContent, 0600);
    auto refused = WriteConfig("dev\n1", "code", "1", "", {}, "", paths_);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message().find("TILLPOD_IDENTIFIER"), std::string::npos);
    EXPECT_EQ(dir_.read("tillpod.conf"), kInitialContent);
}

TEST_F(ConfigFileTest, RefusedPeripheralEntriesNameTheirKey) {
    dir_.write("tillpod.conf", kInitialContent, 0600);
    auto written = WriteConfig("dev", "code", "1", "", {"0fe6811e", "it's$X"}, "", paths_);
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

TEST_F(ConfigFileTest, ALinkedStateFileStaysALinkAndItsTargetTakesTheContent) {
    // tillpod.conf may point at persistent storage elsewhere.
    testing::TempDir store;
    const std::string target = store.file("tillpod.conf");
    const struct {
        const char* name;
        std::string link;
    } cases[] = {
        {"absolute link", target},
        {"relative link", std::filesystem::relative(target, dir_.path()).string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store.write("tillpod.conf", kInitialContent, 0600);
        std::filesystem::remove(paths_.configFile);
        std::filesystem::create_symlink(c.link, paths_.configFile);

        ASSERT_TRUE(WriteConfig("dev-1", "A", "5", "amqp://u:p@h/v", {}, "tok", paths_).has_value());

        EXPECT_TRUE(std::filesystem::is_symlink(paths_.configFile));
        EXPECT_EQ(std::filesystem::read_symlink(paths_.configFile), c.link);
        EXPECT_EQ(store.read("tillpod.conf"),
                  "TILLPOD_IDENTIFIER=dev-1\nTILLPOD_ACTIVATION_CODE=A\nTILLPOD_TILLPOD_ID=5\n"
                  "TILLPOD_CONNECTION_STRING=amqp://u:p@h/v\nTILLPOD_PERIPHERALS=\nTILLPOD_TOKEN=tok\n");
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(files(), (std::vector<std::string>{"tillpod.conf"}));
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(store.path()), {}), 1);
    }
    EXPECT_TRUE(log_.messages().empty());
}

TEST_F(ConfigFileTest, CreatingThroughADanglingLinkCreatesTheLinksTarget) {
    testing::TempDir store;
    std::filesystem::create_symlink(store.file("tillpod.conf"), paths_.configFile);
    ASSERT_TRUE(CreateConfig(paths_).has_value());
    EXPECT_TRUE(std::filesystem::is_symlink(paths_.configFile));
    EXPECT_EQ(store.read("tillpod.conf"), kInitialContent);
}

TEST_F(ConfigFileTest, NewFilesLeftByUnfinishedRewritesAreRemovedAndNothingElse) {
    // A rewrite killed between creating its new file and the rename leaves that
    // file; the next rewrite, or the next start, removes it. Names that only
    // look alike, links, directories and other users' files stay.
    const std::vector<std::string> kept = {"other.conf.tmp-Ab12Cd", "tillpod.conf.tmp-Ab12C",
                                           "tillpod.conf.tmp-Ab12Cd7", "tillpod.conf.tmp-Ab-2Cd",
                                           "tillpod.conf.tmp-Dir123", "tillpod.conf.tmp-Lnk123",
                                           "tillpod.conf.tmp-Nob123", "tillpod.conf.tmp-XXXXXX~", "xtillpod.conf.tmp-Ab12Cd"};
    const struct {
        const char* name;
        std::function<void(const ConfigPaths&)> run;
    } entryPoints[] = {
        {"the next rewrite", [](const ConfigPaths& paths) { ASSERT_TRUE(writeNewContent(paths).has_value()); }},
        {"the next start", [](const ConfigPaths& paths) { removeUnfinishedRewrites(paths.configFile); }},
    };
    for (const auto& entry : entryPoints) {
        SCOPED_TRACE(entry.name);
        for (const auto& name : files()) std::filesystem::remove_all(dir_.file(name));
        log_.clear();
        dir_.write("tillpod.conf", kInitialContent, 0600);
        dir_.write("tillpod.conf.tmp-Ab12Cd", "TILLPOD_IDENTIFIER=half", 0600);
        dir_.write("tillpod.conf.tmp-9zZ0aA", "", 0600);
        for (const auto& name : kept) dir_.write(name, "keep", 0600);
        std::filesystem::remove(dir_.file("tillpod.conf.tmp-Dir123"));
        std::filesystem::create_directory(dir_.file("tillpod.conf.tmp-Dir123"));
        std::filesystem::remove(dir_.file("tillpod.conf.tmp-Lnk123"));
        std::filesystem::create_symlink(dir_.file("other.conf.tmp-Ab12Cd"), dir_.file("tillpod.conf.tmp-Lnk123"));
        if (::geteuid() == 0) testing::giveToUnprivileged(dir_.file("tillpod.conf.tmp-Nob123"), 0600);

        entry.run(paths_);

        std::vector<std::string> expected = kept;
        expected.push_back("tillpod.conf");
        std::sort(expected.begin(), expected.end());
        if (::geteuid() != 0) std::erase(expected, "tillpod.conf.tmp-Nob123");
        EXPECT_EQ(files(), expected);
        EXPECT_EQ(dir_.read("other.conf.tmp-Ab12Cd"), "keep");
        std::vector<std::string> logged;
        for (const char* name : {"tillpod.conf.tmp-9zZ0aA", "tillpod.conf.tmp-Ab12Cd"}) {
            logged.push_back("removed " + dir_.file(name) + ", left by a rewrite of " + paths_.configFile +
                             " that did not finish");
        }
        auto messages = log_.messages();
        std::sort(messages.begin(), messages.end());
        EXPECT_EQ(messages, logged);
    }
}

TEST_F(ConfigFileTest, LeftoversOfALinkedStateFileAreLookedForBesideItsTarget) {
    testing::TempDir store;
    store.write("tillpod.conf", kInitialContent, 0600);
    store.write("tillpod.conf.tmp-Ab12Cd", "TILLPOD_IDENTIFIER=half", 0600);
    std::filesystem::create_symlink(store.file("tillpod.conf"), paths_.configFile);
    removeUnfinishedRewrites(paths_.configFile);
    EXPECT_FALSE(store.exists("tillpod.conf.tmp-Ab12Cd"));
    EXPECT_EQ(store.read("tillpod.conf"), kInitialContent);
}

// The set-ups of a service that does not run as root: a state directory it may
// not list, or may not write at all.
class UnprivilegedConfigFileTest : public ConfigFileTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
        ConfigFileTest::SetUp();
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
        work_ = dir_.file("work");
        ASSERT_EQ(::mkdir(work_.c_str(), 0755), 0);
        paths_.configFile = work_ + "/tillpod.conf";
    }

    static ino_t inode(const std::string& path) {
        struct stat st {};
        ::stat(path.c_str(), &st);
        return st.st_ino;
    }

    std::string work_;
};

const char* const kNewContent =
    "TILLPOD_IDENTIFIER=dev-1\nTILLPOD_ACTIVATION_CODE=A\nTILLPOD_TILLPOD_ID=5\n"
    "TILLPOD_CONNECTION_STRING=amqp://u:p@h/v\nTILLPOD_PERIPHERALS=\nTILLPOD_TOKEN=tok\n";


TEST_F(UnprivilegedConfigFileTest, ADirectoryThatCannotBeOpenedStillTakesTheRewrite) {
    // Writable and searchable but not readable: the rename works, the directory
    // cannot be opened to sync it.
    std::ofstream(paths_.configFile) << kInitialContent;
    testing::giveToUnprivileged(paths_.configFile, 0600);
    testing::giveToUnprivileged(work_, 0300);
    ConfigPaths fresh = paths_;
    fresh.configFile = work_ + "/fresh.conf";

    const auto run = testing::runUnprivileged([&] {
        if (!writeNewContent(paths_)) return 1;
        if (!CreateConfig(fresh)) return 2;
        return 0;
    });

    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(testing::readFile(paths_.configFile), kNewContent);
    EXPECT_EQ(testing::readFile(fresh.configFile), kInitialContent);
    const std::string logged = "sync directory " + work_ + ": Permission denied (";
    ASSERT_EQ(run.messages.size(), 2u);
    EXPECT_EQ(run.messages[0], logged + paths_.configFile + " has its new content, but a power loss may undo that)");
    EXPECT_EQ(run.messages[1], logged + fresh.configFile + " has its new content, but a power loss may undo that)");
}

TEST_F(UnprivilegedConfigFileTest, ADirectoryItMayNotWriteGetsTheFileRewrittenInPlace) {
    std::ofstream(paths_.configFile) << kInitialContent << "# a longer earlier content\nEXTRA=1\n";
    testing::giveToUnprivileged(paths_.configFile, 0600);
    const ino_t before = inode(paths_.configFile);

    const auto run = testing::runUnprivileged([&] { return writeNewContent(paths_) ? 0 : 1; });

    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(testing::readFile(paths_.configFile), kNewContent);
    EXPECT_EQ(inode(paths_.configFile), before);
    EXPECT_EQ(run.messages, std::vector<std::string>{"create a new file beside " + paths_.configFile +
                                                     ": Permission denied: rewriting " + paths_.configFile +
                                                     " in place, which is not crash-safe (a power loss during the "
                                                     "write can leave it incomplete)"});
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(work_), {}), 1);
}

TEST_F(UnprivilegedConfigFileTest, AnInPlaceRewriteThatFailsPartWayPutsTheOldContentBack) {
    std::ofstream(paths_.configFile) << kInitialContent;
    testing::giveToUnprivileged(paths_.configFile, 0600);
    const std::string longToken(200, 't');

    const auto run = testing::runUnprivileged([&] {
        // Room for the old content, not for the new one: the write stops part-way.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = std::string_view(kInitialContent).size() + 4;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        return WriteConfig("dev-1", "A", "5", "", {}, longToken, paths_) ? 0 : 1;
    });

    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(testing::readFile(paths_.configFile), kInitialContent);
    ASSERT_EQ(run.messages.size(), 2u);
    EXPECT_NE(run.messages[0].find("in place"), std::string::npos) << run.messages[0];
    EXPECT_EQ(run.messages[1], "write " + paths_.configFile + ": File too large");
}

TEST_F(UnprivilegedConfigFileTest, ErrorTextsNameTheFileThatFailed) {
    // No in-place fallback for a file that does not exist yet.
    const auto run = testing::runUnprivileged([&] { return CreateConfig(paths_) ? 0 : 1; });
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.messages,
              std::vector<std::string>{"create a new file beside " + paths_.configFile + ": Permission denied"});
    EXPECT_FALSE(std::filesystem::exists(paths_.configFile));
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
