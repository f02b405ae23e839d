// Device detection with nothing connected against the bare calls it cannot avoid: one libusb
// device-list scan for each of the two USB probes and one listing of the MIDI ports. Detection must
// not wait for anything when nothing is there; the goal is that it stays within 2 times of those
// calls.
//
// Runs under umockdev's preload on an empty simulated bus and with the simulated sequencer preloaded
// (this machine has no MIDI), with no device on either, and with an X display for the upgrader's progress window (scripts/bench.sh sees
// to both). As in the tool, the upgrader is built on the message thread inside a running
// application, and the benchmarks run on a thread of their own, as detection does on the worker.
#include "bench/RatioReporter.h"
#include "engine/upgrader/FirmwareUpgrader.h"
#include "platform/midi/MidiPortSystem.h"
#include "tests/sim/SimulatedUsbBus.h"
#include "tests/support/ApplicationHost.h"

#include <libusb.h>

#include <iostream>
#include <memory>

namespace
{
    using namespace Brevalt;

    FirmwareUpgrader* upgrader = nullptr;

    void detectWithNothingConnected (benchmark::State& state)
    {
        for (auto _ : state)
            if (upgrader->detectDevice (false))
                state.SkipWithError ("a device was found on the empty bus");
        if (upgrader->lastError != "No device found")
            state.SkipWithError ("detection failed for another reason");
    }

    void scanTwiceAndListMidiPorts (benchmark::State& state)
    {
        libusb_init (nullptr);
        auto& ports = MidiPortSystem::system();
        for (auto _ : state)
        {
            for (int probe = 0; probe < 2; ++probe)
            {
                libusb_device** list = nullptr;
                benchmark::DoNotOptimize (libusb_get_device_list (nullptr, &list));
                libusb_free_device_list (list, 1);
            }
            benchmark::DoNotOptimize (ports.getAvailableOutputs());
        }
        libusb_exit (nullptr);
    }

    BENCHMARK (detectWithNothingConnected)->Unit (benchmark::kMicrosecond);
    BENCHMARK (scanTwiceAndListMidiPorts)->Unit (benchmark::kMicrosecond);
}

int main (int argc, char** argv)
{
    if (! Sim::SimulatedUsbBus::available())
    {
        std::cerr << "run under umockdev's preload (scripts/bench.sh does)" << std::endl;
        return 1;
    }
    // The testbed has to exist before libusb is initialised.
    Sim::SimulatedUsbBus::shared();

    std::unique_ptr<FirmwareUpgrader> owned;
    return GuiTest::runInsideApplication (
        argc, (const char**) argv,
        [&] {
            return BenchSupport::runAndPrintRatio (argc, argv, "detectWithNothingConnected", "scanTwiceAndListMidiPorts",
                                                   "detection / bare calls", 2.0);
        },
        [&] {
            owned = std::make_unique<FirmwareUpgrader> (nullptr, nullptr, nullptr);
            upgrader = owned.get();
        },
        [&] {
            upgrader = nullptr;
            owned.reset();
        });
}
