#pragma once
// The USB-MIDI side of simulated devices: a MIDI port system (the tool's port layer) whose ports
// belong to SimulatedDevice models. A device's input and output port are listed while it runs its
// normal firmware, so entering the bootloader removes them and the restart into normal firmware
// brings them back, with new identifiers, after the device's re-enumeration delay; a port opened
// before the device left stays dead. The device's normal firmware answers the identity query,
// the legacy version query and the enter-bootloader request from the model's state, and can stay
// silent, answer with replies of other lengths, or send other messages on demand.
//
// Threads: every member may be called from any thread. Messages from the devices reach started
// input ports on the port system's own delivery thread (the "MIDI input thread"); stopping or
// closing an input waits for a delivery to it that is under way.
#include "platform/midi/MidiPortSystem.h"
#include "tests/sim/SimulatedDevice.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Brevalt::Sim
{
    // How a device's normal firmware behaves on its MIDI ports.
    struct MidiBehaviour
    {
        // Name of the device's input and output port; empty: its model's display name followed
        // by " MIDI 1" ("Tactorel MIDI 1", "Ostrel II MIDI 1").
        std::string portName;
        bool hasInputPort = true;
        bool portsOpen = true;                // false: another program holds them; opening either fails

        bool answersIdentityQuery = true;
        int identityReplySize = 10;           // whole message, F0 to F7; groups cut off or zeros added
        bool answersLegacyQuery = true;
        int legacyReplySize = 166;            // whole message, F0 to F7 (older firmware: 166 or 226+)

        // Sent at once on each query, ahead of the answer when there is one: a note or controller
        // message, for instance.
        std::vector<std::vector<std::uint8_t>> sentOnEachQuery;
        // How long the device takes to answer.
        std::chrono::milliseconds answerDelay { 0 };

        // Firmware that answers neither query.
        static MidiBehaviour silent()
        {
            MidiBehaviour behaviour;
            behaviour.answersIdentityQuery = false;
            behaviour.answersLegacyQuery = false;
            return behaviour;
        }
    };

    enum class MidiRequest { identityQuery, legacyVersionQuery, enterBootloader, other };

    class SimulatedMidiPorts final : public MidiPortSystem
    {
    public:
        SimulatedMidiPorts();
        ~SimulatedMidiPorts() override;

        SimulatedMidiPorts (const SimulatedMidiPorts&) = delete;
        SimulatedMidiPorts& operator= (const SimulatedMidiPorts&) = delete;

        // Follows the device until detach or its end; attach order is the ports' list order.
        void attach (SimulatedDevice& device, MidiBehaviour behaviour = {});
        void detach (SimulatedDevice& device);
        void setBehaviour (const SimulatedDevice& device, MidiBehaviour behaviour);

        // A port of something else (a synthesizer, the system's through port), always listed.
        void addOtherInput (const std::string& name);
        void addOtherOutput (const std::string& name);

        // The device sends a message of its own to its started input ports.
        void sendFromDevice (const SimulatedDevice& device, std::vector<std::uint8_t> bytes);

        // Everything the device received on its output port, oldest first, and what it took it for.
        std::vector<std::vector<std::uint8_t>> receivedMessages (const SimulatedDevice& device) const;
        std::vector<MidiRequest> requests (const SimulatedDevice& device) const;
        int requestCount (const SimulatedDevice& device, MidiRequest kind) const;

        // Messages of the device handed to a started input port, and the thread that handed them.
        int deliveredCount (const SimulatedDevice& device) const;
        // Messages of the device that found no started input port and were lost.
        int lostCount (const SimulatedDevice& device) const;
        std::thread::id deliveryThreadId() const;

        // The port layer.
        juce::Array<juce::MidiDeviceInfo> getAvailableInputs() override;
        juce::Array<juce::MidiDeviceInfo> getAvailableOutputs() override;
        std::unique_ptr<MidiOutputPort> openOutput (const juce::String& identifier) override;
        std::unique_ptr<MidiInputPort> openInput (const juce::String& identifier,
                                                  juce::MidiInputCallback& callback) override;

        struct Core;   // shared with the open ports, which may outlive this object

    private:
        template <typename Read>
        auto readEntry (const SimulatedDevice& device, Read read) const;

        std::shared_ptr<Core> core;
        std::thread delivery;
    };
}
