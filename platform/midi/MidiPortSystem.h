#pragma once
// The thin layer through which the engine reaches the system's MIDI ports: list the inputs and
// outputs, learn of ports coming and going, open a port by its identifier, start and stop an
// input, send a message. On Linux it stands directly on the ALSA sequencer (AlsaMidiPorts.cpp).
#include <juce_audio_devices/juce_audio_devices.h>

#include <functional>
#include <memory>

namespace Brevalt
{
    class MidiInputPort
    {
    public:
        virtual ~MidiInputPort() = default;
        // While started, every message that the port it was opened on sends goes to the callback
        // given when the port was opened, on the port system's input thread; what other programs
        // send to it directly does not. Nothing that arrived before start() is delivered, and once
        // stop() returns no delivery to the callback is under way. Part of a message that the
        // system lost in between is dropped, never joined to the next message.
        virtual void start() = 0;
        virtual void stop() = 0;
    };

    class MidiOutputPort
    {
    public:
        virtual ~MidiOutputPort() = default;
        // False when the system did not take the message: the port is dead, or the system's end
        // of it failed. A message it took may still be lost on the way: a device's port drops
        // what does not fit its output buffer, and the sender is not told.
        virtual bool sendMessageNow (const juce::MidiMessage& message) = 0;
    };

    class MidiPortSystem
    {
    public:
        virtual ~MidiPortSystem() = default;

        // Name and identifier of each port, in the system's order. Callable from any thread.
        virtual juce::Array<juce::MidiDeviceInfo> getAvailableInputs() = 0;
        virtual juce::Array<juce::MidiDeviceInfo> getAvailableOutputs() = 0;

        // The device that has the port, from an identifier of the lists above: the same text for
        // all its ports, another for another device's. A USB-MIDI device shows one port per cable,
        // each named after the device, so a name alone cannot tell two devices from one. Empty for
        // a port of no device: another program's, which may be named like anything (a device
        // too), or one that is gone.
        virtual juce::String deviceOf (const juce::String& portIdentifier) = 0;

        // Null when the port is gone or cannot be opened.
        virtual std::unique_ptr<MidiOutputPort> openOutput (const juce::String& identifier) = 0;
        // The callback must outlive the port; the source pointer it receives may be null.
        virtual std::unique_ptr<MidiInputPort> openInput (const juce::String& identifier,
                                                          juce::MidiInputCallback& callback) = 0;

        // onChange is called, on the port system's input thread, after ports of other programs or
        // devices came, went or changed, or may have: also when the system's notices of changes
        // were lost. Returns an id for removeChangeListener, after which the listener is neither
        // called nor running.
        virtual int addChangeListener (std::function<void()> onChange) = 0;
        virtual void removeChangeListener (int id) = 0;

        // The system's MIDI ports.
        static MidiPortSystem& system();
    };
}
