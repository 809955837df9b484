// The tillpod program with one USB cash drawer emulated under umockdev in its
// own process: the soak runs it with libumockdev-preload, so that the drawer's
// commands go through the real hidapi-libusb and libusb. The drawer, 0419:0001,
// exists before the program first looks for HID devices, and always has input
// reports waiting, so that "status" gets its answer.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/startup.hpp"
#include "usb_drawer_emulator.hpp"

namespace {

constexpr std::size_t kReportsKept = 64;

tillpod::testing::EmulatedDrawer soakDrawer() {
    tillpod::testing::EmulatedDrawer drawer;
    drawer.sysName = "1-1";
    drawer.devnum = 2;
    drawer.vendorId = 0x0419;
    drawer.productId = 0x0001;
    drawer.manufacturer = u"Till Co";
    drawer.product = u"Drawer";
    return drawer;
}

}  // namespace

int main(int argc, char** argv) {
    std::string why;
    const auto drawer = soakDrawer();
    // The emulation and the thread that tops up the drawer's input reports live
    // as long as the process, by design: the program ends by exit().
    auto* emulator = tillpod::testing::UsbDrawerEmulator::create({drawer}, why).release();
    if (emulator == nullptr) {
        std::fprintf(stderr, "cannot emulate the drawer: %s\n", why.c_str());
        return 3;
    }
    std::thread([emulator, node = tillpod::testing::UsbDrawerEmulator::nodeOf(drawer)] {
        for (bool open = false;; open = !open) {
            if (emulator->reportsPending(node) < kReportsKept) {
                emulator->queueInputReports(node, {{static_cast<std::uint8_t>(open ? 0x80 : 0x00)}});
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }).detach();
    return tillpod::runTillpod(std::vector<std::string>(argv, argv + argc));
}
