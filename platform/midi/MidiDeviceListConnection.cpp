#include "platform/midi/MidiDeviceListConnection.h"

namespace Brevalt
{
    class MidiDeviceListConnection::Watcher final : private juce::Timer
    {
    public:
        Watcher (MidiPortSystem& portSystem, std::function<void()> callback)
            : ports (portSystem), onChange (std::move (callback)),
              knownInputs (ports.getAvailableInputs()), knownOutputs (ports.getAvailableOutputs())
        {
            startTimer (pollIntervalMs);
        }

        ~Watcher() override { stopTimer(); }

    private:
        void timerCallback() override
        {
            auto inputs = ports.getAvailableInputs();
            auto outputs = ports.getAvailableOutputs();
            if (inputs == knownInputs && outputs == knownOutputs)
                return;

            knownInputs = std::move (inputs);
            knownOutputs = std::move (outputs);
            if (onChange)
                onChange();
        }

        MidiPortSystem& ports;
        std::function<void()> onChange;
        juce::Array<juce::MidiDeviceInfo> knownInputs, knownOutputs;
    };

    MidiDeviceListConnection::MidiDeviceListConnection() = default;
    MidiDeviceListConnection::MidiDeviceListConnection (std::unique_ptr<Watcher> w) : watcher (std::move (w)) {}
    MidiDeviceListConnection::~MidiDeviceListConnection() = default;
    MidiDeviceListConnection::MidiDeviceListConnection (MidiDeviceListConnection&&) noexcept = default;
    MidiDeviceListConnection& MidiDeviceListConnection::operator= (MidiDeviceListConnection&&) noexcept = default;

    MidiDeviceListConnection MidiDeviceListConnection::make (MidiPortSystem& ports, std::function<void()> onChange)
    {
        return MidiDeviceListConnection (std::make_unique<Watcher> (ports, std::move (onChange)));
    }
}
