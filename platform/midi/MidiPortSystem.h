#pragma once
// The thin layer through which the engine reaches the system's MIDI ports: list the inputs and
// outputs, open a port by its identifier, start and stop an input, send a message. The tool talks
// to the framework's ports through it; tests install simulated ports in its place.
#include <juce_audio_devices/juce_audio_devices.h>

#include <memory>

namespace Brevalt
{
    class MidiInputPort
    {
    public:
        virtual ~MidiInputPort() = default;
        // While started, every incoming message goes to the callback given when the port was
        // opened, on the port's own thread.
        virtual void start() = 0;
        virtual void stop() = 0;
    };

    class MidiOutputPort
    {
    public:
        virtual ~MidiOutputPort() = default;
        virtual void sendMessageNow (const juce::MidiMessage& message) = 0;
    };

    class MidiPortSystem
    {
    public:
        virtual ~MidiPortSystem() = default;

        // Name and identifier of each port, in the system's order. Callable from any thread.
        virtual juce::Array<juce::MidiDeviceInfo> getAvailableInputs() = 0;
        virtual juce::Array<juce::MidiDeviceInfo> getAvailableOutputs() = 0;

        // Null when the port is gone or cannot be opened.
        virtual std::unique_ptr<MidiOutputPort> openOutput (const juce::String& identifier) = 0;
        // The callback must outlive the port; the source pointer it receives may be null.
        virtual std::unique_ptr<MidiInputPort> openInput (const juce::String& identifier,
                                                          juce::MidiInputCallback& callback) = 0;

        // The port system of this process: the framework's, unless a ScopedOverride is active.
        static MidiPortSystem& current();
        // The framework's MIDI ports.
        static MidiPortSystem& framework();

        // Puts another port system in place for its lifetime (tests). Links take the current port
        // system when they are built, so install it before building them.
        class ScopedOverride
        {
        public:
            explicit ScopedOverride (MidiPortSystem& replacement);
            ~ScopedOverride();
            ScopedOverride (const ScopedOverride&) = delete;
            ScopedOverride& operator= (const ScopedOverride&) = delete;

        private:
            MidiPortSystem* previous;
        };
    };
}
