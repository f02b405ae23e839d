/*
 * A Watcher registers a listener with the port system that only posts an async update, and the
 * update then runs onChange on the message thread, so several notices that arrive before it runs
 * are merged into one call. The connection owns the Watcher, so destroying or replacing the
 * connection unregisters the listener.
 */
#include "platform/midi/MidiDeviceListConnection.h"

namespace Brevalt
{
    class MidiDeviceListConnection::Watcher final : private juce::AsyncUpdater
    {
    public:
        Watcher (MidiPortSystem& portSystem, std::function<void()> callback)
            : ports (portSystem), onChange (std::move (callback))
        {
            // The listener may be called on any thread, and it only posts the update. Capturing
            // this relies on the destructor removing the listener.
            listenerId = ports.addChangeListener ([this] { triggerAsyncUpdate(); });
        }

        ~Watcher() override
        {
            // No notice can arrive once the listener is gone; one already posted is dropped.
            ports.removeChangeListener (listenerId);
            cancelPendingUpdate();
        }

    private:
        void handleAsyncUpdate() override
        {
            // An empty onChange is allowed, and nothing is called then.
            if (onChange)
                onChange();
        }

        MidiPortSystem& ports;
        std::function<void()> onChange;
        int listenerId = 0;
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
