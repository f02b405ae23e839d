/*
 * Finds the device's MIDI ports, opens one output and the matching input of the same device, and
 * runs request-and-reply exchanges over them. connect must succeed before sendSysEx, exchange or
 * queryDevice do anything. queryDevice builds on exchange and takeReply, which share the reply
 * fields with handleIncomingMidiMessage under the reply lock. The port lists are refreshed
 * whenever the system reports a change, and connect searches a copy taken under the list lock.
 */
#include "engine/midi/MIDISysExComm.h"

#include "engine/midi/SysExProtocol.h"

namespace Brevalt
{
    namespace
    {
        // The order decides the choice: with both models attached, the first model's port is
        // opened.
        constexpr DeviceModel modelsInPortOrder[] = { DeviceModels::tactorel, DeviceModels::ostrel2 };

        bool portBelongsTo (const juce::MidiDeviceInfo& port, DeviceModel candidate)
        {
            // Matches by name prefix, ignoring case, so a port named "tactorel midi 1" belongs to
            // model 1.
            return port.name.startsWithIgnoreCase (getModelName (candidate));
        }

        juce::MidiMessage emptySysEx()
        {
            // A zero-length system-exclusive message, so lastReply is well formed before any reply
            // arrives.
            const std::uint8_t none = 0;
            return juce::MidiMessage::createSysExMessage (&none, 0);
        }
    }

    MIDISysExComm::MIDISysExComm() : MIDISysExComm (MidiPortSystem::system()) {}

    MIDISysExComm::MIDISysExComm (MidiPortSystem& portSystem)
        : ports (portSystem), lastReply (emptySysEx())
    {
        // The connection calls refreshDeviceLists on every port change; the direct call fills the
        // lists at once.
        deviceListConnection = MidiDeviceListConnection::make (ports, [this] { refreshDeviceLists(); });
        refreshDeviceLists();
    }

    MIDISysExComm::~MIDISysExComm()
    {
        // The input is stopped before either port is released, and the list connection is dropped
        // after them.
        if (midiInput != nullptr)
            midiInput->stop();
        midiInput.reset();
        midiOutput.reset();
        deviceListConnection = MidiDeviceListConnection();
    }

    void MIDISysExComm::refreshDeviceLists()
    {
        // The system is queried outside the lock; only the swap is guarded, so a waiting connect
        // is held up only briefly.
        auto inputs = ports.getAvailableInputs();
        auto outputs = ports.getAvailableOutputs();

        const juce::ScopedLock guard (listLock);
        availableInputs.swapWith (inputs);
        availableOutputs.swapWith (outputs);
    }

    bool MIDISysExComm::connect()
    {
        // Everything from an earlier connection is cleared first, so a failed connect always
        // reports not connected.
        midiInput.reset();
        midiOutput.reset();
        connected = false;
        matchingPortCount = 0;
        identified = false;
        {
            const juce::ScopedLock guard (replyLock);
            replyReceived = false;
        }

        // Copies are taken so that a refresh during the search cannot change the lists being
        // walked.
        juce::Array<juce::MidiDeviceInfo> inputs, outputs;
        {
            const juce::ScopedLock guard (listLock);
            inputs = availableInputs;
            outputs = availableOutputs;
        }

        DeviceModel chosen = DeviceModels::none;
        juce::String chosenDevice;
        if (! openOutputForFirstMatchingModel (outputs, chosen, chosenDevice))
            return false;

        // Without an input the output stays open until the next connect; the model of an earlier
        // connection is kept.
        if (! openInputOf (chosenDevice, chosen, inputs))
            return false;

        // Model and connected change only on full success.
        model = chosen;
        connected = true;
        return true;
    }

    bool MIDISysExComm::openOutputForFirstMatchingModel (const juce::Array<juce::MidiDeviceInfo>& outputs,
                                                         DeviceModel& chosen, juce::String& chosenDevice)
    {
        // A second device is counted so detection can warn about several devices, but only the
        // first port that opens is used. A device with several cables lists one port per cable,
        // all named after it: it counts once. A program's port named like a model is no device.
        juce::StringArray countedDevices;
        for (auto candidate : modelsInPortOrder)
        {
            for (const auto& port : outputs)
            {
                if (! portBelongsTo (port, candidate))
                    continue;
                // An empty device marks another program's port, which is skipped and not counted.
                const auto device = ports.deviceOf (port.identifier);
                if (device.isEmpty())
                    continue;

                // Once a port is open, later matches only add their device to the count. For
                // example, the opened device with a second cable plus one other device gives a
                // count of 2.
                if (midiOutput != nullptr)
                {
                    countedDevices.addIfNotAlreadyThere (device);
                    continue;
                }

                // A port that fails to open is neither chosen nor counted, and the search goes on.
                if (auto opened = ports.openOutput (port.identifier))
                {
                    midiOutput = std::move (opened);
                    chosen = candidate;
                    chosenDevice = device;
                    countedDevices.add (device);
                }
            }
        }
        matchingPortCount = countedDevices.size();
        return midiOutput != nullptr;
    }

    bool MIDISysExComm::openInputOf (const juce::String& device, DeviceModel chosen,
                                     const juce::Array<juce::MidiDeviceInfo>& inputs)
    {
        // The answer comes from the device that was asked; an input of another device or program,
        // even one named like the model, would only make the query wait in vain.
        for (const auto& port : inputs)
        {
            if (! portBelongsTo (port, chosen) || ports.deviceOf (port.identifier) != device)
                continue;

            // The first input of that device that opens is used; if none opens, connect fails.
            if (auto opened = ports.openInput (port.identifier, *this))
            {
                midiInput = std::move (opened);
                return true;
            }
        }
        return false;
    }

    bool MIDISysExComm::sendSysEx (const std::uint8_t* payload, int length)
    {
        // A negative length is refused, while zero sends an empty F0 F7 message.
        if (! connected || midiOutput == nullptr || payload == nullptr || length < 0)
            return false;
        return midiOutput->sendMessageNow (juce::MidiMessage::createSysExMessage (payload, length));
    }

    bool MIDISysExComm::sendSysEx (const std::vector<std::uint8_t>& payload)
    {
        return sendSysEx (payload.data(), int (payload.size()));
    }

    void MIDISysExComm::exchange (const std::uint8_t* payload, int length)
    {
        {
            const juce::ScopedLock guard (replyLock);
            // The flag and event are cleared before sending, so a reply left from an earlier
            // exchange is never taken for this one.
            replyReceived = false;
        }
        replyEvent.reset();

        // Nothing can be sent or received without both ports; waiting would only cost time.
        if (! connected || midiInput == nullptr)
            return;

        // The input runs only during an exchange, so messages at other times never reach
        // lastReply.
        midiInput->start();
        const bool sent = sendSysEx (payload, length);
        if (sent)
            replyEvent.wait (replyWaitMs);
        midiInput->stop();

        // Whatever came meanwhile answers nothing that was asked.
        if (! sent)
        {
            const juce::ScopedLock guard (replyLock);
            replyReceived = false;
        }
    }

    void MIDISysExComm::exchange (const std::vector<std::uint8_t>& payload)
    {
        exchange (payload.data(), int (payload.size()));
    }

    MIDISysExComm::Reply MIDISysExComm::takeReply() const
    {
        const juce::ScopedLock guard (replyLock);
        return { replyReceived, lastReply };
    }

    void MIDISysExComm::handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& message)
    {
        // Only messages starting with F0 count; notes and other traffic neither fill the reply nor
        // end the wait.
        if (message.getRawDataSize() < 1 || message.getRawData()[0] != 0xF0)
            return;

        {
            const juce::ScopedLock guard (replyLock);
            // A later message before the input stops replaces the earlier one, and the last one is
            // what takeReply returns.
            lastReply = message;
            replyReceived = true;
        }
        replyEvent.signal();
    }

    bool MIDISysExComm::queryDevice (std::uint16_t& firmwareVersionCode, int& modelCode)
    {
        // Both flags are cleared first, so a failed query never reports an earlier success.
        legacyFirmware = false;
        identified = false;
        if (! connected)
            return false;

        bool answered = false;
        exchange (SysEx::identityQuery());
        if (const auto reply = takeReply(); reply.received)
        {
            if (const auto identity = SysEx::readIdentityReply (reply.message.getRawData(), reply.message.getRawDataSize()))
            {
                // The code is stored even when the model does not match, but it is only written to
                // the caller once a path succeeds.
                firmwareCode = identity->firmwareCode;

                // Firmware 3.1 of the first model names its ports like the second model's; the
                // identity it reports decides.
                constexpr std::uint16_t firstModelOnSecondModelsPorts = 0x181;
                if (identity->firmwareCode == firstModelOnSecondModelsPorts
                    && identity->model == DeviceModels::tactorel && model == DeviceModels::ostrel2)
                {
                    model = DeviceModels::tactorel;
                    answered = true;
                }
                else
                {
                    // A reply naming another model counts as no answer, which sends the first
                    // model on to the legacy query.
                    answered = identity->model == model;
                }
            }
        }

        if (! answered)
        {
            // Only the first model has firmware that answers the legacy query alone.
            if (model != DeviceModels::tactorel)
                return false;

            // The legacy reply supplies only a version; the model stays the one taken from the
            // port names.
            exchange (SysEx::legacyVersionQuery());
            const auto reply = takeReply();
            if (! reply.received)
                return false;

            const auto legacyCode = SysEx::readLegacyReply (reply.message.getRawData(), reply.message.getRawDataSize());
            if (! legacyCode)
                return false;

            firmwareCode = *legacyCode;
            legacyFirmware = true;
        }

        firmwareVersionCode = firmwareCode;
        modelCode = validModelOrNone (model);
        identified = true;
        return true;
    }

    void MIDISysExComm::requestBootloader()
    {
        // The result of sending is not reported, and no reply is awaited.
        if (connected)
            sendSysEx (SysEx::enterBootloaderRequest());
    }

    bool MIDISysExComm::isLegacyFirmware() const
    {
        // Requires a live connection and a successful last query. A reconnect clears identified
        // and so hides an earlier legacy result.
        return connected && identified && legacyFirmware;
    }
}
