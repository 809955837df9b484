// The package's udev rules, run by the real udev rule engine (`udevadm test`)
// over USB devices made up in a sysfs tree of the test's own, together with
// the machine's distribution rules. Each run happens in a private mount
// namespace where that tree is /sys and /dev, /run and /etc/udev/rules.d are
// empty, so nothing outside the test changes and no udev daemon is needed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "app/device_events.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"
#include "udev/uevent.hpp"

namespace tillpod {
namespace {

namespace fs = std::filesystem;

// Relative to /sys. The subsystem links made below climb a fixed number of levels, so a change in
// the depth of this path must be matched there.
const std::string kUsbRoot = "devices/pci0000:00/0000:00:14.0/usb1";

// The ids are text as sysfs shows it, four lower-case digits without 0x. An empty manufacturer or
// productName stands for a device that does not report that string.
struct UsbDevice {
    std::string port;  // "1-1"
    int devnum;
    std::string vendor, product, manufacturer, productName;
};

struct RuleRun {
    udev::UEvent event;          // the properties the daemon would send
    std::string node;            // "MODE GROUP" of the device node afterwards, when it has one
    std::string ruleComplaints;  // what udev said about tillpod's rules files
};

class UdevRules : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_.file("sys/bus/usb"));
        fs::create_directories(dir_.file("rules"));
        for (const auto& entry : fs::directory_iterator("/usr/lib/udev/rules.d")) {
            // This copy does not overwrite, so it has to run while the directory is still empty of
            // files with the same names.
            if (entry.path().extension() == ".rules") fs::copy(entry.path(), dir_.file("rules"));
        }
        for (const auto& entry : fs::directory_iterator(TILLPOD_SOURCE_TREE "/deploy/udev")) {
            // Comes second and overwrites, so that where the package is installed on the machine,
            // the source tree's rules replace the installed copies. Without the option fs::copy()
            // would throw on a file that exists.
            fs::copy(entry.path(), dir_.file("rules"), fs::copy_options::overwrite_existing);
        }
        // The administrator's list names one drawer model.
        std::ofstream(dir_.file("rules/70-tillpod-local-cash-drawers.rules"), std::ios::app)
            << "ATTRS{idVendor}==\"1a2b\", ATTRS{idProduct}==\"0c01\", ENV{TILLPOD_CASH_DRAWER}=\"1\"\n";
        // The rules name the group, so it has to be known by that name when udev sets the node's
        // owner and when stat prints it. run() mounts this copy over /etc/group, which leaves the
        // machine's own untouched.
        dir_.write("group", testing::readFile("/etc/group") + "tillpod:x:64999:\n");
    }

    // A USB device as sysfs shows it; its ids are written as the kernel writes them.
    std::string addDevice(const UsbDevice& device) {
        // The returned path is relative to /sys; addInterface() and run() take it in that form.
        const std::string path = kUsbRoot + "/" + device.port;
        // The major and minor numbers are the same pair that run() gives to mknod, so the device
        // in sysfs and its node in /dev belong together. For device number 2 the name is
        // bus/usb/001/002.
        write(path + "/uevent", "MAJOR=189\nMINOR=" + std::to_string(device.devnum) + "\nDEVNAME=" +
                                    node(device.devnum) + "\nDEVTYPE=usb_device\nDRIVER=usb\nPRODUCT=" +
                                    device.vendor + "/" + device.product + "/100\nTYPE=0/0/0\nBUSNUM=001\nDEVNUM=" +
                                    number(device.devnum) + "\n");
        write(path + "/idVendor", device.vendor + "\n");
        write(path + "/idProduct", device.product + "\n");
        // As for a real device without the string, the file is missing and not empty, so a rule
        // reading it finds no attribute.
        if (!device.manufacturer.empty()) write(path + "/manufacturer", device.manufacturer + "\n");
        if (!device.productName.empty()) write(path + "/product", device.productName + "\n");
        // udev takes the subsystem's name from the last part of this link's target, here "usb".
        // The device lies five levels below sys, hence five steps up.
        fs::create_directory_symlink("../../../../../bus/usb", dir_.file("sys/" + path + "/subsystem"));
        // Remembered so that run() makes a node for this device, also in runs for another device
        // or for an interface.
        nodes_[path] = device.devnum;
        return path;
    }

    std::string addInterface(const std::string& devicePath, const std::string& interfaceClass,
                             const std::string& subclass, const std::string& driver) {
        // From ".../usb1/1-1" this takes "1-1", which gives the interface directory "1-1/1-1:1.0".
        // The interface number is fixed, so a second call for the same device would throw on the
        // existing subsystem link.
        const std::string port = devicePath.substr(devicePath.rfind('/') + 1);
        const std::string path = devicePath + "/" + port + ":1.0";
        // PRODUCT is the same for any device here. The ids that the tests expect on an interface
        // can therefore come only from the parent's idVendor and idProduct, not from this line.
        write(path + "/uevent", "DEVTYPE=usb_interface\nDRIVER=" + driver + "\nPRODUCT=1a2b/c01/100\nTYPE=0/0/0\n"
                                "INTERFACE=" + interfaceClass + "/" + subclass + "/0\n");
        write(path + "/bInterfaceClass", interfaceClass + "\n");
        write(path + "/bInterfaceSubClass", subclass + "\n");
        // One step more than for a device, as the interface lies one level deeper.
        fs::create_directory_symlink("../../../../../../bus/usb", dir_.file("sys/" + path + "/subsystem"));
        return path;
    }

    RuleRun run(const std::string& path, const std::string& action = "add") {
        // The script is given to "sh -c" with the temporary directory as the next argument, which
        // the shell makes $0. With "set -e" a mount that fails ends the script, so udevadm does
        // not go on with the machine's own /sys or rules.
        std::string script =
            "set -e; mount --bind \"$0\"/sys /sys; mount --bind \"$0\"/rules /usr/lib/udev/rules.d;"
            " mount -t tmpfs tmpfs /etc/udev/rules.d; mount --bind \"$0\"/group /etc/group;"
            " mount -t tmpfs tmpfs /run; mount -t tmpfs tmpfs /dev; mknod -m 666 /dev/null c 1 3;"
            " mkdir -p /dev/bus/usb/001;";
        // The nodes start with mode 600, which none of the tests expects, so a 660 or 664 read
        // afterwards was set by a rule.
        for (const auto& [device, devnum] : nodes_) {
            script += " mknod -m 600 /dev/" + node(devnum) + " c 189 " + std::to_string(devnum) + ";";
        }
        // The variable tells systemd's code to accept a /sys that is not a real sysfs. The log
        // goes to a file, leaving standard output to the properties, and the NODE line marks where
        // they end.
        script += " SYSTEMD_DEVICE_VERIFY_SYSFS=0 udevadm test --action=" + action + " /sys/" + path +
                  " 2>\"$0\"/udev.log; echo; echo NODE";
        // An interface has no entry in nodes_ and no node of its own, so for one the text after
        // the mark stays empty.
        if (const auto device = nodes_.find(path); device != nodes_.end()) {
            script += "; stat -c '%a %G' /dev/" + node(device->second);
        }
        // Mounting and mknod need root's privileges. Private propagation keeps the mounts from
        // reaching the rest of the machine, and they vanish with the namespace when the shell
        // ends.
        const testing::BinaryRun unshared = testing::runBinary(
            {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script, dir_.path()}, "/",
            {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
        // An ASSERT cannot be used in a function that returns a value, so after a failure the
        // parsing still runs and may leave the result empty.
        EXPECT_EQ(unshared.exitStatus, 0) << unshared.err << dir_.read("udev.log");

        RuleRun result;
        const std::string& out = unshared.out;
        // The list of properties begins with DEVPATH after an empty line, so whatever udevadm
        // prints earlier is skipped; the 2 added below steps over the two newlines.
        const std::size_t properties = out.find("\n\nDEVPATH=");
        const std::size_t nodeMark = out.find("\nNODE\n");
        if (properties != std::string::npos && nodeMark != std::string::npos) {
            std::size_t start = properties + 2;
            // Stops at the newline before NODE, so each search for a line's end finds one. Lines
            // are split at the first equals sign, which keeps any later one in the value.
            while (start < nodeMark) {
                const std::size_t end = out.find('\n', start);
                const std::string line = out.substr(start, end - start);
                const std::size_t equals = line.find('=');
                if (equals != std::string::npos) result.event.env[line.substr(0, equals)] = line.substr(equals + 1);
                start = end + 1;
            }
            // The mark "\nNODE\n" has 6 characters. What follows is stat's line, for example "660
            // tillpod", without its newline.
            result.node = out.substr(nodeMark + 6);
            if (!result.node.empty() && result.node.back() == '\n') result.node.pop_back();
        }
        result.event.action = result.event.property("ACTION");
        result.event.devpath = result.event.property("DEVPATH");
        std::istringstream log(dir_.read("udev.log"));
        for (std::string line; std::getline(log, line);) {
            // The first letters are left off so that "Invalid" and "invalid" both match, and
            // likewise for error and unknown. Lines that do not mention tillpod are passed over,
            // so complaints about the distribution's rules do not fail a test.
            if (line.find("tillpod") != std::string::npos &&
                (line.find("nvalid") != std::string::npos || line.find("rror") != std::string::npos ||
                 line.find("nknown") != std::string::npos)) {
                result.ruleComplaints += line + "\n";
            }
        }
        return result;
    }

    // Whether the program's own device-event filter admits the event.
    static bool admitted(const udev::UEvent& event) {
        // A rule text that does not parse also gives false, so a refusal means something only next
        // to the tests where an event is admitted.
        auto matcher = udev::UeventMatcher::parse(kUdevRules);
        return matcher && matcher->admits(event);
    }

private:
    static std::string number(int devnum) {
        char text[4];
        // Three digits and the terminating zero fill the array: 2 becomes "002". Anything above
        // 999 would be cut short.
        std::snprintf(text, sizeof(text), "%03d", devnum);
        return text;
    }
    static std::string node(int devnum) { return "bus/usb/001/" + number(devnum); }
    void write(const std::string& relative, const std::string& content) {
        // An ofstream does not create directories, so the parents are made first.
        fs::create_directories(fs::path(dir_.file("sys/" + relative)).parent_path());
        std::ofstream(dir_.file("sys/" + relative)) << content;
    }

    testing::TempDir dir_;
    std::map<std::string, int> nodes_;  // device path -> device number on bus 1
};

TEST_F(UdevRules, AUsbPrinterArrivesAsLpWithItsIdsNamesAndCupsQueueUnit) {
    const std::string printer = addDevice({"1-1", 2, "0fe6", "811e", "ACME Corp", "Receipt 80"});
    const RuleRun device = run(printer);
    EXPECT_EQ(device.event.property("DEVICETYPE"), "") << "announced once, on the printer interface";

    const RuleRun arrival = run(addInterface(printer, "07", "01", "usblp"));
    EXPECT_EQ(arrival.ruleComplaints, "");
    EXPECT_EQ(arrival.event.action, "add");
    EXPECT_EQ(arrival.event.property("DEVICETYPE"), "LP");
    EXPECT_EQ(arrival.event.property("VENDORID"), "0fe6");
    EXPECT_EQ(arrival.event.property("PRODUCTID"), "811e");
    EXPECT_EQ(arrival.event.property("MANUFACTURER"), "ACME Corp");
    EXPECT_EQ(arrival.event.property("PRODUCT"), "Receipt 80");
    // The unit's instance name has the form that the queue helper takes as its argument, the two
    // ids in lower case joined by a hyphen.
    EXPECT_EQ(arrival.event.property("SYSTEMD_WANTS"), "tillpod-cups-queue@0fe6-811e.service");
    // systemd looks only at devices tagged "systemd", so without the tag the wanted unit would not
    // be started.
    EXPECT_NE(arrival.event.property("TAGS").find(":systemd:"), std::string::npos);
    EXPECT_TRUE(admitted(arrival.event));
}

TEST_F(UdevRules, AListedCashDrawerArrivesAsHidAndItsNodeBelongsToTheServiceGroup) {
    // These are the ids that SetUp() adds to the local list.
    const std::string drawer = addDevice({"1-2", 3, "1a2b", "0c01", "Till Co", "Drawer"});
    const RuleRun device = run(drawer);
    EXPECT_EQ(device.ruleComplaints, "");
    // The mode and group are set in the device's own event, because the node belongs to the device
    // and not to its interface.
    EXPECT_EQ(device.node, "660 tillpod");
    EXPECT_EQ(device.event.property("DEVICETYPE"), "");

    const RuleRun arrival = run(addInterface(drawer, "03", "00", "usbhid"));
    EXPECT_EQ(arrival.event.property("DEVICETYPE"), "HID");
    EXPECT_EQ(arrival.event.property("VENDORID"), "1a2b");
    EXPECT_EQ(arrival.event.property("PRODUCTID"), "0c01");
    EXPECT_EQ(arrival.event.property("MANUFACTURER"), "Till Co");
    EXPECT_EQ(arrival.event.property("PRODUCT"), "Drawer");
    EXPECT_EQ(arrival.event.property("SYSTEMD_WANTS"), "");
    EXPECT_TRUE(admitted(arrival.event));
}

TEST_F(UdevRules, OtherDevicesAndOtherActionsCarryNothingForTillpod) {
    // A HID device that is not in the drawer lists: a keyboard, say.
    const std::string keyboard = addDevice({"1-3", 4, "046d", "c31c", "Logitech", "Keyboard"});
    const RuleRun keyboardNode = run(keyboard);
    EXPECT_EQ(keyboardNode.node, "664 root") << "the distribution's mode stays";
    const RuleRun keyboardArrival = run(addInterface(keyboard, "03", "01", "usbhid"));
    EXPECT_EQ(keyboardArrival.event.property("DEVICETYPE"), "");
    EXPECT_FALSE(admitted(keyboardArrival.event));

    // A printer's removal, and a printer-class interface that is not a printer.
    const std::string printer = addDevice({"1-4", 5, "04b8", "0202", "EPSON", "TM-T20"});
    const std::string printerInterface = addInterface(printer, "07", "01", "usblp");
    EXPECT_EQ(run(printerInterface, "remove").event.property("DEVICETYPE"), "");
    const std::string other = addDevice({"1-5", 6, "04b8", "0203", "EPSON", "Other"});
    // The class is that of printers but the subclass is 02, so the class alone must not be enough
    // to announce a printer.
    EXPECT_EQ(run(addInterface(other, "07", "02", "")).event.property("DEVICETYPE"), "");
}

TEST_F(UdevRules, APrintJobsEventsKeepThePropertiesButNeitherArriveNorMakeTheQueueAgain) {
    // A job hands the printer interface from usblp to CUPS and back: the udev
    // database keeps what tillpod looks up at its start, and only "add" counts.
    const std::string printer = addDevice({"1-1", 2, "0fe6", "811e", "ACME Corp", "Receipt 80"});
    // Made once, outside the loop, since the interface cannot be added twice; each action then
    // runs over the same tree.
    const std::string interface = addInterface(printer, "07", "01", "usblp");
    for (const char* action : {"unbind", "bind", "change"}) {
        SCOPED_TRACE(action);
        const RuleRun event = run(interface, action);
        EXPECT_EQ(event.ruleComplaints, "");
        EXPECT_EQ(event.event.action, action);
        // The properties stay on these events, so it is the action that keeps them from being
        // admitted below.
        EXPECT_EQ(event.event.property("DEVICETYPE"), "LP");
        EXPECT_EQ(event.event.property("VENDORID"), "0fe6");
        EXPECT_EQ(event.event.property("PRODUCTID"), "811e");
        EXPECT_EQ(event.event.property("SYSTEMD_WANTS"), "") << "the CUPS queue is made once per arrival";
        EXPECT_FALSE(admitted(event.event));
    }
    // A listed drawer's node stays the service's whatever the event.
    const std::string drawer = addDevice({"1-2", 3, "1a2b", "0c01", "Till Co", "Drawer"});
    EXPECT_EQ(run(drawer, "change").node, "660 tillpod");
}

TEST_F(UdevRules, APrintersIdsAreNotInTheShippedDrawerList) {
    // The ids the examples give a receipt printer: its raw USB node must not
    // go to the service's group, nor may it arrive as a drawer.
    const std::string printer = addDevice({"1-7", 8, "0fe6", "811e", "ACME Corp", "Receipt 80"});
    EXPECT_EQ(run(printer).node, "664 root");
    // The interface is of the HID class, so here it is the ids that keep the device from being
    // announced as a drawer.
    const RuleRun hid = run(addInterface(printer, "03", "00", "usbhid"));
    EXPECT_EQ(hid.event.property("DEVICETYPE"), "");
}

TEST_F(UdevRules, APrinterWithoutNameStringsStillArrivesWithItsIds) {
    const std::string printer = addDevice({"1-6", 7, "0416", "5011", "", ""});
    const RuleRun arrival = run(addInterface(printer, "07", "01", "usblp"));
    EXPECT_EQ(arrival.event.property("DEVICETYPE"), "LP");
    EXPECT_EQ(arrival.event.property("VENDORID"), "0416");
    EXPECT_EQ(arrival.event.property("PRODUCTID"), "5011");
    EXPECT_EQ(arrival.event.property("MANUFACTURER"), "");
    // The interface's own uevent carries a PRODUCT with numbers, so an empty value here shows that
    // the rules replace it even when the device has no product string.
    EXPECT_EQ(arrival.event.property("PRODUCT"), "");
    EXPECT_TRUE(admitted(arrival.event));
}

}  // namespace
}  // namespace tillpod
