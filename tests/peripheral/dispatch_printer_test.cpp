// Dispatch rows for a receipt printer: every request text, whatever it says, is
// one print job. The spooler's submit command is replaced by a recording script
// found through PATH in the program's environment table, so these rows check
// what Action hands to printing, not the spooler.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/environment.hpp"
#include "fake_hidapi.hpp"
#include "hid_fixture.hpp"
#include "peripheral/peripheral.hpp"
#include "support/temp_dir.hpp"

namespace tillpod {
namespace {

using ::testing::IsEmpty;
using testing::drawerInterface;
using testing::TempDir;

class PrinterDispatch : public testing::HidFixture {
protected:
    void SetUp() override {
        HidFixture::SetUp();
        fakehid::addInterface(drawerInterface("1-1:1.0"));  // a drawer that must stay untouched
        bin_.write("lpr",
                   "#!/bin/sh\n"
                   "# lpr -P QUEUE FILE: keep the arguments and the job's bytes\n"
                   "printf '%s\\n' \"$@\" > '" + jobs_.file("args") + "'\n"
                   "/bin/cat \"$3\" > '" + jobs_.file("job") + "'\n",
                   0755);
        saved_ = processEnvironment().snapshot();
        processEnvironment().set({{"PATH", bin_.path()}, {"TMPDIR", tmp_.path()}});
    }
    void TearDown() override {
        processEnvironment().set(*saved_);
        HidFixture::TearDown();
    }

    static Peripheral printerRecord() {
        Peripheral record;
        record.SetDeviceLP(12, "0fe6", "811e", "Receipt printer");
        return record;
    }

    TempDir bin_;
    TempDir jobs_;
    TempDir tmp_;
    std::shared_ptr<const EnvMap> saved_;
};

TEST_F(PrinterDispatch, OpenIsPrintedNotADrawerCommand) {
    const ActionReply reply = printerRecord().Action("open");
    EXPECT_EQ(reply.text, "OK");
    EXPECT_EQ(jobs_.read("job"), "open");
    // lpr -P <vendor>-<product> <job file in TMPDIR>
    EXPECT_THAT(jobs_.read("args"), ::testing::StartsWith("-P\n0fe6-811e\n" + tmp_.path() + "/"));
    EXPECT_THAT(fakehid::calls(), IsEmpty());
}

TEST_F(PrinterDispatch, EveryTextIsPrintedWhole) {
    for (const std::string& request : {std::string("status"), std::string("OPEN \n"), std::string("a\0b\xff", 4)}) {
        const ActionReply reply = printerRecord().Action(request);
        EXPECT_EQ(reply.text, "OK");
        EXPECT_EQ(jobs_.read("job"), request);
    }
    EXPECT_THAT(fakehid::calls(), IsEmpty());
}

TEST_F(PrinterDispatch, EmptyRequestIsSubmittedAsAnEmptyJob) {
    const ActionReply reply = printerRecord().Action("");
    EXPECT_EQ(reply.text, "OK");
    EXPECT_TRUE(jobs_.exists("job"));
    EXPECT_EQ(jobs_.read("job"), "");
}

}  // namespace
}  // namespace tillpod
