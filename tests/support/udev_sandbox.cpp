#include "support/udev_sandbox.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "common/unique_fd.hpp"
#include "support/run_binary.hpp"

namespace tillpod::testing {

namespace {

constexpr const char* kUdevd = "/lib/systemd/systemd-udevd";
constexpr const char* kUdevadm = "/usr/bin/udevadm";
constexpr const char* kSystemRules = "/usr/lib/udev/rules.d";
constexpr const char* kLocalRules = "/etc/udev/rules.d";
constexpr const char* kRuntimeDir = "/run/udev";
constexpr const char* kControlSocket = "/run/udev/control";
const std::map<std::string, std::string> kEnvironment = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};

std::runtime_error systemError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

void mountOrThrow(const char* source, const char* target, const char* type, unsigned long flags) {
    if (::mount(source, target, type, flags, nullptr) != 0) throw systemError(std::string("mount ") + target);
}

void bringLoopbackUp() {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) throw systemError("socket");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(fd.get(), SIOCGIFFLAGS, &request) != 0) throw systemError("SIOCGIFFLAGS lo");
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(fd.get(), SIOCSIFFLAGS, &request) != 0) throw systemError("SIOCSIFFLAGS lo");
}

}  // namespace

void UdevSandbox::enterNamespaces() {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) throw systemError("unshare");
    // Mounts made from here on stay in this namespace.
    mountOrThrow(nullptr, "/", nullptr, MS_REC | MS_PRIVATE);
    bringLoopbackUp();
}

UdevSandbox::UdevSandbox() {
    const std::string rules = dir_.file("rules");
    const std::string properties = dir_.file("properties");
    ::mkdir(rules.c_str(), 0755);
    ::mkdir(properties.c_str(), 0755);
    // The test's devices import their properties from a file each, which the
    // test rewrites between events.
    dir_.write("rules/90-tillpod-test.rules",
               std::string("SUBSYSTEM==\"mem\", KERNEL==\"") + kPrinterDevice + "|" + kSecondDevice +
                   "\", IMPORT{file}=\"" + properties + "/%k\"\n");

    // Only the test's rules run: the distribution's are hidden, and so is the
    // machine's runtime directory of the daemon.
    ::mkdir(kRuntimeDir, 0755);
    mountOrThrow("tmpfs", kRuntimeDir, "tmpfs", 0);
    mountOrThrow(rules.c_str(), kSystemRules, nullptr, MS_BIND);
    mountOrThrow("tmpfs", kLocalRules, "tmpfs", 0);

    daemon_.start({kUdevd, "--debug"}, kEnvironment, dir_.file("udevd.log"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    struct stat st {};
    while (::stat(kControlSocket, &st) != 0) {
        if (!daemon_.running() || std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("systemd-udevd did not start:\n" + log());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

UdevSandbox::~UdevSandbox() {
    daemon_.terminate(std::chrono::seconds(5));
    ::umount2(kLocalRules, MNT_DETACH);
    ::umount2(kSystemRules, MNT_DETACH);
    ::umount2(kRuntimeDir, MNT_DETACH);
}

void UdevSandbox::setProperties(const std::string& device, const std::map<std::string, std::string>& properties) const {
    std::string content;
    for (const auto& [name, value] : properties) content += name + "=" + value + "\n";
    const std::string path = "properties/" + device;
    if (properties.empty()) {
        ::unlink(dir_.file(path).c_str());
    } else {
        dir_.write(path, content);
    }
}

void UdevSandbox::trigger(const std::string& device, const std::string& action) const {
    const auto run = runBinary({kUdevadm, "trigger", "--action=" + action, "/sys/devices/virtual/mem/" + device},
                               "/", kEnvironment);
    if (run.exitStatus != 0) throw std::runtime_error("udevadm trigger failed: " + run.err);
}

std::string UdevSandbox::databaseEntry(const std::string& device) const {
    std::string number = readFile("/sys/devices/virtual/mem/" + device + "/dev");
    while (!number.empty() && number.back() == '\n') number.pop_back();
    const std::string entry = std::string(kRuntimeDir) + "/data/c" + number;
    struct stat st {};
    return ::stat(entry.c_str(), &st) == 0 ? readFile(entry) : std::string();
}

void UdevSandbox::clear(const std::string& device) const {
    setProperties(device, {});
    trigger(device, "remove");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!databaseEntry(device).empty()) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("udev kept its entry of " + device);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string UdevSandbox::log() const { return readFile(dir_.file("udevd.log")); }

}  // namespace tillpod::testing
