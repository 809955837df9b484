#pragma once

// A programmable stand-in for the hidapi functions the HID layer calls
// (hid_enumerate, hid_free_enumeration, hid_open_path, hid_write, hid_read,
// hid_read_timeout, hid_close, hid_error). Linked into unit tests instead of
// hidapi-libusb, so all of the program's own HID code runs against it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fakehid {

// One HID interface as hid_enumerate reports it. A text that is nullopt is
// handed out as a null pointer.
struct Interface {
    std::string path;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t releaseNumber = 0;
    std::optional<std::wstring> serialNumber;
    std::optional<std::wstring> manufacturer;
    std::optional<std::wstring> product;
    std::uint16_t usagePage = 0;
    std::uint16_t usage = 0;
    int interfaceNumber = 0;
};

// What one read call on a device gives.
struct ReadStep {
    enum class Kind { Report, Failure, Timeout };
    Kind kind = Kind::Report;
    std::vector<std::uint8_t> report;

    static ReadStep bytes(std::vector<std::uint8_t> report) { return {Kind::Report, std::move(report)}; }
    static ReadStep failure() { return {Kind::Failure, {}}; }
    static ReadStep timeout() { return {Kind::Timeout, {}}; }
};

// Resets everything to "no device present, nothing called".
void reset();

// Interfaces present, in enumeration order.
void addInterface(Interface interface);

// hid_open_path fails for this path.
void failOpen(const std::string& path);

// The reads that the next device opened on this path gives, in order. When they
// run out, a timed read times out and a blocking read fails.
void setReads(const std::string& path, std::vector<ReadStep> steps);

// hid_write on this path returns `result` (-1 for a failure) instead of the length.
void setWriteResult(const std::string& path, int result);

// What hid_error gives for devices on this path; nullopt gives a null pointer.
// Default: L"device error".
void setErrorText(const std::string& path, std::optional<std::wstring> text);

// Called on entry to hid_enumerate ("enumerate") and hid_open_path ("open"),
// before the fake does anything; may block to hold the caller inside hidapi.
void setEntryHook(std::function<void(std::string_view operation)> hook);

// Every call in order: "enumerate 0fe6 811e", "free", "open <path>",
// "write <path> 01 02", "read <path>" (blocking), "read_timeout <path> 2000",
// "close <path>", "error <path>".
std::vector<std::string> calls();

// Bytes of every successful hid_write on a path, one entry per call.
std::vector<std::vector<std::uint8_t>> writes(const std::string& path);

// Lists handed out by hid_enumerate and not freed yet.
int liveEnumerations();

// Devices opened and not closed yet.
int openDevices();

// Misuse seen: hid_close on a device closed before, or a call on a closed one.
std::vector<std::string> misuse();

}  // namespace fakehid
