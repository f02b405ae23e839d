// The system's ports behind the port layer.
#include "tests/midi/MidiTestSupport.h"

#include <atomic>

namespace Brevalt::MidiTests
{
    namespace
    {
        // openInput needs a callback even where nothing is read.
        struct IgnoringCallback : juce::MidiInputCallback
        {
            void handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage&) override {}
        };

        // Counts only system-exclusive messages; the count is atomic because the input thread
        // raises it while the test thread reads it.
        struct SysExCounter : juce::MidiInputCallback
        {
            void handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& message) override
            {
                if (message.isSysEx())
                    ++received;
            }

            std::atomic<int> received { 0 };
        };

        // Returns the identifier of the first port with exactly this name; with none it records a
        // failure and returns an empty identifier, and the test goes on.
        juce::String identifierOf (const juce::Array<juce::MidiDeviceInfo>& ports, const juce::String& name)
        {
            for (const auto& port : ports)
                if (port.name == name)
                    return port.identifier;
            ADD_FAILURE() << "no port " << name;
            return {};
        }
    }

    using MidiPortLayerTest = SimulatedMidiTest;

    TEST_F (MidiPortLayerTest, SendingFailsOnlyWhenTheSystemDoesNotTakeTheMessage)
    {
        // A device whose output buffer is full loses what it is sent, and the kernel's MIDI driver
        // tells nobody. What makes a send fail is the tool's own client failing under it.
        auto& device = plugIn (tactorel, 0x105, Sim::MidiBehaviour::silent());
        auto& sequencer = Sim::SimulatedSequencer::get();
        auto& ports = MidiPortSystem::system();
        HoldingRecorder recorder;
        auto output = ports.openOutput (identifierOf (ports.getAvailableOutputs(), "Tactorel MIDI 1"));
        auto input = ports.openInput (identifierOf (ports.getAvailableInputs(), "Tactorel MIDI 1"), recorder);
        ASSERT_TRUE (output != nullptr && input != nullptr);
        input->start();

        // A minimal system-exclusive message, one byte of content between 0xF0 and 0xF7.
        const Bytes message { 0xF0, 0x7D, 0x01, 0xF7 };
        auto send = [&] { return output->sendMessageNow (juce::MidiMessage (message.data(), int (message.size()))); };
        EXPECT_TRUE (send());
        sequencer.setOutputOverrun (midi.clientOf (device), true);
        // During the overrun the send still succeeds, yet the device receives the first message
        // only: the second is lost without any error.
        EXPECT_TRUE (send());
        sequencer.setOutputOverrun (midi.clientOf (device), false);
        EXPECT_EQ (midi.receivedMessages (device), std::vector<Bytes> { message });

        // The client fails while the input thread is held in a delivery, before it can notice:
        // the tool still holds the client, and only the send itself can tell.
        midi.sendFromDevice (device, { 0x90, 0x3C, 0x64 });
        ASSERT_TRUE (recorder.waitUntilHolding());
        // The tool's client breaks while the input thread cannot notice, so only the send's result
        // reports it.
        sequencer.breakClient (toolsClient());
        EXPECT_FALSE (send());
        recorder.letGoOfIt();
        // The failed send delivered nothing to the device.
        EXPECT_EQ (midi.receivedMessages (device), std::vector<Bytes> { message });
    }

    TEST (MidiPortLayer, PortsThatDoNotExistDoNotOpen)
    {
        // A port that is not there comes back as nothing rather than as a port around nothing.
        juce::ScopedJuceInitialiser_GUI framework;
        auto& ports = MidiPortSystem::system();
        IgnoringCallback callback;
        EXPECT_EQ (ports.openOutput ("no such port"), nullptr);
        EXPECT_EQ (ports.openInput ("no such port", callback), nullptr);
    }

    using MidiPortLayerTest = SimulatedMidiTest;

    TEST_F (MidiPortLayerTest, CablesOfOneDeviceBelongToThatDeviceAlone)
    {
        auto twoCables = MidiBehaviour {};
        twoCables.cables = 2;
        plugIn (tactorel, 0x105, twoCables);
        plugIn (ostrel2, 0x105, twoCables);
        auto& ports = MidiPortSystem::system();
        const auto outputs = ports.getAvailableOutputs();
        const auto inputs = ports.getAvailableInputs();

        // deviceOf maps a port identifier to the device owning it; the two devices must give
        // different values.
        const auto tactorelDevice = ports.deviceOf (identifierOf (outputs, "Tactorel MIDI 1"));
        const auto ostrelDevice = ports.deviceOf (identifierOf (outputs, "Ostrel II MIDI 1"));
        EXPECT_TRUE (tactorelDevice.isNotEmpty());
        EXPECT_NE (tactorelDevice, ostrelDevice);
        // Both cables, outputs and inputs, map to the same device as the first cable.
        EXPECT_EQ (ports.deviceOf (identifierOf (outputs, "Tactorel MIDI 2")), tactorelDevice);
        EXPECT_EQ (ports.deviceOf (identifierOf (inputs, "Tactorel MIDI 2")), tactorelDevice);
        EXPECT_EQ (ports.deviceOf (identifierOf (inputs, "Ostrel II MIDI 2")), ostrelDevice);
    }

    TEST_F (MidiPortLayerTest, DeviceAnswersOnTheCableItWasAskedOn)
    {
        auto twoCables = MidiBehaviour {};
        twoCables.cables = 2;
        auto& device = plugIn (ostrel2, 0x105, twoCables);
        auto& ports = MidiPortSystem::system();
        const auto inputs = ports.getAvailableInputs();

        SysExCounter answers;
        // The request goes out on the second cable and is listened for on the second cable's
        // input.
        auto output = ports.openOutput (identifierOf (ports.getAvailableOutputs(), "Ostrel II MIDI 2"));
        auto input = ports.openInput (identifierOf (inputs, "Ostrel II MIDI 2"), answers);
        ASSERT_TRUE (output != nullptr && input != nullptr);
        input->start();

        const auto request = framed (withMakerId ({ 0x09, 0x36, 0x7A }));
        output->sendMessageNow (juce::MidiMessage (request.data(), int (request.size())));
        // The reply is counted on the second cable's input, and the device records exactly one
        // identity query.
        EXPECT_TRUE (eventually ([&] { return answers.received == 1; }));
        input->stop();
        EXPECT_EQ (midi.requests (device), std::vector<MidiRequest> { MidiRequest::identityQuery });
    }
}
