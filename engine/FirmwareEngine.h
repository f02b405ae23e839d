#pragma once
// The one object through which the interface reaches the engine. It owns the worker and offers the
// detection, the firmware list, the two kinds of update, the check of a local firmware file, the
// offline download link and the last error text.
//
// Every call belongs on the message thread, and only while no update runs: the worker uses the same
// fields without locks, and its modal progress window keeps the interface from calling in
// meanwhile. Detection and the list block the calling thread; the two starts return at once and the
// result arrives later through the completion callbacks.
#include "engine/firmware/FirmwareVersion.h"
#include "engine/upgrader/FirmwareUpgrader.h"

#include <juce_core/juce_core.h>

#include <memory>

namespace Brevalt
{
    // One detection as the interface sees it.
    struct DeviceInfo
    {
        int model = DeviceModels::none;         // 1 or 16; 0 when nothing (known) was detected
        FirmwareVersion firmware;               // invalid when detection failed
        bool inBootloader = false;              // reached through its USB bootloader
        bool legacyFirmware = false;            // answered only the legacy version query
        bool multipleDevices = false;           // more than one device is connected
        bool detectedWithErrors = false;        // detection failed with a text other than "No device found"
        bool usbAccessDenied = false;           // a device is there that this user may not open over USB
    };

    class FirmwareEngine
    {
    public:
        // The callbacks, in order: firmware update, custom-click upload, custom-click deletion.
        // Build it on the message thread.
        FirmwareEngine (CompletionCallback firmwareUpdateDone, CompletionCallback clickUploadDone,
                        CompletionCallback clickDeleteDone);
        // Stops a running worker (waiting up to a second) and closes the device links.
        ~FirmwareEngine();

        FirmwareEngine (const FirmwareEngine&) = delete;
        FirmwareEngine& operator= (const FirmwareEngine&) = delete;

        // Detects the device and describes it; never fails (a failed detection gives model 0).
        DeviceInfo getDeviceInfo();

        // Checks that the device is the one detected, then downloads its list of release versions.
        // On true versionTexts holds them, newest first; on false it is untouched and getLastError
        // tells why.
        bool getAvailableFirmwares (juce::StringArray& versionTexts);

        // Starts an online update to the list entry with exactly this version text; returns at once.
        void startUpdateToVersion (const juce::String& versionText);

        // Starts an update from a local firmware file (its full path); returns at once.
        void startOfflineUpdate (const juce::String& filePath);

        // Checks a local firmware file by its name: see FirmwareStore::inspectFirmwareFile.
        bool inspectFirmwareFile (const juce::File& file, int& modelOut, FirmwareVersion& versionOut) const;

        // Where the user can download the newest firmware of the detected model by hand.
        juce::String getOfflineDownloadUrl() const;

        juce::String getLastError() const;

        // True from the start of an operation until its result has been handed back: the worker
        // runs, or its progress window is still up.
        bool isOperationRunning() const;

        // The worker itself, for tests and for the later custom-click operations.
        FirmwareUpgrader& getUpgrader() noexcept { return *upgrader; }

    private:
        void launchWorker();

        std::unique_ptr<FirmwareUpgrader> upgrader;
    };
}
