#pragma once
#include "engine/firmware/FirmwareVersion.h"

namespace Brevalt
{
    // One downloadable firmware of the firmware list, and the parsed form of a firmware-file name:
    // a version and the SHA-256 of the file as 64 lower-case hexadecimal digits.
    struct FirmwareListEntry
    {
        FirmwareVersion version;
        juce::String sha256;

        // Splits the text at the last occurrence of the separator into a canonical version text and
        // a 64-digit hash (upper-case digits are stored lower-case). On false the entry is left
        // partly filled and must be discarded.
        bool parseVersionAndHash (const juce::String& text, const juce::String& separator);
    };
}
