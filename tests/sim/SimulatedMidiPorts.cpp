/*
 * Simulates the host's MIDI port system for tests. Each attached simulated device shows an output
 * port, and an input port if its behaviour has one, but only while it is in normal mode; ports of
 * other programs can be added by name. Port identifiers carry the device's enumeration, so a port
 * from an earlier arrival goes stale. A message sent to a device's output port is recorded and
 * classified, and a query is answered by queuing the reply, plus any extra messages the behaviour
 * sends, with a due time. A delivery thread takes queued messages in due order and hands each one
 * to every started input of that device and enumeration. Ports and the delivery thread keep the
 * shared Core alive through shared_ptr, and an entry is dropped on detach, when its device ends,
 * or when the port system is destroyed.
 */
#include "tests/sim/SimulatedMidiPorts.h"

#include "engine/Settings.h"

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

        constexpr std::uint8_t sysExStart = 0xF0, sysExEnd = 0xF7;

        // The requests as the device's firmware knows them.
        Bytes withMakerId (std::initializer_list<std::uint8_t> command)
        {
            // The frame is F0, the manufacturer id from the settings, the command bytes, then F7.
            // classify compares whole messages byte for byte, so a message with any extra or
            // missing byte counts as other.
            const auto& id = Brevalt::Settings::sysExManufacturerId();
            Bytes bytes { sysExStart };
            bytes.insert (bytes.end(), id.begin(), id.end());
            bytes.insert (bytes.end(), command);
            bytes.push_back (sysExEnd);
            return bytes;
        }

        // Only an exact match of a whole message counts as a request. The legacy query is a fixed
        // frame with no manufacturer id.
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

        void appendGroups (Bytes& bytes, unsigned value)
        {
            // Groups go out low first, one per byte, each from 0 to 15, and only the low 16 bits
            // of value are used. For example, 0x0205 gives 5, 0, 2, 0.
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
            // With model 16 and version 0x0205 the bytes so far are F0 0 1 0 0 5 0 2 0, which is
            // nine. A size of 10 keeps all nine and F7 makes ten. A size of 8 keeps seven, which
            // drops the version's two high groups. A size of 1 or less keeps F0 alone, giving F0
            // F7.
            bytes.resize (std::size_t (std::max (size - 1, 1)), 0);
            bytes.push_back (sysExEnd);
            return bytes;
        }

        // Older firmware answers with its settings dump, which ends with the version: minor low
        // group, minor high bits, major low group, major high group, then F7.
        Bytes legacyReply (std::uint16_t versionCode, int size)
        {
            // The version code holds major above bit 7, so 0x0205 (517) gives minor 5 and major 4.
            const unsigned minor = versionCode & 0x7Fu, major = (versionCode >> 7) & 0x7Fu;
            Bytes bytes { sysExStart };
            // Adds size minus 6 filler bytes so that the reply is exactly size bytes long. Each
            // filler byte is masked to 7 bits, so none is a status byte. A size under 6 adds no
            // filler and gives six bytes.
            for (int i = 0; i < size - 6; ++i)
                bytes.push_back (std::uint8_t ((i * 29 + 5) & 0x7F));
            bytes.push_back (std::uint8_t (minor & 0x0F));
            // minor >> 4 gives bits 4 to 6 of the minor version, a value from 0 to 7.
            bytes.push_back (std::uint8_t (minor >> 4));
            bytes.push_back (std::uint8_t (major & 0x0F));
            bytes.push_back (std::uint8_t (major >> 4));
            bytes.push_back (sysExEnd);
            return bytes;
        }

        std::string defaultPortName (int modelCode)
        {
            // Used only when the behaviour names no port.
            switch (modelCode)
            {
                case 1:  return "Tactorel MIDI 1";
                case 16: return "Ostrel II MIDI 1";
                default: return "USB MIDI Device";
            }
        }
    }

    // ---- shared state ----------------------------------------------------------------------------
    struct SimulatedMidiPorts::Core
    {
        // One attached device: its behaviour, what its output port received, and delivery counts.
        // Ports keep an entry alive through shared_ptr after it is forgotten.
        struct Entry
        {
            int id = 0;
            SimulatedDevice* device = nullptr;   // null once the device is no longer followed
            // The id of the device's end observer, removed on detach or when the port system is
            // destroyed.
            int endObserverId = 0;
            MidiBehaviour behaviour;
            std::vector<Bytes> received;
            std::vector<MidiRequest> requests;
            // delivered counts callbacks made; lost counts queued messages that reached no started
            // input.
            int delivered = 0;
            int lost = 0;
        };

        // The state of one open input port. core->inputs points at the copy held inside the port
        // object.
        struct Input
        {
            std::shared_ptr<Entry> entry;        // null for a port of something else
            // The enumeration in which the port was opened. Messages sent in any other enumeration
            // never reach it.
            int enumeration = 0;
            juce::MidiInputCallback* callback = nullptr;
            bool started = false;
        };

        // A queued message with the enumeration it was sent in. It is dropped at delivery if the
        // device has left or re-enumerated since.
        struct Outgoing
        {
            std::shared_ptr<Entry> entry;
            int enumeration = 0;
            Bytes bytes;
        };

        // Order: callbackMutex before mutex; the device's own lock after both.
        std::mutex callbackMutex;                // held while a message is handed to an input
        // Guards every field below and the contents of each Entry.
        mutable std::mutex mutex;
        std::condition_variable wake;
        bool stopping = false;
        // Set by the delivery thread and read through deliveryThreadId, so tests can see which
        // thread callbacks arrive on.
        std::thread::id deliveryThread;

        // Ids are never reused, so identifiers of a detached device cannot name a later one.
        int nextEntryId = 1;
        std::vector<std::shared_ptr<Entry>> entries;
        std::vector<std::string> otherInputs, otherOutputs;
        std::vector<Input*> inputs;
        // Keyed by due time. A multimap keeps equal keys in insertion order, so messages due at
        // the same instant go out in the order they were queued.
        std::multimap<Clock::time_point, Outgoing> queue;

        // The enumeration in which the entry's ports exist now; 0 when they do not.
        static int liveEnumerationLocked (const Entry& entry)
        {
            // busState takes the device's lock, which the lock order allows while mutex is held.
            if (entry.device == nullptr)
                return 0;
            const auto state = entry.device->busState();
            // Only normal mode shows MIDI ports. In the bootloader or off the bus this gives 0,
            // which hides the ports and makes identifiers from the old enumeration fail to match.
            return state.mode == DeviceMode::normal ? state.enumeration : 0;
        }

        enum class Direction { in, out };

        static const char* suffix (Direction direction) { return direction == Direction::in ? "in" : "out"; }

        static juce::String identifier (const Entry& entry, int enumeration, Direction direction)
        {
            // For example, entry 3 in enumeration 2 gives "sim:3:2:in". A re-enumeration changes
            // the identifier, so one the host kept from before no longer opens.
            return "sim:" + juce::String (entry.id) + ":" + juce::String (enumeration) + ":" + suffix (direction);
        }

        static juce::String otherIdentifier (std::size_t index, Direction direction)
        {
            return "sim:other:" + juce::String (int (index)) + ":" + suffix (direction);
        }

        const std::vector<std::string>& othersLocked (Direction direction) const
        {
            return direction == Direction::in ? otherInputs : otherOutputs;
        }

        // The ports there are now, other programs' first, then the devices' in attach order.
        juce::Array<juce::MidiDeviceInfo> portsLocked (Direction direction) const
        {
            juce::Array<juce::MidiDeviceInfo> ports;
            const auto& others = othersLocked (direction);
            for (std::size_t i = 0; i < others.size(); ++i)
                ports.add ({ juce::String (others[i]), otherIdentifier (i, direction) });
            // Input ports are listed only for entries with hasInputPort; output ports are listed
            // for every live entry.
            for (const auto& entry : entries)
                if (const int enumeration = liveEnumerationLocked (*entry); enumeration != 0
                    && (direction == Direction::out || entry->behaviour.hasInputPort))
                    ports.add ({ portName (*entry), identifier (*entry, enumeration, direction) });
            return ports;
        }

        // The port an identifier names now; other programs' ports have no entry.
        struct Found
        {
            bool opens = false;
            std::shared_ptr<Entry> entry;
            int enumeration = 0;
        };

        // A port of another program always opens and has no entry. A device port opens only if its
        // behaviour's portsOpen is set. An unknown or stale identifier returns an empty Found
        // whose opens is false.
        Found findLocked (const juce::String& wanted, Direction direction) const
        {
            const auto& others = othersLocked (direction);
            for (std::size_t i = 0; i < others.size(); ++i)
                if (wanted == otherIdentifier (i, direction))
                    return { true, nullptr, 0 };

            for (const auto& entry : entries)
            {
                const int enumeration = liveEnumerationLocked (*entry);
                if (enumeration != 0 && (direction == Direction::out || entry->behaviour.hasInputPort)
                    && wanted == identifier (*entry, enumeration, direction))
                    return { entry->behaviour.portsOpen, entry, enumeration };
            }
            return {};
        }

        static juce::String portName (const Entry& entry)
        {
            // device is not null here, because portsLocked calls this only for entries with a live
            // enumeration.
            const auto name = entry.behaviour.portName.empty() ? defaultPortName (entry.device->modelCode())
                                                               : entry.behaviour.portName;
            return juce::String (name);
        }

        // If a device is attached more than once, the first entry in attach order is the one
        // returned.
        std::shared_ptr<Entry> findLocked (const SimulatedDevice& device) const
        {
            for (const auto& entry : entries)
                if (entry->device == &device)
                    return entry;
            return nullptr;
        }

        void queueLocked (const std::shared_ptr<Entry>& entry, int enumeration, Bytes bytes,
                          Clock::time_point due)
        {
            queue.emplace (due, Outgoing { entry, enumeration, std::move (bytes) });
            // Wakes the delivery thread so that it rereads the earliest due time, which may now be
            // sooner.
            wake.notify_all();
        }

        // The device's firmware takes a message from its output port.
        void receiveLocked (const std::shared_ptr<Entry>& entry, int enumeration, const Bytes& message)
        {
            // Every message is recorded before any answer is made, including messages the device
            // ignores.
            const auto kind = classify (message);
            entry->received.push_back (message);
            entry->requests.push_back (kind);

            auto& device = *entry->device;
            const auto& behaviour = entry->behaviour;
            const auto now = Clock::now();
            auto answerWith = [&] (std::optional<Bytes> answer) {
                // Extra messages are queued to go out at once, even when the query itself gets no
                // answer. The answer follows after answerDelay.
                for (const auto& other : behaviour.sentOnEachQuery)
                    queueLocked (entry, enumeration, other, now);
                if (answer)
                    queueLocked (entry, enumeration, std::move (*answer), now + behaviour.answerDelay);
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
                case MidiRequest::enterBootloader:
                    // The device leaves the bus at once, so its live enumeration becomes 0.
                    // Messages queued for this enumeration are then counted as lost at delivery,
                    // and later sends through its ports are ignored.
                    device.enterBootloader();
                    break;
                case MidiRequest::other:
                    break;
            }
        }

        void forgetLocked (const std::shared_ptr<Entry>& entry)
        {
            // Nulling device means ports the host still holds find no live enumeration, so they go
            // silent.
            entry->device = nullptr;
            entries.erase (std::remove (entries.begin(), entries.end(), entry), entries.end());
            // Drops this entry's queued messages, so they are neither delivered nor counted.
            for (auto it = queue.begin(); it != queue.end();)
                it = it->second.entry == entry ? queue.erase (it) : std::next (it);
        }

        void deliveryLoop()
        {
            std::unique_lock<std::mutex> guard (mutex);
            deliveryThread = std::this_thread::get_id();
            // Sleeps on wake until the earliest message is due or stopping is set.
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
                    // A newly queued earlier message wakes this wait early, and the loop rereads
                    // the front of the queue.
                    wake.wait_until (guard, due);
                    continue;
                }
                auto outgoing = std::move (queue.begin()->second);
                queue.erase (queue.begin());
                // mutex is released first because deliver takes callbackMutex before mutex, as the
                // lock order requires.
                guard.unlock();
                deliver (outgoing);
                guard.lock();
            }
        }

        void deliver (const Outgoing& outgoing)
        {
            // callbackMutex stays held across the callbacks, so stop() and an input port's
            // destructor wait for a running callback. Once either returns, no callback runs on
            // that input. A callback therefore must not stop or destroy an input port itself.
            const std::lock_guard<std::mutex> callbackGuard (callbackMutex);
            std::vector<juce::MidiInputCallback*> targets;
            {
                const std::lock_guard<std::mutex> guard (mutex);
                // A device that left the bus in between takes its message with it.
                if (liveEnumerationLocked (*outgoing.entry) == outgoing.enumeration)
                    for (auto* input : inputs)
                        if (input->started && input->entry == outgoing.entry && input->enumeration == outgoing.enumeration)
                            targets.push_back (input->callback);
                // For example, two started matching inputs add 2 to delivered, and no matching
                // input adds 1 to lost.
                outgoing.entry->delivered += int (targets.size());
                if (targets.empty())
                    ++outgoing.entry->lost;
            }

            // Callbacks run without mutex held, so a callback may send through an output port,
            // which takes mutex.
            const juce::MidiMessage message (outgoing.bytes.data(), int (outgoing.bytes.size()));
            for (auto* callback : targets)
                callback->handleIncomingMidiMessage (nullptr, message);
        }
    };

    // ---- ports -----------------------------------------------------------------------------------
    namespace
    {
        using Core = SimulatedMidiPorts::Core;

        class SimulatedInputPort final : public MidiInputPort
        {
        public:
            // The port is created behind a unique_ptr and never moved, so &input stays valid in
            // core->inputs until the destructor removes it.
            SimulatedInputPort (std::shared_ptr<Core> sharedCore, Core::Input state)
                : core (std::move (sharedCore)), input (std::move (state))
            {
                const std::lock_guard<std::mutex> guard (core->mutex);
                core->inputs.push_back (&input);
            }

            ~SimulatedInputPort() override
            {
                // Both locks are taken in order, so removal waits for any delivery in progress.
                const std::lock_guard<std::mutex> callbackGuard (core->callbackMutex);
                const std::lock_guard<std::mutex> guard (core->mutex);
                core->inputs.erase (std::remove (core->inputs.begin(), core->inputs.end(), &input), core->inputs.end());
            }

            void start() override
            {
                const std::lock_guard<std::mutex> guard (core->mutex);
                // Only mutex is needed here, because deliver reads started under mutex.
                input.started = true;
            }

            void stop() override
            {
                const std::lock_guard<std::mutex> callbackGuard (core->callbackMutex);
                const std::lock_guard<std::mutex> guard (core->mutex);
                input.started = false;
            }

        private:
            std::shared_ptr<Core> core;
            Core::Input input;
        };

        class SimulatedOutputPort final : public MidiOutputPort
        {
        public:
            // owner is null for another program's port.
            SimulatedOutputPort (std::shared_ptr<Core> sharedCore, std::shared_ptr<Core::Entry> owner, int enumerationOpened)
                : core (std::move (sharedCore)), entry (std::move (owner)), enumeration (enumerationOpened)
            {
            }

            void sendMessageNow (const juce::MidiMessage& message) override
            {
                if (entry == nullptr)
                    return;   // something else's port: it takes the message and does nothing we follow
                const std::lock_guard<std::mutex> guard (core->mutex);
                // After a re-enumeration this old port stays silent, even once the device is back
                // in normal mode.
                if (Core::liveEnumerationLocked (*entry) != enumeration)
                    return;   // the device this port belonged to has left the bus
                const auto* raw = message.getRawData();
                core->receiveLocked (entry, enumeration, Bytes (raw, raw + message.getRawDataSize()));
            }

        private:
            std::shared_ptr<Core> core;
            std::shared_ptr<Core::Entry> entry;
            int enumeration;
        };
    }

    // ---- the port system -------------------------------------------------------------------------
    SimulatedMidiPorts::SimulatedMidiPorts() : core (std::make_shared<Core>())
    {
        // The thread holds its own shared_ptr to core.
        delivery = std::thread ([c = core] { c->deliveryLoop(); });
    }

    SimulatedMidiPorts::~SimulatedMidiPorts()
    {
        {
            const std::lock_guard<std::mutex> guard (core->mutex);
            // stopping is set under mutex, so the loop cannot miss it between checking it and
            // waiting.
            core->stopping = true;
        }
        core->wake.notify_all();
        // The thread is joined before entries are forgotten, so no delivery runs during teardown.
        delivery.join();

        std::vector<std::pair<SimulatedDevice*, int>> followed;
        {
            const std::lock_guard<std::mutex> guard (core->mutex);
            for (const auto& entry : core->entries)
                followed.emplace_back (entry->device, entry->endObserverId);
            // forgetLocked erases the entry from entries, so taking the front each time empties
            // the list.
            while (! core->entries.empty())
                core->forgetLocked (core->entries.front());
        }
        // Outside the lock: the device's end observers take it.
        for (auto [device, observerId] : followed)
            device->removeEndObserver (observerId);
    }

    void SimulatedMidiPorts::attach (SimulatedDevice& device, MidiBehaviour behaviour)
    {
        auto entry = std::make_shared<Core::Entry>();
        entry->behaviour = std::move (behaviour);
        std::weak_ptr<Core> weakCore = core;
        // The observer holds core weakly and does nothing once the port system is gone. It holds
        // the entry strongly.
        entry->endObserverId = device.addEndObserver ([weakCore, entry] {
            if (auto c = weakCore.lock())
            {
                const std::lock_guard<std::mutex> guard (c->mutex);
                c->forgetLocked (entry);
            }
        });

        const std::lock_guard<std::mutex> guard (core->mutex);
        entry->id = core->nextEntryId++;
        entry->device = &device;
        core->entries.push_back (entry);
    }

    void SimulatedMidiPorts::detach (SimulatedDevice& device)
    {
        int observerId = 0;
        {
            const std::lock_guard<std::mutex> guard (core->mutex);
            auto entry = core->findLocked (device);
            if (entry == nullptr)
                return;
            observerId = entry->endObserverId;
            core->forgetLocked (entry);
        }
        // The end observer is removed outside the lock for the same reason as in the destructor.
        device.removeEndObserver (observerId);
    }

    void SimulatedMidiPorts::setBehaviour (const SimulatedDevice& device, MidiBehaviour behaviour)
    {
        const std::lock_guard<std::mutex> guard (core->mutex);
        // An unknown device is ignored. The new behaviour applies to later listing, opening and
        // incoming messages; ports already open stay open.
        if (auto entry = core->findLocked (device))
            entry->behaviour = std::move (behaviour);
    }

    void SimulatedMidiPorts::addOtherInput (const std::string& name)
    {
        // Ports of other programs are listed before device ports, and each is identified by its
        // index.
        const std::lock_guard<std::mutex> guard (core->mutex);
        core->otherInputs.push_back (name);
    }

    void SimulatedMidiPorts::addOtherOutput (const std::string& name)
    {
        const std::lock_guard<std::mutex> guard (core->mutex);
        core->otherOutputs.push_back (name);
    }

    void SimulatedMidiPorts::sendFromDevice (const SimulatedDevice& device, std::vector<std::uint8_t> bytes)
    {
        const std::lock_guard<std::mutex> guard (core->mutex);
        // The message is dropped while the device shows no ports; otherwise it is queued due now.
        if (auto entry = core->findLocked (device))
            if (const int enumeration = Core::liveEnumerationLocked (*entry); enumeration != 0)
                core->queueLocked (entry, enumeration, std::move (bytes), Clock::now());
    }

    template <typename Read>
    auto SimulatedMidiPorts::readEntry (const SimulatedDevice& device, Read read) const
    {
        const std::lock_guard<std::mutex> guard (core->mutex);
        auto entry = core->findLocked (device);
        // An unknown or forgotten device reads a default Entry, which gives empty lists and zero
        // counts.
        return read (entry != nullptr ? *entry : Core::Entry {});
    }

    std::vector<std::vector<std::uint8_t>> SimulatedMidiPorts::receivedMessages (const SimulatedDevice& device) const
    {
        return readEntry (device, [] (const Core::Entry& entry) { return entry.received; });
    }

    std::vector<MidiRequest> SimulatedMidiPorts::requests (const SimulatedDevice& device) const
    {
        return readEntry (device, [] (const Core::Entry& entry) { return entry.requests; });
    }

    int SimulatedMidiPorts::requestCount (const SimulatedDevice& device, MidiRequest kind) const
    {
        const auto all = requests (device);
        // Counts over a copy taken under the lock.
        return int (std::count (all.begin(), all.end(), kind));
    }

    int SimulatedMidiPorts::deliveredCount (const SimulatedDevice& device) const
    {
        return readEntry (device, [] (const Core::Entry& entry) { return entry.delivered; });
    }

    int SimulatedMidiPorts::lostCount (const SimulatedDevice& device) const
    {
        return readEntry (device, [] (const Core::Entry& entry) { return entry.lost; });
    }

    std::thread::id SimulatedMidiPorts::deliveryThreadId() const
    {
        const std::lock_guard<std::mutex> guard (core->mutex);
        return core->deliveryThread;
    }

    juce::Array<juce::MidiDeviceInfo> SimulatedMidiPorts::getAvailableInputs()
    {
        const std::lock_guard<std::mutex> guard (core->mutex);
        // The list is a snapshot; a device may re-enumerate right after it is taken.
        return core->portsLocked (Core::Direction::in);
    }

    juce::Array<juce::MidiDeviceInfo> SimulatedMidiPorts::getAvailableOutputs()
    {
        const std::lock_guard<std::mutex> guard (core->mutex);
        return core->portsLocked (Core::Direction::out);
    }

    std::unique_ptr<MidiOutputPort> SimulatedMidiPorts::openOutput (const juce::String& identifier)
    {
        const std::lock_guard<std::mutex> guard (core->mutex);
        const auto port = core->findLocked (identifier, Core::Direction::out);
        // Returns nullptr for an unknown, stale or closed port.
        if (! port.opens)
            return nullptr;
        return std::make_unique<SimulatedOutputPort> (core, port.entry, port.enumeration);
    }

    std::unique_ptr<MidiInputPort> SimulatedMidiPorts::openInput (const juce::String& identifier,
                                                                  juce::MidiInputCallback& callback)
    {
        Core::Input state;
        {
            const std::lock_guard<std::mutex> guard (core->mutex);
            const auto port = core->findLocked (identifier, Core::Direction::in);
            if (! port.opens)
                return nullptr;
            state.entry = port.entry;
            state.enumeration = port.enumeration;
        }
        // The callback is set outside the lock. The port is registered with started false, so
        // nothing is delivered before start().
        state.callback = &callback;
        return std::make_unique<SimulatedInputPort> (core, std::move (state));
    }
}
