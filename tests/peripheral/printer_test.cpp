// Printing with a stand-in `lpr` that records how it was called and what the
// job file held at that moment. What reaches a real spooler is covered by
// printer_cups_test.cpp.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/environment.hpp"
#include "common/logger.hpp"
#include "peripheral/peripheral.hpp"
#include "peripheral/printer.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tillpod {
namespace {

using testing::LogCapture;
using testing::TempDir;
using testing::readFile;

// Records one call per directory under $FAKE_LPR_DIR: its arguments (NUL-separated),
// the content of the file named by its third argument, and that file's mode, type
// and owner. $FAKE_LPR_MODE chooses how it ends. It reaches $FAKE_LPR_DIR only
// through the environment it is given, so it also proves that lpr runs with the
// program's environment table.
constexpr const char* kFakeLpr = R"sh(#!/bin/sh
calls="$FAKE_LPR_DIR"
n=$(/bin/ls "$calls" | /usr/bin/wc -l)
call="$calls/$(printf '%04d' "$n")"
/bin/mkdir "$call"
printf '%s\0' "$@" > "$call/args"
/bin/cat -- "$3" > "$call/data"
/usr/bin/stat -c '%a %F %u' -- "$3" > "$call/stat"
case "$FAKE_LPR_MODE" in
  fail) exit 1 ;;
  signal) kill -KILL $$ ;;
  remove) /bin/rm -f -- "$3" ;;
esac
exit 0
)sh";

// What the script left in one call directory. stat is its line of mode, type and owner, with the
// line end still on it.
struct LprCall {
    std::vector<std::string> args;
    std::string data;
    std::string stat;
};


// The script ends each argument with a NUL, so "-P\0q\0" gives two parts and no empty third. An
// empty argument between two NULs is kept as an empty part.
std::vector<std::string> splitNul(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\0', start);
        // Without a further NUL, end is npos and the length is far too large; substr then stops at
        // the end of the text, which gives the last part.
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return parts;
}

// Directory iteration has no fixed order. The script numbers its directories 0000, 0001 and so on,
// so sorting by name puts the calls in the order in which they ran.
std::vector<std::string> entriesOf(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().string());
    std::sort(names.begin(), names.end());
    return names;
}

Peripheral receiptPrinter() {
    Peripheral printer;
    printer.SetDeviceLP(12, "0fe6", "811e", "TM-T20");
    return printer;
}

class PrinterTest : public ::testing::Test {
protected:
    void SetUp() override {
        tools_.write("lpr", kFakeLpr, 0755);
        // Taken before the changes below, so it still has the PATH and TMPDIR that TearDown puts
        // back.
        saved_ = processEnvironment().snapshot();
        // Only the stand-in is on the search path: the real lpr can never run here.
        processEnvironment().set({{"PATH", tools_.path()},
                                  {"TMPDIR", jobDir_.path()},
                                  {"FAKE_LPR_DIR", calls_.path()},
                                  {"FAKE_LPR_MODE", "ok"}});
    }

    void TearDown() override {
        restore("PATH");
        restore("TMPDIR");
    }

    // A key that was not in the snapshot is set to an empty string.
    void restore(const std::string& key) {
        const auto it = saved_->find(key);
        processEnvironment().set({{key, it != saved_->end() ? it->second : std::string()}});
    }

    // Reads the directories afresh, so the result covers the calls since the test began, not just
    // those since the last look.
    std::vector<LprCall> calls() const {
        std::vector<LprCall> result;
        for (const auto& dir : entriesOf(calls_.path())) {
            result.push_back({splitNul(readFile(dir + "/args")), readFile(dir + "/data"), readFile(dir + "/stat")});
        }
        return result;
    }

    std::vector<std::string> jobFilesLeft() const { return entriesOf(jobDir_.path()); }

    // The three directories are kept apart because their contents are counted: the script numbers
    // a call by the entries in calls_, and jobDir_ must be empty once printing is over.
    TempDir tools_;
    TempDir jobDir_;
    TempDir calls_;
    std::shared_ptr<const EnvMap> saved_;
    LogCapture log_;
};

TEST_F(PrinterTest, SubmitsThePayloadInAPrivateJobFileToTheVendorProductQueue) {
    // The length of 14 is needed to carry the zero byte after "receipt" and the six bytes behind
    // it.
    const std::string payload("receipt\0\x01\x7f\x80\xff\x1b@", 14);

    const ActionReply reply = receiptPrinter().Print(payload);

    EXPECT_EQ(reply, (ActionReply{"OK", std::nullopt}));
    const auto recorded = calls();
    ASSERT_EQ(recorded.size(), 1u);
    ASSERT_EQ(recorded[0].args.size(), 3u);
    EXPECT_EQ(recorded[0].args[0], "-P");
    EXPECT_EQ(recorded[0].args[1], "0fe6-811e");
    EXPECT_EQ(std::filesystem::path(recorded[0].args[2]).parent_path(), jobDir_.path());
    // The whole payload was in the file before lpr started.
    EXPECT_EQ(recorded[0].data, payload);
    // Mode 600 lets only the owner read or write the receipt while it waits in the file. The
    // script took these values while lpr was running, so the file was still there then and was
    // removed afterwards.
    EXPECT_EQ(recorded[0].stat, "600 regular file " + std::to_string(::getuid()) + "\n");
    EXPECT_TRUE(jobFilesLeft().empty());
    EXPECT_TRUE(log_.messages().empty());
}

// Each outcome but exit status 0 must become "ERROR" with a reason, and the job file must go in
// all four cases.
TEST_F(PrinterTest, JudgesHowTheSubmitCommandEnded) {
    struct Case {
        const char* name;
        const char* mode;
        bool lprOnPath;
        const char* reply;
        const char* errorPart;  // nullptr: no error
    };
    const Case cases[] = {
        {"exit status 0", "ok", true, "OK", nullptr},
        {"exit status 1 (unknown queue, no scheduler)", "fail", true, "ERROR", "exit status 1"},
        {"killed by a signal", "signal", true, "ERROR", "KILL"},
        {"not installed", "ok", false, "ERROR", "lpr"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both variables are set for each case because they stay in force for the next one. For
        // "not installed" the search path is calls_, which has no lpr in it.
        processEnvironment().set({{"FAKE_LPR_MODE", c.mode}, {"PATH", c.lprOnPath ? tools_.path() : calls_.path()}});

        const ActionReply reply = receiptPrinter().Print("abc");

        EXPECT_EQ(reply.text, c.reply);
        if (c.errorPart == nullptr) {
            EXPECT_FALSE(reply.error.has_value());
        } else {
            ASSERT_TRUE(reply.error.has_value());
            EXPECT_NE(reply.error->message().find(c.errorPart), std::string::npos) << reply.error->message();
        }
        EXPECT_TRUE(jobFilesLeft().empty());
        EXPECT_TRUE(log_.messages().empty());
    }
}

TEST_F(PrinterTest, RecordsThatCannotPrintAreRefusedWithoutAFileOrCommand) {
    Peripheral drawer;
    drawer.TillpodId = 12;
    drawer.VendorId = "0fe6";
    drawer.ProductId = "811e";
    drawer.TypeIndicator = "cash_drawer";
    drawer.IsCashDrawer = true;
    for (const Peripheral& record : {Peripheral{}, drawer}) {
        SCOPED_TRACE(record.GetQueue());
        // A refusal has an empty reply text, unlike the "ERROR" of a failed submission, so a
        // caller can tell the two apart.
        EXPECT_EQ(record.Print("abc"), (ActionReply{"", Error("unable to print to this peripheral")}));
        record.PrintActivationCode("AB12");
        record.Println("abc");
    }
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(jobFilesLeft().empty());
    EXPECT_TRUE(log_.messages().empty());
}

TEST_F(PrinterTest, AJobFileThatCannotBeCreatedIsAnErrorAndNothingIsSubmitted) {
    // The directory is named but not created, so making the job file fails before lpr could be
    // started. The path must be in the message, since nothing is logged.
    const std::string missing = jobDir_.file("gone");
    processEnvironment().set({{"TMPDIR", missing}});

    const ActionReply reply = receiptPrinter().Print("abc");

    EXPECT_EQ(reply.text, "ERROR");
    ASSERT_TRUE(reply.error.has_value());
    EXPECT_NE(reply.error->message().find(missing), std::string::npos) << reply.error->message();
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(log_.messages().empty());
}

TEST_F(PrinterTest, TheJobFileIsAlwaysHandedOverAsAFullPath) {
    struct Case {
        const char* name;
        std::string tmpdir;
        std::string expectedDir;
    };
    const std::string cwd = std::filesystem::current_path().string();
    const Case cases[] = {
        {"relative TMPDIR", std::filesystem::relative(jobDir_.path(), cwd).string(), jobDir_.path()},
        {"empty TMPDIR means /tmp", "", "/tmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Guards the table itself: a TMPDIR that is already absolute would prove nothing. For the
        // empty one substr gives "", which passes.
        ASSERT_NE(c.tmpdir.substr(0, 1), "/");
        processEnvironment().set({{"TMPDIR", c.tmpdir}});
        // Calls of earlier cases are still on record, so the new one is found by counting from
        // here.
        const std::size_t before = calls().size();

        EXPECT_EQ(receiptPrinter().Print("abc").text, "OK");

        const auto recorded = calls();
        ASSERT_EQ(recorded.size(), before + 1);
        const std::filesystem::path file = recorded.back().args.at(2);
        EXPECT_TRUE(file.is_absolute()) << file;
        // The two directories may be spelled differently, through ".." or a symbolic link, so both
        // are resolved before they are compared.
        EXPECT_EQ(std::filesystem::weakly_canonical(file.parent_path()), std::filesystem::weakly_canonical(c.expectedDir));
        // /tmp is shared with other programs, so the test looks for this one file and does not
        // expect an empty directory.
        EXPECT_FALSE(std::filesystem::exists(file));
    }
}

// Holds the process's file size limit low (and SIGXFSZ ignored) for its lifetime.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // By default SIGXFSZ ends the process. When it is ignored, a write past the limit fails
        // with an error that Print can report. It is ignored before the limit drops, and the
        // destructor goes the other way round, so the low limit never meets the default action.
        previousHandler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        // Only the soft limit changes. The hard limit stays, so the destructor can raise the soft
        // one again without special rights.
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, previousHandler_);
    }
    // A copy would put the saved limit and handler back a second time.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    sighandler_t previousHandler_ = SIG_DFL;
};

TEST_F(PrinterTest, APayloadThatCannotBeWrittenWhollyIsNeverSubmitted) {
    const std::string payload(4096, 'x');
    ActionReply reply;
    {
        // At most 100 of the 4096 bytes fit, so Print has to notice that the rest is missing. The
        // block ends before the checks, so that the limit does not touch files or output written
        // after it.
        FileSizeLimit limit(100);
        reply = receiptPrinter().Print(payload);
    }

    EXPECT_EQ(reply.text, "ERROR");
    ASSERT_TRUE(reply.error.has_value());
    EXPECT_NE(reply.error->message().find("write"), std::string::npos) << reply.error->message();
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(jobFilesLeft().empty());
    EXPECT_TRUE(log_.messages().empty());
}

TEST_F(PrinterTest, AFailedRemovalIsLoggedAndLeavesTheReplyAlone) {
    processEnvironment().set({{"FAKE_LPR_MODE", "remove"}});

    const ActionReply reply = receiptPrinter().Print("abc");

    EXPECT_EQ(reply, (ActionReply{"OK", std::nullopt}));
    const auto recorded = calls();
    ASSERT_EQ(recorded.size(), 1u);
    const std::string file = recorded[0].args.at(2);
    EXPECT_EQ(log_.messages(),
              (std::vector<std::string>{"unable to remove tmp print file", "remove " + file + ": No such file or directory"}));
}

// The script records a job before it exits with 1, so the list holds attempts, not successes. All
// ten must be there although the first one already failed, and the caller still gets an error at
// the end.
TEST_F(PrinterTest, TheActivationReceiptGoesOnAfterFailedJobsAndReportsTheFirstFailure) {
    processEnvironment().set({{"FAKE_LPR_MODE", "fail"}});

    const Status printed = receiptPrinter().PrintActivationCode("K7-42");

    ASSERT_FALSE(printed.has_value());
    EXPECT_EQ(printed.error().message(), "lpr: exit status 1");

    std::vector<std::string> jobs;
    for (const auto& call : calls()) jobs.push_back(call.data);
    EXPECT_EQ(jobs, (std::vector<std::string>{"\x1b\x40", "\x1b\x64\x05", "\x1d\x21\x10", "Aktiveringskode",
                                              "\x1b\x64\x01", "\x1d\x21\x30", "K7-42", "\x1b\x64\x01",
                                              "\x1b\x64\x08", "\x0a\x1b\x69"}));
    EXPECT_TRUE(jobFilesLeft().empty());
    EXPECT_TRUE(log_.messages().empty());
}

// Empty text is valid and gives an empty string, which is not the same as no value. "1B-1" and "
// 1B4" have an even length, so they are refused for their characters: a sign or a blank that a
// lenient number parser might accept.
TEST(DecodeHex, AcceptsEvenLengthHexInEitherCaseOnly) {
    struct Case {
        const char* text;
        std::optional<std::string> bytes;
    };
    const Case cases[] = {
        {"1B40", std::string("\x1b\x40")},
        {"0a1b69", std::string("\x0a\x1b\x69")},
        {"00ff", std::string("\x00\xff", 2)},
        {"", std::string()},
        {"1B640", std::nullopt},
        {"1G", std::nullopt},
        {"1B-1", std::nullopt},
        {" 1B4", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(printing::decodeHex(c.text), c.bytes);
    }
}

}  // namespace
}  // namespace tillpod
