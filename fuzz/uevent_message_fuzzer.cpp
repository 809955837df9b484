// A netlink message as the udev daemon sends it (or as anyone else may forge
// it), read and then offered to the program's device filter.
#include "fuzz_check.hpp"
#include "udev/uevent_message.hpp"
#include "uevent_device_rules.hpp"

using namespace tillpod;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto event = udev::parseUeventMessage({data, size});
    if (!event) {
        // Logged as it is: one line, whatever bytes the message held.
        FUZZ_CHECK(fuzz::isOneShortLine(event.error().message(), 4 * size + 200));
        return 0;
    }
    FUZZ_CHECK(!event->action.empty());
    for (const char c : event->action) FUZZ_CHECK(c < 'A' || c > 'Z');
    FUZZ_CHECK(event->env.contains("ACTION"));
    FUZZ_CHECK(event->devpath == event->property("DEVPATH"));
    for (const auto& [name, value] : event->env) {
        FUZZ_CHECK(!name.empty());
        FUZZ_CHECK(name.find('=') == std::string::npos && name.find('\0') == std::string::npos);
        FUZZ_CHECK(value.find('\0') == std::string::npos);
    }
    (void)fuzz::deviceMatcher().admits(*event);
    return 0;
}
