#include "udev/present_devices.hpp"

#include <libudev.h>

#include <cerrno>
#include <memory>

namespace tillpod::udev {

namespace {

struct UdevUnref {
    void operator()(::udev* context) const { udev_unref(context); }
    void operator()(udev_enumerate* enumeration) const { udev_enumerate_unref(enumeration); }
    void operator()(udev_device* device) const { udev_device_unref(device); }
};
template <class T>
using UdevPtr = std::unique_ptr<T, UdevUnref>;

const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

Result<std::vector<PresentDevice>> listPresentDevices() {
    const UdevPtr<::udev> context(udev_new());
    if (!context) return failErrno(errno, "udev_new");
    const UdevPtr<udev_enumerate> enumeration(udev_enumerate_new(context.get()));
    if (!enumeration) return failErrno(errno, "udev_enumerate_new");
    // Only devices with an entry in the daemon's database: the others are
    // either being set up now, and announced once that is done, or carry none
    // of the properties that rules add.
    if (const int rc = udev_enumerate_add_match_is_initialized(enumeration.get()); rc < 0) {
        return failErrno(-rc, "matching set-up devices");
    }
    if (const int rc = udev_enumerate_scan_devices(enumeration.get()); rc < 0) {
        return failErrno(-rc, "scanning the devices");
    }

    std::vector<PresentDevice> devices;
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumeration.get())) {
        const UdevPtr<udev_device> device(udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
        if (!device) continue;  // removed since the scan
        PresentDevice present;
        present.devpath = orEmpty(udev_device_get_devpath(device.get()));
        udev_list_entry* property = nullptr;
        udev_list_entry_foreach(property, udev_device_get_properties_list_entry(device.get())) {
            present.properties.insert_or_assign(orEmpty(udev_list_entry_get_name(property)),
                                                orEmpty(udev_list_entry_get_value(property)));
        }
        devices.push_back(std::move(present));
    }
    return devices;
}

std::vector<UEvent> arrivalsOf(const std::vector<PresentDevice>& devices, const UeventMatcher& filter) {
    std::vector<UEvent> arrivals;
    for (const PresentDevice& device : devices) {
        // As the daemon announced it: the database's properties, with the
        // action and path that every event message carries.
        UEvent event{"add", device.devpath, device.properties};
        event.env.insert_or_assign("ACTION", "add");
        event.env.insert_or_assign("DEVPATH", device.devpath);
        if (filter.admits(event)) arrivals.push_back(std::move(event));
    }
    return arrivals;
}

}  // namespace tillpod::udev
