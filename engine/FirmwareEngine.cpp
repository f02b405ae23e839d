#include "engine/FirmwareEngine.h"

#include "engine/Settings.h"

namespace Brevalt
{
    FirmwareEngine::FirmwareEngine (CompletionCallback firmwareUpdateDone, CompletionCallback clickUploadDone,
                                    CompletionCallback clickDeleteDone)
        : upgrader (std::make_unique<FirmwareUpgrader> (std::move (firmwareUpdateDone), std::move (clickUploadDone),
                                                        std::move (clickDeleteDone)))
    {
    }

    FirmwareEngine::~FirmwareEngine() = default;

    DeviceInfo FirmwareEngine::getDeviceInfo()
    {
        DeviceInfo info;
        if (! upgrader->detectDevice (false))
        {
            // Only a device that was found but would not answer counts as an error; one the user
            // may not open is a case of its own. The handles stay as the failed detection left them.
            info.usbAccessDenied = upgrader->usbAccessDenied;
            info.detectedWithErrors = ! info.usbAccessDenied && upgrader->lastError != "No device found";
            return info;
        }

        info.model = upgrader->getModel();
        info.legacyFirmware = upgrader->isLegacyFirmware();
        info.firmware = upgrader->getCurrentFirmware();
        info.inBootloader = upgrader->isInBootloader();
        // Last: looking for a second device runs probes of its own.
        info.multipleDevices = upgrader->hasMultipleDevices();

        upgrader->releaseDevice();
        return info;
    }

    bool FirmwareEngine::getAvailableFirmwares (juce::StringArray& versionTexts)
    {
        if (! upgrader->checkDeviceUnchanged())
            return false;

        // The interface offers release versions only.
        upgrader->includeBeta = false;
        upgrader->includeAlpha = false;

        const bool downloaded = upgrader->downloadFirmwareList();
        if (downloaded)
            versionTexts = upgrader->store.getAvailableVersions();

        upgrader->releaseDevice();
        return downloaded;
    }

    void FirmwareEngine::startUpdateToVersion (const juce::String& versionText)
    {
        upgrader->offlineFile.clear();
        upgrader->selectedIndex = upgrader->store.getAvailableVersions().indexOf (versionText, false);
        upgrader->selectedVersion = versionText;
        launchWorker();
    }

    void FirmwareEngine::startOfflineUpdate (const juce::String& filePath)
    {
        upgrader->offlineFile = filePath;
        launchWorker();
    }

    bool FirmwareEngine::inspectFirmwareFile (const juce::File& file, int& modelOut, FirmwareVersion& versionOut) const
    {
        return upgrader->store.inspectFirmwareFile (file, modelOut, versionOut);
    }

    juce::String FirmwareEngine::getOfflineDownloadUrl() const
    {
        return Settings::firmwareServiceBaseUrl() + "?deviceid=" + juce::String (upgrader->getModel())
             + "&downloadlatest=1";
    }

    juce::String FirmwareEngine::getLastError() const
    {
        return upgrader->lastError;
    }

    bool FirmwareEngine::isOperationRunning() const
    {
        // The progress window stays modal a moment after the worker has ended, until the result has
        // been handed to the completion callback.
        return upgrader->isThreadRunning() || upgrader->getAlertWindow()->isCurrentlyModal (false);
    }

    void FirmwareEngine::launchWorker()
    {
        upgrader->launchThread();
    }
}
