#pragma once
// Shared pieces of the engine tests: the upgrader, built and destroyed on the message thread as in
// the tool, against simulated devices on the simulated USB bus (the real libusb through umockdev)
// and on the simulated MIDI sequencer (beneath the tool's own ALSA code). Test bodies run on their
// own thread, which here stands for the thread that calls the engine; the message loop stays free
// to refresh the MIDI port lists.
#include "engine/upgrader/FirmwareUpgrader.h"
#include "tests/sim/SimulatedUsbMidi.h"
#include "tests/sim/SimulatedUsbBus.h"
#include "tests/support/GuiTestHelpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace Brevalt::EngineTests
{
    using namespace std::chrono_literals;
    using Sim::DeviceMode;
    using Sim::MidiBehaviour;
    using Sim::MidiRequest;
    using Sim::SimulatedDevice;

    constexpr int tactorel = 1;
    constexpr int ostrel2 = 16;

    // Where a simulated device can be reached.
    enum class Reach
    {
        usbOnly,       // the USB bus only (a bootloader, or a normal firmware without MIDI ports)
        usbAndMidi,    // the USB bus and, while in normal firmware, its MIDI ports
        midiOnly       // its MIDI ports only (firmware without the USB vendor interface)
    };

    class UpgraderTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            ASSERT_TRUE (Sim::SimulatedUsbBus::available()) << "run under umockdev's preload";
            // The testbed has to be there before the upgrader's links initialise libusb.
            bus = &Sim::SimulatedUsbBus::shared();
        }

        void TearDown() override
        {
            destroyUpgrader();
        }

        // Built after the devices are plugged in, so that its MIDI lists already show them.
        FirmwareUpgrader& makeUpgrader (UsbLink* normalLink = nullptr)
        {
            GuiTest::onMessageThread ([&] {
                upgrader = std::make_unique<FirmwareUpgrader> (nullptr, nullptr, nullptr, normalLink);
            });
            return *upgrader;
        }

        void destroyUpgrader()
        {
            GuiTest::onMessageThread ([&] { upgrader.reset(); });
        }

        SimulatedDevice& plugIn (SimulatedDevice::Setup setup, Reach reach, MidiBehaviour behaviour = {})
        {
            setup.reEnumerationDelay = 20ms;
            devices.push_back (std::make_unique<SimulatedDevice> (std::move (setup)));
            auto& device = *devices.back();
            if (reach != Reach::midiOnly)
                bus->attach (device);
            if (reach != Reach::usbOnly)
                midi.attach (device, std::move (behaviour));
            EXPECT_TRUE (device.waitForMode (device.setup().mode));
            return device;
        }

        SimulatedDevice& plugInBootloader (int modelCode, std::uint16_t firmwareCode = 0x0205)
        {
            return plugIn (setupFor (modelCode, firmwareCode, DeviceMode::bootloader), Reach::usbOnly);
        }

        SimulatedDevice& plugInNormal (int modelCode, std::uint16_t firmwareCode = 0x0205,
                                       Reach reach = Reach::usbAndMidi, MidiBehaviour behaviour = {})
        {
            return plugIn (setupFor (modelCode, firmwareCode, DeviceMode::normal), reach, std::move (behaviour));
        }

        static SimulatedDevice::Setup setupFor (int modelCode, std::uint16_t firmwareCode, DeviceMode mode)
        {
            SimulatedDevice::Setup setup;
            setup.modelCode = modelCode;
            setup.firmwareCode = firmwareCode;
            setup.mode = mode;
            return setup;
        }

        // Unplugs every device and forgets the upgrader, for a table of cases within one test.
        void startOver()
        {
            destroyUpgrader();
            devices.clear();
        }

        Sim::SimulatedUsbBus* bus = nullptr;
        Sim::SimulatedUsbMidi midi;
        std::vector<std::unique_ptr<SimulatedDevice>> devices;
        std::unique_ptr<FirmwareUpgrader> upgrader;
    };
}
