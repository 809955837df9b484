#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/logger.hpp"
#include "fake_hidapi.hpp"

namespace tillpod::testing {

// Keeps the messages of log entries, without the date and time in front.
class CapturingSink final : public LogSink {
public:
    void write(std::string_view entry) override {
        std::lock_guard lock(mutex_);
        // "YYYY/MM/DD HH:MM:SS " is 20 characters.
        std::string message(entry.size() >= 20 ? entry.substr(20) : entry);
        if (!message.empty() && message.back() == '\n') message.pop_back();
        messages_.push_back(std::move(message));
    }
    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

// A drawer as hidapi-libusb describes it (path "bus-port:config.interface").
inline fakehid::Interface drawerInterface(std::string path = "1-1:1.0", std::uint16_t vendor = 0x0fe6,
                                          std::uint16_t product = 0x811e) {
    fakehid::Interface in;
    in.path = std::move(path);
    in.vendorId = vendor;
    in.productId = product;
    in.releaseNumber = 0x0100;
    in.manufacturer = L"ACME";
    in.product = L"Cash Drawer";
    return in;
}

// Every test starts with no HID device present and the log captured, and ends by
// checking that every enumeration list was freed and every device closed once.
class HidFixture : public ::testing::Test {
protected:
    void SetUp() override {
        fakehid::reset();
        previousSink_ = logSink();
        setLogSink(sink_);
    }
    void TearDown() override {
        setLogSink(previousSink_);
        EXPECT_EQ(fakehid::liveEnumerations(), 0) << "an enumeration list was not freed";
        EXPECT_EQ(fakehid::openDevices(), 0) << "a device was left open";
        EXPECT_THAT(fakehid::misuse(), ::testing::IsEmpty());
        fakehid::reset();
    }

    std::vector<std::string> logged() const { return sink_->messages(); }

private:
    std::shared_ptr<CapturingSink> sink_ = std::make_shared<CapturingSink>();
    std::shared_ptr<LogSink> previousSink_;
};

}  // namespace tillpod::testing
