// The system's ports behind the port layer.
#include "tests/midi/MidiTestSupport.h"

namespace Brevalt::MidiTests
{
    namespace
    {
        struct IgnoringCallback : juce::MidiInputCallback
        {
            void handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage&) override {}
        };
    }

    using MidiPortLayerTest = SimulatedMidiTest;

    TEST_F (MidiPortLayerTest, SendingTellsWhetherTheMessageWentOut)
    {
        auto& device = plugIn (tactorel, 0x105, Sim::MidiBehaviour::silent());
        auto& ports = MidiPortSystem::system();
        std::unique_ptr<MidiOutputPort> output;
        for (const auto& port : ports.getAvailableOutputs())
            if (port.name == "Tactorel MIDI 1")
                output = ports.openOutput (port.identifier);
        ASSERT_NE (output, nullptr);

        const Bytes message { 0xF0, 0x7D, 0x01, 0xF7 };
        EXPECT_TRUE (output->sendMessageNow (juce::MidiMessage (message.data(), int (message.size()))));
        // The device's port overran: the system refuses what is sent to it.
        Sim::SimulatedSequencer::get().setWritesRefused (midi.clientOf (device), true);
        EXPECT_FALSE (output->sendMessageNow (juce::MidiMessage (message.data(), int (message.size()))));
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
}
