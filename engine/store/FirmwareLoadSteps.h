#pragma once
// The upgrader's two ways of bringing the update's firmware file into its store, each turning the
// store's result into the sentence the failure dialog shows. The upgrader lends its store, its
// progress and its last-error text for the call:
//
//     FirmwareLoadSteps { store, [this] (double p) { setProgress (p); }, lastError }
//         .downloadSelectedFirmware (versionText);
#include "engine/store/FirmwareStore.h"

#include <functional>

namespace Brevalt
{
    struct FirmwareLoadSteps
    {
        FirmwareStore& store;
        std::function<void (double)> setProgress;   // the progress bar's value, 0.0 to 1.0; required
        juce::String& lastError;

        // Downloads the firmware of a version of the store's list, with progress. On false
        // lastError holds the user text; on true it is left as it was.
        bool downloadSelectedFirmware (const juce::String& versionText);

        // Loads the chosen local file and checks that it is for the connected device's model. On
        // false lastError holds the user text; on true it is left as it was.
        bool loadOfflineFile (const juce::String& offlineFile, int detectedModel);
    };
}
