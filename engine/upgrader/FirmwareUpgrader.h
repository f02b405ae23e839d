#pragma once
// The engine's one worker object. It owns everything needed to reach a device (the bootloader
// link, the normal-mode link, the USB-MIDI system-exclusive link), the firmware store, the
// custom-click sample and the three completion callbacks, and it is the thread, with its modal
// progress window, in which one device operation runs.
//
// Its code is split by concern:
//   FirmwareUpgrader.cpp   the object: construction, destruction, accessors, releaseDevice
//   BootloaderSteps.cpp    the bootloader steps, their retries and the texts of failed exchanges
//   DeviceDetection.cpp    detectDevice with its probes, and the rules built on detection
//   StoreLoading.cpp       bringing the update's firmware file into the store
//   WorkerFlow.cpp         run: the operation's choice, the device check, the firmware update, the
//                          common end; the bootloader entry, the list download and the hand-back
//   FirmwarePasses.cpp     the verification and programming passes
//   DeviceRestart.cpp      the restart into normal firmware and the usage report
//   CustomClicks.cpp       which operation a launch was asked for; uploading the click sample into
//                          a click slot, and clearing all four
//
// Threads: the fields take no lock. The message thread uses them between operations (the facade's
// calls, threadComplete); the worker uses them only inside run, while the progress window is modal
// and the interface cannot call in.
#include "engine/firmware/FirmwareVersion.h"
#include "engine/midi/MIDISysExComm.h"
#include "engine/store/FirmwareStore.h"
#include "engine/upgrader/CustomClickSample.h"
#include "engine/usb/UsbLink.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

namespace Brevalt
{
    // Tells the interface how an operation ended: success, and the user text when it failed.
    using CompletionCallback = std::function<void (bool success, juce::String errorText)>;

    // How the last detection reached the device.
    enum class ConnectionMode : int
    {
        none = 0,           // no device detected
        midiSysEx = 1,      // normal firmware, over USB-MIDI system-exclusive messages
        usbNormal = 2,      // normal firmware, over its USB vendor interface
        usbBootloader = 3   // the device's USB bootloader
    };

    // What the worker's current or last launch was asked to do; it selects the completion callback.
    enum class Operation : int
    {
        none = 0,
        firmwareUpdate = 1,
        customClickUpload = 2,
        customClickDelete = 3
    };

    class FirmwareUpgrader : public juce::ThreadWithProgressWindow
    {
    public:
        static constexpr int pageWordCount = 256;
        using PageWords = std::array<std::uint32_t, pageWordCount>;

        // One bootloader command and its reply (for page data, a series of them). It writes the link
        // status of its last exchange into a status variable of its caller and answers true only
        // when that exchange worked and the reply was the expected one.
        using Step = std::function<bool()>;

        // The labels the sequences pass to runStep with each step.
        struct StepLabels
        {
            static constexpr const char* sendAesIv = "send AES IV";
            static constexpr const char* eraseFirmwareVersion = "erase FW version";
            static constexpr const char* sendPageData = "send page data";
            static constexpr const char* checkCrc = "check CRC";
            static constexpr const char* programPage = "program page";
            static constexpr const char* eraseEmptyPage = "erase empty page";
            static constexpr const char* writeFirmwareVersion = "write FW version";
            static constexpr const char* restartToNormalFirmware = "restart to normal firmware";
        };

        // The bootloader's replies to the steps.
        struct BootloaderReplies
        {
            static constexpr std::uint32_t done = 0xC0;
            static constexpr std::uint32_t chunkTaken = 0xC1;
            static constexpr std::uint32_t crcMatches = 0xC7;
            static constexpr std::uint32_t crcDiffers = 0xD7;
        };

        // Build it on the message thread (it builds its progress window and the MIDI link there).
        // When no normal-mode link is given the upgrader creates and owns one.
        FirmwareUpgrader (CompletionCallback firmwareDone, CompletionCallback clickUploadDone,
                          CompletionCallback clickDeleteDone, UsbLink* normalModeLink = nullptr);
        ~FirmwareUpgrader() override;

        FirmwareUpgrader (const FirmwareUpgrader&) = delete;
        FirmwareUpgrader& operator= (const FirmwareUpgrader&) = delete;

        //--- the object (FirmwareUpgrader.cpp) --------------------------------------------------------
        // Closes the USB handles of both links; libusb stays initialised and the MIDI ports open.
        void releaseDevice();

        bool isInBootloader() const noexcept { return connectionMode == ConnectionMode::usbBootloader; }
        // 1 or 16, every other value 0.
        int getModel() const noexcept;
        // The invalid version when the code is 0xFFFF or no version's code.
        FirmwareVersion getCurrentFirmware() const;

        // What the progress window shows goes through these two, so that an observer can follow it.
        void reportProgress (double fraction);
        void reportStatus (const juce::String& text);

        //--- bootloader steps (BootloaderSteps.cpp) ---------------------------------------------------
        // Calls the step up to three times, at once, until it answers true.
        bool runStep (juce::String label, Step step);

        // Delivers one page and lets the bootloader test its CRC: 0xC7 (match) or 0xD7 (mismatch)
        // when both steps worked; 0 when one failed, with the user text in error.
        std::uint32_t sendPage (const PageWords& words, std::uint32_t crc, juce::String& error);

        // Writing (not verifying) a page: a CRC mismatch is worth sending the page once more. True
        // when the bootloader accepted it; false with lastError set: the failed step's text, or
        // invalidCrcText followed by the support information and ")" after a second mismatch.
        bool sendPageResendingOnce (const PageWords& words, std::uint32_t crc, const juce::String& invalidCrcText);

        // The user sentence for a failed exchange's link status, with the bootloader link's support
        // information where it helps.
        juce::String errorTextForStatus (int status) const;

        // The steps. Each refers to the caller's variables, which must outlive it.
        Step sendAesIvStep (int& status, std::array<std::uint32_t, 4> iv);
        Step eraseFirmwareVersionStep (int& status);
        Step sendPageDataStep (int& status, const PageWords* words);
        Step checkCrcStep (int& status, std::uint32_t crc, std::uint32_t& reply);
        Step programPageStep (int& status, std::uint32_t pageWord);
        Step eraseEmptyPageStep (int& status, std::uint32_t pageNumber);
        Step writeFirmwareVersionStep (int& status, std::uint16_t versionCode);
        Step restartToNormalFirmwareStep (int& status);

        //--- detection (DeviceDetection.cpp) ---------------------------------------------------------
        // Finds the connected device: its bootloader first, then (unless bootloaderOnly) the normal
        // firmware's vendor interface, then its USB-MIDI ports. True when a device was reached.
        // A device this user may not open over USB stops it at once (see usbAccessDenied).
        bool detectDevice (bool bootloaderOnly);
        bool probeNormalUsb();
        bool probeMidi();
        // Valid right after a successful detectDevice.
        bool isLegacyFirmware() const;
        bool hasMultipleDevices();
        // Detects again; false, with a "please start over" text, when the device changed.
        bool checkDeviceUnchanged();
        // True when the link's last open met a device this user may not open; usbAccessDenied and
        // lastError then say so.
        bool stopsForMissingUsbAccess (const UsbLink& link);
        // Tells the user how to be allowed to open the device.
        static juce::String usbAccessDeniedText();

        //--- the update's firmware file (StoreLoading.cpp) ---------------------------------------------
        // Downloads the firmware of a version of the store's list, with progress. On false lastError
        // holds the user text.
        bool downloadSelectedFirmware (const juce::String& versionText);
        // Loads offlineFile and checks that it is for the detected model. On false lastError holds
        // the user text.
        bool loadOfflineFile();

        //--- the passes (FirmwarePasses.cpp) ----------------------------------------------------------
        // Lets the bootloader test the CRC of every page of the loaded file; writes nothing.
        bool verifyFirmware (const juce::String& versionText);
        // Sends the initialisation vector, erases the stored version, programs every page, erases
        // the pages the file lacks and writes versionText's code as the stored version.
        bool programFirmware (const juce::String& versionText);

        //--- restart and usage report (DeviceRestart.cpp) ---------------------------------------------
        // Restarts the device into its normal firmware and waits until a normal-mode probe reads it.
        // statusOut, when given, gets the restart command's failing link status, else 0.
        bool restartToNormalFirmware (bool showProgress, int* statusOut, bool sendStatistics,
                                      juce::String targetVersion);
        // Reports the finished update to the firmware service; every failure is silent.
        void sendUsageStatistics (juce::String targetVersion);

        //--- the worker's flow (WorkerFlow.cpp) ----------------------------------------------------
        // Downloads the list of the detected model into the store. On false lastError holds the text.
        bool downloadFirmwareList();
        // Switches the device into its USB bootloader and detects it there.
        bool enterBootloader();
        // The firmware update from the list download (or local file) to the final version check.
        void updateFirmware();
        // Hands the result to the finished operation's callback; message thread.
        void threadComplete (bool userPressedCancel) override;
        //--- custom clicks (CustomClicks.cpp) --------------------------------------------------------
        // Runs the pending request as operation says: the deletion of all four slots, or an upload
        // for customClickSlot 1 to 4. Any other slot does nothing on the device and fails the upload
        // with its own text. run clears the request when the launch ends, whatever the outcome, so
        // that no later launch takes it up again.
        void runCustomClickRequest();
        // Writes the eight pages of the sample into the slot named by customClickSlot (1 to 4).
        // False with lastError set when a step failed, or unchanged after a stop request.
        bool uploadCustomClickSlot();
        // The upload branch: the slot, then the restart into the normal firmware.
        void uploadCustomClick();
        // The deletion branch: slots 1 to 4 with the (silent) sample, then the restart.
        void deleteCustomClicks();
        // The restart that ends both branches; on failure the text says what was done before it.
        void restartAfterCustomClicks (const juce::String& whatWasDone);

        //--- fields, in order ------------------------------------------------------------------------
        // Set by run alone, from requestedOperation, as a launch begins (before the device check).
        Operation operation = Operation::none;
        std::unique_ptr<UsbLink> bootloaderLink;
        FirmwareStore store;
        MIDISysExComm midi;
        // Never null after construction.
        UsbLink* normalLink = nullptr;
        bool ownsNormalLink = false;
        CustomClickSample customClick;
        CompletionCallback firmwareDoneCallback;
        CompletionCallback clickUploadDoneCallback;
        CompletionCallback clickDeleteDoneCallback;
        int selectedIndex = -1;
        // The version text the user was offered for selectedIndex: the worker installs the entry
        // at that index only while it still carries this text.
        juce::String selectedVersion;
        juce::String offlineFile;
        int customClickSlot = 0;
        bool customClickPending = false;
        juce::String lastError;
        bool includeBeta = false;
        bool includeAlpha = false;
        int model = 0;
        std::uint16_t firmwareCode = FirmwareVersion::invalidCode;
        ConnectionMode connectionMode = ConnectionMode::none;
        // The last detection stopped at a device with an accepted USB id that this user may not
        // open (on Linux: no udev rule). Nothing was asked of it, over USB or MIDI.
        bool usbAccessDenied = false;
        bool succeeded = true;

        // The pause between two looks for a device that is switching between its bootloader and its
        // normal firmware (30 looks at most each way). Tests against a simulated device, which
        // switches in milliseconds, shorten it.
        int modeSwitchPollMs = 200;

        // Follow every progress value and status text the worker gives its window (called on the
        // worker thread); unset in the tool.
        std::function<void (double)> progressObserver;
        std::function<void (const juce::String&)> statusObserver;

    protected:
        // The worker's body: one operation, from its choice and the device check to the release of
        // the handles.
        void run() override;

    private:
        // What this launch was asked to do (CustomClicks.cpp): no pending custom-click request is a
        // firmware update; a pending one with customClickSlot 5 is the deletion, any other slot an
        // upload (which fails for a slot outside 1 to 4).
        Operation requestedOperation() const;
        // The operation on a device that passed the check, then the recovery restart and release.
        void runOnCheckedDevice();
        // A step that sends one command with a 32-bit argument and expects reply 0xC0.
        Step commandWithArgumentStep (int& status, std::uint8_t code, std::uint32_t argument);
        // A step that sends one bare command and expects reply 0xC0.
        Step bareCommandStep (int& status, std::uint8_t code);
        void colourProgressWindow();
        // The loaded file has at least one page and holds every page record it announces.
        bool hasPagesToWrite() const;
    };
}
