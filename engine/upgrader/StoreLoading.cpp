/*
 * Connects the upgrader to FirmwareLoadSteps. Each call builds a temporary loader over the store,
 * a progress callback into reportProgress, and lastError, so failure text lands where the worker
 * reads it.
 */
#include "engine/upgrader/FirmwareUpgrader.h"

#include "engine/store/FirmwareLoadSteps.h"

namespace Brevalt
{
    bool FirmwareUpgrader::downloadSelectedFirmware (const juce::String& versionText)
    {
        return FirmwareLoadSteps { store, [this] (double p) { reportProgress (p); }, lastError }
                   .downloadSelectedFirmware (versionText);
    }

    bool FirmwareUpgrader::loadOfflineFile()
    {
        return FirmwareLoadSteps { store, [this] (double p) { reportProgress (p); }, lastError }
                   .loadOfflineFile (offlineFile, getModel());
    }
}
