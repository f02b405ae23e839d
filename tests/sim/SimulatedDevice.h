#pragma once
// The simulated device: one model of a Tactorel or Ostrel II as the tool meets it, shared by every
// side through which the tests reach it (USB through umockdev in SimulatedUsbBus, USB-MIDI through
// simulated ports). It keeps the device's state (model, stored firmware version, flash pages, the
// AES initialisation vector), plays the device's side of the bootloader and normal-mode USB
// protocols, switches between its modes the way the hardware does (it leaves the bus and comes
// back in its new form after a short delay), and misbehaves on demand through a fault plan.
//
// Threads: the USB side calls in from umockdev's ioctl thread, tests from their own thread, mode
// changes run on the device's own thread; every member takes the device's lock, so all of them may
// be called from any thread. Mode and end observers are called on the device's thread, the command
// observer on the thread that delivered the command, all without the lock held.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace Brevalt::Sim
{
    enum class DeviceMode
    {
        absent,     // not on the bus (unplugged, or between leaving and coming back)
        normal,     // running its normal firmware: USB-MIDI ports plus the vendor interface
        bootloader  // running its USB bootloader
    };

    const char* modeName (DeviceMode mode);

    // ---- how the device presents itself on USB in one mode ----------------------------------------
    struct UsbEndpointLayout
    {
        static constexpr std::uint8_t bulk = 2;
        static constexpr std::uint8_t interrupt = 3;

        std::uint8_t address = 0;          // bit 7 set: IN
        std::uint8_t transferType = bulk;  // bits 0-1 of bmAttributes
        std::uint16_t maxPacketSize = 64;
    };

    struct UsbInterfaceLayout
    {
        std::uint8_t number = 0;
        std::uint8_t alternateSetting = 0;
        std::uint8_t interfaceClass = 0xFF;
        std::uint8_t interfaceSubClass = 0;
        std::uint8_t interfaceProtocol = 0;
        std::vector<UsbEndpointLayout> endpoints;
    };

    struct UsbLayout
    {
        std::uint16_t vendorId = 0;
        std::uint16_t productId = 0;
        std::uint8_t configurationValue = 1;     // the active configuration
        // Further configurations the device offers, each with the same interfaces.
        std::vector<std::uint8_t> otherConfigurations;
        // In descriptor order; alternate settings of one interface follow each other.
        std::vector<UsbInterfaceLayout> interfaces;
    };

    // The bootloader's layout: vendor-class interface 0 with bulk OUT 0x01 and bulk IN 0x81.
    UsbLayout bootloaderUsbLayout (std::uint16_t vendorId, std::uint16_t productId);
    // The normal firmware's layout: audio control and MIDI streaming interfaces, then the vendor
    // interface (bulk OUT 0x03, bulk IN 0x83) at the given interface number.
    UsbLayout normalUsbLayout (std::uint16_t vendorId, std::uint16_t productId, std::uint8_t vendorInterface);
    // Older normal firmware without the vendor interface: audio control and MIDI streaming only, so
    // that the device is reached over USB-MIDI.
    UsbLayout midiOnlyUsbLayout (std::uint16_t vendorId, std::uint16_t productId);

    // ---- faults on demand ------------------------------------------------------------------------
    enum class CommandFault
    {
        unplug,          // the command arrives, then the device drops off the bus before replying
        noReply,         // the command arrives and is never answered (the host's read times out)
        shortReply,      // the reply comes with fewer bytes than the host asks for
        wrongReply,      // the reply word is replaced by `CommandFaultRule::replyWord`
        badValueReply    // a value reply whose halves are not complements of each other
    };

    struct CommandFaultRule
    {
        std::uint8_t command = 0;                // bootloader code, or normal-mode raw code
        CommandFault fault = CommandFault::noReply;
        std::optional<DeviceMode> onlyIn;        // the mode the rule applies in; unset: either
        std::uint32_t replyWord = 0;             // for wrongReply
        int times = -1;                          // how often it strikes; -1: every time
        int passBefore = 0;                      // matching commands let through before it strikes
    };

    struct CrcMismatchRule
    {
        // The page's position in the current pass: the pass starts when the device enters its
        // bootloader and again when it receives an initialisation vector; the position moves on
        // with each CRC check the device accepts, so a resent page keeps its position.
        int pagePosition = 0;
        int times = 1;                           // -1: every time
        bool onlyAfterIv = false;                // only in the programming pass
    };

    struct FaultPlan
    {
        int unplugAtTransfer = 0;                // 1-based over all bulk transfers from when the plan is set; 0 off
        int hangAtTransfer = 0;                  // that transfer is never completed (the host times out); 0 off
        std::vector<CommandFaultRule> commandFaults;
        std::vector<CrcMismatchRule> crcMismatches;
        bool setConfigurationFails = false;      // SET_CONFIGURATION answered with EPIPE
        bool claimFails = false;                 // CLAIMINTERFACE answered with EBUSY (held by another driver)
    };

    // ---- the device ------------------------------------------------------------------------------
    class SimulatedDevice
    {
    public:
        static constexpr std::uint16_t invalidVersionCode = 0xFFFF;
        static constexpr int pageWords = 256;

        struct Setup
        {
            int modelCode = 16;
            std::uint16_t firmwareCode = 0x0205;   // stored firmware version; 0xFFFF: none
            DeviceMode mode = DeviceMode::normal;
            std::uint16_t vendorId = 0;            // 0: the first row of the accepted USB ids
            std::uint16_t bootloaderProductId = 0; // 0: the first row's product id
            std::uint16_t normalProductId = 0;     // 0: the second row's product id
            std::uint8_t normalVendorInterface = 2;
            // How long the device is gone when it re-enumerates in its other mode.
            std::chrono::milliseconds reEnumerationDelay { 20 };
            // A restart into normal firmware with no stored version comes back in the bootloader.
            bool bootloaderWithoutFirmware = true;
            // Replaces the layout of a mode (qualification tests); unset: the standard one.
            std::optional<UsbLayout> bootloaderLayout;
            std::optional<UsbLayout> normalLayout;
            std::string serial = "SIM0001";
        };

        using ModeObserver = std::function<void (DeviceMode previous, DeviceMode current)>;

        SimulatedDevice();
        explicit SimulatedDevice (Setup setup);
        ~SimulatedDevice();

        SimulatedDevice (const SimulatedDevice&) = delete;
        SimulatedDevice& operator= (const SimulatedDevice&) = delete;

        // -- state ---------------------------------------------------------------------------------
        DeviceMode mode() const;
        // Counts every arrival on the bus; a handle opened on an earlier arrival is stale.
        int enumeration() const;
        // Mode and enumeration read together.
        struct BusState { DeviceMode mode; int enumeration; };
        BusState busState() const;
        int modelCode() const;
        void setModelCode (int code);
        std::uint16_t firmwareCode() const;
        void setFirmwareCode (std::uint16_t code);
        const Setup& setup() const { return config; }
        UsbLayout usbLayout (DeviceMode mode) const;

        // Flash as the bootloader left it: page number to its 256 words (absent: erased/never written).
        std::map<std::uint32_t, std::vector<std::uint32_t>> flashPages() const;
        void setFlashPage (std::uint32_t pageNumber, std::vector<std::uint32_t> words);
        // Page words of "program page" in the order received (bit 31 as sent).
        std::vector<std::uint32_t> programmedPageWords() const;
        // Page numbers of "erase empty page" in the order received.
        std::vector<std::uint32_t> erasedPages() const;
        std::optional<std::array<std::uint32_t, 4>> initialisationVector() const;
        // Command codes received, in order, with the mode they arrived in.
        std::vector<std::pair<DeviceMode, std::uint8_t>> receivedCommands() const;
        // Every bulk OUT message as it arrived on the wire.
        struct BulkMessage
        {
            DeviceMode mode;
            std::uint8_t endpoint;
            std::vector<std::uint8_t> bytes;
        };
        std::vector<BulkMessage> receivedMessages() const;
        void clearHistory();

        // -- faults --------------------------------------------------------------------------------
        void setFaultPlan (FaultPlan plan);
        FaultPlan faultPlan() const;

        // -- mode switches -------------------------------------------------------------------------
        // These two leave the bus at once and arrive in the new mode after the re-enumeration delay.
        void enterBootloader();          // what the normal firmware does when asked to
        void restartToNormalFirmware();  // what the bootloader does when asked to
        void unplug();                   // leaves at once, for good, until plugIn
        void plugIn (DeviceMode newMode);// leaves if present, arrives at once in the mode
        // Waits for the device to be in the mode (and for the observers of that change to have
        // run); false when the time ran out. The observers put the device on the bus and its ports
        // on the sequencer, which on a loaded machine can take long: the default is generous.
        bool waitForMode (DeviceMode wanted, std::chrono::milliseconds timeout = std::chrono::seconds (30)) const;

        // Observers learn of every mode change, on the device's thread, in order; an observer added
        // later does not hear of earlier changes. Returns an id for removeModeObserver, which waits
        // for a running observer to return (so it must not be called from inside one).
        int addModeObserver (ModeObserver observer);
        void removeModeObserver (int id);

        // Called once, on the destroying thread, when the device is destroyed: after it has left the
        // bus and the mode observers have heard of that. Whoever follows the device drops it here.
        using EndObserver = std::function<void()>;
        int addEndObserver (EndObserver observer);
        void removeEndObserver (int id);

        // Learns of each command the device receives (a bootloader command, or a command on the
        // normal firmware's vendor interface; its code as receivedCommands records it, with the
        // mode it arrived in) before the device handles it, so before its reply can be read. Called
        // synchronously on the thread that delivered the command (umockdev's ioctl thread for a
        // transfer of the tool), without the device's lock held: it may call the device's members,
        // and whatever it does, the command's transfer waits for. A message the device cannot take
        // as a command (unframed, of the wrong size) is not reported. One observer at a time: a new
        // one replaces the one before, an empty one removes it; the one replaced may still be
        // running on a transfer's thread when this returns.
        using CommandObserver = std::function<void (DeviceMode mode, std::uint8_t command)>;
        void setCommandObserver (CommandObserver observer);

        // -- the device's side of a USB bulk transfer (called by the USB side) ----------------------
        enum class TransferOutcome { completed, gone, pending };

        // A bulk transfer submitted on an endpoint of the current enumeration. An OUT transfer is
        // taken in whole (completed), never taken (pending: the host times out), or meets a device
        // that has left the bus (gone).
        TransferOutcome bulkOut (int enumerationSeen, std::uint8_t endpoint, const std::uint8_t* data, std::size_t size);
        // Registers an IN transfer (it counts for unplugAtTransfer when submitted); gone when the
        // device has left the bus.
        TransferOutcome bulkInSubmitted (int enumerationSeen, std::uint8_t endpoint);
        // Polled until it completes: the reply bytes (at most maxSize) when one is queued.
        TransferOutcome bulkInPoll (int enumerationSeen, std::uint8_t endpoint, std::size_t maxSize,
                                    std::vector<std::uint8_t>& replyOut);
        // An IN transfer the host gave up on (time-out): a queued-later reply stays for the next one.
        void bulkInCancelled (int enumerationSeen, std::uint8_t endpoint);

        // The lock behind every member. Members take it themselves: never call one while holding it.
        // A caller holds it only to order its own work against the device's (the device changes
        // nothing while it is held).
        std::mutex& lock() const { return mutex; }

    private:
        struct PendingChange
        {
            DeviceMode target;
            std::chrono::steady_clock::time_point due;
        };

        void leaveBusLocked (std::optional<DeviceMode> comeBackAs);
        void arriveLocked (DeviceMode newMode);
        // Counts a submitted transfer against the plan: gone, pending (hung) or completed.
        TransferOutcome countTransferLocked();
        std::optional<CommandFaultRule> takeCommandFaultLocked (std::uint8_t command);
        bool takeCrcMismatchLocked();
        void queueReplyLocked (std::uint8_t endpoint, std::vector<std::uint8_t> bytes);
        void queueWordLocked (std::uint8_t endpoint, std::uint32_t word);
        TransferOutcome handleBootloaderMessageLocked (const std::uint8_t* data, std::size_t size);
        TransferOutcome handleNormalMessageLocked (const std::uint8_t* data, std::size_t size);
        void threadMain();

        Setup config;
        mutable std::mutex mutex;
        mutable std::condition_variable changed;

        DeviceMode currentMode = DeviceMode::absent;
        int arrivals = 0;
        int modelCodeValue = 0;
        std::uint16_t storedVersion = invalidVersionCode;
        std::map<std::uint32_t, std::vector<std::uint32_t>> flash;
        std::vector<std::uint32_t> programmedWords;
        std::vector<std::uint32_t> erasedPageNumbers;
        std::optional<std::array<std::uint32_t, 4>> iv;
        std::vector<std::pair<DeviceMode, std::uint8_t>> history;
        std::vector<BulkMessage> messages;

        // Bootloader page assembly: words received so far, and the next chunk code expected.
        std::vector<std::uint32_t> pageBuffer;
        int nextChunk = 0;
        bool pageComplete = false;
        int pagePosition = 0;
        bool afterIv = false;

        FaultPlan plan;
        int transfersSincePlan = 0;

        std::map<std::uint8_t, std::vector<std::uint8_t>> replies;   // IN endpoint to its reply packet
        std::set<std::uint8_t> hungInEndpoints;                       // an IN transfer there never completes
        std::optional<DeviceMode> switchAfterReply;                   // restart once the reply is read

        std::optional<PendingChange> pending;
        std::vector<std::pair<DeviceMode, DeviceMode>> changesToAnnounce;
        int announcedChanges = 0;
        int recordedChanges = 0;
        std::map<int, ModeObserver> observers;
        std::map<int, EndObserver> endObservers;
        CommandObserver commandObserver;
        int nextObserverId = 1;
        std::mutex observerMutex;
        bool stopping = false;
        std::thread worker;
    };
}
