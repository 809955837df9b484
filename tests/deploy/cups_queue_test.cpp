// The helper that gives an arriving USB receipt printer its raw CUPS queue,
// against a private CUPS scheduler. The USB side is made up: a sysfs tree of
// the test's own and a stand-in for the CUPS usb backend's device list.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/background_binary.hpp"
#include "support/cups_server.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace tillpod {
namespace {

namespace fs = std::filesystem;

// The path is made by joining adjacent string literals at compile time, so TILLPOD_SOURCE_TREE has
// to expand to a quoted literal. The tests thus run the script as it stands in the source tree.
constexpr const char* kHelper = TILLPOD_SOURCE_TREE "/deploy/cups-queue";

// Googletest builds a new fixture for each test, so a queue made in one test is not there in the
// next. A test describes the devices with addPrinter() and listByBackend(), runs helper(), and
// then asks the scheduler through deviceOf() what really came of it.
class CupsQueue : public ::testing::Test {
protected:
    // A USB device with these ids under sys/bus/usb/devices/PORT, optionally
    // with a serial number and, on its interface, the IEEE 1284 device id
    // that usblp shows.
    void addPrinter(const std::string& port, const std::string& vendor, const std::string& product,
                    const std::string& serial = "", const std::string& deviceId = "",
                    const std::string& interfaceClass = "07") {
        const std::string device = dir_.file("sys/bus/usb/devices/" + port);
        // Creates the device directory and its interface directory in one call. It has to come
        // first: an ofstream creates no directories and would fail here without a word.
        fs::create_directories(device + "/" + port + ":1.0");
        // Each temporary stream closes at the end of its statement, so the contents are on disk
        // before the helper is started.
        std::ofstream(device + "/idVendor") << vendor << "\n";
        std::ofstream(device + "/idProduct") << product << "\n";
        std::ofstream(device + "/" + port + ":1.0/bInterfaceClass") << interfaceClass << "\n";
        // An empty argument leaves the attribute file out altogether, so the helper meets a
        // missing file and not an empty one.
        if (!serial.empty()) std::ofstream(device + "/serial") << serial << "\n";
        if (!deviceId.empty()) std::ofstream(device + "/" + port + ":1.0/ieee1284_id") << deviceId << "\n";
    }

    // What the CUPS usb backend prints when asked for its devices.
    void listByBackend(const std::vector<std::string>& lines) {
        // The quotes around EOF stop the shell from expanding anything in the listed lines, so
        // they are printed exactly as given. With no lines the script prints nothing and still
        // exits 0.
        std::string script = "#!/bin/sh\ncat <<'EOF'\n";
        for (const auto& line : lines) script += line + "\n";
        script += "EOF\n";
        dir_.write("usb-backend", script, 0755);
    }

    // Takes the scheduler as an argument because one test runs a second one of its own. The two
    // variables point the helper at the made-up tree and at the script that listByBackend()
    // writes.
    std::map<std::string, std::string> helperEnvironment(const testing::CupsServer& cups) const {
        auto env = cups.clientEnvironment();
        env["TILLPOD_SYSFS"] = dir_.file("sys");
        env["TILLPOD_CUPS_USB_BACKEND"] = dir_.file("usb-backend");
        return {env.begin(), env.end()};
    }

    testing::BinaryRun helper(const std::string& queue) {
        return testing::runBinary({"/bin/sh", kHelper, queue}, dir_.path(), helperEnvironment(cups_));
    }

    // The queue's device URI as lpstat shows it; empty when there is no such queue.
    std::string deviceOf(const std::string& queue) { return deviceOf(cups_, queue); }
    std::string deviceOf(const testing::CupsServer& cups, const std::string& queue) {
        auto env = cups.clientEnvironment();
        const auto run = testing::runBinary({"/usr/bin/lpstat", "-v", queue}, dir_.path(), {env.begin(), env.end()});
        const std::string prefix = "device for " + queue + ": ";
        // The exit status is not enough by itself, as lpstat can exit 0 without naming the queue;
        // the prefix has to be there too.
        if (run.exitStatus != 0 || !run.out.starts_with(prefix)) return "";
        return run.out.substr(prefix.size(), run.out.find('\n') - prefix.size());
    }

    testing::TempDir dir_;
    testing::CupsServer cups_;
};

TEST_F(CupsQueue, TheOnlyUsbPrinterGetsARawQueueNamedByItsIds) {
    addPrinter("1-1", "0fe6", "811e");
    // A raw string, since the backend's line is full of quotes. The %20 in the URI has to reach
    // the queue undecoded, which the checks on the URI below show.
    listByBackend({R"(direct usb://ACME/Receipt%2080 "ACME Receipt 80" "ACME Receipt 80" "MFG:ACME;MDL:Receipt 80;" "")"});
    const auto made = helper("0fe6-811e");
    EXPECT_EQ(made.exitStatus, 0) << made.err;
    EXPECT_EQ(deviceOf("0fe6-811e"), "usb://ACME/Receipt%2080");
    EXPECT_EQ(made.out, "Queue 0fe6-811e prints to usb://ACME/Receipt%2080\n");

    // Plugged in again: the queue is left as it is.
    const auto again = helper("0fe6-811e");
    EXPECT_EQ(again.exitStatus, 0) << again.err;
    // Both runs exit 0, so the word "already" is what tells a queue left alone from one made anew.
    EXPECT_EQ(again.out, "Queue 0fe6-811e prints to usb://ACME/Receipt%2080 already\n");
}

TEST_F(CupsQueue, AQueueThatPrintedElsewhereIsPointedAtThePrinter) {
    // The queue exists under the right name but with another device, so finding the name is no
    // reason for the helper to stop.
    cups_.addRawQueue("0fe6-811e");
    addPrinter("1-1", "0fe6", "811e");
    listByBackend({R"(direct usb://ACME/R80 "ACME R80" "ACME R80" "MFG:ACME;MDL:R80;" "")"});
    const auto made = helper("0fe6-811e");
    EXPECT_EQ(made.exitStatus, 0) << made.err;
    EXPECT_EQ(deviceOf("0fe6-811e"), "usb://ACME/R80");
}

TEST_F(CupsQueue, AQueueMadeWithoutTheReceiptPrinterSettingsGetsThem) {
    addPrinter("1-1", "0fe6", "811e");
    listByBackend({R"(direct usb://ACME/R80 "ACME R80" "ACME R80" "" "")"});
    const auto env = helperEnvironment(cups_);
    // As an earlier version of the helper made it.
    ASSERT_EQ(testing::runBinary({"/usr/sbin/lpadmin", "-p", "0fe6-811e", "-E", "-v", "usb://ACME/R80", "-m", "raw"},
                                 dir_.path(), env)
                  .exitStatus,
              0);
    const auto again = helper("0fe6-811e");
    EXPECT_EQ(again.exitStatus, 0) << again.err;
    EXPECT_EQ(again.out, "Queue 0fe6-811e prints to usb://ACME/R80 already\n");
    const std::string options =
        " " + testing::runBinary({"/usr/bin/lpoptions", "-p", "0fe6-811e"}, dir_.path(), env).out;
    EXPECT_NE(options.find(" usb-unidir=true"), std::string::npos) << options;
    EXPECT_NE(options.find(" usb-no-reattach=true"), std::string::npos) << options;
}

TEST_F(CupsQueue, AmongSeveralPrintersTheSerialNumberThenTheDeviceIdTellsWhichOneArrived) {
    // Its serial A1 must be compared whole: the list also has the same model with serial B2,
    // placed earlier, and another printer with A12, which begins with A1.
    addPrinter("1-1", "0fe6", "811e", "A1");
    // Has no serial number, so the device id, the same text as in the backend's line, is what
    // links the two.
    addPrinter("1-2", "04b8", "0202", "", "MFG:EPSON;CMD:ESC/POS;MDL:TM-T20;CLS:PRINTER;");
    addPrinter("1-3", "0416", "5011");
    listByBackend({
        R"(direct usb://ACME/R80?serial=B2 "ACME R80" "ACME R80" "MFG:ACME;MDL:R80;" "")",
        R"(direct usb://EPSON/TM-T20 "EPSON TM-T20" "EPSON TM-T20" "MFG:EPSON;CMD:ESC/POS;MDL:TM-T20;CLS:PRINTER;" "")",
        R"(direct usb://ACME/R80?serial=A1 "ACME R80" "ACME R80" "MFG:ACME;MDL:R80;" "")",
        R"(direct usb://Other/P?serial=A12 "Other P" "Other P" "MFG:Other;MDL:P;" "")",
    });
    const auto serial = helper("0fe6-811e");
    EXPECT_EQ(serial.exitStatus, 0) << serial.err;
    EXPECT_EQ(deviceOf("0fe6-811e"), "usb://ACME/R80?serial=A1");

    const auto deviceId = helper("04b8-0202");
    EXPECT_EQ(deviceId.exitStatus, 0) << deviceId.err;
    EXPECT_EQ(deviceOf("04b8-0202"), "usb://EPSON/TM-T20");

    // Nothing tells the third one apart: no queue, and the way to make it by hand.
    const auto unknown = helper("0416-5011");
    // Status 1 means that no printer could be settled on; a malformed queue name gives 2.
    EXPECT_EQ(unknown.exitStatus, 1);
    EXPECT_NE(unknown.err.find("Cannot tell which of these USB printers is 0416:5011"), std::string::npos);
    EXPECT_NE(unknown.err.find("lpadmin -p 0416-5011 -E -v URI -m raw"), std::string::npos);
    EXPECT_EQ(deviceOf("0416-5011"), "");
}

TEST_F(CupsQueue, TheOnlyListedPrinterIsTakenOnlyWhenTheArrivingOneIsTheOnlyUsbPrinter) {
    // Without a serial number or a device id in the line, the listed printer can be matched only
    // by ruling out the others.
    const std::string listed = R"(direct usb://EPSON/TM-T20 "EPSON TM-T20" "EPSON TM-T20" "" "")";
    const struct {
        const char* name;
        // Interface class 07 is the USB class for printers and 03 the one for HID devices, so the
        // keyboard must not count as a second printer. In the last case there is one printer on
        // each side, yet not the one asked for: equal counts are not enough.
        std::vector<std::array<std::string, 4>> devices;  // port, vendor, product, interface class
        bool taken;
    } cases[] = {
        {"the only USB printer", {{"1-1", "0fe6", "811e", "07"}}, true},
        {"beside a keyboard", {{"1-1", "0fe6", "811e", "07"}, {"1-2", "046d", "c31c", "03"}}, true},
        {"another printer listed, this one not yet", {{"1-1", "0fe6", "811e", "07"}, {"1-2", "04b8", "0202", "07"}},
         false},
        {"this printer gone again", {{"1-2", "04b8", "0202", "07"}}, false},
    };
    listByBackend({listed});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the devices of the case before, which would otherwise still count. In the first
        // round there is nothing to remove, and remove_all() accepts that.
        fs::remove_all(dir_.file("sys"));
        for (const auto& [port, vendor, product, interfaceClass] : c.devices) {
            addPrinter(port, vendor, product, "", "", interfaceClass);
        }
        const auto run = helper("0fe6-811e");
        if (c.taken) {
            EXPECT_EQ(run.exitStatus, 0) << run.err;
            EXPECT_EQ(deviceOf("0fe6-811e"), "usb://EPSON/TM-T20");
        } else {
            EXPECT_EQ(run.exitStatus, 1);
            EXPECT_NE(run.err.find("Cannot tell which of these USB printers is 0fe6:811e"), std::string::npos)
                << run.err;
            EXPECT_EQ(deviceOf("0fe6-811e"), "");
        }
        // Drops the queue so that the next case starts without one. The exit status is ignored,
        // because the refused cases have no queue to delete.
        testing::runBinary({"/usr/sbin/lpadmin", "-x", "0fe6-811e"}, dir_.path(), helperEnvironment(cups_));
    }
}

TEST_F(CupsQueue, TheHelperWaitsForASchedulerThatIsStillStarting) {
    addPrinter("1-1", "0fe6", "811e");
    listByBackend({R"(direct usb://ACME/R80 "ACME R80" "ACME R80" "" "")"});
    // The scheduler's socket appears only after a while: until then lpstat says
    // "scheduler is not running" (and exits 0).
    auto env = helperEnvironment(cups_);
    // Set after helperEnvironment(), so that this value is the one that stands. The fixture's
    // scheduler is already running; the helper merely cannot reach it under this path yet.
    env["CUPS_SERVER"] = dir_.file("later.sock");
    testing::BackgroundBinary run({"/bin/sh", kHelper, "0fe6-811e"}, dir_.path(), env);
    // Long enough to show that the helper keeps trying: had it given up at the first failure, it
    // would no longer be running at the check below.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_TRUE(run.running()) << run.output();
    // The link makes the path appear in one step, and connecting through it reaches the real
    // socket.
    fs::create_symlink(cups_.socketPath(), dir_.file("later.sock"));
    const auto status = run.waitForExit(std::chrono::seconds(10));
    // Stops the test here when the helper has not ended in time, as the next line reads the
    // optional's value.
    ASSERT_TRUE(status.has_value()) << run.output();
    EXPECT_EQ(*status, 0) << run.output();
    EXPECT_EQ(deviceOf("0fe6-811e"), "usb://ACME/R80");
}

TEST_F(CupsQueue, TheQueueTellsTheUsbBackendNotToWaitForABackChannelNorToReattachUsblp) {
    // A usb backend that lists one printer and records what a job gives it.
    const std::string record = dir_.file("record");
    // CUPS starts a backend without arguments to list devices, and for a job with the options as
    // the fifth argument and a file as the sixth. The sixth is missing when the data comes on
    // standard input, hence the fallback to /dev/stdin.
    testing::CupsServer cups("#!/bin/sh\n"
                             "if [ $# -eq 0 ]; then echo 'direct usb://ACME/R80 \"ACME R80\" \"ACME R80\" \"\" \"\"'; "
                             "exit 0; fi\n"
                             "printf '%s\\n' \"$5\" > '" + record + ".options'\n"
                             "cat \"${6:-/dev/stdin}\" > '" + record + ".data'\n");
    addPrinter("1-1", "0fe6", "811e");
    listByBackend({R"(direct usb://ACME/R80 "ACME R80" "ACME R80" "" "")"});
    auto env = helperEnvironment(cups);
    ASSERT_EQ(testing::runBinary({"/bin/sh", kHelper, "0fe6-811e"}, dir_.path(), env).exitStatus, 0);
    ASSERT_EQ(deviceOf(cups, "0fe6-811e"), "usb://ACME/R80");

    // The hexadecimal escape ends at the @, which is no hexadecimal digit, so the job begins with
    // the byte 1b followed by a plain @.
    dir_.write("job", "\x1b@receipt\n");
    ASSERT_EQ(testing::runBinary({"/usr/bin/lpr", "-P", "0fe6-811e", dir_.file("job")}, dir_.path(), env).exitStatus,
              0);
    // lpr returns once the job is queued, so the recorded files can be read only after the
    // scheduler has finished with it.
    ASSERT_TRUE(cups.waitUntilIdle()) << cups.errorLog();
    EXPECT_EQ(dir_.read("record.data"), "\x1b@receipt\n");
    // Boolean options reach the backend by name; it reads each as true.
    const std::string options = " " + dir_.read("record.options");
    // The spaces on both sides make this match the bare name alone; CUPS passes a false option
    // with "no" in front, which would not match.
    EXPECT_NE(options.find(" usb-unidir "), std::string::npos) << options;
    EXPECT_NE(options.find(" usb-no-reattach "), std::string::npos) << options;
}

TEST_F(CupsQueue, OnlyAQueueNameOfTwoLowerCaseUsbIdsIsTakenAndNoListedPrinterMakesNoQueue) {
    listByBackend({});
    // These are, in turn, an empty name, upper case, no hyphen, something after the ids, a path,
    // and a product id one digit short. They must be refused for their form, with the usage text
    // and status 2, before any device matters.
    for (const std::string bad : {"", "0FE6-811E", "0fe6811e", "0fe6-811e-x", "../x-0000", "0fe6-811"}) {
        const auto run = helper(bad);
        EXPECT_EQ(run.exitStatus, 2) << bad;
        EXPECT_NE(run.err.find("usage:"), std::string::npos) << bad;
    }
    // The printer is now in sysfs while the backend still lists nothing, which gives a message of
    // its own and not the "Cannot tell" one.
    addPrinter("1-1", "0fe6", "811e");
    const auto none = helper("0fe6-811e");
    EXPECT_EQ(none.exitStatus, 1);
    EXPECT_NE(none.err.find("No USB printer is listed"), std::string::npos) << none.err;
    EXPECT_EQ(deviceOf("0fe6-811e"), "");
}

}  // namespace
}  // namespace tillpod
