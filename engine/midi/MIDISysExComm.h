#pragma once
// The link to the device's normal firmware over its USB-MIDI ports: finds and opens the device's
// ports by their names, sends system-exclusive requests and waits for the answers, reads the
// device's model and firmware version, and asks it to restart into its USB bootloader.
//
// Threads: the port lists are replaced on the message thread (when the system's ports change) and
// read by whichever thread connects, both under the list lock. Replies arrive on the input port's
// thread, only during an exchange. Every other call comes from one thread at a time.
#include "engine/firmware/DeviceModel.h"
#include "platform/midi/MidiDeviceListConnection.h"
#include "platform/midi/MidiPortSystem.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Brevalt
{
    class MIDISysExComm : public juce::MidiInputCallback
    {
    public:
        static constexpr int replyWaitMs = 500;

        // Uses the system's MIDI ports. Build it on the message thread.
        MIDISysExComm();
        explicit MIDISysExComm (MidiPortSystem& portSystem);
        ~MIDISysExComm() override;

        // Closes both ports, then opens the first device output whose name starts with a model's
        // display name (the first model's ports are tried first) and an input of the same device
        // named like the same model. Every further device with a matching output is counted, never
        // opened. Other programs' ports are no device's, whatever their names: they are neither
        // opened nor counted. True when both ports are open.
        bool connect();

        // Sends F0, payload, F7 at once when connected; nothing otherwise. Awaits nothing. True
        // when the system took the message.
        bool sendSysEx (const std::uint8_t* payload, int length);
        bool sendSysEx (const std::vector<std::uint8_t>& payload);

        // One request and its answer: starts the input, sends, waits up to replyWaitMs for a
        // system-exclusive message, stops the input. Returns at once, with no reply, when not
        // connected or when the system did not take the request.
        void exchange (const std::uint8_t* payload, int length);
        void exchange (const std::vector<std::uint8_t>& payload);

        // Asks for the identity and, on the first model's ports, falls back to the legacy version
        // query. On success writes the version code and model (1 or 16) and returns true; on
        // failure leaves both untouched.
        bool queryDevice (std::uint16_t& firmwareVersionCode, int& modelCode);

        // Asks the device to restart into its USB bootloader, when connected.
        void requestBootloader();

        // The last query succeeded only through the legacy version query.
        bool isLegacyFirmware() const;

        void handleIncomingMidiMessage (juce::MidiInput* source, const juce::MidiMessage& message) override;

        // Replaces both port lists with the system's current ones.
        void refreshDeviceLists();

        bool isConnected() const noexcept         { return connected; }
        // Devices with an output named like a model, counted from the one whose port opened.
        int getMatchingPortCount() const noexcept { return matchingPortCount; }
        DeviceModel getModel() const noexcept     { return model; }
        std::uint16_t getFirmwareCode() const noexcept { return firmwareCode; }
        bool isIdentified() const noexcept        { return identified; }

    private:
        struct Reply
        {
            bool received = false;
            juce::MidiMessage message;
        };

        // The reply of the exchange that just ended, taken under the reply lock.
        Reply takeReply() const;
        bool openOutputForFirstMatchingModel (const juce::Array<juce::MidiDeviceInfo>& outputs, DeviceModel& chosen,
                                              juce::String& chosenDevice);
        bool openInputOf (const juce::String& device, DeviceModel chosen, const juce::Array<juce::MidiDeviceInfo>& inputs);

        MidiPortSystem& ports;

        std::unique_ptr<MidiOutputPort> midiOutput;
        std::unique_ptr<MidiInputPort> midiInput;
        juce::WaitableEvent replyEvent { false };
        bool connected = false;
        int matchingPortCount = 0;
        DeviceModel model = DeviceModels::none;
        std::uint16_t firmwareCode = 0xFFFF;
        bool identified = false;

        // Written on the input port's thread, read by the thread that waits for the reply.
        juce::CriticalSection replyLock;
        bool replyReceived = false;
        juce::MidiMessage lastReply;

        MidiDeviceListConnection deviceListConnection;
        juce::CriticalSection listLock;
        juce::Array<juce::MidiDeviceInfo> availableInputs;
        juce::Array<juce::MidiDeviceInfo> availableOutputs;
        bool legacyFirmware = false;
    };
}
