/*
 * Simulates a USB device that shows up on a simulated bus in one of two modes and answers bulk
 * transfers the way its normal firmware or its bootloader does. Mode changes are recorded under
 * `mutex` and announced to observers by a worker thread, so a test can wait until every change has
 * been seen (waitForMode). The host side submits OUT and IN transfers tagged with the enumeration
 * it saw; a transfer from an older enumeration or to an absent device is gone. Each OUT message is
 * parsed, may meet a planned fault, and leaves at most one reply per IN endpoint, which a later
 * poll takes. Reading a reply can trigger a planned re-enumeration into the other mode.
 */
#include "tests/sim/SimulatedDevice.h"

#include "BrevaltBuildSettings.h"

#include <algorithm>

namespace Brevalt::Sim
{
    namespace
    {
        // Replies the bootloader gives, as its firmware defines them.
        constexpr std::uint32_t replyDone = 0xC0;
        // Replies to page chunks other than the last; the last chunk, like most commands, is
        // answered with replyDone.
        constexpr std::uint32_t replyChunkTaken = 0xC1;
        // Answer to a CRC check whose page is complete, matches the argument and meets no planned
        // mismatch; anything else gets replyCrcDiffers.
        constexpr std::uint32_t replyCrcMatches = 0xC7;
        constexpr std::uint32_t replyCrcDiffers = 0xD7;
        // Not part of what the tool expects: the bootloader's answer to a message it cannot use.
        constexpr std::uint32_t replyMalformed = 0xE1;
        // Sent when a page chunk arrives out of sequence, or a page is written before all its
        // chunks came.
        constexpr std::uint32_t replyOutOfOrder = 0xE2;
        // Also the answer to a framed code that bootloaderMessageSize does not know.
        constexpr std::uint32_t replyUnknownCommand = 0xEE;

        // The normal firmware's acknowledgement word, the first word of each reply to a command it
        // knows.
        constexpr std::uint32_t normalAck = 0x10;
        // The normal firmware's whole reply to a message that is not 4 bytes or carries an unknown
        // command.
        constexpr std::uint32_t normalUnknown = 0xFFFFFFFF;

        // Endpoint addresses: the bootloader's OUT and IN, and the normal firmware's vendor OUT
        // and IN. The IN address is the OUT one with the top bit set.
        constexpr std::uint8_t bootloaderOut = 0x01, bootloaderIn = 0x81;
        constexpr std::uint8_t normalOut = 0x03, normalIn = 0x83;

        // A page arrives as 17 chunks of 15 words, indices 0 to 16, covering words 0 to 254, then
        // chunk 17 (code 0x81) carrying the final word alone.
        constexpr int chunkWords = 15;
        constexpr int lastChunkIndex = 17;

        // Little-endian: bytes 78 56 34 12 give 0x12345678. The caller must supply four readable
        // bytes.
        std::uint32_t readWord (const std::uint8_t* bytes)
        {
            return std::uint32_t (bytes[0]) | (std::uint32_t (bytes[1]) << 8)
                 | (std::uint32_t (bytes[2]) << 16) | (std::uint32_t (bytes[3]) << 24);
        }

        // Appends the word low byte first, the inverse of readWord, so 0x12345678 adds 78 56 34
        // 12.
        void appendWord (std::vector<std::uint8_t>& bytes, std::uint32_t word)
        {
            for (int shift = 0; shift < 32; shift += 8)
                bytes.push_back (std::uint8_t (word >> shift));
        }

        // The value reply the bootloader builds: the value in the low half, its complement above.
        std::uint32_t valueReply (std::uint16_t value)
        {
            // For value 0x0005 the complement is 0xFFFA, giving 0xFFFA0005; the host can check
            // that the two halves are complements.
            return (std::uint32_t (std::uint16_t (~value)) << 16) | value;
        }

        // CRC-32/JAMCRC of the page bytes as the bootloader receives them (byte-wise, reflected,
        // no final xor).
        std::uint32_t pageCrc (const std::vector<std::uint32_t>& words)
        {
            // Starts from all ones and feeds each word's bytes lowest first, the order in which
            // appendWord puts them on the wire.
            std::uint32_t crc = 0xFFFFFFFFu;
            for (auto word : words)
            {
                for (int byteIndex = 0; byteIndex < 4; ++byteIndex)
                {
                    crc ^= (word >> (8 * byteIndex)) & 0xFFu;
                    for (int bit = 0; bit < 8; ++bit)
                        crc = (crc >> 1) ^ ((crc & 1u) ? 0xEDB88320u : 0u);
                }
            }
            // Returned without the final inversion, as the JAMCRC variant defines.
            return crc;
        }

        // The code of a bootloader command in its frame (A5, code, 5A, code's complement); none for
        // a message that is not framed so.
        std::optional<std::uint8_t> framedBootloaderCode (const std::uint8_t* data, std::size_t size)
        {
            // A frame needs at least 4 bytes; the code byte's complement in byte 3 guards against
            // a corrupted code. For code 0x10 the frame is A5 10 5A EF.
            if (size < 4 || data[0] != 0xA5 || data[2] != 0x5A || std::uint8_t (~data[1]) != data[3])
                return std::nullopt;
            return data[1];
        }

        // The command a message to the device carries, as the device records it: a framed command
        // on the bootloader's OUT endpoint, or a 32-bit command word (its low byte) on the normal
        // firmware's vendor OUT endpoint; none for anything else.
        std::optional<std::uint8_t> commandCodeOf (DeviceMode mode, std::uint8_t endpoint,
                                                   const std::uint8_t* data, std::size_t size)
        {
            // Only the endpoint that the current mode listens on yields a code, so a framed
            // message sent to the normal firmware records nothing.
            if (mode == DeviceMode::bootloader && endpoint == bootloaderOut)
                return framedBootloaderCode (data, size);
            // The normal firmware's command is a whole 4-byte word; its low byte is reported even
            // if higher bytes are set.
            if (mode == DeviceMode::normal && endpoint == normalOut && size == 4)
                return std::uint8_t (readWord (data));
            return std::nullopt;
        }

        // Expected message size for a framed bootloader command code; 0 for codes it does not know.
        std::size_t bootloaderMessageSize (std::uint8_t code)
        {
            switch (code)
            {
                // Commands with no argument: the frame alone.
                case 0x01: case 0x10: case 0x11: case 0x21: return 4;
                // Frame plus one argument word and that word's complement.
                case 0x20: case 0x27: case 0x30: case 0x37: return 12;
                // Frame plus four words and their four complements, as the 0x38 handler reads
                // them.
                case 0x38: return 36;
                // Code 0x81 is the last page chunk: frame plus one word.
                case 0x81: return 8;
                default: break;
            }
            // The other page chunks, 0x70 to 0x80: frame plus 15 words, 64 bytes, one full bulk
            // packet.
            if (code >= 0x70 && code <= 0x80)
                return 4 + 4 * chunkWords;
            return 0;
        }
    }

    // A readable name for each mode, for messages.
    const char* modeName (DeviceMode mode)
    {
        switch (mode)
        {
            case DeviceMode::absent: return "absent";
            case DeviceMode::normal: return "normal";
            case DeviceMode::bootloader: return "bootloader";
        }
        return "?";
    }

    // The bootloader presents one vendor interface, number 0, with one bulk OUT and one bulk IN
    // endpoint of 64 bytes.
    UsbLayout bootloaderUsbLayout (std::uint16_t vendorId, std::uint16_t productId)
    {
        UsbLayout layout;
        layout.vendorId = vendorId;
        layout.productId = productId;
        UsbInterfaceLayout vendor;
        vendor.number = 0;
        vendor.endpoints = { { bootloaderOut, UsbEndpointLayout::bulk, 64 }, { bootloaderIn, UsbEndpointLayout::bulk, 64 } };
        layout.interfaces.push_back (vendor);
        return layout;
    }

    // Three interfaces are built, and the vendor interface may take any number; the audio
    // interfaces fill the lowest numbers left free.
    UsbLayout normalUsbLayout (std::uint16_t vendorId, std::uint16_t productId, std::uint8_t vendorInterface)
    {
        UsbLayout layout;
        layout.vendorId = vendorId;
        layout.productId = productId;

        // Audio class: control (no endpoints) and MIDI streaming, the way a class-compliant
        // USB-MIDI device presents itself; the vendor interface takes the given number.
        std::vector<UsbInterfaceLayout> interfaces;
        UsbInterfaceLayout control;
        control.interfaceClass = 0x01;
        control.interfaceSubClass = 0x01;
        UsbInterfaceLayout streaming;
        streaming.interfaceClass = 0x01;
        streaming.interfaceSubClass = 0x03;
        streaming.endpoints = { { 0x02, UsbEndpointLayout::bulk, 64 }, { 0x82, UsbEndpointLayout::bulk, 64 } };
        UsbInterfaceLayout vendor;
        vendor.endpoints = { { normalOut, UsbEndpointLayout::bulk, 64 }, { normalIn, UsbEndpointLayout::bulk, 64 } };

        // Numbers are handed out in order, skipping the vendor's. With vendorInterface 0: control
        // 1, streaming 2; with 1: control 0, streaming 2; with 2: control 0, streaming 1.
        std::uint8_t next = 0;
        for (auto* interface : { &control, &streaming })
        {
            if (next == vendorInterface)
                ++next;
            interface->number = next++;
        }
        vendor.number = vendorInterface;
        interfaces = { control, streaming, vendor };
        // Sorted by number so the list reads in interface order whatever number the vendor took;
        // with vendorInterface 0 the vendor interface comes first.
        std::sort (interfaces.begin(), interfaces.end(),
                   [] (const auto& a, const auto& b) { return a.number < b.number; });
        layout.interfaces = interfaces;
        return layout;
    }

    // A device in normal mode without the vendor interface: built with the vendor at 2 so the
    // audio interfaces take 0 and 1, then the vendor interface is dropped.
    UsbLayout midiOnlyUsbLayout (std::uint16_t vendorId, std::uint16_t productId)
    {
        constexpr std::uint8_t vendorInterface = 2;
        auto layout = normalUsbLayout (vendorId, productId, vendorInterface);
        auto& interfaces = layout.interfaces;
        interfaces.erase (std::remove_if (interfaces.begin(), interfaces.end(),
                                          [] (const UsbInterfaceLayout& i) { return i.number == vendorInterface; }),
                          interfaces.end());
        return layout;
    }

    // ---- construction ----------------------------------------------------------------------------
    SimulatedDevice::SimulatedDevice() : SimulatedDevice (Setup {}) {}

    // Zero ids in the setup are filled from the build settings' table: vendor and bootloader
    // product from its first row, the normal product from the second row's product id.
    SimulatedDevice::SimulatedDevice (Setup setup) : config (std::move (setup))
    {
        // The first two rows of the accepted USB ids (vendor id, product id).
        const auto& ids = Brevalt::BuildSettings::supportedUsbDevices;
        if (config.vendorId == 0)
            config.vendorId = ids[0][0];
        if (config.bootloaderProductId == 0)
            config.bootloaderProductId = ids[0][1];
        if (config.normalProductId == 0)
            config.normalProductId = ids[1][1];

        // The live model code and firmware version start from the setup and may then change
        // through the setters or the bootloader's commands.
        modelCodeValue = config.modelCode;
        storedVersion = config.firmwareCode;

        {
            // The initial arrival is recorded before the worker starts; the worker's first pass
            // then announces it to observers.
            std::lock_guard<std::mutex> guard (mutex);
            if (config.mode != DeviceMode::absent)
                arriveLocked (config.mode);
        }
        // The worker announces mode changes and performs delayed re-enumerations until the
        // destructor sets `stopping`.
        worker = std::thread ([this] { threadMain(); });
    }

    // The device leaves the bus first, so the worker announces that change before it sees
    // `stopping` and exits; afterwards each end observer is called once.
    SimulatedDevice::~SimulatedDevice()
    {
        {
            std::lock_guard<std::mutex> guard (mutex);
            // Also drops any pending re-enumeration, so the worker has nothing left to wait for.
            leaveBusLocked (std::nullopt);
            stopping = true;
        }
        changed.notify_all();
        worker.join();

        // Taken so no end observer is added or removed while they run.
        std::lock_guard<std::mutex> observerGuard (observerMutex);
        for (auto& entry : endObservers)
            entry.second();
    }

    // ---- state -----------------------------------------------------------------------------------
    DeviceMode SimulatedDevice::mode() const
    {
        std::lock_guard<std::mutex> guard (mutex);
        return currentMode;
    }

    // The number of arrivals since construction. Host code passes it back with each transfer; once
    // the device re-enumerates, transfers carrying an older number are gone.
    int SimulatedDevice::enumeration() const
    {
        std::lock_guard<std::mutex> guard (mutex);
        return arrivals;
    }

    SimulatedDevice::BusState SimulatedDevice::busState() const
    {
        std::lock_guard<std::mutex> guard (mutex);
        return { currentMode, arrivals };
    }

    int SimulatedDevice::modelCode() const
    {
        std::lock_guard<std::mutex> guard (mutex);
        return modelCodeValue;
    }

    void SimulatedDevice::setModelCode (int code)
    {
        std::lock_guard<std::mutex> guard (mutex);
        modelCodeValue = code;
    }

    std::uint16_t SimulatedDevice::firmwareCode() const
    {
        std::lock_guard<std::mutex> guard (mutex);
        return storedVersion;
    }

    void SimulatedDevice::setFirmwareCode (std::uint16_t code)
    {
        std::lock_guard<std::mutex> guard (mutex);
        storedVersion = code;
    }

    // A layout given in the setup wins over the built one; an absent device has an empty layout.
    UsbLayout SimulatedDevice::usbLayout (DeviceMode which) const
    {
        if (which == DeviceMode::bootloader)
            return config.bootloaderLayout ? *config.bootloaderLayout
                                           : bootloaderUsbLayout (config.vendorId, config.bootloaderProductId);
        if (which == DeviceMode::normal)
            return config.normalLayout ? *config.normalLayout
                                       : normalUsbLayout (config.vendorId, config.normalProductId, config.normalVendorInterface);
        return {};
    }

    std::map<std::uint32_t, std::vector<std::uint32_t>> SimulatedDevice::flashPages() const
    {
        std::lock_guard<std::mutex> guard (mutex);
        return flash;
    }

    // Pages shorter than the page are padded with 0xFFFFFFFF words and longer ones cut, so each
    // stored page has exactly pageWords words.
    void SimulatedDevice::setFlashPage (std::uint32_t pageNumber, std::vector<std::uint32_t> words)
    {
        std::lock_guard<std::mutex> guard (mutex);
        words.resize (pageWords, 0xFFFFFFFFu);
        flash[pageNumber] = std::move (words);
    }

    std::vector<std::uint32_t> SimulatedDevice::programmedPageWords() const
    {
        std::lock_guard<std::mutex> guard (mutex);
        return programmedWords;
    }

    std::vector<std::uint32_t> SimulatedDevice::erasedPages() const
    {
        std::lock_guard<std::mutex> guard (mutex);
        return erasedPageNumbers;
    }

    std::optional<std::array<std::uint32_t, 4>> SimulatedDevice::initialisationVector() const
    {
        std::lock_guard<std::mutex> guard (mutex);
        return iv;
    }

    std::vector<std::pair<DeviceMode, std::uint8_t>> SimulatedDevice::receivedCommands() const
    {
        std::lock_guard<std::mutex> guard (mutex);
        return history;
    }

    std::vector<SimulatedDevice::BulkMessage> SimulatedDevice::receivedMessages() const
    {
        std::lock_guard<std::mutex> guard (mutex);
        return messages;
    }

    // Forgets the records of what the host sent, but not the flash contents, version or fault
    // plan.
    void SimulatedDevice::clearHistory()
    {
        std::lock_guard<std::mutex> guard (mutex);
        history.clear();
        messages.clear();
        programmedWords.clear();
        erasedPageNumbers.clear();
    }

    // ---- faults ----------------------------------------------------------------------------------
    void SimulatedDevice::setFaultPlan (FaultPlan newPlan)
    {
        // A new plan restarts the transfer count, so unplugAtTransfer and hangAtTransfer count
        // from this call.
        std::lock_guard<std::mutex> guard (mutex);
        plan = std::move (newPlan);
        transfersSincePlan = 0;
    }

    FaultPlan SimulatedDevice::faultPlan() const
    {
        std::lock_guard<std::mutex> guard (mutex);
        return plan;
    }

    // Each transfer is counted once. With unplugAtTransfer 3 the third transfer after the plan
    // makes the device leave and reports gone. Each trigger fires once and is then cleared; when
    // both name the same transfer, unplugging wins.
    SimulatedDevice::TransferOutcome SimulatedDevice::countTransferLocked()
    {
        ++transfersSincePlan;
        if (plan.unplugAtTransfer > 0 && transfersSincePlan == plan.unplugAtTransfer)
        {
            plan.unplugAtTransfer = 0;
            leaveBusLocked (std::nullopt);
            return TransferOutcome::gone;
        }
        if (plan.hangAtTransfer > 0 && transfersSincePlan == plan.hangAtTransfer)
        {
            plan.hangAtTransfer = 0;
            return TransferOutcome::pending;
        }
        return TransferOutcome::completed;
    }

    // Takes the first rule that matches the command and, if set, the current mode. A rule with
    // passBefore N lets N matching commands through first. times 0 is spent and skipped; a
    // negative times never runs out. The returned copy carries the counts after this call.
    std::optional<CommandFaultRule> SimulatedDevice::takeCommandFaultLocked (std::uint8_t command)
    {
        for (auto& rule : plan.commandFaults)
        {
            if (rule.command != command || rule.times == 0)
                continue;
            if (rule.onlyIn && *rule.onlyIn != currentMode)
                continue;
            if (rule.passBefore > 0)
            {
                --rule.passBefore;
                continue;
            }
            if (rule.times > 0)
                --rule.times;
            return rule;
        }
        return std::nullopt;
    }

    // A mismatch rule applies to the page at pagePosition, the number of pages whose CRC matched
    // since the last arrival or initialisation vector, optionally only once an initialisation
    // vector came. Rules with times 0 are spent; negative times never run out.
    bool SimulatedDevice::takeCrcMismatchLocked()
    {
        for (auto& rule : plan.crcMismatches)
        {
            if (rule.pagePosition != pagePosition || rule.times == 0 || (rule.onlyAfterIv && ! afterIv))
                continue;
            if (rule.times > 0)
                --rule.times;
            return true;
        }
        return false;
    }

    void SimulatedDevice::setCommandObserver (CommandObserver observer)
    {
        std::lock_guard<std::mutex> guard (mutex);
        commandObserver = std::move (observer);
    }

    // ---- mode switches ---------------------------------------------------------------------------
    void SimulatedDevice::leaveBusLocked (std::optional<DeviceMode> comeBackAs)
    {
        // Only a present device records a change to absent, so leaving twice announces once.
        if (currentMode != DeviceMode::absent)
        {
            changesToAnnounce.emplace_back (currentMode, DeviceMode::absent);
            ++recordedChanges;
            currentMode = DeviceMode::absent;
        }
        // Unread replies, a pending switch and a partly received page all belong to the old
        // enumeration and are discarded.
        replies.clear();
        switchAfterReply.reset();
        pageBuffer.clear();
        nextChunk = 0;
        pageComplete = false;

        // With a mode to come back as, the device re-arrives after the configured delay; the
        // worker waits until then. Without one, any earlier planned return is cancelled.
        if (comeBackAs)
            pending = PendingChange { *comeBackAs, std::chrono::steady_clock::now() + config.reEnumerationDelay };
        else
            pending.reset();
        // Wakes the worker to announce the change and to reconsider its wait, and wakes
        // waitForMode.
        changed.notify_all();
    }

    // Each arrival records a change and increments `arrivals`, which makes transfers from the
    // previous enumeration fail as gone. The page count and the initialisation vector flag
    // restart.
    void SimulatedDevice::arriveLocked (DeviceMode newMode)
    {
        changesToAnnounce.emplace_back (currentMode, newMode);
        ++recordedChanges;
        currentMode = newMode;
        ++arrivals;
        pagePosition = 0;
        afterIv = false;
        changed.notify_all();
    }

    void SimulatedDevice::enterBootloader()
    {
        std::lock_guard<std::mutex> guard (mutex);
        leaveBusLocked (DeviceMode::bootloader);
    }

    void SimulatedDevice::restartToNormalFirmware()
    {
        std::lock_guard<std::mutex> guard (mutex);
        // The device stays in the bootloader only when its stored version is invalidVersionCode
        // and the setup says the bootloader then has no firmware to run.
        const bool runnable = storedVersion != invalidVersionCode || ! config.bootloaderWithoutFirmware;
        leaveBusLocked (runnable ? DeviceMode::normal : DeviceMode::bootloader);
    }

    void SimulatedDevice::unplug()
    {
        std::lock_guard<std::mutex> guard (mutex);
        leaveBusLocked (std::nullopt);
    }

    // An already present device leaves first, then arrives in the new mode at once, with no
    // re-enumeration delay; plugIn(absent) acts as unplug.
    void SimulatedDevice::plugIn (DeviceMode newMode)
    {
        std::lock_guard<std::mutex> guard (mutex);
        leaveBusLocked (std::nullopt);
        if (newMode != DeviceMode::absent)
            arriveLocked (newMode);
    }

    // Returns true only once the mode is the wanted one and each recorded change has also been
    // passed to observers, so an observer's reaction is complete by then; false after the timeout.
    bool SimulatedDevice::waitForMode (DeviceMode wanted, std::chrono::milliseconds timeout) const
    {
        std::unique_lock<std::mutex> guard (mutex);
        return changed.wait_for (guard, timeout, [&] {
            return currentMode == wanted && announcedChanges == recordedChanges;
        });
    }

    // observerMutex is always taken before `mutex`, the order threadMain also uses, so the two
    // cannot deadlock. Adding waits while an announcement runs.
    int SimulatedDevice::addModeObserver (ModeObserver observer)
    {
        std::lock_guard<std::mutex> observerGuard (observerMutex);
        std::lock_guard<std::mutex> guard (mutex);
        const int id = nextObserverId++;
        observers[id] = std::move (observer);
        return id;
    }

    void SimulatedDevice::removeModeObserver (int id)
    {
        std::lock_guard<std::mutex> observerGuard (observerMutex);
        std::lock_guard<std::mutex> guard (mutex);
        observers.erase (id);
    }

    // End observers share the id counter with mode observers, so ids never collide between them.
    int SimulatedDevice::addEndObserver (EndObserver observer)
    {
        std::lock_guard<std::mutex> observerGuard (observerMutex);
        std::lock_guard<std::mutex> guard (mutex);
        const int id = nextObserverId++;
        endObservers[id] = std::move (observer);
        return id;
    }

    void SimulatedDevice::removeEndObserver (int id)
    {
        std::lock_guard<std::mutex> observerGuard (observerMutex);
        std::lock_guard<std::mutex> guard (mutex);
        endObservers.erase (id);
    }

    // Runs with `mutex` held except while observers are called. Announcing comes before a due
    // re-enumeration and before the stop check, so changes recorded before stopping are still
    // announced.
    void SimulatedDevice::threadMain()
    {
        std::unique_lock<std::mutex> guard (mutex);
        for (;;)
        {
            if (! changesToAnnounce.empty())
            {
                // The batch is moved out and the member cleared, so changes recorded while
                // observers run go into the next batch.
                auto batch = std::move (changesToAnnounce);
                changesToAnnounce.clear();
                guard.unlock();
                {
                    // Holding the observer lock keeps an observer alive while it runs, and keeps
                    // announcements in order.
                    std::lock_guard<std::mutex> observerGuard (observerMutex);
                    // Observers are copied under `mutex`; calling the copies keeps `mutex` free,
                    // so an observer may call back into the device.
                    std::vector<ModeObserver> toCall;
                    {
                        std::lock_guard<std::mutex> stateGuard (mutex);
                        for (auto& entry : observers)
                            toCall.push_back (entry.second);
                    }
                    for (auto& change : batch)
                        for (auto& observer : toCall)
                            observer (change.first, change.second);
                }
                guard.lock();
                // Counted only after the observers returned, which is what waitForMode waits for.
                announcedChanges += int (batch.size());
                changed.notify_all();
                continue;
            }

            // A due re-enumeration arrives now; checking against the clock handles a spurious
            // wakeup before the due time.
            if (pending && std::chrono::steady_clock::now() >= pending->due)
            {
                const auto target = pending->target;
                pending.reset();
                arriveLocked (target);
                continue;
            }

            if (stopping)
                return;

            // Sleeps until the planned arrival, or until leaveBusLocked, arriveLocked or the
            // destructor notifies.
            if (pending)
                changed.wait_until (guard, pending->due);
            else
                changed.wait (guard);
        }
    }

    // ---- USB bulk transfers ----------------------------------------------------------------------
    void SimulatedDevice::queueReplyLocked (std::uint8_t endpoint, std::vector<std::uint8_t> bytes)
    {
        // Only one reply per endpoint is kept: a newer reply replaces one the host has not read.
        replies[endpoint] = std::move (bytes);
    }

    void SimulatedDevice::queueWordLocked (std::uint8_t endpoint, std::uint32_t word)
    {
        std::vector<std::uint8_t> bytes;
        appendWord (bytes, word);
        queueReplyLocked (endpoint, std::move (bytes));
    }

    // Returns gone for an absent device or one that re-enumerated since enumerationSeen; otherwise
    // the planned unplug or hang may cut in before the message is looked at.
    SimulatedDevice::TransferOutcome SimulatedDevice::bulkOut (int enumerationSeen, std::uint8_t endpoint,
                                                               const std::uint8_t* data, std::size_t size)
    {
        std::unique_lock<std::mutex> guard (mutex);
        if (currentMode == DeviceMode::absent || enumerationSeen != arrivals)
            return TransferOutcome::gone;
        const auto counted = countTransferLocked();
        if (counted != TransferOutcome::completed)
            return counted;

        // The observer sees the command before the device handles it and may, for example, unplug
        // the device.
        if (const auto code = commandCodeOf (currentMode, endpoint, data, size); code && commandObserver)
        {
            // A copy: the observer runs without the lock, and may be replaced meanwhile.
            const auto observer = commandObserver;
            const auto mode = currentMode;
            guard.unlock();
            observer (mode, *code);
            guard.lock();
            // After the lock was released the device may have left or re-arrived; the message is
            // then not handled.
            if (currentMode == DeviceMode::absent || enumerationSeen != arrivals)
                return TransferOutcome::gone;   // it left the bus meanwhile
        }

        // Every message is recorded, even a malformed one or one to an endpoint that ignores it.
        messages.push_back ({ currentMode, endpoint, std::vector<std::uint8_t> (data, data + size) });
        if (currentMode == DeviceMode::bootloader && endpoint == bootloaderOut)
            return handleBootloaderMessageLocked (data, size);
        if (currentMode == DeviceMode::normal && endpoint == normalOut)
            return handleNormalMessageLocked (data, size);
        // Other endpoints (the MIDI streaming ones) swallow what they get.
        return TransferOutcome::completed;
    }

    // IN transfers never finish at submission; the host polls for the reply. A planned hang marks
    // the endpoint so polls keep pending until the transfer is cancelled.
    SimulatedDevice::TransferOutcome SimulatedDevice::bulkInSubmitted (int enumerationSeen, std::uint8_t endpoint)
    {
        std::lock_guard<std::mutex> guard (mutex);
        if (currentMode == DeviceMode::absent || enumerationSeen != arrivals)
            return TransferOutcome::gone;
        const auto counted = countTransferLocked();
        if (counted == TransferOutcome::gone)
            return counted;
        if (counted == TransferOutcome::pending)
            hungInEndpoints.insert (endpoint);
        return TransferOutcome::pending;
    }

    SimulatedDevice::TransferOutcome SimulatedDevice::bulkInPoll (int enumerationSeen, std::uint8_t endpoint,
                                                                  std::size_t maxSize,
                                                                  std::vector<std::uint8_t>& replyOut)
    {
        std::lock_guard<std::mutex> guard (mutex);
        if (currentMode == DeviceMode::absent || enumerationSeen != arrivals)
            return TransferOutcome::gone;

        // Pending while no reply is queued or the endpoint hangs; the reply stays queued through a
        // hang.
        auto queued = replies.find (endpoint);
        if (queued == replies.end() || hungInEndpoints.count (endpoint) > 0)
            return TransferOutcome::pending;

        // A reply is one packet: a host buffer smaller than it takes its beginning.
        replyOut.assign (queued->second.begin(),
                         queued->second.begin() + std::ptrdiff_t (std::min (maxSize, queued->second.size())));
        // A reply is taken once; the part beyond maxSize is lost. With maxSize 2 and a 4-byte
        // reply, the host gets its first 2 bytes and the rest is discarded.
        replies.erase (queued);

        // A command that switches modes does so only once its reply was read, so the host sees the
        // answer before the device leaves the bus.
        if (switchAfterReply)
        {
            const auto target = *switchAfterReply;
            switchAfterReply.reset();
            leaveBusLocked (target);
        }
        return TransferOutcome::completed;
    }

    // Lets the endpoint's queued reply be read by the next transfer; the enumeration is not
    // checked.
    void SimulatedDevice::bulkInCancelled (int, std::uint8_t endpoint)
    {
        std::lock_guard<std::mutex> guard (mutex);
        hungInEndpoints.erase (endpoint);
    }

    // The bootloader: framed commands, each answered by one reply word on 0x81.
    SimulatedDevice::TransferOutcome SimulatedDevice::handleBootloaderMessageLocked (const std::uint8_t* data,
                                                                                    std::size_t size)
    {
        // An unframed message is answered as malformed and is neither recorded as a command nor
        // checked against faults.
        const auto framedCode = framedBootloaderCode (data, size);
        if (! framedCode)
        {
            queueWordLocked (bootloaderIn, replyMalformed);
            return TransferOutcome::completed;
        }
        const std::uint8_t code = *framedCode;
        history.emplace_back (currentMode, code);

        // A fault is looked up before the command runs; an unplug fault makes the device leave
        // without handling it or replying.
        std::optional<CommandFaultRule> fault = takeCommandFaultLocked (code);
        if (fault && fault->fault == CommandFault::unplug)
        {
            leaveBusLocked (std::nullopt);
            return TransferOutcome::completed;
        }

        // An unknown code is answered as unknown whatever its size; a known code with the wrong
        // size is malformed.
        const std::size_t expected = bootloaderMessageSize (code);
        std::uint32_t reply = replyUnknownCommand;
        bool isValueReply = false;
        std::uint16_t value = 0;

        // An argument is the word at offset 4 followed by its complement at offset 8: argument 5
        // must come with 0xFFFFFFFA.
        auto argumentChecked = [&] (std::uint32_t& argument) {
            argument = readWord (data + 4);
            return readWord (data + 8) == ~argument;
        };

        if (expected == 0)
            reply = replyUnknownCommand;
        else if (size != expected)
            reply = replyMalformed;
        else
        {
            std::uint32_t argument = 0;
            switch (code)
            {
                case 0x01:
                    reply = replyDone;
                    // The switch waits for the reply to be read; with no runnable firmware the
                    // device comes back as the bootloader.
                    switchAfterReply = (storedVersion != invalidVersionCode || ! config.bootloaderWithoutFirmware)
                                         ? DeviceMode::normal : DeviceMode::bootloader;
                    break;
                case 0x10: isValueReply = true; value = std::uint16_t (modelCodeValue); break;
                case 0x11: isValueReply = true; value = storedVersion; break;
                case 0x20:
                    if (! argumentChecked (argument)) { reply = replyMalformed; break; }
                    // Erasing removes the stored page, and the page number is recorded even if
                    // nothing was stored under it.
                    flash.erase (argument);
                    erasedPageNumbers.push_back (argument);
                    reply = replyDone;
                    break;
                // Marks the firmware invalid; restarting may then keep the device in the
                // bootloader.
                case 0x21: storedVersion = invalidVersionCode; reply = replyDone; break;
                case 0x27:
                    if (! argumentChecked (argument)) { reply = replyMalformed; break; }
                    storedVersion = std::uint16_t (argument);
                    reply = replyDone;
                    break;
                case 0x30:
                    if (! argumentChecked (argument)) { reply = replyMalformed; break; }
                    // takeCrcMismatchLocked is consulted only when the page is complete and its
                    // CRC matches, so a mismatch rule is spent only on a check that would have
                    // passed. A match advances pagePosition.
                    if (pageComplete && pageCrc (pageBuffer) == argument && ! takeCrcMismatchLocked())
                    {
                        reply = replyCrcMatches;
                        ++pagePosition;
                    }
                    else
                        reply = replyCrcDiffers;
                    break;
                case 0x37:
                    if (! argumentChecked (argument)) { reply = replyMalformed; break; }
                    if (! pageComplete) { reply = replyOutOfOrder; break; }
                    // The page is stored under the argument with its top bit cleared, while the
                    // argument is recorded as sent. The buffer stays complete, so the same page
                    // can be written again.
                    flash[argument & 0x7FFFFFFFu] = pageBuffer;
                    programmedWords.push_back (argument);
                    reply = replyDone;
                    break;
                case 0x38:
                {
                    std::array<std::uint32_t, 4> words {};
                    bool intact = true;
                    // Four words at offsets 4 to 16, each followed in the second half by its
                    // complement at offsets 20 to 32; any mismatch rejects the whole vector.
                    for (int i = 0; i < 4; ++i)
                    {
                        words[size_t (i)] = readWord (data + 4 + 4 * i);
                        intact = intact && readWord (data + 20 + 4 * i) == ~words[size_t (i)];
                    }
                    if (! intact) { reply = replyMalformed; break; }
                    iv = words;
                    // A new vector restarts the page count used by CRC mismatch rules.
                    afterIv = true;
                    pagePosition = 0;
                    reply = replyDone;
                    break;
                }
                default:
                {
                    // Page data: chunks 0x70 to 0x80 carry 15 words each, 0x81 the last word.
                    const int chunk = code - 0x70;
                    // Only codes 0x70 to 0x81 reach here, so chunk is 0 to 17. Chunk 0 starts a
                    // fresh page, discarding any earlier one.
                    if (chunk == 0)
                    {
                        pageBuffer.assign (pageWords, 0);
                        nextChunk = 0;
                        pageComplete = false;
                    }
                    // A chunk out of sequence, or any chunk before a chunk 0, resets the sequence:
                    // after chunk 3 follows chunk 1, the host must begin again at chunk 0.
                    if (chunk != nextChunk || pageBuffer.size() != size_t (pageWords))
                    {
                        nextChunk = 0;
                        pageComplete = false;
                        reply = replyOutOfOrder;
                        break;
                    }
                    if (chunk < lastChunkIndex)
                    {
                        for (int i = 0; i < chunkWords; ++i)
                            pageBuffer[size_t (chunk * chunkWords + i)] = readWord (data + 4 + 4 * i);
                        reply = replyChunkTaken;
                    }
                    else
                    {
                        // The last chunk carries one word, at offset 4, for the page's final
                        // position.
                        pageBuffer[pageWords - 1] = readWord (data + 4);
                        pageComplete = true;
                        reply = replyDone;
                    }
                    nextChunk = chunk + 1;
                    break;
                }
            }
        }

        // Value replies carry the value with its complement; without a fault the reply is well
        // formed.
        if (isValueReply)
            reply = valueReply (value);

        if (fault)
        {
            switch (fault->fault)
            {
                // No reply is queued and any unread one is dropped. A mode switch the command
                // started happens at once, since no read will trigger it.
                case CommandFault::noReply:
                    replies.erase (bootloaderIn);
                    if (switchAfterReply)
                    {
                        const auto target = *switchAfterReply;
                        switchAfterReply.reset();
                        leaveBusLocked (target);
                    }
                    return TransferOutcome::completed;
                // Only the first two bytes of the reply word are queued; a pending switch still
                // waits for them to be read.
                case CommandFault::shortReply:
                {
                    std::vector<std::uint8_t> bytes;
                    appendWord (bytes, reply);
                    bytes.resize (2);
                    queueReplyLocked (bootloaderIn, std::move (bytes));
                    return TransferOutcome::completed;
                }
                case CommandFault::wrongReply: reply = fault->replyWord; break;
                case CommandFault::badValueReply:
                    // The complement half gets its lowest bit flipped, so the halves no longer
                    // match: value 5 gives 0xFFFB0005 instead of 0xFFFA0005.
                    reply = (std::uint32_t (std::uint16_t (~value) ^ 0x0001u) << 16) | value;
                    break;
                case CommandFault::unplug: break;
            }
        }
        queueWordLocked (bootloaderIn, reply);
        return TransferOutcome::completed;
    }

    // The normal firmware's vendor interface: raw 32-bit command codes.
    SimulatedDevice::TransferOutcome SimulatedDevice::handleNormalMessageLocked (const std::uint8_t* data,
                                                                                std::size_t size)
    {
        // A message not exactly one word long gets the unknown word and is not recorded as a
        // command.
        if (size != 4)
        {
            queueWordLocked (normalIn, normalUnknown);
            return TransferOutcome::completed;
        }
        const std::uint32_t command = readWord (data);
        const std::uint8_t code = std::uint8_t (command);
        history.emplace_back (currentMode, code);

        std::optional<CommandFaultRule> fault;
        // Fault rules name one byte, so a command word with any higher bit set never meets a rule,
        // even though its low byte is recorded.
        if (command <= 0xFF)
            fault = takeCommandFaultLocked (code);
        if (fault && fault->fault == CommandFault::unplug)
        {
            leaveBusLocked (std::nullopt);
            return TransferOutcome::completed;
        }

        std::vector<std::uint32_t> words;
        switch (command)
        {
            case 0x10: words = { normalAck }; break;
            case 0x20:
                // The second word packs the version above the model code: version 0x0102 and model
                // 7 give 0x01020007.
                words = { normalAck, (std::uint32_t (storedVersion) << 16) | std::uint16_t (modelCodeValue) };
                break;
            case 0x31:
                words = { normalAck };
                // The device re-enumerates as the bootloader once the host has read the
                // acknowledgement.
                switchAfterReply = DeviceMode::bootloader;
                break;
            default: words = { normalUnknown }; break;
        }

        if (fault)
        {
            switch (fault->fault)
            {
                // As in the bootloader: no reply, and a pending switch happens at once.
                case CommandFault::noReply:
                    replies.erase (normalIn);
                    if (switchAfterReply)
                    {
                        const auto target = *switchAfterReply;
                        switchAfterReply.reset();
                        leaveBusLocked (target);
                    }
                    return TransferOutcome::completed;
                case CommandFault::wrongReply: words[0] = fault->replyWord; break;
                case CommandFault::badValueReply:   // the vendor interface has no value replies
                case CommandFault::shortReply:
                case CommandFault::unplug: break;
            }
        }

        std::vector<std::uint8_t> bytes;
        for (auto word : words)
            appendWord (bytes, word);
        // Cuts two bytes off the end: the 8-byte reply to 0x20 becomes 6 bytes and a one-word
        // reply 2.
        if (fault && fault->fault == CommandFault::shortReply)
            bytes.resize (bytes.size() - 2);
        queueReplyLocked (normalIn, std::move (bytes));
        return TransferOutcome::completed;
    }
}
