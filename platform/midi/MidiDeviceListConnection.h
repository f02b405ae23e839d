#pragma once
// Notification of MIDI port changes, which this framework version does not offer: a timer on the
// message thread compares a port system's input and output lists with what it saw last and calls
// back when they differ (a port came, went, or was renamed or renumbered).
#include "platform/midi/MidiPortSystem.h"

#include <functional>
#include <memory>

namespace Brevalt
{
    class MidiDeviceListConnection
    {
    public:
        // Short enough that a device coming back after a restart is seen within one of the
        // 200 ms polls of the restart's wait, long enough to cost nothing noticeable.
        static constexpr int pollIntervalMs = 100;

        // Connected to nothing; never calls back.
        MidiDeviceListConnection();
        ~MidiDeviceListConnection();
        MidiDeviceListConnection (MidiDeviceListConnection&&) noexcept;
        MidiDeviceListConnection& operator= (MidiDeviceListConnection&&) noexcept;

        // Calls onChange on the message thread after each change of the port lists, from now
        // until the connection is destroyed or replaced. Build and destroy it on the message thread.
        static MidiDeviceListConnection make (MidiPortSystem& ports, std::function<void()> onChange);

    private:
        class Watcher;
        explicit MidiDeviceListConnection (std::unique_ptr<Watcher>);
        std::unique_ptr<Watcher> watcher;
    };
}
