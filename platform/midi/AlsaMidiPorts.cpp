// The system's MIDI ports on Linux: the ALSA sequencer, through the tool's one client of it.
//
// The framework's ALSA MIDI classes are not used: they open and close a sequencer client for every
// look at the port lists while no port is open, share that client between threads without a lock
// (a listing on one thread can free it under a port opened on another), restart their input
// thread at each start of an input (a start soon after a stop leaves no thread reading, and what
// was queued meanwhile comes with the next start), and keep a port that could not be connected.
#include "platform/midi/AlsaSequencerClient.h"
#include "platform/midi/MidiPortSystem.h"

namespace Brevalt
{
    namespace
    {
        class AlsaInputPort final : public MidiInputPort
        {
        public:
            explicit AlsaInputPort (Alsa::OwnPort ownPort) : port (ownPort) {}
            ~AlsaInputPort() override { Alsa::SequencerClient::get().closePort (port); }
            void start() override { Alsa::SequencerClient::get().start (port); }
            void stop() override  { Alsa::SequencerClient::get().stop (port); }

        private:
            Alsa::OwnPort port;
        };

        class AlsaOutputPort final : public MidiOutputPort
        {
        public:
            explicit AlsaOutputPort (Alsa::OwnPort ownPort) : port (ownPort) {}
            ~AlsaOutputPort() override { Alsa::SequencerClient::get().closePort (port); }
            bool sendMessageNow (const juce::MidiMessage& message) override { return Alsa::SequencerClient::get().send (port, message); }

        private:
            Alsa::OwnPort port;
        };

        class AlsaPortSystem final : public MidiPortSystem
        {
        public:
            juce::Array<juce::MidiDeviceInfo> getAvailableInputs() override  { return client().listPorts (true); }
            juce::Array<juce::MidiDeviceInfo> getAvailableOutputs() override { return client().listPorts (false); }

            juce::String deviceOf (const juce::String& portIdentifier) override
            {
                return client().kernelClientOf (portIdentifier);
            }

            std::unique_ptr<MidiOutputPort> openOutput (const juce::String& identifier) override
            {
                const auto port = client().openOutput (identifier);
                return port.exists() ? std::make_unique<AlsaOutputPort> (port) : nullptr;
            }

            std::unique_ptr<MidiInputPort> openInput (const juce::String& identifier, juce::MidiInputCallback& callback) override
            {
                const auto port = client().openInput (identifier, callback);
                return port.exists() ? std::make_unique<AlsaInputPort> (port) : nullptr;
            }

            int addChangeListener (std::function<void()> onChange) override
            {
                return client().addChangeListener (std::move (onChange));
            }

            void removeChangeListener (int id) override { client().removeChangeListener (id); }

        private:
            static Alsa::SequencerClient& client() { return Alsa::SequencerClient::get(); }
        };
    }

    MidiPortSystem& MidiPortSystem::system()
    {
        static AlsaPortSystem ports;
        return ports;
    }
}
