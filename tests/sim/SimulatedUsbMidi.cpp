/*
 * Gives simulated USB devices the MIDI side that the tests talk to through the simulated
 * sequencer. Each attached device gets an Entry in Core, and its mode observer runs follow, which
 * keeps a kernel client with one port per cable only while the device is in normal firmware,
 * making a new client for each arrival on the bus. Messages sent to those ports reach receive,
 * which classifies and records them and queues any answer. A delivery thread sends queued messages
 * when they are due and drops those whose arrival has ended. All shared state sits in Core under
 * one mutex, and callbacks hold Core only weakly, so they do nothing once it is gone.
 */
#include "tests/sim/SimulatedUsbMidi.h"

#include "tests/sim/SimulatedSequencer.h"

#include "BrevaltBuildSettings.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

namespace Brevalt::Sim
{
    namespace
    {
        using Clock = std::chrono::steady_clock;
        using Bytes = std::vector<std::uint8_t>;

        // Framing bytes that every request and reply built here starts and ends with.
        constexpr std::uint8_t sysExStart = 0xF0, sysExEnd = 0xF7;

        // The requests as the device's firmware knows them.
        Bytes withMakerId (std::initializer_list<std::uint8_t> command)
        {
            // The maker id comes from the build settings, so a request matches only when it
            // carries the same id the build sends.
            const auto& id = Brevalt::BuildSettings::sysExManufacturerId;
            Bytes bytes { sysExStart };
            bytes.insert (bytes.end(), std::begin (id), std::end (id));
            bytes.insert (bytes.end(), command);
            bytes.push_back (sysExEnd);
            return bytes;
        }

        // Compares whole messages byte for byte: an extra byte, a different id or a different
        // command gives other. The legacy query is matched literally, without the maker id.
        MidiRequest classify (const Bytes& message)
        {
            if (message == withMakerId ({ 0x09, 0x36, 0x7A }))
                return MidiRequest::identityQuery;
            if (message == Bytes { sysExStart, 0x7A, 0x2F, 0x10, 0x6B, sysExEnd })
                return MidiRequest::legacyVersionQuery;
            if (message == withMakerId ({ 0x1E, 0x5B, 0x62 }))
                return MidiRequest::enterBootloader;
            return MidiRequest::other;
        }

        // Splits the low 16 bits into four 4-bit groups, lowest first: 0x0123 gives 03 02 01 00.
        // Bits above 16 are dropped.
        void appendGroups (Bytes& bytes, unsigned value)
        {
            for (int shift = 0; shift < 16; shift += 4)
                bytes.push_back (std::uint8_t ((value >> shift) & 0x0F));
        }

        // F0, the model's four 4-bit groups, the version's four, F7: ten bytes. Another size cuts
        // groups off or adds zero bytes before F7.
        Bytes identityReply (int modelCode, std::uint16_t versionCode, int size)
        {
            Bytes bytes { sysExStart };
            appendGroups (bytes, unsigned (modelCode));
            appendGroups (bytes, versionCode);
            // F0 plus eight groups is nine bytes, so size 10 keeps them all. Size 6 cuts to F0 and
            // the model's groups, then F7. Size 12 adds two zeros. Size 2 or less leaves just F0
            // and F7.
            bytes.resize (std::size_t (std::max (size - 1, 1)), 0);
            bytes.push_back (sysExEnd);
            return bytes;
        }

        // Older firmware answers with its settings dump, which ends with the version: minor low
        // group, minor high bits, major low group, major high group, then F7.
        Bytes legacyReply (std::uint16_t versionCode, int size)
        {
            // Minor is the low 7 bits and major the next 7. For example, 0x125 gives minor 0x25
            // and major 2, which end the reply as 05 02 02 00 F7.
            const unsigned minor = versionCode & 0x7Fu, major = (versionCode >> 7) & 0x7Fu;
            Bytes bytes { sysExStart };
            // F0, size-6 filler bytes, four version bytes and F7 make exactly size bytes. Below 6
            // there is no filler and the reply is 6 bytes. The mask keeps each filler byte under
            // 0x80, as SysEx data bytes must be.
            for (int i = 0; i < size - 6; ++i)
                bytes.push_back (std::uint8_t ((i * 29 + 5) & 0x7F));
            bytes.push_back (std::uint8_t (minor & 0x0F));
            bytes.push_back (std::uint8_t (minor >> 4));
            bytes.push_back (std::uint8_t (major & 0x0F));
            bytes.push_back (std::uint8_t (major >> 4));
            bytes.push_back (sysExEnd);
            return bytes;
        }

        // What the USB-MIDI driver calls the device's client: the name the device gives itself.
        std::string clientName (int modelCode)
        {
            // Only model codes 1 and 16 have names of their own. Any other code gets the generic
            // name.
            switch (modelCode)
            {
                case 1:  return "Tactorel";
                case 16: return "Ostrel II";
                default: return "USB MIDI Device";
            }
        }

        // The behaviour's name replaces only cable 0's name. Other cables are numbered from 1, so
        // cable 2 gives "<client> MIDI 3".
        std::string portName (int modelCode, const MidiBehaviour& behaviour, int cable = 0)
        {
            if (cable == 0 && ! behaviour.portName.empty())
                return behaviour.portName;
            return clientName (modelCode) + " MIDI " + std::to_string (cable + 1);
        }
    }

    // ---- shared state ----------------------------------------------------------------------------
    struct SimulatedUsbMidi::Core
    {
        // Held by shared_ptr, so port callbacks, queued messages and observers keep it alive after
        // it leaves entries.
        struct Entry
        {
            SimulatedDevice* device = nullptr;   // null once the device is no longer followed
            int modeObserverId = 0;
            int endObserverId = 0;
            MidiBehaviour behaviour;
            int client = 0;                      // its sequencer client while in normal firmware
            // Compared with the device's current enumeration, so that neither messages nor answers
            // from an earlier arrival go out through a later one.
            int enumeration = 0;                 // the arrival on the bus that client belongs to
            std::vector<Bytes> received;
            std::vector<MidiRequest> requests;
            // Counts sends that the sequencer accepted (a result above 0), and, in lost, those it
            // did not.
            int delivered = 0;
            int lost = 0;
        };

        // A queued message, tied to the arrival it was made in.
        struct Outgoing
        {
            std::shared_ptr<Entry> entry;
            int enumeration = 0;
            int cable = 0;                       // the port of the device's client it leaves on
            Bytes bytes;
        };

        // Order: this lock, then the sequencer's, then the device's.
        mutable std::mutex mutex;
        // Notified on each enqueue and at stop, so the delivery thread looks again at the earliest
        // due time.
        std::condition_variable wake;
        bool stopping = false;

        std::vector<std::shared_ptr<Entry>> entries;
        // Clients made by addProgramPort and addCardPort, removed only by the destructor.
        std::vector<int> otherClients;
        // Keyed by due time. Messages with equal times stay in insertion order, because multimap
        // puts an equal key after those already there.
        std::multimap<Clock::time_point, Outgoing> queue;

        // Linear search by address. The caller holds mutex.
        std::shared_ptr<Entry> findLocked (const SimulatedDevice& device) const
        {
            for (const auto& entry : entries)
                if (entry->device == &device)
                    return entry;
            return nullptr;
        }

        // The device is on the bus in its normal firmware, in the arrival its client was made
        // for. Its client goes a moment after the device (when the mode observers have run), but
        // a device that has left answers nothing meanwhile.
        static bool presentLocked (const Entry& entry, int enumeration)
        {
            // Checks both the entry's own record and the device's live state, because the client
            // can outlive the device's departure for a moment.
            if (entry.device == nullptr || entry.client == 0 || entry.enumeration != enumeration)
                return false;
            const auto state = entry.device->busState();
            return state.mode == DeviceMode::normal && state.enumeration == enumeration;
        }

        // Puts the device's client on the sequencer, or takes it off, as its mode now asks.
        static void follow (const std::shared_ptr<Core>& core, const std::shared_ptr<Entry>& entry)
        {
            // Core's lock is held across the sequencer calls below, as the stated lock order
            // allows.
            const std::lock_guard<std::mutex> guard (core->mutex);
            if (entry->device == nullptr)
                return;
            const auto state = entry->device->busState();
            auto& sequencer = SimulatedSequencer::get();
            // A device that has re-enumerated in normal mode (enumeration 2 against the entry's 1)
            // loses its old client here. The code below then makes a new one for arrival 2.
            if (entry->client != 0 && (state.mode != DeviceMode::normal || state.enumeration != entry->enumeration))
            {
                sequencer.removeClient (entry->client);
                entry->client = 0;
            }
            if (state.mode != DeviceMode::normal || entry->client != 0)
                return;

            const int model = entry->device->modelCode();
            std::weak_ptr<Core> weakCore = core;
            std::vector<SimulatedSequencer::KernelPort> ports;
            // There is at least one port, even when cables is 0 or less.
            for (int cable = 0; cable < std::max (entry->behaviour.cables, 1); ++cable)
            {
                SimulatedSequencer::KernelPort port;
                port.name = portName (model, entry->behaviour, cable);
                port.readable = entry->behaviour.hasInputPort;
                // The receiver holds Core weakly, so a message after Core is destroyed is ignored.
                // It also carries its arrival, so a late message to an old client is refused by
                // presentLocked.
                port.receive = [weakCore, entry, enumeration = state.enumeration, cable] (const Bytes& message) {
                    if (auto c = weakCore.lock())
                        c->receive (entry, enumeration, cable, message);
                };
                ports.push_back (std::move (port));
            }
            entry->enumeration = state.enumeration;
            entry->client = sequencer.addKernelClient (clientName (model), ports);
            // Whether the client's ports take subscriptions follows portsOpen.
            sequencer.setSubscriptionsRefused (entry->client, ! entry->behaviour.portsOpen);
        }

        // Clearing device makes follow, presentLocked and pending callbacks treat the entry as
        // gone. Its queued messages are dropped too. The entry itself lives on in any captures.
        void leaveLocked (const std::shared_ptr<Entry>& entry)
        {
            if (entry->client != 0)
                SimulatedSequencer::get().removeClient (entry->client);
            entry->client = 0;
            entry->device = nullptr;
            entries.erase (std::remove (entries.begin(), entries.end(), entry), entries.end());
            for (auto it = queue.begin(); it != queue.end();)
                it = it->second.entry == entry ? queue.erase (it) : std::next (it);
        }

        void queueLocked (const std::shared_ptr<Entry>& entry, int enumeration, int cable, Bytes bytes,
                          Clock::time_point due)
        {
            // The new message may be due earlier than the time the delivery thread is waiting for.
            queue.emplace (due, Outgoing { entry, enumeration, cable, std::move (bytes) });
            wake.notify_all();
        }

        // The device's firmware takes a message sent to one of its ports; it answers on that cable,
        // as a device that keeps its cables apart does.
        void receive (const std::shared_ptr<Entry>& entry, int enumeration, int cable, const Bytes& message)
        {
            const auto kind = classify (message);
            // Copied under the lock and called outside it, so a slow handler does not block the
            // delivery thread or other devices.
            std::function<void (MidiRequest)> onRequest;
            {
                const std::lock_guard<std::mutex> guard (mutex);
                if (! presentLocked (*entry, enumeration))
                    return;   // the device has left the bus since
                onRequest = entry->behaviour.onRequest;
            }
            // Outside the lock: it may hold this thread for long.
            if (onRequest)
                onRequest (kind);

            const std::lock_guard<std::mutex> guard (mutex);
            // Checked again because the device may have left or re-enumerated while onRequest ran.
            if (! presentLocked (*entry, enumeration))
                return;   // the device has left the bus since
            entry->received.push_back (message);
            entry->requests.push_back (kind);

            auto& device = *entry->device;
            auto& behaviour = entry->behaviour;
            const auto now = Clock::now();
            // sentOnEachQuery messages are queued at once, before any answer, even for a query
            // left unanswered. With unansweredQueries at 2, the first two queries get no reply and
            // the third gets one after answerDelay. The count also goes down when the device gives
            // no such reply at all.
            auto answerWith = [&] (std::optional<Bytes> answer) {
                for (const auto& other : behaviour.sentOnEachQuery)
                    queueLocked (entry, enumeration, cable, other, now);
                if (behaviour.unansweredQueries > 0)
                {
                    --behaviour.unansweredQueries;
                    return;
                }
                if (answer)
                    queueLocked (entry, enumeration, cable, std::move (*answer), now + behaviour.answerDelay);
            };

            switch (kind)
            {
                case MidiRequest::identityQuery:
                    answerWith (behaviour.answersIdentityQuery
                                    ? std::optional<Bytes> (identityReply (device.modelCode(), device.firmwareCode(), behaviour.identityReplySize))
                                    : std::nullopt);
                    break;
                case MidiRequest::legacyVersionQuery:
                    answerWith (behaviour.answersLegacyQuery
                                    ? std::optional<Bytes> (legacyReply (device.firmwareCode(), behaviour.legacyReplySize))
                                    : std::nullopt);
                    break;
                // No reply is queued for this request, nor any sentOnEachQuery message.
                case MidiRequest::enterBootloader:
                    device.enterBootloader();
                    break;
                case MidiRequest::other:
                    break;
            }
        }

        // Sends one due message per pass and waits for the earliest due time otherwise. Messages
        // still queued when stopping is set are never sent.
        void deliveryLoop()
        {
            std::unique_lock<std::mutex> guard (mutex);
            while (! stopping)
            {
                if (queue.empty())
                {
                    wake.wait (guard);
                    continue;
                }
                const auto due = queue.begin()->first;
                if (Clock::now() < due)
                {
                    wake.wait_until (guard, due);
                    continue;
                }
                auto outgoing = std::move (queue.begin()->second);
                queue.erase (queue.begin());

                // A device that left the bus in between takes its message with it. Sent under the
                // lock so that the client cannot change meanwhile; no kernel port listens to a
                // device's port, so the sequencer calls no receiver back.
                auto& entry = *outgoing.entry;
                if (! presentLocked (entry, outgoing.enumeration))
                    continue;
                // Goes out on the cable the request arrived on, or on cable 0 for sendFromDevice.
                if (SimulatedSequencer::get().send (entry.client, outgoing.cable, outgoing.bytes) > 0)
                    ++entry.delivered;
                else
                    ++entry.lost;
            }
        }
    };

    // ---- the devices' side -----------------------------------------------------------------------
    SimulatedUsbMidi::SimulatedUsbMidi() : core (std::make_shared<Core>())
    {
        // The thread holds its own reference to Core, so Core outlives the loop even while the
        // object is being destroyed.
        delivery = std::thread ([c = core] { c->deliveryLoop(); });
    }

    // The thread stops first so that nothing is sent during teardown. Observers are removed next,
    // and entries and other clients go last.
    SimulatedUsbMidi::~SimulatedUsbMidi()
    {
        {
            const std::lock_guard<std::mutex> guard (core->mutex);
            core->stopping = true;
        }
        core->wake.notify_all();
        delivery.join();

        // A copy, because leaveLocked erases from entries.
        std::vector<std::shared_ptr<Core::Entry>> followed;
        std::vector<std::pair<SimulatedDevice*, std::pair<int, int>>> observers;
        {
            const std::lock_guard<std::mutex> guard (core->mutex);
            followed = core->entries;
            for (const auto& entry : followed)
                observers.push_back ({ entry->device, { entry->modeObserverId, entry->endObserverId } });
        }
        // Outside the lock: removing an observer waits for a running one, which takes it.
        for (const auto& [device, ids] : observers)
        {
            device->removeModeObserver (ids.first);
            device->removeEndObserver (ids.second);
        }
        const std::lock_guard<std::mutex> guard (core->mutex);
        for (const auto& entry : followed)
            core->leaveLocked (entry);
        for (const int client : core->otherClients)
            SimulatedSequencer::get().removeClient (client);
    }

    // A second attach of the same device is ignored, along with its behaviour. Observers are added
    // outside the lock, and the first follow matches the mode the device is in now.
    void SimulatedUsbMidi::attach (SimulatedDevice& device, MidiBehaviour behaviour)
    {
        auto entry = std::make_shared<Core::Entry>();
        entry->behaviour = std::move (behaviour);
        {
            const std::lock_guard<std::mutex> guard (core->mutex);
            if (core->findLocked (device) != nullptr)
                return;
            entry->device = &device;
            core->entries.push_back (entry);
        }
        std::weak_ptr<Core> weakCore = core;
        // Every mode change reruns follow, which adds or removes the client as needed.
        entry->modeObserverId = device.addModeObserver ([weakCore, entry] (DeviceMode, DeviceMode) {
            if (auto c = weakCore.lock())
                Core::follow (c, entry);
        });
        // When the device ends, its entry leaves just as it would on detach.
        entry->endObserverId = device.addEndObserver ([weakCore, entry] {
            if (auto c = weakCore.lock())
            {
                const std::lock_guard<std::mutex> guard (c->mutex);
                c->leaveLocked (entry);
            }
        });
        Core::follow (core, entry);
    }

    // Observers are removed before leaving, so no follow runs for the entry afterwards.
    void SimulatedUsbMidi::detach (SimulatedDevice& device)
    {
        std::shared_ptr<Core::Entry> entry;
        {
            const std::lock_guard<std::mutex> guard (core->mutex);
            entry = core->findLocked (device);
        }
        if (entry == nullptr)
            return;
        device.removeModeObserver (entry->modeObserverId);
        device.removeEndObserver (entry->endObserverId);
        const std::lock_guard<std::mutex> guard (core->mutex);
        core->leaveLocked (entry);
    }

    // Only port 0's name and the subscription refusal change on an existing client. Cables and
    // input readability take effect at the next client follow makes.
    void SimulatedUsbMidi::setBehaviour (const SimulatedDevice& device, MidiBehaviour behaviour)
    {
        const std::lock_guard<std::mutex> guard (core->mutex);
        auto entry = core->findLocked (device);
        if (entry == nullptr)
            return;
        entry->behaviour = std::move (behaviour);
        if (entry->client != 0)
        {
            auto& sequencer = SimulatedSequencer::get();
            // Only port 0 is renamed, since a custom name applies only to cable 0.
            sequencer.renamePort (entry->client, 0, portName (device.modelCode(), entry->behaviour));
            sequencer.setSubscriptionsRefused (entry->client, ! entry->behaviour.portsOpen);
        }
    }

    int SimulatedUsbMidi::addProgramPort (const OtherPort& port)
    {
        // A program client with one port, removed when this object ends.
        return removedAtTheEnd (SimulatedSequencer::get().addProgramClient ({ { port.name, port.sends, port.takes } }));
    }

    int SimulatedUsbMidi::addCardPort (const OtherPort& port)
    {
        // A kernel client named "Other" whose port has no receiver.
        return removedAtTheEnd (SimulatedSequencer::get().addKernelClient ("Other", { { port.name, port.sends, port.takes, {} } }));
    }

    int SimulatedUsbMidi::removedAtTheEnd (int otherClient)
    {
        const std::lock_guard<std::mutex> guard (core->mutex);
        core->otherClients.push_back (otherClient);
        return otherClient;
    }

    // Sent on cable 0 of the current client as if from the device. Without a client, the bytes are
    // silently dropped.
    void SimulatedUsbMidi::sendFromDevice (const SimulatedDevice& device, std::vector<std::uint8_t> bytes)
    {
        const std::lock_guard<std::mutex> guard (core->mutex);
        if (auto entry = core->findLocked (device); entry != nullptr && entry->client != 0)
            core->queueLocked (entry, entry->enumeration, 0, std::move (bytes), Clock::now());
    }

    // Every pending message of the device becomes due now. They are collected and reinserted in
    // queue order, so their relative order stays the same.
    void SimulatedUsbMidi::answerNow (const SimulatedDevice& device)
    {
        const std::lock_guard<std::mutex> guard (core->mutex);
        const auto entry = core->findLocked (device);
        if (entry == nullptr)
            return;
        std::vector<Core::Outgoing> held;
        for (auto it = core->queue.begin(); it != core->queue.end();)
        {
            if (it->second.entry == entry)
            {
                held.push_back (std::move (it->second));
                it = core->queue.erase (it);
            }
            else
            {
                ++it;
            }
        }
        const auto now = Clock::now();
        for (auto& outgoing : held)
            core->queue.emplace (now, std::move (outgoing));
        core->wake.notify_all();
    }

    // An unknown or detached device reads as a default Entry: empty lists, zero counts and client
    // 0.
    template <typename Read>
    auto SimulatedUsbMidi::readEntry (const SimulatedDevice& device, Read read) const
    {
        const std::lock_guard<std::mutex> guard (core->mutex);
        auto entry = core->findLocked (device);
        return read (entry != nullptr ? *entry : Core::Entry {});
    }

    std::vector<std::vector<std::uint8_t>> SimulatedUsbMidi::receivedMessages (const SimulatedDevice& device) const
    {
        return readEntry (device, [] (const Core::Entry& entry) { return entry.received; });
    }

    std::vector<MidiRequest> SimulatedUsbMidi::requests (const SimulatedDevice& device) const
    {
        return readEntry (device, [] (const Core::Entry& entry) { return entry.requests; });
    }

    // Counts over a copy taken under the lock.
    int SimulatedUsbMidi::requestCount (const SimulatedDevice& device, MidiRequest kind) const
    {
        const auto all = requests (device);
        return int (std::count (all.begin(), all.end(), kind));
    }

    int SimulatedUsbMidi::deliveredCount (const SimulatedDevice& device) const
    {
        return readEntry (device, [] (const Core::Entry& entry) { return entry.delivered; });
    }

    int SimulatedUsbMidi::lostCount (const SimulatedDevice& device) const
    {
        return readEntry (device, [] (const Core::Entry& entry) { return entry.lost; });
    }

    int SimulatedUsbMidi::clientOf (const SimulatedDevice& device) const
    {
        return readEntry (device, [] (const Core::Entry& entry) { return entry.client; });
    }
}
