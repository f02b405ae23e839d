#pragma once
// The name of a firmware file on the user's disk: <device>-<version>-<hash>.fw, for example
// tactorel-3.2-beta-<64 hexadecimal digits>.fw. The name alone tells the tool which model and
// version the file is for and which SHA-256 its bytes must have.
#include "engine/firmware/DeviceModel.h"
#include "engine/firmware/FirmwareListEntry.h"

#include <juce_core/juce_core.h>

namespace Brevalt::FirmwareFileName
{
    inline constexpr const char* extension = ".fw";

    // The file a path names, relative paths taken from the working directory. The path must be
    // well-formed UTF-8 (UntrustedText).
    juce::File fileForPath (const juce::String& path);

    // The model of the device part (the name up to its first "-"): 1, 16 or 0.
    DeviceModel modelOf (const juce::String& nameWithoutExtension);

    // Fills entry from the part after the first "-": a canonical version, "-", a 64-digit hash.
    bool parseVersionAndHash (const juce::String& nameWithoutExtension, FirmwareListEntry& entry);
}
