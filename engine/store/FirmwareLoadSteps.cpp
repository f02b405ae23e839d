/*
 * Turns the store's FirmwareLoadResult into the sentence left in lastError, and drives the
 * progress bar around the two ways of filling the store. Both paths reset progress to 0 first and
 * only set it to 1 on success. A download passes the store's per-hundredth progress straight
 * through; a local file has no steps in between. loadOfflineFile also checks that the model named
 * by the file matches the connected device.
 */
#include "engine/store/FirmwareLoadSteps.h"

#include "engine/store/UntrustedText.h"

namespace Brevalt
{
    bool FirmwareLoadSteps::downloadSelectedFirmware (const juce::String& v)
    {
        setProgress (0.0);

        // The lambda captures this, so setProgress must stay valid until downloadFirmware returns.
        switch (store.downloadFirmware (v, [this] (double p) { setProgress (p); }))
        {
            case FirmwareLoadResult::ok:
                setProgress (1.0);
                return true;
            case FirmwareLoadResult::invalidContent:
                lastError = "The downloaded firmware '" + v + "' seems to be invalid, please try again and contact support";
                return false;
            case FirmwareLoadResult::newerFileFormat:
                lastError = "The downloaded firmware '" + v + "' is using a newer file format - please make sure you are using the latest version of this software";
                return false;
            // The shown downloadFirmware only returns ok, downloadFailed, invalidContent or
            // newerFileFormat; the other two values share the connection sentence, so every value
            // still ends with a text.
            case FirmwareLoadResult::downloadFailed:
            case FirmwareLoadResult::fileMissingOrEmpty:
            case FirmwareLoadResult::invalidFileName:
                break;
        }

        lastError = "Failed to download firmware '" + v + "', please check your internet connection";
        return false;
    }

    bool FirmwareLoadSteps::loadOfflineFile (const juce::String& offlineFile, int detectedModel)
    {
        // The name as the user knows it, extension included, taken from the text as it stands so
        // that even an empty or odd path is quoted faithfully (malformed bytes shown as U+FFFD).
        const auto name = UntrustedText::madeSafe (offlineFile).fromLastOccurrenceOf (juce::File::getSeparatorString(), false, false);

        setProgress (0.0);

        // The path goes to the store as the user gave it; well-formed UTF-8 and the name's form
        // are checked there.
        switch (store.loadFirmwareFile (offlineFile))
        {
            case FirmwareLoadResult::ok:
                break;
            case FirmwareLoadResult::invalidFileName:
                lastError = "Firmware file '" + name + "' has an invalid name - please do not rename the file after downloading it";
                return false;
            case FirmwareLoadResult::invalidContent:
                lastError = "The firmware file '" + name + "' seems to be invalid, please try again and contact support";
                return false;
            case FirmwareLoadResult::newerFileFormat:
                // The same words as for a downloaded file, also when it came from disk.
                lastError = "The downloaded firmware file '" + name + "' is using a newer file format - please make sure you are using the latest version of this software";
                return false;
            case FirmwareLoadResult::fileMissingOrEmpty:
            // loadFirmwareFile never gives downloadFailed; it shares the missing-file text so the
            // switch covers every value.
            case FirmwareLoadResult::downloadFailed:
                lastError = "Firmware file '" + name + "' does not exist or is empty";
                return false;
        }

        // store.model was taken from the file's name and validateFirmware required the header to
        // agree, so on ok this compares the file's model with the detected one.
        if (store.model != detectedModel)
        {
            lastError = "The firmware file '" + name + "' is not compatible with the connected device (" + getModelName (detectedModel) + ")";
            return false;
        }

        setProgress (1.0);
        return true;
    }
}
