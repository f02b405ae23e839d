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
