#pragma once

#include <map>
#include <string>

#include "support/daemon_session.hpp"
#include "support/temp_dir.hpp"

namespace tillpod::testing {

// A real udev daemon for end-to-end tests, inside network and mount namespaces
// of the test program's own: it re-sends device events on netlink group 2 of
// that namespace only, after running rules that give virtual devices the
// properties of a peripheral. The kernel's events reach every namespace, so one
// test program at a time may use such a daemon.
//
// enterNamespaces() must run first, while the test program has one thread
// (call it at the start of main): every program the tests start afterwards
// (broker, scheduler, cloud simulator, tillpod) shares the namespaces.
class UdevSandbox {
public:
    // Virtual devices whose properties the test sets: /sys/devices/virtual/mem/NAME.
    static constexpr const char* kPrinterDevice = "full";
    static constexpr const char* kSecondDevice = "zero";

    // Private network namespace with loopback up, private mount namespace.
    // Throws std::runtime_error when that is not possible (not root).
    static void enterNamespaces();

    // Starts the daemon with only the test's rules; returns once it listens.
    UdevSandbox();
    ~UdevSandbox();
    UdevSandbox(const UdevSandbox&) = delete;
    UdevSandbox& operator=(const UdevSandbox&) = delete;

    // The properties the daemon gives `device` from its next event on; an empty
    // map gives none.
    void setProperties(const std::string& device, const std::map<std::string, std::string>& properties) const;

    // `udevadm trigger --action=ACTION /sys/devices/virtual/mem/DEVICE`: the kernel
    // emits the event, the daemon runs the rules and sends it on.
    void trigger(const std::string& device, const std::string& action) const;

    // The daemon's database entry of `device` (/run/udev/data/cMAJOR:MINOR):
    // what it recorded after the device's last event; empty when it has none.
    std::string databaseEntry(const std::string& device) const;

    // Takes the test's properties from `device` and has the daemon forget it
    // (a "remove" event): it is no longer present for the next test.
    void clear(const std::string& device) const;

    // The daemon's debug output, for failure messages.
    std::string log() const;

private:
    TempDir dir_;
    DaemonSession daemon_;
};

}  // namespace tillpod::testing
