// The port layer's selection and the framework's ports behind it.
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

    TEST (MidiPortLayer, OverrideIsInPlaceForItsLifetimeOnly)
    {
        auto& framework = MidiPortSystem::framework();
        EXPECT_EQ (&MidiPortSystem::current(), &framework);
        {
            Sim::SimulatedMidiPorts outer, inner;
            MidiPortSystem::ScopedOverride first (outer);
            EXPECT_EQ (&MidiPortSystem::current(), &outer);
            {
                MidiPortSystem::ScopedOverride second (inner);
                EXPECT_EQ (&MidiPortSystem::current(), &inner);
            }
            EXPECT_EQ (&MidiPortSystem::current(), &outer);
        }
        EXPECT_EQ (&MidiPortSystem::current(), &framework);
    }

    TEST (MidiPortLayer, FrameworkPortsThatDoNotExistDoNotOpen)
    {
        // A port that is not there comes back as nothing rather than as a port around nothing.
        juce::ScopedJuceInitialiser_GUI framework;
        auto& ports = MidiPortSystem::framework();
        IgnoringCallback callback;
        EXPECT_EQ (ports.openOutput ("no such port"), nullptr);
        EXPECT_EQ (ports.openInput ("no such port", callback), nullptr);
    }
}
