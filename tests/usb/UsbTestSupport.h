#pragma once
// Shared pieces of the USB tests: the process's simulated bus, devices put on it, and a wait for
// libusb to catch up with a device that re-enumerated.
#include "engine/Settings.h"
#include "engine/usb/UsbLink.h"
#include "tests/sim/SimulatedUsbBus.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Brevalt::UsbTests
{
    using namespace std::chrono_literals;
    using Sim::DeviceMode;
    using Sim::SimulatedDevice;
    using Sim::SimulatedUsbBus;

    // libusb learns of arrivals and departures from uevents on its own thread: a check that follows
    // a re-enumeration is retried until it holds or the time is up.
    using Testing::eventually;

    inline std::string hexBytes (const std::vector<std::uint8_t>& bytes)
    {
        std::string text;
        char digits[4];
        for (auto byte : bytes)
        {
            std::snprintf (digits, sizeof (digits), text.empty() ? "%02X" : " %02X", byte);
            text += digits;
        }
        return text;
    }

    class SimulatedUsbTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            ASSERT_TRUE (SimulatedUsbBus::available()) << "run under umockdev's preload";
            bus = &SimulatedUsbBus::shared();
        }

        // A device on the bus, present in the given mode before the call returns.
        SimulatedDevice& plugIn (SimulatedDevice::Setup setup)
        {
            devices.push_back (std::make_unique<SimulatedDevice> (std::move (setup)));
            auto& device = *devices.back();
            bus->attach (device);
            EXPECT_TRUE (device.waitForMode (device.setup().mode));
            return device;
        }

        SimulatedDevice& plugInBootloader (int modelCode = 1)
        {
            SimulatedDevice::Setup setup;
            setup.mode = DeviceMode::bootloader;
            setup.modelCode = modelCode;
            return plugIn (setup);
        }

        SimulatedDevice& plugInNormal (std::uint8_t vendorInterface = 2)
        {
            SimulatedDevice::Setup setup;
            setup.mode = DeviceMode::normal;
            setup.normalVendorInterface = vendorInterface;
            return plugIn (setup);
        }

        static std::unique_ptr<UsbLink> makeBootloaderLink()
        {
            auto link = std::make_unique<UsbLink>();
            link->initBootloaderProfile();
            return link;
        }

        static std::unique_ptr<UsbLink> makeNormalLink()
        {
            auto link = std::make_unique<UsbLink>();
            link->initNormalProfile();
            return link;
        }

        std::vector<std::unique_ptr<SimulatedDevice>> devices;
        SimulatedUsbBus* bus = nullptr;
    };
}
