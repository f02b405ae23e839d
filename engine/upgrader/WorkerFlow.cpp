// The order of one device operation on the worker thread, and its hand-back to the message thread.
//
// A stop request (only the framework sets one) ends the operation at the next check without a new
// error text; the common end still runs, so that a device left in its bootloader is brought back.
#include "engine/upgrader/FirmwareUpgrader.h"

namespace Brevalt
{
    namespace
    {
        constexpr int bootloaderPolls = 30;
        constexpr std::uint32_t enterBootloaderCommand = 0x31;
    }

    void FirmwareUpgrader::run()
    {
        // An operation counts as successful only once it reaches its own success point.
        succeeded = false;
        // Chosen before the device check: a launch the check stops reports to its own callback, not
        // to the previous launch's.
        operation = requestedOperation();

        // A device that changed since the user chose is not touched at all.
        if (checkDeviceUnchanged())
            runOnCheckedDevice();

        // A custom-click request belongs to this launch alone, however it ended: left pending, it
        // would be run by the next launch, whatever that launch was meant to do.
        customClickSlot = 0;
        customClickPending = false;
    }

    void FirmwareUpgrader::runOnCheckedDevice()
    {
        if (operation == Operation::firmwareUpdate)
            updateFirmware();
        else
            runCustomClickRequest();

        if (! succeeded && bootloaderLink->connectBootloader() == LinkStatuses::ok)
        {
            // The user is told why the operation failed; a probe that fails after this restart
            // would otherwise put its own text ("No device found") in place of that reason.
            const auto failureText = lastError;
            restartToNormalFirmware (false, nullptr, false, {});
            lastError = failureText;
        }

        releaseDevice();
    }

    void FirmwareUpgrader::updateFirmware()
    {
        juce::String targetVersion;

        if (offlineFile.isNotEmpty())
        {
            reportStatus ("Loading firmware file " + juce::File (offlineFile).getFileName() + "...");
            if (! loadOfflineFile() || threadShouldExit())
                return;
            targetVersion = store.getFileVersion().text;
        }
        else
        {
            reportStatus ("Connecting to download service...");
            reportProgress (0.0);
            if (! downloadFirmwareList())
                return;
            reportProgress (1.0);

            // The index was chosen on the list the user saw; the list just downloaded may differ.
            // Installing whatever now stands at that index would put a version on the device the
            // user never chose.
            const auto versions = store.getAvailableVersions();
            if (selectedIndex < 0 || selectedIndex >= versions.size() || versions[selectedIndex] != selectedVersion)
            {
                lastError = "This firmware version is invalid, please select a valid version";
                return;
            }
            targetVersion = versions[selectedIndex];
            if (threadShouldExit())
                return;

            reportStatus ("Downloading firmware " + targetVersion + "...");
            if (! downloadSelectedFirmware (targetVersion) || threadShouldExit())
                return;
        }

        reportStatus ("Verifying firmware " + targetVersion + "...");
        if (! enterBootloader() || ! verifyFirmware (targetVersion) || threadShouldExit())
            return;

        reportStatus ("Updating device firmware to " + targetVersion + "...");
        if (! programFirmware (targetVersion) || threadShouldExit())
            return;

        reportStatus ("Waiting for device to restart...");
        int restartStatus = LinkStatuses::ok;
        if (! restartToNormalFirmware (true, &restartStatus, true, targetVersion))
        {
            if (restartStatus != LinkStatuses::ok)
                lastError = "Upgrade was successful, but failed to restart the device: " + errorTextForStatus (restartStatus);
            else
                lastError = "Update was successful, but failed to reconnect to the device after restarting";
            return;
        }
        if (threadShouldExit())
            return;

        FirmwareVersion target;
        target.setFromText (targetVersion);
        if (target.code != firmwareCode)
        {
            lastError = "Update was successful, but the device did not restart with the correct firmware version";
            return;
        }

        reportProgress (1.0);
        succeeded = true;
    }

    bool FirmwareUpgrader::enterBootloader()
    {
        reportProgress (0.0);
        if (connectionMode == ConnectionMode::usbBootloader)
            return true;

        if (connectionMode == ConnectionMode::midiSysEx)
        {
            // A link that is not connected sends nothing; the polls below then find no bootloader.
            midi.requestBootloader();
        }
        else if (! normalLink->sendNormalCommand (enterBootloaderCommand))
        {
            lastError = "Failed to communicate with the device over USB, please try again";
            return false;
        }

        for (int attempt = 0;; ++attempt)
        {
            wait (modeSwitchPollMs);
            if (threadShouldExit())
                return false;

            const auto fraction = attempt * 0.02;
            if (fraction < 0.1)
                reportProgress (fraction);

            const auto status = bootloaderLink->connectBootloader();
            if (status == LinkStatuses::ok)
                break;
            if (stopsForMissingUsbAccess (*bootloaderLink))
                return false;
            if (status != LinkStatuses::deviceGone)
            {
                lastError = errorTextForStatus (status);
                return false;
            }
            if (attempt == bootloaderPolls - 1)
            {
                lastError = "Failed to connect to the device in bootloader mode, is your device showing 'rdy' or has a green light on?";
                return false;
            }
        }

        const auto modelBefore = getModel();
        if (! detectDevice (true))
            return false;
        if (model != modelBefore)
        {
            lastError = "It seems the bootloader of your device is corrupt, please contact support";
            return false;
        }
        if (threadShouldExit())
            return false;

        reportProgress (0.1);
        return true;
    }

    bool FirmwareUpgrader::downloadFirmwareList()
    {
        const auto error = store.downloadList (getModel(), includeBeta, includeAlpha);
        if (error.isNotEmpty())
        {
            lastError = error;
            return false;
        }
        return true;
    }

    void FirmwareUpgrader::threadComplete (bool)
    {
        const auto text = succeeded ? juce::String() : lastError;

        const auto& callback = operation == Operation::customClickDelete ? clickDeleteDoneCallback
                             : operation == Operation::customClickUpload ? clickUploadDoneCallback
                                                                         : firmwareDoneCallback;
        if (callback)
            callback (succeeded, text);

        getAlertWindow()->setName ("Firmware update in progress");
    }
}
