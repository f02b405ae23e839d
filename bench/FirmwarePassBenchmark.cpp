// The verification and programming passes of a full 124-page firmware file against the bare
// libusb loop that sends the same messages to the same simulated bootloader and reads each reply.
// The passes must add nothing to the wire (no extra transfers, scans or waits); the goal is that
// they stay within 10 % of the bare loop.
//
// Runs under umockdev's preload with a simulated device in its bootloader, with an X display for
// the upgrader's progress window (scripts/bench.sh sees to both). The bare loop replays exactly the
// bulk OUT messages the device received during one run of the passes.
#include "bench/RatioReporter.h"
#include "engine/Settings.h"
#include "engine/upgrader/FirmwareUpgrader.h"
#include "tests/fw/FirmwareFileBuilder.h"
#include "tests/sim/SimulatedUsbBus.h"
#include "tests/support/ApplicationHost.h"

#include <libusb.h>

#include <iostream>
#include <memory>

namespace
{
    using namespace Brevalt;

    constexpr std::uint8_t bootloaderOut = 0x01;
    constexpr std::uint8_t bootloaderIn = 0x81;
    const juce::String version = "4.6";

    FirmwareUpgrader* upgrader = nullptr;
    Sim::SimulatedDevice* device = nullptr;
    std::vector<std::vector<std::uint8_t>> passMessages;

    bool runPasses()
    {
        return upgrader->verifyFirmware (version) && upgrader->programFirmware (version);
    }

    void verifyAndProgram124Pages (benchmark::State& state)
    {
        if (! upgrader->detectDevice (true))
            state.SkipWithError ("no bootloader");
        for (auto _ : state)
        {
            if (! runPasses())
                state.SkipWithError (upgrader->lastError.toRawUTF8());
            state.PauseTiming();
            device->clearHistory();
            state.ResumeTiming();
        }
        upgrader->releaseDevice();
    }

    void bareLibusbLoop (benchmark::State& state)
    {
        libusb_init (nullptr);
        const auto ids = Settings::supportedUsbDevices()[0];
        auto* handle = libusb_open_device_with_vid_pid (nullptr, ids.vendorId, ids.productId);
        if (handle == nullptr || libusb_claim_interface (handle, 0) != 0)
            state.SkipWithError ("bootloader not opened");

        for (auto _ : state)
        {
            for (auto& message : passMessages)
            {
                int moved = 0;
                std::uint8_t reply[4] {};
                if (libusb_bulk_transfer (handle, bootloaderOut, message.data(), (int) message.size(), &moved, 1000) != 0
                    || libusb_bulk_transfer (handle, bootloaderIn, reply, sizeof (reply), &moved, 1000) != 0)
                {
                    state.SkipWithError ("transfer failed");
                    break;
                }
            }
            state.PauseTiming();
            device->clearHistory();
            state.ResumeTiming();
        }

        if (handle != nullptr)
        {
            libusb_release_interface (handle, 0);
            libusb_close (handle);
        }
        libusb_exit (nullptr);
    }

    BENCHMARK (verifyAndProgram124Pages)->Unit (benchmark::kMillisecond);
    BENCHMARK (bareLibusbLoop)->Unit (benchmark::kMillisecond);
}

int main (int argc, char** argv)
{
    if (! Sim::SimulatedUsbBus::available())
    {
        std::cerr << "run under umockdev's preload (scripts/bench.sh does)" << std::endl;
        return 1;
    }
    // The testbed has to exist before libusb is initialised.
    auto& bus = Sim::SimulatedUsbBus::shared();

    Sim::SimulatedDevice::Setup setup;
    setup.modelCode = 16;
    setup.mode = Sim::DeviceMode::bootloader;
    Sim::SimulatedDevice simulated (setup);
    bus.attach (simulated);
    device = &simulated;

    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("brevalt-bench", "");
    folder.createDirectory();
    const auto file = Testing::FirmwareFileBuilder (16, version).withPages (4, 127).writeInto (folder);

    std::unique_ptr<FirmwareUpgrader> owned;
    const auto result = GuiTest::runInsideApplication (
        argc, (const char**) argv,
        [&] {
            // One run of the passes gives the messages the bare loop sends.
            simulated.clearHistory();
            if (! upgrader->detectDevice (true) || ! runPasses())
            {
                std::cerr << "the passes failed: " << upgrader->lastError << std::endl;
                return 1;
            }
            upgrader->releaseDevice();
            for (const auto& message : simulated.receivedMessages())
                if (message.mode == Sim::DeviceMode::bootloader && message.endpoint == bootloaderOut)
                    passMessages.push_back (message.bytes);
            // Only the passes: the detection's own exchanges come first.
            while (! passMessages.empty() && passMessages.front().size() > 1 && passMessages.front()[1] != 0x70)
                passMessages.erase (passMessages.begin());
            simulated.clearHistory();
            std::cout << passMessages.size() << " exchanges per run" << std::endl;

            return BenchSupport::runAndPrintRatio (argc, argv, "verifyAndProgram124Pages", "bareLibusbLoop",
                                                   "passes / bare libusb loop", 1.1);
        },
        [&] {
            owned = std::make_unique<FirmwareUpgrader> (nullptr, nullptr, nullptr);
            upgrader = owned.get();
            if (owned->store.loadFirmwareFile (file.getFullPathName()) != FirmwareLoadResult::ok)
                std::cerr << "the firmware file did not load" << std::endl;
        },
        [&] {
            upgrader = nullptr;
            owned.reset();
        });

    folder.deleteRecursively();
    return result;
}
