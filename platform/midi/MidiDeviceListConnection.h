#pragma once
// Notification of MIDI port changes, which this framework version does not offer: the port
// system tells of ports of other programs and devices coming, going or changing (on Linux, the
// sequencer's announcements), and the connection passes that on to the message thread.
#include "platform/midi/MidiPortSystem.h"

#include <functional>
#include <memory>

namespace Brevalt
{
    class MidiDeviceListConnection
    {
    public:
        // Connected to nothing; never calls back.
        MidiDeviceListConnection();
        ~MidiDeviceListConnection();
        MidiDeviceListConnection (MidiDeviceListConnection&&) noexcept;
        MidiDeviceListConnection& operator= (MidiDeviceListConnection&&) noexcept;

        // Calls onChange on the message thread after the ports changed (several changes close
        // together may come as one call), from now until the connection is destroyed or replaced.
        // Build and destroy it on the message thread.
        static MidiDeviceListConnection make (MidiPortSystem& ports, std::function<void()> onChange);

    private:
        class Watcher;
        explicit MidiDeviceListConnection (std::unique_ptr<Watcher>);
        std::unique_ptr<Watcher> watcher;
    };
}
