#pragma once
// The USB-MIDI side of simulated devices, on the simulated sequencer: while a device runs its
// normal firmware it is a kernel client of the sequencer with one port per cable, as a USB-MIDI
// device is on Linux, so entering the bootloader removes the client and the restart into normal
// firmware brings it back (announced on the sequencer's announce port) after the device's
// re-enumeration delay. The device's normal firmware answers the identity query, the legacy
// version query and the enter-bootloader request from the model's state, on the cable it was
// asked on, and can stay silent, answer late, answer with replies of other lengths, or send other
// messages on demand.
//
// Threads: every member may be called from any thread. The device's answers are sent on this
// object's own thread, after the delay its behaviour asks for; a behaviour's onRequest runs on the
// thread that sent the request.
#include "tests/sim/SimulatedDevice.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Brevalt::Sim
{
    enum class MidiRequest { identityQuery, legacyVersionQuery, enterBootloader, other };

    // How a device's normal firmware behaves on its MIDI ports.
    struct MidiBehaviour
    {
        // Name of the device's first port; empty: its model's display name followed by " MIDI 1"
        // ("Tactorel MIDI 1", "Ostrel II MIDI 1").
        std::string portName;
        // Ports of the device's one client, one per cable. Each but the first is named as the
        // kernel's driver names it: the model's display name, " MIDI " and the cable's number
        // ("Tactorel MIDI 2"). Takes effect when the device next comes on the bus.
        int cables = 1;
        bool hasInputPort = true;             // false: the ports only take messages (no input for the tool)
        bool portsOpen = true;                // false: another program holds them; subscribing fails

        bool answersIdentityQuery = true;
        int identityReplySize = 10;           // whole message, F0 to F7; groups cut off or zeros added
        bool answersLegacyQuery = true;
        int legacyReplySize = 166;            // whole message, F0 to F7 (older firmware: 166 or 226+)

        // Sent at once on each query, ahead of the answer when there is one: a note or controller
        // message, for instance.
        std::vector<std::vector<std::uint8_t>> sentOnEachQuery;
        // How long the device takes to answer.
        std::chrono::milliseconds answerDelay { 0 };
        // The first this many queries (of either kind) go unanswered, as by firmware still busy.
        int unansweredQueries = 0;

        // Called with each request that reaches the device (of any kind), before the device records
        // or answers it, synchronously on the thread that sent it (the sequencer hands a message to
        // a kernel port on the sender's thread) and with no lock of the simulation held: it may
        // keep that thread as long as it likes, to hold the sender at a known point. Copies of the
        // behaviour share what it captures.
        std::function<void (MidiRequest request)> onRequest;

        // Firmware that answers neither query.
        static MidiBehaviour silent()
        {
            MidiBehaviour behaviour;
            behaviour.answersIdentityQuery = false;
            behaviour.answersLegacyQuery = false;
            return behaviour;
        }
    };

    class SimulatedUsbMidi
    {
    public:
        SimulatedUsbMidi();
        ~SimulatedUsbMidi();

        SimulatedUsbMidi (const SimulatedUsbMidi&) = delete;
        SimulatedUsbMidi& operator= (const SimulatedUsbMidi&) = delete;

        // Follows the device until detach or its end; attach order is the order of the devices'
        // sequencer clients while none comes and goes.
        void attach (SimulatedDevice& device, MidiBehaviour behaviour = {});
        void detach (SimulatedDevice& device);
        void setBehaviour (const SimulatedDevice& device, MidiBehaviour behaviour);

        // A port of another program or sound card than the devices followed here, there until this
        // object ends: one its owner sends from (an input for the tool), takes messages on (an
        // output for the tool), or both. Another program's is on a user client of its own,
        // numbered from 128 like every program's and so listed after every card; another sound
        // card's is on a kernel client of its own, numbered as cards are and so listed before the
        // devices that come after it. Returns the client.
        struct OtherPort
        {
            std::string name;
            bool sends = true;
            bool takes = true;
        };
        int addProgramPort (const OtherPort& port);
        int addCardPort (const OtherPort& port);

        // The device sends a message of its own on its first cable, now.
        void sendFromDevice (const SimulatedDevice& device, std::vector<std::uint8_t> bytes);
        // The device sends now what it still holds back for its answer delay: with a delay longer
        // than any test, an answer comes exactly when the test wants it late.
        void answerNow (const SimulatedDevice& device);

        // Everything the device received on its port, oldest first, and what it took it for.
        std::vector<std::vector<std::uint8_t>> receivedMessages (const SimulatedDevice& device) const;
        std::vector<MidiRequest> requests (const SimulatedDevice& device) const;
        int requestCount (const SimulatedDevice& device, MidiRequest kind) const;

        // Messages of the device that reached a subscriber of its port (the tool's client), and
        // those that found none and were lost.
        int deliveredCount (const SimulatedDevice& device) const;
        int lostCount (const SimulatedDevice& device) const;

        // The device's sequencer client now; 0 while it has none.
        int clientOf (const SimulatedDevice& device) const;

        struct Core;   // shared with the sequencer's receivers, which may outlive this object

    private:
        template <typename Read>
        auto readEntry (const SimulatedDevice& device, Read read) const;
        int removedAtTheEnd (int otherClient);

        std::shared_ptr<Core> core;
        std::thread delivery;
    };
}
