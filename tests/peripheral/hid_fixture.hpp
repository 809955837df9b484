#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_hidapi.hpp"
#include "support/log_capture.hpp"

namespace tillpod::testing {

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
    }
    void TearDown() override {
        EXPECT_EQ(fakehid::liveEnumerations(), 0) << "an enumeration list was not freed";
        EXPECT_EQ(fakehid::openDevices(), 0) << "a device was left open";
        EXPECT_THAT(fakehid::misuse(), ::testing::IsEmpty());
        fakehid::reset();
    }

    std::vector<std::string> logged() const { return log_.messages(); }

private:
    LogCapture log_;
};

}  // namespace tillpod::testing
