// Device detection with nothing connected against the bare calls it cannot avoid: one libusb
// device-list scan for each of the two USB probes and one listing of the MIDI ports. Detection must
// not wait for anything when nothing is there; the goal is that it stays within 2 times of those
// calls.
//
// Runs under umockdev's preload on an empty simulated bus and with empty simulated MIDI ports (this
// machine has no MIDI), with an X display for the upgrader's progress window (scripts/bench.sh sees
// to both). As in the tool, the upgrader is built on the
// message thread inside a running application (JUCE's X error handling needs one), and the
// benchmarks run on a thread of their own, as detection does on the worker.
#include "bench/RatioReporter.h"
#include "engine/upgrader/FirmwareUpgrader.h"
#include "platform/midi/MidiPortSystem.h"
#include "tests/sim/SimulatedMidiPorts.h"
#include "tests/sim/SimulatedUsbBus.h"

#include <libusb.h>

#include <iostream>
#include <thread>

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
        auto& ports = MidiPortSystem::current();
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

    int benchArgc = 0;
    char** benchArgv = nullptr;

    class BenchmarkApplication : public juce::JUCEApplication
    {
    public:
        const juce::String getApplicationName() override    { return "Brevalt Firmware Update"; }
        const juce::String getApplicationVersion() override { return "1.9.0"; }
        bool moreThanOneInstanceAllowed() override          { return true; }

        void initialise (const juce::String&) override
        {
            owned = std::make_unique<FirmwareUpgrader> (nullptr, nullptr, nullptr);
            upgrader = owned.get();
            runner = std::thread ([this] {
                const auto result = BenchSupport::runAndPrintRatio (benchArgc, benchArgv,
                                                                    "detectWithNothingConnected", "scanTwiceAndListMidiPorts",
                                                                    "detection / bare calls", 2.0);
                juce::MessageManager::callAsync ([this, result] {
                    setApplicationReturnValue (result);
                    quit();
                });
            });
        }

        void shutdown() override
        {
            if (runner.joinable())
                runner.join();
            upgrader = nullptr;
            owned.reset();
        }

        void systemRequestedQuit() override {}

    private:
        std::unique_ptr<FirmwareUpgrader> owned;
        std::thread runner;
    };
}

juce::JUCEApplicationBase* juce_CreateApplication();
juce::JUCEApplicationBase* juce_CreateApplication() { return new BenchmarkApplication(); }

int main (int argc, char** argv)
{
    if (! Sim::SimulatedUsbBus::available())
    {
        std::cerr << "run under umockdev's preload (scripts/bench.sh does)" << std::endl;
        return 1;
    }
    // The testbed has to exist before libusb is initialised.
    Sim::SimulatedUsbBus::shared();
    Sim::SimulatedMidiPorts noMidiDevices;
    const MidiPortSystem::ScopedOverride installed { noMidiDevices };

    benchArgc = argc;
    benchArgv = argv;
    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return juce::JUCEApplicationBase::main (argc, (const char**) argv);
}
