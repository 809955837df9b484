/*
 * Emulates USB cash drawers at the usbfs level, so that libusb code can run against them under
 * umockdev. Creating the emulator adds each drawer to a testbed and attaches one ioctl handler to
 * its device node. Submitted URBs are answered at once or parked until an input report is queued;
 * finished ones wait in the client's list until it reaps them. Tests queue reports, set faults and
 * read back what was sent from outside the handler, so both sides share the device state under one
 * mutex. Requests the emulation does not know are refused and noted for the test to inspect.
 */
#include "usb_drawer_emulator.hpp"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "common/strprintf.hpp"

namespace tillpod::testing {

namespace {

// The top bit of an endpoint address gives the direction: 0x81 is endpoint 1 towards the host,
// 0x02 is endpoint 2 away from it.
constexpr std::uint8_t kInEndpoint = 0x81;
constexpr std::uint8_t kOutEndpoint = 0x02;
constexpr std::uint16_t kMaxPacket = 8;

// A vendor-defined report: one byte in, one byte out.
const std::vector<std::uint8_t> kReportDescriptor = {
    0x06, 0x00, 0xFF,  // usage page (vendor defined 0xFF00)
    0x09, 0x01,        // usage 1
    0xA1, 0x01,        // collection (application)
    0x15, 0x00,        //   logical minimum 0
    0x26, 0xFF, 0x00,  //   logical maximum 255
    0x75, 0x08,        //   report size 8
    0x95, 0x01,        //   report count 1
    0x09, 0x01,        //   usage 1
    0x81, 0x02,        //   input (data, variable, absolute)
    0x09, 0x01,        //   usage 1
    0x91, 0x02,        //   output (data, variable, absolute)
    0xC0,              // end collection
};

// USB sends 16-bit fields low byte first: 0x0FE6 goes out as lo() = E6, then hi() = 0F.
std::uint8_t lo(unsigned v) { return static_cast<std::uint8_t>(v & 0xFF); }
std::uint8_t hi(unsigned v) { return static_cast<std::uint8_t>((v >> 8) & 0xFF); }

// The bytes 1, 2 and 3 near the end are string numbers for manufacturer, product and serial, and
// control() must answer the same numbers. A serial number of 0 tells the host that there is none.
std::vector<std::uint8_t> deviceDescriptor(const EmulatedDrawer& d) {
    return {18,   0x01, 0x10, 0x01,  // USB 1.1
            0x00, 0x00, 0x00,        // class per interface
            8,    lo(d.vendorId), hi(d.vendorId), lo(d.productId), hi(d.productId),
            0x00, 0x01,  // release 1.00
            1,    2,    static_cast<std::uint8_t>(d.serialNumber.empty() ? 0 : 3),
            1};
}

std::vector<std::uint8_t> configurationDescriptor(const EmulatedDrawer& d) {
    const std::uint8_t endpoints = d.outEndpoint ? 2 : 1;
    // Has to equal the bytes returned, since hosts read the total first and then ask for that
    // much: 9 + 9 + 9 + 7 = 34 with one endpoint, 41 with two.
    const unsigned total = 9 + 9 + 9 + 7u * endpoints;
    std::vector<std::uint8_t> out = {
        9, 0x02, lo(total), hi(total), 1, 1, 0, 0x80, 50,                       // configuration 1
        9, 0x04, 0, 0, endpoints, 0x03, 0x00, 0x00, 0,                          // interface 0, HID
        9, 0x21, 0x11, 0x01, 0x00, 1, 0x22, lo(static_cast<unsigned>(kReportDescriptor.size())),
        hi(static_cast<unsigned>(kReportDescriptor.size())),                    // HID 1.11
        7, 0x05, kInEndpoint, 0x03, lo(kMaxPacket), hi(kMaxPacket), 10,         // interrupt IN
    };
    // The OUT endpoint was already counted in both the total and the interface's endpoint count,
    // so the three places must change together.
    if (d.outEndpoint) {
        const std::vector<std::uint8_t> out2 = {7, 0x05, kOutEndpoint, 0x03, lo(kMaxPacket), hi(kMaxPacket), 10};
        out.insert(out.end(), out2.begin(), out2.end());
    }
    return out;
}

// The first byte counts itself, the type byte and two bytes per UTF-16 unit: four letters give 2 +
// 8 = 10. It is a single byte, so the text must stay within 126 units.
std::vector<std::uint8_t> stringDescriptor(const std::u16string& text) {
    std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(2 + 2 * text.size()), 0x03};
    for (const char16_t c : text) {
        out.push_back(lo(c));
        out.push_back(hi(c));
    }
    return out;
}

// Two digits per byte with no separators, the form used for the binary attribute in the testbed
// record.
std::string hexBlob(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    for (const auto b : bytes) out.append(strprintf("%02X", static_cast<unsigned>(b)));
    return out;
}

// A reference to umockdev's view of client memory, released on every way out.
class DataRef {
public:
    DataRef() = default;
    // Takes over the reference it is given without adding one, unlike the copy constructor.
    explicit DataRef(UMockdevIoctlData* data) : data_(data) {}
    DataRef(const DataRef& other) : data_(other.data_ != nullptr ? umockdev_ioctl_data_ref(other.data_) : nullptr) {}
    // The parameter is already a copy with its own reference. After the swap it holds the old
    // pointer and releases it on return, which also makes self-assignment harmless. No move
    // constructor exists, so std::move on a DataRef copies it and briefly holds a second
    // reference.
    DataRef& operator=(DataRef other) {
        std::swap(data_, other.data_);
        return *this;
    }
    ~DataRef() {
        if (data_ != nullptr) g_object_unref(data_);
    }
    UMockdevIoctlData* get() const { return data_; }
    explicit operator bool() const { return data_ != nullptr; }
    UMockdevIoctlData* operator->() const { return data_; }

private:
    UMockdevIoctlData* data_ = nullptr;
};

// Follows the client pointer stored at the offset and yields a local copy of the memory behind it.
// The error argument is null, so a failure shows only as an empty DataRef.
DataRef resolve(UMockdevIoctlData* parent, std::size_t offset, std::size_t length) {
    return DataRef(umockdev_ioctl_data_resolve(parent, offset, length, nullptr));
}

struct Urb {
    DataRef urb;     // the usbdevfs_urb, resolved
    DataRef buffer;  // its data buffer, resolved (null when empty)
    // Points into the resolved copy, so it may only be used after urb has been checked and while
    // this object holds it.
    usbdevfs_urb* header() const { return reinterpret_cast<usbdevfs_urb*>(urb->data); }
    // Null for an empty transfer, so callers must look at the length or the pointer before
    // touching the bytes.
    std::uint8_t* bytes() const { return buffer ? buffer->data : nullptr; }
};

struct DeviceState {
    EmulatedDrawer drawer;
    // Reports queued by the test that no IN transfer has picked up yet, oldest first.
    std::deque<std::vector<std::uint8_t>> reportsDue;
    // What GET_REPORT returns. It is a single zero byte until deliverReports() hands over the
    // first report.
    std::vector<std::uint8_t> lastReport{0x00};
    std::vector<std::vector<std::uint8_t>> interruptOut;
    std::vector<SetReport> setReports;
    int claims = 0;
    int releases = 0;
    bool claimBusy = false;
    // Affects both ways of sending output: the interrupt OUT endpoint and SET_REPORT on the
    // control endpoint.
    bool stallOutput = false;
};

// URBs belong to one open file of the device, that is one client.
struct ClientState {
    std::string node;
    std::vector<Urb> pendingIn;  // submitted, waiting for a report
    std::deque<Urb> done;        // completed, waiting to be reaped
};

}  // namespace

// The mutex guards the three containers below it. The ioctl handler and the public methods take
// it; the helpers called from the handler expect it to be held already.
struct UsbDrawerEmulator::Impl {
    UMockdevTestbed* testbed = nullptr;
    UMockdevIoctlBase* handler = nullptr;

    // Mutable so that the const getters can lock it.
    mutable std::mutex mutex;
    std::map<std::string, DeviceState> devices;
    // Clients are kept referenced, so that an address is never reused for a new one.
    std::map<UMockdevIoctlClient*, ClientState> clients;
    std::vector<std::string> unexpected;

    // Also cleans up after a creation that stopped halfway, hence the null checks: the handler
    // does not exist yet if the mock environment is missing. Releasing each client balances the
    // reference taken in clientState().
    ~Impl() {
        if (testbed != nullptr) g_object_unref(testbed);
        if (handler != nullptr) g_object_unref(handler);
        for (auto& [client, state] : clients) {
            state.pendingIn.clear();
            state.done.clear();
            g_object_unref(client);
        }
    }

    // The signal calls a plain C function, so the Impl comes in as user data. Returning TRUE marks
    // the ioctl as handled.
    static gboolean onIoctl(UMockdevIoctlBase* /*handler*/, UMockdevIoctlClient* client, gpointer self) {
        return static_cast<Impl*>(self)->handleIoctl(client);
    }

    // Registers a client on its first ioctl. The returned reference stays valid while others are
    // added, because map entries do not move.
    ClientState& clientState(UMockdevIoctlClient* client) {
        auto found = clients.find(client);
        if (found == clients.end()) {
            g_object_ref(client);
            found = clients.emplace(client, ClientState{}).first;
            found->second.node = umockdev_ioctl_client_get_devnode(client);
        }
        return found->second;
    }

    // Hands queued reports to IN transfers waiting on this device.
    void deliverReports(const std::string& node) {
        // Throws for an unknown node; the handler has looked the node up before it gets here.
        DeviceState& device = devices.at(node);
        for (auto& [client, state] : clients) {
            if (state.node != node) continue;
            // Each report completes exactly one transfer. If several clients wait on the same
            // node, the first in the map is served until its transfers or the reports run out.
            while (!state.pendingIn.empty() && !device.reportsDue.empty()) {
                Urb urb = std::move(state.pendingIn.front());
                state.pendingIn.erase(state.pendingIn.begin());
                const std::vector<std::uint8_t> report = std::move(device.reportsDue.front());
                device.reportsDue.pop_front();
                // A report longer than the buffer is cut and the rest is not kept for the next
                // transfer: three bytes into a one-byte buffer give n = 1. The last report is
                // still remembered whole.
                const std::size_t n = std::min<std::size_t>(report.size(), static_cast<std::size_t>(urb.header()->buffer_length));
                if (n > 0) std::memcpy(urb.bytes(), report.data(), n);
                urb.header()->actual_length = static_cast<int>(n);
                urb.header()->status = 0;
                device.lastReport = report;
                state.done.push_back(std::move(urb));
            }
        }
    }

    // Answers a control transfer at once: fills the data stage or records it.
    void control(DeviceState& device, Urb& urb) {
        // The buffer starts with the eight setup bytes, and the data stage follows directly behind
        // them in either direction.
        usbdevfs_urb* h = urb.header();
        std::uint8_t* setup = urb.bytes();
        h->actual_length = 0;
        h->status = 0;
        // Too short to hold a setup packet, so the transfer ends like a stall. The ioctl itself
        // still succeeds and the client sees the error when it reaps.
        if (setup == nullptr || h->buffer_length < 8) {
            h->status = -EPIPE;
            return;
        }
        const std::uint8_t requestType = setup[0];
        const std::uint8_t request = setup[1];
        // Low byte first: the bytes 00 03 give 0x0300, that is string descriptor number 0.
        const std::uint16_t value = static_cast<std::uint16_t>(setup[2] | (setup[3] << 8));
        const std::uint16_t index = static_cast<std::uint16_t>(setup[4] | (setup[5] << 8));
        const std::uint16_t length = static_cast<std::uint16_t>(setup[6] | (setup[7] << 8));
        std::uint8_t* data = setup + 8;
        // The smaller of what the client asked for and what its buffer holds after the setup
        // bytes: a length of 255 with a 72-byte buffer leaves room for 64.
        const std::size_t room = std::min<std::size_t>(length, static_cast<std::size_t>(h->buffer_length - 8));

        // Cutting to the room is normal here: a host that asks for the first 9 bytes of the
        // configuration gets those, learns the total from them and asks again. The length reported
        // leaves out the setup bytes.
        auto answer = [&](const std::vector<std::uint8_t>& bytes) {
            const std::size_t n = std::min(room, bytes.size());
            if (n > 0) std::memcpy(data, bytes.data(), n);
            h->actual_length = static_cast<int>(n);
        };

        const EmulatedDrawer& d = device.drawer;
        if (requestType == 0x80 && request == 0x06) {  // GET_DESCRIPTOR (device)
            const unsigned type = value >> 8;
            const unsigned number = value & 0xFF;
            if (type == 0x01) return answer(deviceDescriptor(d));
            if (type == 0x02) return answer(configurationDescriptor(d));
            // A string number without an answer, such as 3 on a drawer without a serial number,
            // falls through to the stall at the end.
            if (type == 0x03) {
                if (number == 0) return answer({4, 0x03, 0x09, 0x04});  // English (US)
                if (number == 1) return answer(stringDescriptor(d.manufacturer));
                if (number == 2) return answer(stringDescriptor(d.product));
                if (number == 3 && !d.serialNumber.empty()) return answer(stringDescriptor(d.serialNumber));
            }
        } else if (requestType == 0x81 && request == 0x06 && (value >> 8) == 0x22) {  // report descriptor
            return answer(kReportDescriptor);
        } else if (requestType == 0x21 && request == 0x09 && device.stallOutput) {
            // Tested before the normal SET_REPORT branch, so a stalled report is not recorded as
            // received.
            h->status = -EPIPE;
            return;
        } else if (requestType == 0x21 && request == 0x09) {  // SET_REPORT
            // Stores the bytes that are really in the buffer, which can be fewer than the setup
            // packet announced.
            device.setReports.push_back(SetReport{value, index, std::vector<std::uint8_t>(data, data + room)});
            h->actual_length = static_cast<int>(room);
            return;
        } else if (requestType == 0x21 && request == 0x0A) {  // SET_IDLE
            // Accepted without effect; status and length were already set to zero at the top.
            return;
        } else if (requestType == 0xA1 && request == 0x01) {  // GET_REPORT: the last state sent
            return answer(device.lastReport);
        }
        // Reached by what no branch above answered. The entry lets a test notice requests the
        // emulation does not cover, while the client just sees a stall.
        unexpected.push_back(strprintf("control %02x %02x %04x %04x %u on %s", requestType, request, value, index,
                                       static_cast<unsigned>(length), d.sysName.c_str()));
        h->status = -EPIPE;  // stall
    }

    // Each path completes the client exactly once, because the caller stays blocked in its ioctl
    // until then. The lock is held for the whole dispatch except for the pause in reap().
    gboolean handleIoctl(UMockdevIoctlClient* client) {
        const gulong request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        std::unique_lock lock(mutex);
        ClientState& state = clientState(client);
        const auto device = devices.find(state.node);
        if (device == devices.end()) {
            unexpected.push_back("ioctl on unknown node " + state.node);
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return TRUE;
        }

        switch (request) {
            case USBDEVFS_GET_CAPABILITIES: {
                DataRef caps = resolve(arg, 0, sizeof(std::uint32_t));
                const std::uint32_t value = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                            USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
                // Written into the local copy before the completion below, which is what carries
                // changes back to the client.
                std::memcpy(caps->data, &value, sizeof value);
                umockdev_ioctl_client_complete(client, 0, 0);
                return TRUE;
            }
            case USBDEVFS_GETDRIVER:  // no kernel driver is bound to the interface
                umockdev_ioctl_client_complete(client, -1, ENODATA);
                return TRUE;
            case USBDEVFS_CLAIMINTERFACE:
                // A refused claim is not counted, so claims and releases can be compared after a
                // failed open.
                if (device->second.claimBusy) {
                    umockdev_ioctl_client_complete(client, -1, EBUSY);
                    return TRUE;
                }
                ++device->second.claims;
                umockdev_ioctl_client_complete(client, 0, 0);
                return TRUE;
            case USBDEVFS_RELEASEINTERFACE:
                ++device->second.releases;
                umockdev_ioctl_client_complete(client, 0, 0);
                return TRUE;
            case USBDEVFS_SUBMITURB:
                submit(client, state, device->second, arg);
                return TRUE;
            case USBDEVFS_REAPURB:
            case USBDEVFS_REAPURBNDELAY:
                // Both forms get the same treatment: with nothing finished, even the blocking one
                // receives EAGAIN after a short pause. The lock is passed along so that reap() can
                // drop it for that pause.
                reap(client, state, arg, lock);
                return TRUE;
            case USBDEVFS_DISCARDURB:
                discard(client, state, arg);
                return TRUE;
            default:
                unexpected.push_back(strprintf("ioctl 0x%lx on %s", static_cast<unsigned long>(request),
                                               state.node.c_str()));
                umockdev_ioctl_client_complete(client, -1, ENOTTY);
                return TRUE;
        }
    }

    // The ioctl result only says whether the URB was accepted. How the transfer went is in the
    // URB's own status, which the client reads after reaping, so a stalled transfer still
    // completes the submission with 0.
    void submit(UMockdevIoctlClient* client, ClientState& state, DeviceState& device, UMockdevIoctlData* arg) {
        Urb urb;
        urb.urb = resolve(arg, 0, sizeof(usbdevfs_urb));
        if (!urb.urb) {
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return;
        }
        // A negative length from the client counts as zero instead of turning into a huge unsigned
        // size.
        const std::size_t length = static_cast<std::size_t>(std::max(urb.header()->buffer_length, 0));
        // The buffer field inside the URB is itself a client pointer, so it needs a second resolve
        // with the URB as parent.
        urb.buffer = resolve(urb.urb.get(), offsetof(usbdevfs_urb, buffer), length);
        usbdevfs_urb* h = urb.header();

        if (h->type == USBDEVFS_URB_TYPE_CONTROL) {
            control(device, urb);
            state.done.push_back(std::move(urb));
        } else if (h->type == USBDEVFS_URB_TYPE_INTERRUPT && h->endpoint == kInEndpoint) {
            // Parked first and then matched, so a report queued before this submission completes
            // it straight away.
            state.pendingIn.push_back(std::move(urb));
            deliverReports(state.node);
        } else if (h->type == USBDEVFS_URB_TYPE_INTERRUPT && h->endpoint == kOutEndpoint && device.drawer.outEndpoint) {
            // The bytes are dropped unrecorded, but the URB still goes to the finished list, since
            // the client learns of the stall by reaping it.
            if (device.stallOutput) {
                h->actual_length = 0;
                h->status = -EPIPE;
            } else {
                const std::uint8_t* bytes = urb.bytes();
                // An empty transfer has no buffer and is recorded as an empty entry.
                device.interruptOut.emplace_back(bytes, bytes + length);
                h->actual_length = static_cast<int>(length);
                h->status = 0;
            }
            state.done.push_back(std::move(urb));
        } else {
            unexpected.push_back(strprintf("URB type %u endpoint %02x on %s", static_cast<unsigned>(h->type),
                                           static_cast<unsigned>(h->endpoint), state.node.c_str()));
            // The URB is not kept in either list, so the submission itself has to fail or the
            // client would wait for it forever.
            umockdev_ioctl_client_complete(client, -1, ENOENT);
            return;
        }
        umockdev_ioctl_client_complete(client, 0, 0);
    }

    void reap(UMockdevIoctlClient* client, ClientState& state, UMockdevIoctlData* arg,
              std::unique_lock<std::mutex>& lock) {
        // Queuing a report only stores it, so this is where reports added since the last ioctl
        // reach the waiting transfers.
        deliverReports(state.node);
        if (state.done.empty()) {
            // The emulated node is a socket, always ready for writing, so libusb
            // asks again at once: a short pause keeps that from spinning.
            lock.unlock();
            // Sleeping without the lock lets the test queue reports or read records meanwhile. The
            // shared state must not be touched after this point.
            g_usleep(1000);
            umockdev_ioctl_client_complete(client, -1, EAGAIN);
            return;
        }
        Urb urb = std::move(state.done.front());
        state.done.pop_front();
        DataRef pointer = resolve(arg, 0, sizeof(void*));
        // Gives the client back the address of its own URB, not of the local copy, so that it can
        // recognise the transfer. The local variable keeps the copy alive until the completion has
        // run.
        umockdev_ioctl_data_set_ptr(pointer.get(), 0, urb.urb.get());
        umockdev_ioctl_client_complete(client, 0, 0);
    }

    void discard(UMockdevIoctlClient* client, ClientState& state, UMockdevIoctlData* arg) {
        gulong address = 0;
        // Here the argument is the URB's address in the client and is compared as a number, not
        // resolved.
        std::memcpy(&address, arg->data, sizeof address);
        const auto found = std::find_if(state.pendingIn.begin(), state.pendingIn.end(),
                                        [&](const Urb& urb) { return urb.urb->client_addr == address; });
        // A URB that already got its report has left this list. The client is told there is
        // nothing to cancel and reaps it as usual.
        if (found == state.pendingIn.end()) {
            umockdev_ioctl_client_complete(client, -1, EINVAL);
            return;
        }
        Urb urb = std::move(*found);
        state.pendingIn.erase(found);
        // A cancelled URB still has to be reaped, so it joins the finished ones, marked with
        // -ENOENT and no data.
        urb.header()->status = -ENOENT;
        urb.header()->actual_length = 0;
        state.done.push_back(std::move(urb));
        umockdev_ioctl_client_complete(client, 0, 0);
    }
};

// GoogleTest finds this by its name and argument type and uses it in failure messages. A value of
// 0x0200, index 0 and the byte 1 print as "SET_REPORT wValue 0200 wIndex 0000 data [01]".
void PrintTo(const SetReport& report, std::ostream* out) {
    *out << strprintf("SET_REPORT wValue %04x wIndex %04x data [", static_cast<unsigned>(report.value),
                      static_cast<unsigned>(report.index));
    for (std::size_t i = 0; i < report.data.size(); ++i) {
        *out << (i > 0 ? " " : "") << strprintf("%02x", static_cast<unsigned>(report.data[i]));
    }
    *out << "]";
}

// Device number 5 gives /dev/bus/usb/001/005. The result is the key into the device map and must
// agree with the node named in the testbed record.
std::string UsbDrawerEmulator::nodeOf(const EmulatedDrawer& drawer) {
    return strprintf("/dev/bus/usb/001/%03d", drawer.devnum);
}

// On failure returns null with the reason in why; whatever was built so far is released by the
// Impl destructor.
std::unique_ptr<UsbDrawerEmulator> UsbDrawerEmulator::create(const std::vector<EmulatedDrawer>& drawers,
                                                             std::string& why) {
    auto impl = std::make_unique<Impl>();
    impl->testbed = umockdev_testbed_new();
    if (!umockdev_in_mock_environment()) {
        why = "not running under umockdev-wrapper (libumockdev-preload is not loaded)";
        return nullptr;
    }
    impl->handler = umockdev_ioctl_base_new();
    // The handler keeps the bare Impl pointer. Moving the unique_ptr into the emulator later does
    // not change that address.
    g_signal_connect(impl->handler, "handle-ioctl", G_CALLBACK(&Impl::onIoctl), impl.get());

    for (const auto& drawer : drawers) {
        const std::string node = nodeOf(drawer);
        DeviceState state;
        state.drawer = drawer;
        // Stored before the node is attached, so the handler can find it from the first ioctl on.
        // Device numbers must differ, as a second drawer with the same node would not replace the
        // first one's state.
        impl->devices.emplace(node, std::move(state));
        GError* error = nullptr;
        if (!umockdev_testbed_attach_ioctl(impl->testbed, node.c_str(), impl->handler, &error)) {
            why = "attaching the usbfs emulation to " + node + ": " + (error ? error->message : "failed");
            if (error) g_error_free(error);
            return nullptr;
        }
        // The device descriptor followed directly by the configuration, the layout of the sysfs
        // descriptors file. The same two functions serve the control requests, so both views of
        // the drawer agree.
        std::vector<std::uint8_t> blob = deviceDescriptor(drawer);
        const std::vector<std::uint8_t> config = configurationDescriptor(drawer);
        blob.insert(blob.end(), config.begin(), config.end());
        // In the attribute lines the escaped newline is part of the value, as in sysfs, while the
        // real one ends the line of the record.
        const std::string record = strprintf(
            "P: /devices/usb1/%s\n"
            "N: bus/usb/001/%03d\n"
            "E: SUBSYSTEM=usb\n"
            "E: DEVTYPE=usb_device\n"
            "E: DRIVER=usb\n"
            "E: BUSNUM=001\n"
            "E: DEVNUM=%03d\n"
            "E: DEVNAME=/dev/bus/usb/001/%03d\n"
            "E: ID_VENDOR_ID=%04x\n"
            "E: ID_MODEL_ID=%04x\n"
            "A: busnum=1\\n\n"
            "A: devnum=%d\\n\n"
            "A: speed=12\\n\n"
            "A: bConfigurationValue=1\\n\n"
            "A: idVendor=%04x\\n\n"
            "A: idProduct=%04x\\n\n"
            "H: descriptors=%s\n",
            drawer.sysName.c_str(), drawer.devnum, drawer.devnum, drawer.devnum, drawer.vendorId, drawer.productId,
            drawer.devnum, drawer.vendorId, drawer.productId, hexBlob(blob).c_str());
        if (!umockdev_testbed_add_from_string(impl->testbed, record.c_str(), &error)) {
            why = "adding " + drawer.sysName + " to the testbed: " + (error ? error->message : "failed");
            if (error) g_error_free(error);
            return nullptr;
        }
    }
    return std::unique_ptr<UsbDrawerEmulator>(new UsbDrawerEmulator(std::move(impl)));
}

UsbDrawerEmulator::UsbDrawerEmulator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because deleting the Impl needs its full definition.
UsbDrawerEmulator::~UsbDrawerEmulator() = default;

void UsbDrawerEmulator::queueInputReports(const std::string& node,
                                          const std::vector<std::vector<std::uint8_t>>& reports) {
    std::lock_guard lock(impl_->mutex);
    // Handed to IN transfers by the ioctl handler, which owns the URBs: libusb asks
    // to reap every millisecond or so while a device is open.
    auto& device = impl_->devices.at(node);
    // Added behind reports still waiting, so delivery keeps the order of the calls.
    device.reportsDue.insert(device.reportsDue.end(), reports.begin(), reports.end());
}

// Also switches off the faults, so setFaults() has to come after it. The last report sent, the
// known clients and their unfinished transfers are left as they are.
void UsbDrawerEmulator::clearRecords() {
    std::lock_guard lock(impl_->mutex);
    for (auto& [node, device] : impl_->devices) {
        device.reportsDue.clear();
        device.interruptOut.clear();
        device.setReports.clear();
        device.claims = 0;
        device.releases = 0;
        device.claimBusy = false;
        device.stallOutput = false;
    }
    impl_->unexpected.clear();
}

// Sets both faults together: passing true and false makes claims fail and ends an earlier stall.
// They last until the next call or clearRecords().
void UsbDrawerEmulator::setFaults(const std::string& node, bool claimBusy, bool stallOutput) {
    std::lock_guard lock(impl_->mutex);
    auto& device = impl_->devices.at(node);
    device.claimBusy = claimBusy;
    device.stallOutput = stallOutput;
}

// Returns a copy made under the lock, so the caller can inspect it while the handler goes on
// recording.
std::vector<std::vector<std::uint8_t>> UsbDrawerEmulator::interruptOut(const std::string& node) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->devices.at(node).interruptOut;
}

std::vector<SetReport> UsbDrawerEmulator::setReports(const std::string& node) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->devices.at(node).setReports;
}

// Counts granted claims only, since the last clearRecords().
int UsbDrawerEmulator::claims(const std::string& node) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->devices.at(node).claims;
}

int UsbDrawerEmulator::releases(const std::string& node) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->devices.at(node).releases;
}

// Zero means that the reports were handed to IN transfers, not that the client has reaped them
// yet.
std::size_t UsbDrawerEmulator::reportsPending(const std::string& node) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->devices.at(node).reportsDue.size();
}

// Covers all drawers in one list, each entry naming the device or node it concerns.
std::vector<std::string> UsbDrawerEmulator::unexpected() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->unexpected;
}

}  // namespace tillpod::testing
