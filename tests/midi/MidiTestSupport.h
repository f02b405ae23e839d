#pragma once
// Shared pieces of the MIDI tests: simulated devices whose USB-MIDI ports are on the simulated
// sequencer beneath the tool's own ALSA code, and the framework's message loop on the test's
// thread for the tests that need port changes to reach the link.
#include "engine/Settings.h"
#include "engine/midi/MIDISysExComm.h"
#include "tests/sim/SimulatedSequencer.h"
#include "tests/sim/SimulatedUsbMidi.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Brevalt::MidiTests
{
    using namespace std::chrono_literals;
    using Sim::DeviceMode;
    using Sim::MidiBehaviour;
    using Sim::MidiRequest;
    using Sim::SimulatedDevice;
    using Bytes = std::vector<std::uint8_t>;

    constexpr int tactorel = 1;
    constexpr int ostrel2 = 16;

    // The maker's id, then the command bytes: a request payload as the device expects it.
    inline Bytes withMakerId (const Bytes& command)
    {
        const auto& id = Settings::sysExManufacturerId();
        Bytes payload (id.begin(), id.end());
        payload.insert (payload.end(), command.begin(), command.end());
        return payload;
    }

    // F0, payload, F7: the message on the wire.
    inline Bytes framed (const Bytes& payload)
    {
        Bytes message { 0xF0 };
        message.insert (message.end(), payload.begin(), payload.end());
        message.push_back (0xF7);
        return message;
    }

    // What one queryDevice reported.
    struct Answer
    {
        bool succeeded = false;
        std::uint16_t version = 0x1234;   // untouched unless the query succeeded
        int model = -1;
    };

    inline Answer query (MIDISysExComm& link)
    {
        Answer answer;
        answer.succeeded = link.queryDevice (answer.version, answer.model);
        return answer;
    }

    using Testing::eventually;

    // An input's callback that keeps the system-exclusive messages it is given, and holds the
    // input thread on the first note until let go, as a slow receiver would.
    class HoldingRecorder : public juce::MidiInputCallback
    {
    public:
        void handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& message) override
        {
            if (message.isNoteOn() && ! held.exchange (true))
            {
                holding.signal();
                // The test lets go once it has done what the hold is for; the limit, far beyond
                // any of the test's own waits, only keeps a failing test from hanging.
                letGo.wait (120000);
            }
            if (message.isSysEx())
            {
                const std::lock_guard<std::mutex> guard (mutex);
                const auto* data = message.getRawData();
                messages.emplace_back (data, data + message.getRawDataSize());
            }
        }

        bool waitUntilHolding() { return holding.wait (30000); }
        void letGoOfIt() { letGo.signal(); }

        std::vector<Bytes> systemExclusiveMessages() const
        {
            const std::lock_guard<std::mutex> guard (mutex);
            return messages;
        }

        bool hasReceived (const Bytes& message) const
        {
            const auto all = systemExclusiveMessages();
            return std::find (all.begin(), all.end(), message) != all.end();
        }

    private:
        std::atomic<bool> held { false };
        juce::WaitableEvent holding, letGo;
        mutable std::mutex mutex;
        std::vector<Bytes> messages;
    };

    // The tool's client now, in a test with no other program: the one user client of the sequencer.
    inline int toolsClient()
    {
        const auto clients = Sim::SimulatedSequencer::get().userClients();
        return clients.size() == 1 ? clients.front() : -1;
    }

    class SimulatedMidiTest : public ::testing::Test
    {
    protected:
        // A device running its normal firmware, its MIDI ports listed from now on.
        SimulatedDevice& plugIn (int modelCode, std::uint16_t firmwareCode, MidiBehaviour behaviour = {})
        {
            SimulatedDevice::Setup setup;
            setup.modelCode = modelCode;
            setup.firmwareCode = firmwareCode;
            setup.mode = DeviceMode::normal;
            setup.reEnumerationDelay = 30ms;
            devices.push_back (std::make_unique<SimulatedDevice> (setup));
            midi.attach (*devices.back(), std::move (behaviour));
            return *devices.back();
        }

        // A link built after the devices were plugged in sees them in its lists.
        static std::unique_ptr<MIDISysExComm> makeLink() { return std::make_unique<MIDISysExComm>(); }

        // Runs work on a thread of its own while this thread, the message thread (it built the
        // message manager), dispatches messages and timers as the product's loop does. Once per test:
        // the framework's loop cannot be restarted.
        static void runWhileDispatching (const std::function<void()>& work)
        {
            auto* messageManager = juce::MessageManager::getInstance();
            std::thread worker ([&] {
                work();
                messageManager->stopDispatchLoop();
            });
            messageManager->runDispatchLoop();
            worker.join();
        }

        // Destroyed last: the message manager outlives the links and devices of a test.
        juce::ScopedJuceInitialiser_GUI framework;
        Sim::SimulatedUsbMidi midi;
        std::vector<std::unique_ptr<SimulatedDevice>> devices;
    };
}
