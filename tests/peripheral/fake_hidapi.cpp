/*
 * Implements the hidapi C functions on top of one in-memory state, so HID code can run without a
 * device. Tests first describe interfaces, reads, write results and error texts through the
 * fakehid functions; the hid_ functions then act on that script and record each call. Opening a
 * path copies its scripted reads into the new device, and each read takes one step from that copy.
 * One mutex guards the whole state, and reset() puts everything back to empty between tests.
 */
#include "fake_hidapi.hpp"

#include <hidapi/hidapi.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "common/strprintf.hpp"

// Completes the type that hidapi's header only declares, which is why it sits in the global
// namespace under this name.
struct hid_device_ {
    std::string path;
    std::deque<fakehid::ReadStep> reads;
    bool closed = false;
};

namespace fakehid {

namespace {

// Everything the fake knows is held here, so that reset() can clear it with a single assignment. A
// new field needs no reset code of its own.
struct State {
    std::vector<Interface> interfaces;
    std::set<std::string> failingOpens;
    std::map<std::string, std::vector<ReadStep>> reads;
    std::map<std::string, int> writeResults;
    std::map<std::string, std::optional<std::wstring>> errorTexts;
    std::function<void(std::string_view)> entryHook;
    std::vector<std::string> calls;
    std::map<std::string, std::vector<std::vector<std::uint8_t>>> writes;
    // Heads of lists not yet freed. Looking a pointer up here exposes a second free without
    // touching the memory.
    std::set<const hid_device_info*> liveLists;
    // Devices stay allocated until reset, so a second close is seen, not a crash.
    std::vector<std::unique_ptr<hid_device_>> devices;
    std::vector<std::string> misuse;
};

std::mutex& stateMutex() {
    static std::mutex mutex;
    return mutex;
}

// Hold stateMutex() while using the reference. The mutex is not recursive, so code that already
// holds it must not call the public fakehid functions, which lock it themselves.
State& state() {
    static State s;
    return s;
}

// calloc zeroes the extra element, which becomes the terminator: a text of 2 characters gets 3
// elements. The copy must be released with std::free, as hid_free_enumeration does.
wchar_t* duplicate(const std::optional<std::wstring>& text) {
    if (!text) return nullptr;
    auto* copy = static_cast<wchar_t*>(std::calloc(text->size() + 1, sizeof(wchar_t)));
    std::wmemcpy(copy, text->data(), text->size());
    return copy;
}

std::string hexBytes(const unsigned char* data, std::size_t length) {
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        if (i > 0) out.push_back(' ');
        out.append(tillpod::strprintf("%02x", static_cast<unsigned>(data[i])));
    }
    return out;
}

// Copies the hook under the lock but calls it after unlocking. A hook that blocks, or that calls
// fakehid functions itself, would otherwise deadlock.
void runEntryHook(std::string_view operation) {
    std::function<void(std::string_view)> hook;
    {
        std::lock_guard lock(stateMutex());
        hook = state().entryHook;
    }
    if (hook) hook(operation);
}

// Expects the caller to hold the mutex, since it may add to the misuse list.
bool usable(const hid_device* dev, const char* operation) {
    if (dev->closed) {
        state().misuse.push_back(std::string(operation) + " on a closed device " + dev->path);
        return false;
    }
    return true;
}

}  // namespace

// Destroys the devices too, so a hid_device pointer from before must not be used afterwards. Lists
// still out are forgotten, and freeing one later counts as misuse.
void reset() {
    std::lock_guard lock(stateMutex());
    state() = State{};
}

void addInterface(Interface interface) {
    std::lock_guard lock(stateMutex());
    state().interfaces.push_back(std::move(interface));
}

void failOpen(const std::string& path) {
    std::lock_guard lock(stateMutex());
    state().failingOpens.insert(path);
}

// Affects only later opens; a device already open keeps the steps it was given.
void setReads(const std::string& path, std::vector<ReadStep> steps) {
    std::lock_guard lock(stateMutex());
    state().reads[path] = std::move(steps);
}

void setWriteResult(const std::string& path, int result) {
    std::lock_guard lock(stateMutex());
    state().writeResults[path] = result;
}

void setErrorText(const std::string& path, std::optional<std::wstring> text) {
    std::lock_guard lock(stateMutex());
    state().errorTexts[path] = std::move(text);
}

void setEntryHook(std::function<void(std::string_view)> hook) {
    std::lock_guard lock(stateMutex());
    state().entryHook = std::move(hook);
}

std::vector<std::string> calls() {
    std::lock_guard lock(stateMutex());
    return state().calls;
}

// A path without writes yields an empty result.
std::vector<std::vector<std::uint8_t>> writes(const std::string& path) {
    std::lock_guard lock(stateMutex());
    return state().writes[path];
}

// An enumeration that matched nothing returned null and is not counted.
int liveEnumerations() {
    std::lock_guard lock(stateMutex());
    return static_cast<int>(state().liveLists.size());
}

int openDevices() {
    std::lock_guard lock(stateMutex());
    int open = 0;
    for (const auto& dev : state().devices) open += dev->closed ? 0 : 1;
    return open;
}

std::vector<std::string> misuse() {
    std::lock_guard lock(stateMutex());
    return state().misuse;
}

}  // namespace fakehid

using fakehid::ReadStep;
using fakehid::state;
using fakehid::stateMutex;

extern "C" {

hid_device_info* hid_enumerate(unsigned short vendor_id, unsigned short product_id) {
    fakehid::runEntryHook("enumerate");
    std::lock_guard lock(stateMutex());
    state().calls.push_back(tillpod::strprintf("enumerate %04x %04x", static_cast<unsigned>(vendor_id),
                                               static_cast<unsigned>(product_id)));
    hid_device_info* head = nullptr;
    // Points at the link to fill next, first `head` and then each node's `next`, so nodes keep the
    // order of addInterface. calloc leaves the last `next` null, which ends the list.
    hid_device_info** tail = &head;
    for (const auto& in : state().interfaces) {
        // The matching rule of hidapi: a number 0 matches anything.
        if ((vendor_id != 0 && vendor_id != in.vendorId) || (product_id != 0 && product_id != in.productId)) continue;
        auto* node = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
        node->path = strdup(in.path.c_str());
        node->vendor_id = in.vendorId;
        node->product_id = in.productId;
        node->release_number = in.releaseNumber;
        node->serial_number = fakehid::duplicate(in.serialNumber);
        node->manufacturer_string = fakehid::duplicate(in.manufacturer);
        node->product_string = fakehid::duplicate(in.product);
        node->usage_page = in.usagePage;
        node->usage = in.usage;
        node->interface_number = in.interfaceNumber;
        node->bus_type = HID_API_BUS_USB;
        *tail = node;
        tail = &node->next;
    }
    if (head != nullptr) state().liveLists.insert(head);
    return head;
}

void hid_free_enumeration(hid_device_info* devs) {
    std::lock_guard lock(stateMutex());
    state().calls.push_back("free");
    // Null is accepted, as an empty enumeration hands it out. An unknown list is only noted and
    // left alone, because freeing it twice would corrupt the heap.
    if (devs != nullptr && state().liveLists.erase(devs) == 0) {
        state().misuse.push_back("hid_free_enumeration of a list not handed out");
        return;
    }
    while (devs != nullptr) {
        // Read before the node is freed, since it is gone afterwards.
        hid_device_info* next = devs->next;
        std::free(devs->path);
        std::free(devs->serial_number);
        std::free(devs->manufacturer_string);
        std::free(devs->product_string);
        std::free(devs);
        devs = next;
    }
}

hid_device* hid_open_path(const char* path) {
    fakehid::runEntryHook("open");
    std::lock_guard lock(stateMutex());
    // Recorded before the checks, so failed opens show up in calls() as well.
    state().calls.push_back(std::string("open ") + path);
    bool present = false;
    for (const auto& in : state().interfaces) present = present || in.path == path;
    if (!present || state().failingOpens.count(path) > 0) return nullptr;
    auto dev = std::make_unique<hid_device_>();
    dev->path = path;
    const auto reads = state().reads.find(path);
    // Copied, not moved, so opening the same path again starts at the first step.
    if (reads != state().reads.end()) dev->reads.assign(reads->second.begin(), reads->second.end());
    state().devices.push_back(std::move(dev));
    return state().devices.back().get();
}

int hid_write(hid_device* dev, const unsigned char* data, size_t length) {
    std::lock_guard lock(stateMutex());
    state().calls.push_back("write " + dev->path + " " + fakehid::hexBytes(data, length));
    if (!fakehid::usable(dev, "hid_write")) return -1;
    const auto result = state().writeResults.find(dev->path);
    // A preset failure returns before the bytes are stored. A preset result of 0 or more still
    // stores them but replaces the length returned.
    if (result != state().writeResults.end() && result->second < 0) return result->second;
    state().writes[dev->path].emplace_back(data, data + length);
    if (result != state().writeResults.end()) return result->second;
    return static_cast<int>(length);
}

namespace {

// Shared by both read functions, which already hold the mutex. Once the steps run out, a timed
// read returns 0 for a timeout and a blocking one returns -1.
int takeRead(hid_device* dev, unsigned char* data, size_t length, bool timed) {
    if (!fakehid::usable(dev, "hid_read")) return -1;
    if (dev->reads.empty()) return timed ? 0 : -1;
    const ReadStep step = dev->reads.front();
    dev->reads.pop_front();
    switch (step.kind) {
        case ReadStep::Kind::Failure:
            return -1;
        case ReadStep::Kind::Timeout:
            return 0;
        case ReadStep::Kind::Report:
            break;
    }
    // A report longer than the buffer is cut: 3 bytes read into a buffer of 1 give 1, and the rest
    // is lost because the step is already removed.
    const std::size_t n = std::min(length, step.report.size());
    if (n > 0) std::memcpy(data, step.report.data(), n);
    return static_cast<int>(n);
}

}  // namespace

int hid_read(hid_device* dev, unsigned char* data, size_t length) {
    std::lock_guard lock(stateMutex());
    state().calls.push_back("read " + dev->path);
    return takeRead(dev, data, length, false);
}

// The time limit is only recorded; the call returns at once, so timeout tests take no time.
int hid_read_timeout(hid_device* dev, unsigned char* data, size_t length, int milliseconds) {
    std::lock_guard lock(stateMutex());
    state().calls.push_back(tillpod::strprintf("read_timeout %s %d", dev->path.c_str(), milliseconds));
    return takeRead(dev, data, length, true);
}

void hid_close(hid_device* dev) {
    std::lock_guard lock(stateMutex());
    state().calls.push_back("close " + dev->path);
    if (dev->closed) {
        state().misuse.push_back("hid_close twice on " + dev->path);
        return;
    }
    dev->closed = true;
}

const wchar_t* hid_error(hid_device* dev) {
    std::lock_guard lock(stateMutex());
    state().calls.push_back("error " + dev->path);
    // Texts live in the state until reset, so the pointer stays valid for the test.
    auto& texts = state().errorTexts;
    // Looks for an entry first, because a stored nullopt means a null result while a missing entry
    // means the default text.
    if (texts.find(dev->path) == texts.end()) texts[dev->path] = std::wstring(L"device error");
    const auto& text = texts[dev->path];
    return text ? text->c_str() : nullptr;
}

}  // extern "C"
