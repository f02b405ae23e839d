// The framework's MIDI ports behind the port layer.
#include "platform/midi/MidiPortSystem.h"

namespace Brevalt
{
    namespace
    {
        // Owns the opened framework input for its whole life: the port layer starts and stops it,
        // and destroying the wrapper deletes the framework object.
        class FrameworkInputPort final : public MidiInputPort
        {
        public:
            // The pointer must not be null, because start and stop use it unchecked; openInput
            // below builds a wrapper only after a successful open.
            explicit FrameworkInputPort (std::unique_ptr<juce::MidiInput> openedPort) : port (std::move (openedPort)) {}
            void start() override { port->start(); }
            void stop() override  { port->stop(); }

        private:
            std::unique_ptr<juce::MidiInput> port;
        };

        class FrameworkOutputPort final : public MidiOutputPort
        {
        public:
            explicit FrameworkOutputPort (std::unique_ptr<juce::MidiOutput> openedPort) : port (std::move (openedPort)) {}
            void sendMessageNow (const juce::MidiMessage& message) override { port->sendMessageNow (message); }

        private:
            std::unique_ptr<juce::MidiOutput> port;
        };

        // Each list is read fresh from the framework on every call, so it follows whatever the
        // framework enumerates at that moment.
        class FrameworkPortSystem final : public MidiPortSystem
        {
        public:
            juce::Array<juce::MidiDeviceInfo> getAvailableInputs() override  { return juce::MidiInput::getAvailableDevices(); }
            juce::Array<juce::MidiDeviceInfo> getAvailableOutputs() override { return juce::MidiOutput::getAvailableDevices(); }

            std::unique_ptr<MidiOutputPort> openOutput (const juce::String& identifier) override
            {
                // A null from the framework, for an unknown identifier or a failed open, is passed
                // on as null rather than wrapped.
                if (auto port = juce::MidiOutput::openDevice (identifier))
                    return std::make_unique<FrameworkOutputPort> (std::move (port));
                return nullptr;
            }

            std::unique_ptr<MidiInputPort> openInput (const juce::String& identifier,
                                                      juce::MidiInputCallback& callback) override
            {
                // The callback is kept by address, so it must outlive the returned port.
                if (auto port = juce::MidiInput::openDevice (identifier, &callback))
                    return std::make_unique<FrameworkInputPort> (std::move (port));
                return nullptr;
            }
        };
    }

    MidiPortSystem& MidiPortSystem::framework()
    {
        // Built on the first call and kept until the process exits, so every caller shares this
        // one object.
        static FrameworkPortSystem ports;
        return ports;
    }
}
